mirast_sources(SHARED isa.cc isadma.cc isapnp_standin.cc)
