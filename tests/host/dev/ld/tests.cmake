mirast_host_test(NAME ld_test SOURCES ld_test.cc ../../fs/vfs/vfs_fixture.cc ../../support/autoconf_fakes.cc
    LIBS kmem_page_source)
