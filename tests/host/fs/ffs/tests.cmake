mirast_host_test(NAME ffs_format_test SOURCES ffs_format_test.cc)
