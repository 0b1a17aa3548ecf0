mirast_host_test(NAME fibers_test SOURCES fibers_test.cc)
