mirast_host_test(NAME ffs_format_test SOURCES ffs_format_test.cc)
mirast_host_test(NAME ffs_subr_test SOURCES ffs_subr_test.cc LIBS ffsimage_lib)
