mirast_host_test(NAME kern_sig_test SOURCES kern_sig_test.cc LIBS kmem_page_source)
