mirast_host_test(NAME prop_test SOURCES prop_test.cc LIBS kmem_page_source)
