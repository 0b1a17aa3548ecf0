mirast_sources(SHARED ufs_ihash.cc ufs_bmap.cc)
