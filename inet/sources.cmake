mirast_sources(SHARED in_cksum.cc)
