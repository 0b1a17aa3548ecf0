mirast_host_test(NAME kernfs_test SOURCES ../vfs/vfs_fixture.cc ../vfs/device_switch_fakes.cc kernfs_vnops_test.cc
    ../../support/autoconf_fakes.cc
    LIBS kmem_page_source)
