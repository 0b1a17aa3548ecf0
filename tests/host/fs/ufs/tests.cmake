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
# Over the FFS vectors and the booted VM system, as the FFS file-data tests.
mirast_host_test(NAME ufs_vnops_test SOURCES ufs_vnops_test.cc ../ffs/ffs_vnops_fixture.cc
    ../vfs/device_switch_fakes.cc
    ../vfs/vfs_fixture.cc
    LIBS ffsimage_lib ffscheck_lib vm_machine kernel_hosted_vm kernel_hosted kernel_hosted_vm)
target_link_options(ufs_vnops_test PRIVATE -Wl,--wrap=_Z9ubc_allocP10uvm_objectxPji
    -Wl,--wrap=_Z11ubc_releasePvi -Wl,--wrap=_Z15uvm_aio_biodoneP3buf
    -Wl,--wrap=_Z12ufs_direnterP5vnodeS0_P6directP13componentnameP3buf)
