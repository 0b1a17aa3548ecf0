mirast_sources(SHARED fifo_vnops.cc)
