mirast_sources(SHARED isa.cc isadma.cc isapnp.cc isapnp_key.cc isapnpres.cc)
