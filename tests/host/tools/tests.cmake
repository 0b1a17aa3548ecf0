mirast_host_test(NAME ffs_tools_test SOURCES ffs_tools_test.cc ffs_layout_test.cc root_image_test.cc
    ffscheck/ffs_check_test.cc LIBS ffsimage_lib ffscheck_lib)
# root_image_test reads the built root and test images.
add_dependencies(ffs_tools_test md_root_image md_test_image)
target_compile_definitions(ffs_tools_test PRIVATE MD_ROOT_IMAGE_PATH="${MD_ROOT_IMAGE}"
    MD_TEST_IMAGE_PATH="${MD_TEST_IMAGE}")

# The post-link check's stand-in comparison (a script test).
add_test(NAME check_kernel_test COMMAND python3 -m unittest -v check_kernel_test
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(check_kernel_test PROPERTIES LABELS host TIMEOUT 60)

# The post-link check of user programs (a script test over synthetic and built images).
add_test(NAME check_user_test COMMAND python3 -m unittest -v check_user_test
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(check_user_test PROPERTIES LABELS host TIMEOUT 60
    ENVIRONMENT "MIRAST_BUILD=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")

# The kernel images carry the current root image (a script test over the built files). The
# sanitizer build makes its images only when asked, so images there may be older: not checked.
if(NOT MIRAST_SANITIZE)
    add_test(NAME root_image_in_kernel_test COMMAND python3 -m unittest -v root_image_in_kernel_test
        WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(root_image_in_kernel_test PROPERTIES LABELS host TIMEOUT 60
        ENVIRONMENT "MIRAST_BUILD=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
endif()
