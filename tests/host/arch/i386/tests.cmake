mirast_host_test(NAME bootinfo_test SOURCES bootinfo_test.cc)
mirast_host_test(NAME intr_test SOURCES intr_test.cc)
mirast_host_test(NAME softintr_test SOURCES softintr_test.cc)
mirast_host_test(NAME clock_test SOURCES clock_test.cc)
mirast_host_test(NAME mem_layout_test SOURCES mem_layout_test.cc machdep_fakes.cc)
mirast_host_test(NAME identcpu_test SOURCES identcpu_test.cc machdep_fakes.cc)
mirast_host_test(NAME gdt_test SOURCES gdt_test.cc)
mirast_host_test(NAME sig_machdep_test SOURCES sig_machdep_test.cc LIBS kmem_page_source)
mirast_host_test(NAME process_machdep_test SOURCES process_machdep_test.cc LIBS kmem_page_source)
mirast_host_test(NAME mem_test SOURCES mem_test.cc LIBS kmem_page_source)
mirast_host_test(NAME syscall_test SOURCES syscall_test.cc ../../core/proc_fakes.cc LIBS kmem_page_source)
mirast_host_test(NAME bus_space_test SOURCES bus_space_test.cc LIBS vm_machine kernel_hosted_vm)
mirast_host_test(NAME bios32_test SOURCES bios32_test.cc)
# The DMA code in the kernel library calls back into the VM library: it is listed again after it.
mirast_host_test(NAME bus_dma_test SOURCES bus_dma_test.cc
    LIBS vm_machine kernel_hosted_vm kernel_hosted kernel_hosted_vm)
mirast_host_test(NAME disklabel_test SOURCES disklabel_test.cc ../../fs/vfs/vfs_fixture.cc
    LIBS kmem_page_source)
mirast_host_test(NAME dumpsys_test SOURCES dumpsys_test.cc ../../support/autoconf_fakes.cc
    LIBS kmem_page_source)
# The memory disk's dump and size routines, the page mapping and the delay are recorders.
target_link_options(dumpsys_test PRIVATE -Wl,--wrap=_Z6mddumpjiPvj -Wl,--wrap=_Z6mdsizej
    -Wl,--wrap=_Z17pmap_kernel_enterjjj -Wl,--wrap=_Z5delayj)
mirast_host_test(NAME math_emulate_test SOURCES math_emulate_test.cc math_emulate_diff_test.cc math_emulate_host.cc
    LIBS kmem_page_source)
