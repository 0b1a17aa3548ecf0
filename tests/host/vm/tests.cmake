mirast_host_test(NAME uvm_page_test SOURCES uvm_page_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_map_test SOURCES uvm_map_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_pager_test SOURCES uvm_pager_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_glue_test SOURCES uvm_glue_test.cc LIBS vm_machine kernel_hosted_vm)
