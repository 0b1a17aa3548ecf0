mirast_host_test(NAME syscalls_test SOURCES syscalls_test.cc LIBS kmem_page_source)
mirast_host_test(NAME kern_descrip_test SOURCES kern_descrip_test.cc LIBS kmem_page_source)
mirast_host_test(NAME sys_generic_test SOURCES sys_generic_test.cc LIBS kmem_page_source)
mirast_host_test(NAME kern_physio_test SOURCES kern_physio_test.cc LIBS kmem_page_source)
