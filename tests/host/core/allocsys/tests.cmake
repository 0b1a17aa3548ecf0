mirast_host_test(NAME allocsys_test SOURCES allocsys_test.cc LIBS kmem_page_source)
