mirast_host_test(NAME wsemul_vt100_test SOURCES wsemul_vt100_test.cc LIBS kmem_page_source)
mirast_host_test(NAME wsdisplay_test SOURCES wsdisplay_test.cc LIBS kmem_page_source)
mirast_host_test(NAME wsevent_test SOURCES wsevent_test.cc LIBS kmem_page_source)
mirast_host_test(NAME wsmux_test SOURCES wsmux_test.cc LIBS kmem_page_source)
