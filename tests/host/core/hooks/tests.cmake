mirast_host_test(NAME hooks_test SOURCES hooks_test.cc hashinit_test.cc LIBS kmem_page_source)
