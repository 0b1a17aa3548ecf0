# Build helpers shared by the whole tree.
#
# A source directory's sources.cmake calls
#   mirast_sources(KERNEL a.S b.cc)   kernel images only (machine code, asm, device access)
#   mirast_sources(SHARED c.cc)       kernel images and the hosted unit-test library
#   mirast_sources(TEST d.cc)         the test kernel image only (self-tests, test devices)
# Paths are relative to the calling sources.cmake.

set_property(GLOBAL PROPERTY MIRAST_KERNEL_SOURCES "")
set_property(GLOBAL PROPERTY MIRAST_SHARED_SOURCES "")
set_property(GLOBAL PROPERTY MIRAST_TEST_SOURCES "")

macro(mirast_sources kind)
    foreach(f ${ARGN})
        set_property(GLOBAL APPEND PROPERTY MIRAST_${kind}_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${f})
    endforeach()
endmacro()

# Flags of freestanding 32-bit code (kernel and loader).
set(MIRAST_FREESTANDING_FLAGS
    -march=i386 -ffreestanding -nostdlib -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-pic -fno-pie -fno-stack-protector -fno-omit-frame-pointer -fno-strict-aliasing
    -mgeneral-regs-only -fno-asynchronous-unwind-tables -O2 -g
    -Wall -Wextra -Wmissing-declarations -Wredundant-decls -Werror)

# Flags of kernel code compiled for the hosted unit tests.
set(MIRAST_HOSTED_FLAGS -O1 -g -fno-strict-aliasing -fno-omit-frame-pointer -Wall -Wextra -Werror)

set(MIRAST_INCLUDE_DIRS ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)

# A freestanding image (a kernel or the loader) linked by its own script, with no C library
# but -lgcc.
function(mirast_freestanding_executable name script)
    add_executable(${name} ${ARGN})
    target_include_directories(${name} PRIVATE ${MIRAST_INCLUDE_DIRS})
    target_compile_options(${name} PRIVATE ${MIRAST_FREESTANDING_FLAGS})
    target_link_options(${name} PRIVATE -nostdlib -static -no-pie -Wl,-T,${script}
        -Wl,--build-id=none -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments)
    target_link_libraries(${name} PRIVATE gcc)
    set_target_properties(${name} PROPERTIES LINK_DEPENDS ${script})
endfunction()

# Kernel (or loader) code built as a hosted static library, for the unit tests and host tools.
function(mirast_hosted_library name)
    add_library(${name} STATIC ${ARGN})
    target_include_directories(${name} PUBLIC ${MIRAST_INCLUDE_DIRS})
    target_compile_definitions(${name} PUBLIC MIRAST_HOSTED)
    target_compile_options(${name} PRIVATE ${MIRAST_HOSTED_FLAGS})
endfunction()
