mirast_host_test(NAME sleep_test SOURCES sleep_test.cc LIBS kmem_page_source)
mirast_host_test(NAME format_bytes_test SOURCES format_bytes_test.cc)
mirast_host_test(NAME kern_sig_test SOURCES kern_sig_test.cc LIBS kmem_page_source)
