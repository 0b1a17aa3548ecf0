# The VM system's hosted machine layer: fake RAM, a recording physical map and host-backed
# kernel addresses, linked ahead of the kernel library.
add_library(vm_machine STATIC ${CMAKE_CURRENT_LIST_DIR}/../support/vm_machine.cc)
target_link_libraries(vm_machine PUBLIC host_support)

mirast_host_test(NAME uvm_page_test SOURCES uvm_page_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_map_test SOURCES uvm_map_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_pager_test SOURCES uvm_pager_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_glue_test SOURCES uvm_glue_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_amap_test SOURCES uvm_amap_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_fault_test SOURCES uvm_fault_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_map_ops_test SOURCES uvm_map_ops_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_loan_test SOURCES uvm_loan_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_mmap_test SOURCES uvm_mmap_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_coredump_test SOURCES uvm_coredump_test.cc LIBS vm_machine kernel_hosted_vm)
