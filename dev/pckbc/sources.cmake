mirast_sources(SHARED pckbc.cc pckbc_isa.cc pckbd.cc pckbd_map.cc)
