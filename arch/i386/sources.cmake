mirast_sources(KERNEL locore.S early_trap.S machdep.cc)
mirast_sources(SHARED bootinfo.cc intr.cc)
