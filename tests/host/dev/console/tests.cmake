mirast_host_test(NAME cons_test SOURCES cons_test.cc)
