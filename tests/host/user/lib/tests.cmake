# The user library's pure routines (formatting, strings, numbers, malloc, getopt, streams,
# directory records) and the shell's parser, built hosted with ulib_ names over a fake kernel.
mirast_host_test(NAME ulib_test
    SOURCES format_test.cc string_test.cc malloc_test.cc getopt_test.cc stdio_test.cc
            dirent_test.cc time_test.cc env_test.cc ulib_fakes.cc ../rescue/sh_parse_test.cc
            ../rescue/sh_expand_test.cc
    LIBS rescue_hosted ulib_hosted)
target_include_directories(ulib_test PRIVATE ${CMAKE_SOURCE_DIR}/user/rescue)
