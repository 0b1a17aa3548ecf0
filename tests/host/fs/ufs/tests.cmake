mirast_host_test(NAME ufs_ihash_test SOURCES ufs_ihash_test.cc ../vfs/vfs_fixture.cc LIBS kmem_page_source)
mirast_host_test(NAME ufs_bmap_test SOURCES ufs_bmap_test.cc ../vfs/vfs_fixture.cc
    LIBS ffsimage_lib ffscheck_lib kmem_page_source)
# Blocks of files are mapped through the block map before the UFS strategy routine sees them.
mirast_host_test(NAME ufs_lookup_test SOURCES ufs_lookup_test.cc ../vfs/vfs_fixture.cc
    LIBS ffsimage_lib ffscheck_lib kmem_page_source)
target_link_options(ufs_lookup_test PRIVATE -Wl,--wrap=_Z12ufs_strategyPv)
mirast_host_test(NAME ufs_namespace_test SOURCES ufs_namespace_test.cc ../vfs/vfs_fixture.cc
    LIBS ffsimage_lib ffscheck_lib kmem_page_source)
target_link_options(ufs_namespace_test PRIVATE -Wl,--wrap=_Z12ufs_strategyPv)
