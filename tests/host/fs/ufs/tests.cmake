mirast_host_test(NAME ufs_ihash_test SOURCES ufs_ihash_test.cc ../vfs/vfs_fixture.cc LIBS kmem_page_source)
mirast_host_test(NAME ufs_bmap_test SOURCES ufs_bmap_test.cc ../vfs/vfs_fixture.cc
    LIBS ffsimage_lib ffscheck_lib kmem_page_source)
# Over the FFS vectors and the booted VM system, as the FFS file-data tests.
mirast_host_test(NAME ufs_vnops_test SOURCES ufs_vnops_test.cc ../ffs/ffs_vnops_fixture.cc
    ../vfs/device_switch_fakes.cc
    ../vfs/vfs_fixture.cc
    LIBS ffsimage_lib ffscheck_lib vm_machine kernel_hosted_vm kernel_hosted kernel_hosted_vm)
target_link_options(ufs_vnops_test PRIVATE -Wl,--wrap=_Z9ubc_allocP10uvm_objectxPji
    -Wl,--wrap=_Z11ubc_releasePvi -Wl,--wrap=_Z15uvm_aio_biodoneP3buf)
