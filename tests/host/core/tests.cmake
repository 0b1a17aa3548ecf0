mirast_host_test(NAME kern_fork_test SOURCES kern_fork_test.cc kern_exit_test.cc fork_fixture.cc LIBS kmem_page_source)
