mirast_host_test(NAME conf_test SOURCES conf_test.cc LIBS kmem_page_source)
