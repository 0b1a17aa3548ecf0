mirast_host_test(NAME sleep_test SOURCES sleep_test.cc LIBS kmem_page_source)
mirast_host_test(NAME format_bytes_test SOURCES format_bytes_test.cc)
mirast_host_test(NAME syscalls_test SOURCES syscalls_test.cc proc/proc_fakes.cc LIBS kmem_page_source)
mirast_host_test(NAME kern_descrip_test SOURCES kern_descrip_test.cc LIBS kmem_page_source)
mirast_host_test(NAME sys_generic_test SOURCES sys_generic_test.cc proc/proc_fakes.cc LIBS kmem_page_source)
mirast_host_test(NAME kern_physio_test SOURCES kern_physio_test.cc LIBS kmem_page_source)
mirast_host_test(NAME kern_fork_test SOURCES kern_fork_test.cc kern_exit_test.cc fork_fixture.cc
    proc/proc_fakes.cc LIBS kmem_page_source)
