mirast_host_test(NAME ffs_tools_test SOURCES ffs_tools_test.cc root_image_test.cc ffscheck/ffs_check_test.cc LIBS ffsimage_lib ffscheck_lib)
# root_image_test reads the built root image.
add_dependencies(ffs_tools_test md_root_image)
target_compile_definitions(ffs_tools_test PRIVATE MD_ROOT_IMAGE_PATH="${MD_ROOT_IMAGE}")
