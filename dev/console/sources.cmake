mirast_sources(KERNEL bringup_cons.cc)
mirast_sources(SHARED cons.cc cons_dev.cc)
