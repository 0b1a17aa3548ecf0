# The kernel images: build/kernel/mirast (production) and build/kernel/mirast-test (adds the
# 0xe9 console mirror, the exit device and the in-kernel self-tests), and the hosted library
# of machine-independent kernel code for the unit tests.

get_property(kernel_sources GLOBAL PROPERTY MIRAST_KERNEL_SOURCES)
get_property(shared_sources GLOBAL PROPERTY MIRAST_SHARED_SOURCES)
get_property(test_sources GLOBAL PROPERTY MIRAST_TEST_SOURCES)

set(kernel_ld ${CMAKE_SOURCE_DIR}/arch/i386/kernel.ld)

function(mirast_kernel_image name)
    cmake_parse_arguments(K "" "" "SOURCES;DEFINES;DEPENDS;CHECK_ARGS" ${ARGN})
    mirast_freestanding_executable(${name} ${kernel_ld} ${K_SOURCES})
    target_compile_definitions(${name} PRIVATE MIRAST_KERNEL ${K_DEFINES})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/kernel)
    if(K_DEPENDS)
        add_dependencies(${name} ${K_DEPENDS})
    endif()
    # The image must start with its entry, carry no constructors and no soft-float helpers
    # (and the production image exactly the listed stand-ins).
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/check_kernel.py ${K_CHECK_ARGS} $<TARGET_FILE:${name}>
        VERBATIM)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/tools/standins.txt)
endfunction()

mirast_kernel_image(mirast SOURCES ${kernel_sources} ${shared_sources}
    CHECK_ARGS --standins ${CMAKE_SOURCE_DIR}/tools/standins.txt --no-debug-checks)
mirast_kernel_image(mirast-test SOURCES ${kernel_sources} ${shared_sources} ${test_sources}
    DEFINES MIRAST_TEST)

# Machine-independent kernel code, built hosted for the unit tests. The VM system is a
# library of its own: most tests run kernel memory over the support layer's page source,
# and only the VM tests link the real maps (over their fake physical map).
set(shared_vm_sources ${shared_sources})
list(FILTER shared_vm_sources INCLUDE REGEX "^${CMAKE_SOURCE_DIR}/vm/")
list(FILTER shared_sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/vm/")
# The VM system's stand-ins (weak) serve the kernel code outside it as well: both libraries.
set(shared_vm_standins ${shared_vm_sources})
list(FILTER shared_vm_standins INCLUDE REGEX "_standin\\.cc$")
mirast_hosted_library(kernel_hosted ${shared_sources} ${shared_vm_standins})
mirast_hosted_library(kernel_hosted_vm ${shared_vm_sources})
