mirast_host_test(NAME loader_test SOURCES loader_test.cc LIBS loader_hosted)
