# The keyboard controller and the PC keyboard over the scripted 8042 of kbc_model.h; delay is
# wrapped so that busy waits are counted, not spent.
add_library(kbc_support STATIC ${CMAKE_CURRENT_LIST_DIR}/kbc_model.cc)
mirast_host_compile(kbc_support)
target_link_libraries(kbc_support PUBLIC host_support)

function(kbc_host_test name)
    mirast_host_test(NAME ${name} SOURCES ${ARGN} LIBS kbc_support kmem_page_source)
    target_link_options(${name} PRIVATE -Wl,--wrap=_Z5delayj)
endfunction()

kbc_host_test(pckbc_test pckbc_test.cc)
kbc_host_test(pckbd_test pckbd_test.cc)
