mirast_host_test(NAME ffs_format_test SOURCES ffs_format_test.cc)
mirast_host_test(NAME ffs_subr_test SOURCES ffs_subr_test.cc LIBS ffsimage_lib)
mirast_host_test(NAME ffs_vfsops_test SOURCES ffs_vfsops_test.cc ../vfs/vfs_fixture.cc
    ../../support/autoconf_fakes.cc
    LIBS ffsimage_lib ffscheck_lib kmem_page_source)
mirast_host_test(NAME ffs_inode_test SOURCES ffs_inode_test.cc ../vfs/vfs_fixture.cc
    LIBS ffsimage_lib ffscheck_lib kmem_page_source)
mirast_host_test(NAME ffs_alloc_test SOURCES ffs_alloc_test.cc ../vfs/vfs_fixture.cc
    LIBS ffsimage_lib ffscheck_lib kmem_page_source)
mirast_host_test(NAME ffs_balloc_test SOURCES ffs_balloc_test.cc ../vfs/vfs_fixture.cc
    LIBS ffsimage_lib ffscheck_lib kmem_page_source)
# Truncation and inactivation tests record what is freed instead of freeing it.
target_link_options(ffs_inode_test PRIVATE -Wl,--wrap=_Z11ffs_blkfreeP5inodeil
    -Wl,--wrap=_Z9ffs_vfreePv)
# File data through the real vectors over the booted VM system; the window calls are wrapped
# so that copies through a hosted window reach its pages.
mirast_host_test(NAME ffs_vnops_test SOURCES ffs_vnops_test.cc ffs_vnops_fixture.cc
    ../vfs/vfs_fixture.cc
    LIBS ffsimage_lib ffscheck_lib vm_machine kernel_hosted_vm kernel_hosted kernel_hosted_vm)
target_link_options(ffs_vnops_test PRIVATE -Wl,--wrap=_Z9ubc_allocP10uvm_objectxPji
    -Wl,--wrap=_Z11ubc_releasePvi -Wl,--wrap=_Z15uvm_aio_biodoneP3buf)
# Damaged images mounted and used through the real vectors, as the FFS file-data tests.
mirast_host_test(NAME ffs_fuzz_test SOURCES ffs_fuzz_test.cc ffs_vnops_fixture.cc
    ../vfs/vfs_fixture.cc
    LIBS ffsimage_lib ffscheck_lib vm_machine kernel_hosted_vm kernel_hosted kernel_hosted_vm)
target_link_options(ffs_fuzz_test PRIVATE -Wl,--wrap=_Z9ubc_allocP10uvm_objectxPji
    -Wl,--wrap=_Z11ubc_releasePvi -Wl,--wrap=_Z15uvm_aio_biodoneP3buf)
# File systems of several groups through the real vectors, as the FFS file-data tests.
mirast_host_test(NAME ffs_groups_test SOURCES ffs_groups_test.cc ffs_vnops_fixture.cc
    ../vfs/vfs_fixture.cc
    LIBS ffsimage_lib ffscheck_lib vm_machine kernel_hosted_vm kernel_hosted kernel_hosted_vm)
target_link_options(ffs_groups_test PRIVATE -Wl,--wrap=_Z9ubc_allocP10uvm_objectxPji
    -Wl,--wrap=_Z11ubc_releasePvi -Wl,--wrap=_Z15uvm_aio_biodoneP3buf)
