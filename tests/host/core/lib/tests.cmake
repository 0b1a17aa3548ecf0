mirast_host_test(NAME libkern_test SOURCES string_test.cc support_test.cc)
mirast_host_test(NAME digest_test SOURCES digest_test.cc)
mirast_host_test(NAME queue_test SOURCES queue_test.cc)
