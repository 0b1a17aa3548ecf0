mirast_sources(KERNEL init_main.cc)
mirast_sources(SHARED kprintf.cc)
