# The kernel images: build/kernel/mirast (production) and build/kernel/mirast-test (adds the
# 0xe9 console mirror, the exit device and the in-kernel self-tests), and the hosted library
# of machine-independent kernel code for the unit tests.

get_property(kernel_sources GLOBAL PROPERTY MIRAST_KERNEL_SOURCES)
get_property(shared_sources GLOBAL PROPERTY MIRAST_SHARED_SOURCES)
get_property(test_sources GLOBAL PROPERTY MIRAST_TEST_SOURCES)

set(kernel_ld ${CMAKE_SOURCE_DIR}/arch/i386/kernel.ld)

function(mirast_kernel_image name)
    cmake_parse_arguments(K "" "" "SOURCES;DEFINES;DEPENDS" ${ARGN})
    add_executable(${name} ${K_SOURCES})
    target_include_directories(${name} PRIVATE ${MIRAST_INCLUDE_DIRS})
    target_compile_definitions(${name} PRIVATE MIRAST_KERNEL ${K_DEFINES})
    target_compile_options(${name} PRIVATE ${MIRAST_FREESTANDING_FLAGS})
    target_link_options(${name} PRIVATE -nostdlib -static -no-pie -Wl,-T,${kernel_ld}
        -Wl,--build-id=none -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments)
    target_link_libraries(${name} PRIVATE gcc)
    set_target_properties(${name} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/kernel
        LINK_DEPENDS "${kernel_ld}")
    if(K_DEPENDS)
        add_dependencies(${name} ${K_DEPENDS})
    endif()
    # The image must start with its entry, carry no constructors and no soft-float helpers.
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/check_kernel.py $<TARGET_FILE:${name}>
        VERBATIM)
endfunction()

mirast_kernel_image(mirast SOURCES ${kernel_sources} ${shared_sources})
mirast_kernel_image(mirast-test SOURCES ${kernel_sources} ${shared_sources} ${test_sources}
    DEFINES MIRAST_TEST)

# Machine-independent kernel code, built hosted for the unit tests. The VM system is a
# library of its own: most tests run kernel memory over the support layer's page source,
# and only the VM tests link the real maps (over their fake physical map).
set(shared_vm_sources ${shared_sources})
list(FILTER shared_vm_sources INCLUDE REGEX "^${CMAKE_SOURCE_DIR}/vm/")
list(FILTER shared_sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/vm/")
foreach(lib kernel_hosted kernel_hosted_vm)
    if(lib STREQUAL kernel_hosted)
        add_library(${lib} STATIC ${shared_sources})
    else()
        add_library(${lib} STATIC ${shared_vm_sources})
    endif()
    target_include_directories(${lib} PUBLIC ${MIRAST_INCLUDE_DIRS})
    target_compile_definitions(${lib} PUBLIC MIRAST_HOSTED)
    target_compile_options(${lib} PRIVATE ${MIRAST_HOSTED_FLAGS})
endforeach()
