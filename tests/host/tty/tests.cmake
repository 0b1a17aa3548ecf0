mirast_host_test(NAME clist_test SOURCES clist_test.cc LIBS kmem_page_source)
mirast_host_test(NAME tty_ldisc_test SOURCES tty_ldisc_test.cc LIBS kmem_page_source)
mirast_host_test(NAME tty_input_test SOURCES tty_input_test.cc LIBS kmem_page_source)
