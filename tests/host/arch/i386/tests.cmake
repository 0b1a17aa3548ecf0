mirast_host_test(NAME bootinfo_test SOURCES bootinfo_test.cc)
mirast_host_test(NAME mem_test SOURCES mem_test.cc LIBS kmem_page_source)
mirast_host_test(NAME syscall_test SOURCES syscall_test.cc ../../core/proc/proc_fakes.cc LIBS kmem_page_source)
