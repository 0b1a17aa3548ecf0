mirast_host_test(NAME ld_test SOURCES ld_test.cc ../../fs/vfs/vfs_fixture.cc LIBS kmem_page_source)
