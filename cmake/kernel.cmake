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

# Machine-independent kernel code, built hosted for the unit tests.
add_library(kernel_hosted STATIC ${shared_sources})
target_include_directories(kernel_hosted PUBLIC ${MIRAST_INCLUDE_DIRS})
target_compile_definitions(kernel_hosted PUBLIC MIRAST_HOSTED)
target_compile_options(kernel_hosted PRIVATE ${MIRAST_HOSTED_FLAGS})
