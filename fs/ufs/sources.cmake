mirast_sources(SHARED ufs_ihash.cc)
