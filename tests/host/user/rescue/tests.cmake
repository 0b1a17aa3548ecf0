# The shell and the file tools, built hosted, run over the host's system calls.
mirast_host_test(NAME rescue_test SOURCES sh_test.cc host_kernel.cc LIBS rescue_hosted ulib_hosted)
target_include_directories(rescue_test PRIVATE ${CMAKE_SOURCE_DIR}/user/rescue)
# The ftp tool against FTP servers on 127.0.0.1 (python3-pyftpdlib, vsftpd).
mirast_host_test(NAME ftp_test SOURCES ftp_test.cc host_kernel.cc LIBS rescue_hosted ulib_hosted)
target_compile_definitions(ftp_test PRIVATE
    MIRAST_FTP_SERVER="${CMAKE_CURRENT_LIST_DIR}/ftp_server.py")
# The helpers the tools share.
mirast_host_test(NAME rescue_util_test SOURCES util_test.cc host_kernel.cc LIBS rescue_hosted ulib_hosted)
target_include_directories(rescue_util_test PRIVATE ${CMAKE_SOURCE_DIR}/user/rescue)
