mirast_sources(SHARED md.cc md_root.cc)
mirast_sources(KERNEL md_image.S)
# The image is the one tools/ builds and checks at this path; the kernel images depend on
# that target.
set(MD_ROOT_IMAGE ${CMAKE_BINARY_DIR}/tools/rootimage/root.img CACHE INTERNAL "")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/md_image.S PROPERTIES
    COMPILE_DEFINITIONS "MD_ROOT_IMAGE_FILE=\"${MD_ROOT_IMAGE}\""
    OBJECT_DEPENDS ${MD_ROOT_IMAGE})
