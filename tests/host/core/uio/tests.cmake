mirast_host_test(NAME uio_test SOURCES uio_test.cc LIBS kmem_page_source)
