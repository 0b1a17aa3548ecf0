mirast_sources(TEST ktest.cc ktest_entry.cc)
