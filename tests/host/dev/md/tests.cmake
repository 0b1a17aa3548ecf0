mirast_host_test(NAME md_test SOURCES md_test.cc LIBS kmem_page_source)
