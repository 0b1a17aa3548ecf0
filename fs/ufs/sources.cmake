mirast_sources(SHARED ufs_ihash.cc ufs_bmap.cc ufs_vfsops.cc ufs_vnops.cc ufs_lookup.cc
    ufs_namespace.cc)
