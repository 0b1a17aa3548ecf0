mirast_sources(KERNEL init_main.cc)
# The log device reaches into signals and select: hosted tests of the printer get the closed
# device of the support layer instead, and the log device's own test builds it in.
mirast_sources(KERNEL subr_log.cc)
mirast_sources(SHARED emul_native.cc)
mirast_sources(SHARED kprintf.cc)
mirast_sources(SHARED malloc.cc malloc_types.cc pool.cc extent.cc lock.cc allocsys.cc)
mirast_sources(SHARED kern_clock.cc kern_clock_prof.cc kern_prof.cc kern_time.cc)
mirast_sources(SHARED kprintf_tty.cc uio.cc hashinit.cc hooks.cc prop.cc)
mirast_sources(SHARED proc.cc cred.cc resource.cc kern_synch.cc sleep.cc)
mirast_sources(SHARED autoconf.cc format_bytes.cc disk.cc)
mirast_sources(SHARED syscalls.cc kern_descrip.cc sys_generic.cc kern_physio.cc kern_reboot.cc)
mirast_sources(SHARED kern_sig.cc sigio_owner.cc init_identity.cc)
# The file side of core dumps needs the whole vnode layer: hosted tests get a fake of it
# from the support layer, and its own test compiles it in.
mirast_sources(KERNEL kern_sig_core.cc)
mirast_sources(SHARED kern_sysctl.cc kern_sysctl_export.cc kern_sysctl_proc.cc sys_process.cc kern_acct.cc)
mirast_sources(SHARED kern_fork.cc kern_kthread.cc kern_exit.cc)
mirast_sources(SHARED subr_autoconf.cc setroot.cc)
mirast_sources(SHARED kern_exec.cc exec_script.cc exec_aout.cc exec_elf32.cc kern_core.cc)
