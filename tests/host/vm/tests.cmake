mirast_host_test(NAME uvm_page_test SOURCES uvm_page_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_map_test SOURCES uvm_map_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_pager_test SOURCES uvm_pager_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_glue_test SOURCES uvm_glue_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_amap_test SOURCES uvm_amap_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_fault_test SOURCES uvm_fault_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_map_ops_test SOURCES uvm_map_ops_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_loan_test SOURCES uvm_loan_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_mmap_test SOURCES uvm_mmap_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_vnode_test SOURCES uvm_vnode_test.cc device_table_fakes.cc ../fs/vfs/vfs_fixture.cc
    LIBS vm_machine kernel_hosted_vm)
# The memory disk's ioctl entry, as the block switch calls it, goes through the test first: it
# answers the partition request for a disk label of the test's choosing.
target_link_options(uvm_vnode_test PRIVATE -Wl,--wrap=_Z7mdioctljjPviP4proc)
mirast_host_test(NAME uvm_ubc_test SOURCES uvm_ubc_test.cc device_table_fakes.cc ../fs/vfs/vfs_fixture.cc
    LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_device_test SOURCES uvm_device_test.cc device_table_fakes.cc
    LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_meter_test SOURCES uvm_meter_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_pdaemon_test SOURCES uvm_pdaemon_test.cc LIBS vm_machine kernel_hosted_vm)
# These tests record the swap-slot calls of the code they test.
target_link_options(uvm_map_test PRIVATE -Wl,--wrap=_Z13uvm_swap_freeii)
target_link_options(uvm_fault_test PRIVATE -Wl,--wrap=_Z16uvm_swap_markbadii -Wl,--wrap=_Z12uvm_swap_getP7vm_pageii)
target_link_options(uvm_pager_test PRIVATE -Wl,--wrap=_Z16uvm_swap_markbadii -Wl,--wrap=_Z13uvm_swap_freeii -Wl,--wrap=_Z12uvm_swap_getP7vm_pageii)
target_link_options(uvm_amap_test PRIVATE -Wl,--wrap=_Z13uvm_swap_freeii -Wl,--wrap=_Z16uvm_swap_markbadii -Wl,--wrap=_Z12uvm_swap_getP7vm_pageii)
mirast_host_test(NAME uvm_swap_test SOURCES uvm_swap_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_vslock_test SOURCES uvm_vslock_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME uvm_swapctl_test SOURCES uvm_swapctl_test.cc device_table_fakes.cc ../fs/vfs/vfs_fixture.cc
    LIBS vm_machine kernel_hosted_vm)
