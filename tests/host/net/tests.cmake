mirast_host_test(NAME radix_test SOURCES radix_test.cc LIBS kmem_page_source)
mirast_host_test(NAME if_media_test SOURCES if_media_test.cc LIBS kmem_page_source)
