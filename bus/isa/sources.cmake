mirast_sources(SHARED isa.cc isadma.cc isadma_init.cc isapnp.cc isapnp_key.cc isapnpres.cc)
