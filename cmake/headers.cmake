# Every kernel header compiles on its own: for each one a generated one-line source that
# includes only it, compiled with the kernel's freestanding flags as part of the build. A
# header that leans on something its includer happened to include first fails here.

file(GLOB_RECURSE mirast_headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/include/*.h
    ${CMAKE_SOURCE_DIR}/core/*.h ${CMAKE_SOURCE_DIR}/arch/*.h ${CMAKE_SOURCE_DIR}/bus/*.h
    ${CMAKE_SOURCE_DIR}/vm/*.h ${CMAKE_SOURCE_DIR}/tty/*.h ${CMAKE_SOURCE_DIR}/dev/*.h
    ${CMAKE_SOURCE_DIR}/fs/*.h ${CMAKE_SOURCE_DIR}/net/*.h ${CMAKE_SOURCE_DIR}/inet/*.h
    ${CMAKE_SOURCE_DIR}/conf/*.h)
list(SORT mirast_headers)
set(header_check_sources "")
foreach(h IN LISTS mirast_headers)
    string(REGEX REPLACE "\\.h$" ".cc" check ${CMAKE_BINARY_DIR}/header_checks/${h})
    file(CONFIGURE OUTPUT ${check} CONTENT "#include \"${h}\"\n" @ONLY)
    list(APPEND header_check_sources ${check})
endforeach()
mirast_freestanding_objects(header_checks ${header_check_sources})
# Only the parse matters: no code to optimise.
target_compile_options(header_checks PRIVATE -O0)
target_compile_definitions(header_checks PRIVATE MIRAST_KERNEL)
