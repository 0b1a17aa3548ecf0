mirast_host_test(NAME bootinfo_test SOURCES bootinfo_test.cc)
