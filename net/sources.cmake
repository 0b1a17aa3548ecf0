mirast_sources(SHARED radix.cc)
