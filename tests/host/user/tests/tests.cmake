# The boot-test programs, built hosted, run over the host's system calls.
mirast_host_test(NAME user_tests_test
    SOURCES boot_programs_test.cc ../rescue/host_kernel.cc
    LIBS ${USER_TESTS_HOSTED} ulib_hosted)
