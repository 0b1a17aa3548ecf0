# The hosted page source is linked ahead of the kernel library, so that malloc and the pools
# take their pages from it rather than from the real kernel memory map.
add_library(kmem_page_source STATIC ${CMAKE_CURRENT_LIST_DIR}/../../support/kmem.cc)
target_link_libraries(kmem_page_source PUBLIC host_support)

mirast_host_test(NAME malloc_test SOURCES malloc_test.cc LIBS kmem_page_source)
mirast_host_test(NAME pool_test SOURCES pool_test.cc LIBS kmem_page_source)
mirast_host_test(NAME lock_test SOURCES lock_test.cc)
mirast_host_test(NAME extent_test SOURCES extent_test.cc LIBS kmem_page_source)
