mirast_host_test(NAME kern_clock_test SOURCES kern_clock_test.cc)
mirast_host_test(NAME kern_time_test SOURCES kern_time_test.cc)
