# Build helpers shared by the whole tree.
#
# A source directory's sources.cmake calls
#   mirast_sources(KERNEL a.S b.cc)   kernel images only (machine code, asm, device access)
#   mirast_sources(SHARED c.cc)       kernel images and the hosted unit-test library
#   mirast_sources(TEST d.cc)         the test kernel image only (self-tests, test devices)
# Paths are relative to the calling sources.cmake. Both kernel images share the objects of
# KERNEL and SHARED sources; the TEST objects are added when the test image is linked.

option(MIRAST_SANITIZE "Build the hosted tests and tools with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
# The fuzz build (clang only, its own build directory): the sanitizer build with coverage
# instrumentation for libFuzzer, and the fuzz targets of tests/fuzz.
option(MIRAST_FUZZ "Build the driver fuzz targets (clang, libFuzzer) under the sanitizers" OFF)
if(MIRAST_FUZZ)
    set(MIRAST_SANITIZE ON CACHE BOOL "" FORCE)
endif()

set_property(GLOBAL PROPERTY MIRAST_KERNEL_SOURCES "")
set_property(GLOBAL PROPERTY MIRAST_SHARED_SOURCES "")
set_property(GLOBAL PROPERTY MIRAST_TEST_SOURCES "")

macro(mirast_sources kind)
    foreach(f ${ARGN})
        set_property(GLOBAL APPEND PROPERTY MIRAST_${kind}_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${f})
    endforeach()
endmacro()

# Flags of freestanding 32-bit code (kernel and loader). Source and build paths are recorded
# relative to their trees, so that two builds of one commit in different places are alike.
set(MIRAST_FREESTANDING_FLAGS
    -march=i386 -ffreestanding -nostdlib -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-pic -fno-pie -fno-stack-protector -fno-omit-frame-pointer -fno-strict-aliasing
    -mgeneral-regs-only -fno-asynchronous-unwind-tables -O2 -g
    -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
    -ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/
    -ffile-prefix-map=${CMAKE_BINARY_DIR}=build
    -Wall -Wextra -Wmissing-declarations -Wredundant-decls -Werror)

# Flags of hosted code (kernel code built for the unit tests, host tools), and of the hosted
# test files and their support layer: those only call into the code under test, so they are
# built unoptimised and with line tables only, which costs them least to compile (the code
# under test keeps full debugging information). The sanitizer build checks memory
# accesses everywhere and undefined behaviour in the code under test (in test code it would
# double the compile time and find nothing of the kernel's).
set(MIRAST_SANITIZE_FLAGS "")
set(MIRAST_SANITIZE_TEST_FLAGS "")
if(MIRAST_SANITIZE)
    set(MIRAST_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all)
    set(MIRAST_SANITIZE_TEST_FLAGS -fsanitize=address -fno-sanitize-recover=all)
endif()
# The fuzz build instruments the models and fixtures too: what the fuzzer learns from their
# branches is what reaches the driver. Another compiler's warnings do not stop it.
set(MIRAST_WERROR -Werror)
if(MIRAST_FUZZ)
    list(APPEND MIRAST_SANITIZE_FLAGS -fsanitize=fuzzer-no-link)
    list(APPEND MIRAST_SANITIZE_TEST_FLAGS -fsanitize=fuzzer-no-link)
    set(MIRAST_WERROR -Wno-error)
endif()
set(MIRAST_HOSTED_FLAGS -O1 -g -fno-strict-aliasing -fno-omit-frame-pointer -Wall -Wextra ${MIRAST_WERROR}
    ${MIRAST_SANITIZE_FLAGS})
set(MIRAST_HOSTED_TEST_FLAGS -O0 -g1 -fno-strict-aliasing -fno-omit-frame-pointer -Wall -Wextra ${MIRAST_WERROR}
    ${MIRAST_SANITIZE_TEST_FLAGS})

set(MIRAST_INCLUDE_DIRS ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)

# Freestanding objects with the kernel's flags.
function(mirast_freestanding_objects name)
    add_library(${name} OBJECT ${ARGN})
    target_include_directories(${name} PRIVATE ${MIRAST_INCLUDE_DIRS})
    target_compile_options(${name} PRIVATE ${MIRAST_FREESTANDING_FLAGS})
endfunction()

# A freestanding image (a kernel or the loader) linked by its own script, with no C library
# but -lgcc, from its sources and the objects of the object libraries in OBJECTS.
function(mirast_freestanding_executable name script)
    cmake_parse_arguments(X "" "" "OBJECTS" ${ARGN})
    set(objects "")
    foreach(lib ${X_OBJECTS})
        list(APPEND objects $<TARGET_OBJECTS:${lib}>)
    endforeach()
    add_executable(${name} ${X_UNPARSED_ARGUMENTS} ${objects})
    target_include_directories(${name} PRIVATE ${MIRAST_INCLUDE_DIRS})
    target_compile_options(${name} PRIVATE ${MIRAST_FREESTANDING_FLAGS})
    target_link_options(${name} PRIVATE -nostdlib -static -no-pie -Wl,-T,${script}
        -Wl,--build-id=none -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments)
    target_link_libraries(${name} PRIVATE gcc)
    set_target_properties(${name} PROPERTIES LINK_DEPENDS ${script} LINKER_LANGUAGE CXX)
endfunction()

# Kernel (or loader) code built as a hosted static library, for the unit tests and host tools.
function(mirast_hosted_library name)
    add_library(${name} STATIC ${ARGN})
    target_include_directories(${name} PUBLIC ${MIRAST_INCLUDE_DIRS})
    target_compile_definitions(${name} PUBLIC MIRAST_HOSTED)
    target_compile_options(${name} PRIVATE ${MIRAST_HOSTED_FLAGS})
    target_link_options(${name} INTERFACE ${MIRAST_SANITIZE_FLAGS})
endfunction()
