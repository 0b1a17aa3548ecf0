mirast_host_test(NAME mfs_test SOURCES mfs_test.cc ../vfs/vfs_fixture.cc
    ../../support/autoconf_fakes.cc
    LIBS ffsimage_lib ffscheck_lib kmem_page_source)
