# The user library's pure routines (formatting, strings, numbers, malloc, getopt, streams,
# directory records), built hosted with ulib_ names over a fake kernel.
mirast_host_test(NAME ulib_test
    SOURCES format_test.cc string_test.cc malloc_test.cc getopt_test.cc stdio_test.cc
            dirent_test.cc ulib_fakes.cc
    LIBS ulib_hosted)
