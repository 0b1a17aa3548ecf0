# The kernel images: build/kernel/mirast (production) and build/kernel/mirast-test (adds the
# 0xe9 console mirror, the exit device and the in-kernel self-tests), and the hosted library
# of machine-independent kernel code for the unit tests.
#
# Both images link the same kernel objects; the test image adds the test objects, which hook
# into the kernel through the .test_hooks section (core/test_hooks.h).

get_property(kernel_sources GLOBAL PROPERTY MIRAST_KERNEL_SOURCES)
get_property(shared_sources GLOBAL PROPERTY MIRAST_SHARED_SOURCES)
get_property(test_sources GLOBAL PROPERTY MIRAST_TEST_SOURCES)

set(kernel_ld ${CMAKE_SOURCE_DIR}/arch/i386/kernel.ld)

mirast_freestanding_objects(kernel_objects ${kernel_sources} ${shared_sources})
target_compile_definitions(kernel_objects PRIVATE MIRAST_KERNEL)
# The kernel carries the root image (dev/md/md_image.S), built by tools/.
add_dependencies(kernel_objects md_root_image)
mirast_freestanding_objects(kernel_test_objects ${test_sources})
target_compile_definitions(kernel_test_objects PRIVATE MIRAST_KERNEL)

function(mirast_kernel_image name)
    cmake_parse_arguments(K "" "" "OBJECTS;CHECK_ARGS" ${ARGN})
    mirast_freestanding_executable(${name} ${kernel_ld} OBJECTS ${K_OBJECTS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/kernel)
    # The image must start with its entry, carry no constructors and no soft-float helpers
    # (and the production image exactly the listed stand-ins).
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/check_kernel.py ${K_CHECK_ARGS} $<TARGET_FILE:${name}>
        VERBATIM)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/tools/standins.txt)
endfunction()

mirast_kernel_image(mirast OBJECTS kernel_objects
    CHECK_ARGS --standins ${CMAKE_SOURCE_DIR}/tools/standins.txt --no-debug-checks)
mirast_kernel_image(mirast-test OBJECTS kernel_objects kernel_test_objects)
if(MIRAST_SANITIZE)
    # The sanitizer build runs the hosted tests; it builds the images only when asked (CI
    # compares them with another build's).
    set_target_properties(kernel_objects kernel_test_objects mirast mirast-test
        PROPERTIES EXCLUDE_FROM_ALL ON)
endif()

# Machine-independent kernel code, built hosted for the unit tests. The VM system is a
# library of its own: most tests run kernel memory over the support layer's page source,
# and only the VM tests link the real maps (over their fake physical map).
set(shared_vm_sources ${shared_sources})
# The file systems' page engine works on VM pages and pager windows: it goes with them.
list(FILTER shared_vm_sources INCLUDE REGEX "^${CMAKE_SOURCE_DIR}/(vm/|fs/vfs/genfs_io\\.cc$)")
list(FILTER shared_sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/(vm/|fs/vfs/genfs_io\\.cc$)")
# The VM system's stand-ins (weak) serve the kernel code outside it as well: both libraries.
set(shared_vm_standins ${shared_vm_sources})
list(FILTER shared_vm_standins INCLUDE REGEX "_standin\\.cc$")
# Fork and exit reach far into the machine and VM layers: a library of their own that only
# their tests link, so that tests of other code (the signal code calls process_exit) need
# not carry the whole process life cycle.
set(shared_proc_sources ${shared_sources})
list(FILTER shared_proc_sources INCLUDE REGEX "^${CMAKE_SOURCE_DIR}/core/kern_(fork|exit|kthread)\\.cc$")
list(FILTER shared_sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/core/kern_(fork|exit|kthread)\\.cc$")
mirast_hosted_library(kernel_hosted ${shared_sources} ${shared_vm_standins})
mirast_hosted_library(kernel_hosted_proc ${shared_proc_sources})
mirast_hosted_library(kernel_hosted_vm ${shared_vm_sources})
