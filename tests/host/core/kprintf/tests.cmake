mirast_host_test(NAME kprintf_test SOURCES kprintf_test.cc msgbuf_test.cc LIBS kmem_page_source)
