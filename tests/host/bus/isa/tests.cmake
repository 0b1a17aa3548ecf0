mirast_host_test(NAME isadma_test SOURCES isadma_test.cc ../../support/autoconf_fakes.cc)
