mirast_sources(SHARED ld.cc)
