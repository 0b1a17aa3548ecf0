mirast_host_test(NAME vfs_test SOURCES vfs_fixture.cc vnode_if_test.cc vfs_subr_test.cc vfs_bio_test.cc vfs_bufl_test.cc vfs_mount_test.cc vfs_lookup_test.cc vfs_cache_test.cc genfs_vnops_test.cc vfs_lockf_test.cc vfs_syncer_test.cc
    vfs_vnops_test.cc
    LIBS kmem_page_source)
mirast_host_test(NAME vfs_mountroot_test SOURCES vfs_fixture.cc vfs_mountroot_test.cc
    ../../support/autoconf_fakes.cc
    LIBS kmem_page_source)
# The device-node and dead layers over the test's own device switches.
mirast_host_test(NAME spec_vnops_test SOURCES vfs_fixture.cc spec_vnops_test.cc
    LIBS kmem_page_source)
mirast_host_test(NAME genfs_io_test SOURCES vfs_fixture.cc genfs_io_test.cc
    LIBS vm_machine kernel_hosted_vm kernel_hosted kernel_hosted_vm)
# Apart from vfs_test, whose mount tests record unmounts with a dounmount of their own.
mirast_host_test(NAME vfs_syscalls_test SOURCES vfs_fixture.cc vfs_syscalls_test.cc device_switch_fakes.cc
    ../../support/autoconf_fakes.cc
    LIBS kmem_page_source)
mirast_host_test(NAME vfs_syscalls_file_test SOURCES vfs_fixture.cc vfs_syscalls_file_test.cc
    device_switch_fakes.cc ../../support/autoconf_fakes.cc
    LIBS kmem_page_source)
