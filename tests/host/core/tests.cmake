mirast_host_test(NAME syscalls_test SOURCES syscalls_test.cc LIBS kmem_page_source)
