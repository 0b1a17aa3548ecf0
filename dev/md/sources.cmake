mirast_sources(SHARED md.cc md_root.cc md_standin.cc)
mirast_sources(KERNEL md_image.S)
mirast_sources(TEST md_ktest.cc)
# The image is the one tools/ builds and checks; the kernel images depend on that target.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/md_image.S PROPERTIES
    COMPILE_DEFINITIONS "MD_ROOT_IMAGE_FILE=\"${CMAKE_BINARY_DIR}/tools/rootimage/root.img\""
    OBJECT_DEPENDS ${CMAKE_BINARY_DIR}/tools/rootimage/root.img)
