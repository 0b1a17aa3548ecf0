mirast_host_test(NAME ufs_ihash_test SOURCES ufs_ihash_test.cc ../vfs/vfs_fixture.cc LIBS kmem_page_source)
