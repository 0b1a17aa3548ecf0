mirast_host_test(NAME bootinfo_test SOURCES bootinfo_test.cc)
mirast_host_test(NAME bus_space_test SOURCES bus_space_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME bios32_test SOURCES bios32_test.cc)
