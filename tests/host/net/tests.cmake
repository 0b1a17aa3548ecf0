mirast_host_test(NAME radix_test SOURCES radix_test.cc LIBS kmem_page_source)
