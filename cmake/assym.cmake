# The header of constants that the assembly files share with C++: build/generated/arch/i386/
# assym.h. arch/i386/assym.cc is compiled with the kernel's flags (never linked) and
# tools/genassym.py turns the markers it leaves in the object into #defines.
#
# Every kernel .S file gets the generated directory on its include path and is rebuilt when
# the header changes; the header is rewritten only when a value changed.

set(MIRAST_ASSYM_DIR ${CMAKE_BINARY_DIR}/generated)
set(MIRAST_ASSYM_H ${MIRAST_ASSYM_DIR}/arch/i386/assym.h)

add_library(mirast_assym OBJECT ${CMAKE_SOURCE_DIR}/arch/i386/assym.cc)
target_include_directories(mirast_assym PRIVATE ${MIRAST_INCLUDE_DIRS})
target_compile_options(mirast_assym PRIVATE ${MIRAST_FREESTANDING_FLAGS})
target_compile_definitions(mirast_assym PRIVATE MIRAST_KERNEL)

add_custom_command(OUTPUT ${MIRAST_ASSYM_H}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MIRAST_ASSYM_DIR}/arch/i386
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/genassym.py $<TARGET_OBJECTS:mirast_assym>
            ${MIRAST_ASSYM_H}
    DEPENDS mirast_assym $<TARGET_OBJECTS:mirast_assym> ${CMAKE_SOURCE_DIR}/tools/genassym.py
    COMMENT "Generating arch/i386/assym.h"
    VERBATIM)
add_custom_target(mirast_assym_h DEPENDS ${MIRAST_ASSYM_H})

# Once every sources.cmake has listed its files: the kernel's .S files use the header.
function(mirast_assym_attach)
    get_property(kernel_sources GLOBAL PROPERTY MIRAST_KERNEL_SOURCES)
    get_property(test_sources GLOBAL PROPERTY MIRAST_TEST_SOURCES)
    set(asm_sources ${kernel_sources} ${test_sources})
    list(FILTER asm_sources INCLUDE REGEX "\\.S$")
    # Appended, not set: a source may have dependencies of its own (the memory disk's image).
    set_property(SOURCE ${asm_sources} DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY
        INCLUDE_DIRECTORIES ${MIRAST_ASSYM_DIR})
    set_property(SOURCE ${asm_sources} DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY
        OBJECT_DEPENDS ${MIRAST_ASSYM_H})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL mirast_assym_attach)
