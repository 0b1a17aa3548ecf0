mirast_host_test(NAME mem_layout_test SOURCES mem_layout_test.cc machdep_fakes.cc)
mirast_host_test(NAME identcpu_test SOURCES identcpu_test.cc machdep_fakes.cc)
mirast_host_test(NAME gdt_test SOURCES gdt_test.cc)
