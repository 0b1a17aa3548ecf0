mirast_host_test(NAME proc_test SOURCES proc_test.cc cred_test.cc resource_test.cc proc_fakes.cc
    LIBS kmem_page_source)
mirast_host_test(NAME sched_test SOURCES sched_test.cc proc_fakes.cc LIBS kmem_page_source)
