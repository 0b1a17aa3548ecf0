mirast_host_test(NAME kern_clock_test SOURCES kern_clock_test.cc)
mirast_host_test(NAME kern_time_test SOURCES kern_time_test.cc kern_time_calls_test.cc proc_fakes.cc LIBS kmem_page_source)
mirast_host_test(NAME hooks_test SOURCES hooks_test.cc hashinit_test.cc LIBS kmem_page_source)
mirast_host_test(NAME malloc_test SOURCES malloc_test.cc LIBS kmem_page_source)
mirast_host_test(NAME pool_test SOURCES pool_test.cc LIBS kmem_page_source)
mirast_host_test(NAME lock_test SOURCES lock_test.cc)
mirast_host_test(NAME extent_test SOURCES extent_test.cc LIBS kmem_page_source)
mirast_host_test(NAME kprintf_test SOURCES kprintf_test.cc msgbuf_test.cc LIBS kmem_page_source)
mirast_host_test(NAME proc_test SOURCES proc_test.cc cred_test.cc resource_test.cc proc_fakes.cc
    LIBS kmem_page_source)
mirast_host_test(NAME sched_test SOURCES sched_test.cc proc_fakes.cc LIBS kmem_page_source)
mirast_host_test(NAME prop_test SOURCES prop_test.cc LIBS kmem_page_source)
mirast_host_test(NAME uio_test SOURCES uio_test.cc LIBS kmem_page_source)
mirast_host_test(NAME sleep_test SOURCES sleep_test.cc LIBS kmem_page_source)
mirast_host_test(NAME format_bytes_test SOURCES format_bytes_test.cc)
mirast_host_test(NAME kern_sig_test SOURCES kern_sig_test.cc LIBS kmem_page_source)
mirast_host_test(NAME sigio_owner_test SOURCES sigio_owner_test.cc proc_fakes.cc LIBS kmem_page_source)
mirast_host_test(NAME syscalls_test SOURCES syscalls_test.cc proc_fakes.cc LIBS kmem_page_source)
mirast_host_test(NAME kern_descrip_test SOURCES kern_descrip_test.cc LIBS kmem_page_source)
mirast_host_test(NAME sys_generic_test SOURCES sys_generic_test.cc proc_fakes.cc LIBS kmem_page_source)
mirast_host_test(NAME kern_physio_test SOURCES kern_physio_test.cc LIBS kmem_page_source)
mirast_host_test(NAME kern_fork_test SOURCES kern_fork_test.cc kern_exit_test.cc fork_fixture.cc
    proc_fakes.cc LIBS kmem_page_source kernel_hosted_proc)
# The exit test records the release of a session's terminal vnode on its way into vrele.
target_link_options(kern_fork_test PRIVATE -Wl,--wrap=_Z5vreleP5vnode -Wl,--wrap=_Z7ttywaitP3tty)
mirast_host_test(NAME subr_autoconf_test SOURCES subr_autoconf_test.cc LIBS kmem_page_source)
mirast_host_test(NAME setroot_test SOURCES setroot_test.cc ../support/autoconf_fakes.cc
    LIBS kmem_page_source)
mirast_host_test(NAME allocsys_test SOURCES allocsys_test.cc LIBS kmem_page_source)
mirast_host_test(NAME disk_test SOURCES disk_test.cc LIBS kmem_page_source)
mirast_host_test(NAME kern_exec_test SOURCES kern_exec_test.cc exec_fakes.cc proc_fakes.cc LIBS kmem_page_source)
mirast_host_test(NAME exec_elf32_test SOURCES exec_elf32_test.cc exec_fakes.cc proc_fakes.cc LIBS kmem_page_source)
# It also loads the user programs the build links.
add_dependencies(exec_elf32_test rescue t_exec)
target_compile_definitions(exec_elf32_test PRIVATE USER_RESCUE_PATH="$<TARGET_FILE:rescue>"
    USER_TEST_PROGRAM_PATH="$<TARGET_FILE:t_exec>")
mirast_host_test(NAME exec_aout_test SOURCES exec_aout_test.cc exec_fakes.cc proc_fakes.cc LIBS kmem_page_source)
mirast_host_test(NAME exec_script_test SOURCES exec_script_test.cc exec_fakes.cc proc_fakes.cc LIBS kmem_page_source)
mirast_host_test(NAME kern_core_test SOURCES kern_core_test.cc exec_fakes.cc proc_fakes.cc LIBS kmem_page_source)
mirast_host_test(NAME kern_sysctl_test SOURCES kern_sysctl_test.cc LIBS kmem_page_source)
mirast_host_test(NAME kern_sysctl_wiring_test SOURCES kern_sysctl_wiring_test.cc LIBS kmem_page_source)
mirast_host_test(NAME kern_sysctl_proc_test SOURCES kern_sysctl_proc_test.cc LIBS kmem_page_source)
# The target's address space is a byte map behind uvm_io.
target_link_options(kern_sysctl_proc_test PRIVATE -Wl,--wrap=_Z6uvm_ioP6vm_mapP8kern_uio
    -Wl,--wrap=_Z13uvmspace_freeP7vmspace)
mirast_host_test(NAME kern_prof_test SOURCES kern_prof_test.cc LIBS kmem_page_source)
mirast_host_test(NAME subr_log_test SOURCES subr_log_test.cc ../../../core/subr_log.cc proc_fakes.cc
    LIBS kmem_page_source)
mirast_host_test(NAME sys_process_test SOURCES sys_process_test.cc proc_fakes.cc LIBS kmem_page_source)
# The traced process's memory is a byte map behind uvm_io.
target_link_options(sys_process_test PRIVATE -Wl,--wrap=_Z6uvm_ioP6vm_mapP8kern_uio
    -Wl,--wrap=_Z13uvmspace_freeP7vmspace)
mirast_host_test(NAME kern_acct_test SOURCES kern_acct_test.cc ../fs/vfs/vfs_fixture.cc
    LIBS kmem_page_source)
mirast_host_test(NAME kern_sig_core_test SOURCES kern_sig_core_test.cc ../../../core/kern_sig_core.cc
    ../fs/vfs/vfs_fixture.cc
    LIBS kmem_page_source)
