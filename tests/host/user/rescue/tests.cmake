# The shell and the file tools, built hosted, run over the host's system calls.
mirast_host_test(NAME rescue_test SOURCES sh_test.cc host_kernel.cc LIBS rescue_hosted ulib_hosted)
target_include_directories(rescue_test PRIVATE ${CMAKE_SOURCE_DIR}/user/rescue)
