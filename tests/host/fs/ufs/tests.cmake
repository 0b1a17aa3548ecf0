mirast_host_test(NAME ufs_ihash_test SOURCES ufs_ihash_test.cc ../vfs/vfs_fixture.cc LIBS kmem_page_source)
mirast_host_test(NAME ufs_bmap_test SOURCES ufs_bmap_test.cc ../vfs/vfs_fixture.cc
    LIBS ffsimage_lib ffscheck_lib kmem_page_source)
