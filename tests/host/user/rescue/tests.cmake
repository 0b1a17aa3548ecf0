# The shell and the file tools, built hosted, run over the host's system calls.
mirast_host_test(NAME rescue_test SOURCES sh_test.cc host_kernel.cc LIBS rescue_hosted ulib_hosted)
target_include_directories(rescue_test PRIVATE ${CMAKE_SOURCE_DIR}/user/rescue)
# The ftp tool against FTP servers on 127.0.0.1 (python3-pyftpdlib, vsftpd).
mirast_host_test(NAME ftp_test SOURCES ftp_test.cc host_kernel.cc LIBS rescue_hosted ulib_hosted)
target_compile_definitions(ftp_test PRIVATE
    MIRAST_FTP_SERVER="${CMAKE_CURRENT_LIST_DIR}/ftp_server.py")
# The disklabel tool over disk image files.
mirast_host_test(NAME disklabel_tool_test SOURCES disklabel_test.cc host_kernel.cc
    LIBS rescue_hosted ulib_hosted)
target_include_directories(disklabel_tool_test PRIVATE ${CMAKE_SOURCE_DIR}/user/rescue)
# newfs over image files, judged by the image checker.
mirast_host_test(NAME newfs_test SOURCES newfs_test.cc host_kernel.cc
    LIBS rescue_hosted ulib_hosted ffsimage_lib ffscheck_lib)
target_include_directories(newfs_test PRIVATE ${CMAKE_SOURCE_DIR}/user/rescue)
# Disk images larger than 2 GiB, through the host's calls with 64-bit file offsets.
# (The shared precompiled header is built without them.)
target_compile_definitions(newfs_test PRIVATE _FILE_OFFSET_BITS=64)
set_target_properties(newfs_test PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
# The helpers the tools share.
mirast_host_test(NAME rescue_util_test SOURCES util_test.cc host_kernel.cc LIBS rescue_hosted ulib_hosted)
target_include_directories(rescue_util_test PRIVATE ${CMAKE_SOURCE_DIR}/user/rescue)
# fsck over image files: clean ones from newfs and the image builder, and corrupted ones.
mirast_host_test(NAME fsck_test SOURCES fsck_test.cc host_kernel.cc
    LIBS rescue_hosted ulib_hosted ffsimage_lib ffscheck_lib)
target_include_directories(fsck_test PRIVATE ${CMAKE_SOURCE_DIR}/user/rescue)
add_dependencies(fsck_test md_root_image md_test_image)
target_compile_definitions(fsck_test PRIVATE MD_ROOT_IMAGE_PATH="${MD_ROOT_IMAGE}"
    MD_TEST_IMAGE_PATH="${MD_TEST_IMAGE}")
