mirast_host_test(NAME in_cksum_test SOURCES in_cksum_test.cc)
