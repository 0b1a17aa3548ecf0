mirast_sources(SHARED string.cc)
