mirast_sources(KERNEL syscall_entry.S)
mirast_sources(SHARED syscall.cc)
mirast_sources(KERNEL locore.S trap_entry.S user_access.S machdep.cc machdep_standin.cc trap.cc
    user_access_cpu.cc identcpu_md.cc npx.cc)
mirast_sources(SHARED identcpu.cc cpu_model.cc dumpsys.cc math_emulate.cc math_emulate_arith.cc mem_layout.cc gdt.cc)
mirast_sources(KERNEL gdt_md.cc trap_proc.cc machdep_sysctl.cc)
mirast_sources(SHARED bootinfo.cc intr.cc)
mirast_sources(KERNEL vector.S)
mirast_sources(SHARED softintr.cc softintr_standin.cc clock.cc)
mirast_sources(SHARED runqueue.cc core_machdep.cc disklabel.cc)
mirast_sources(SHARED sig_machdep.cc process_machdep.cc)
mirast_sources(KERNEL cpuswitch.S vm_machdep.cc)
mirast_sources(KERNEL pmap.cc pmap_pv.cc pmap_ptp.cc pmap_remove.cc pmap_tlb.cc pmap_window.cc mem_md.cc)
mirast_sources(SHARED mem.cc)
# The constants header of the .S files, generated from C++ (assym.cc).
include(${CMAKE_SOURCE_DIR}/cmake/assym.cmake)
# The version banner's date and its second line: who built the kernel, where. A reproducible
# build (SOURCE_DATE_EPOCH set when configuring) takes the date from SOURCE_DATE_EPOCH and
# keeps machdep.cc's fixed builder and directory.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    string(TIMESTAMP mirast_build_date "%b %d %Y %H:%M:%S" UTC)
    set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/machdep.cc APPEND PROPERTY COMPILE_DEFINITIONS
        "MIRAST_BUILD_DATE=\"${mirast_build_date}\"")
else()
    cmake_host_system_information(RESULT mirast_build_host QUERY HOSTNAME)
    set(mirast_build_user "$ENV{USER}")
    if(mirast_build_user STREQUAL "")
        set(mirast_build_user "builder")
    endif()
    set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/machdep.cc APPEND PROPERTY COMPILE_DEFINITIONS
        "MIRAST_BUILD_WHO=\"${mirast_build_user}@${mirast_build_host}:${CMAKE_BINARY_DIR}\"")
endif()
mirast_sources(SHARED bus_space.cc bus_dma.cc bus_dma_isa.cc bios32.cc)
mirast_sources(KERNEL bus_space_md.cc bios32_md.cc mainbus.cc autoconf.cc)
