mirast_host_test(NAME intr_test SOURCES intr_test.cc)
mirast_host_test(NAME softintr_test SOURCES softintr_test.cc)
mirast_host_test(NAME clock_test SOURCES clock_test.cc)
