mirast_host_test(NAME isadma_test SOURCES isadma_test.cc ../../support/autoconf_fakes.cc)
mirast_host_test(NAME isa_test SOURCES isa_test.cc LIBS kmem_page_source)
