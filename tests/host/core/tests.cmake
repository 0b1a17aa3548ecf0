mirast_host_test(NAME sleep_test SOURCES sleep_test.cc LIBS kmem_page_source)
