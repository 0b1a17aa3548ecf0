mirast_sources(KERNEL icu_gates.cc)
mirast_sources(SHARED icu.cc)
mirast_sources(SHARED isa_machdep.cc isa_mem.cc isapnp_machdep.cc isapnp_readport.cc)
