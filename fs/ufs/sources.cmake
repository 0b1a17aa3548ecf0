mirast_sources(SHARED ufs_ihash.cc ufs_bmap.cc ufs_vfsops.cc ufs_lookup.cc ufs_namespace.cc
    ufs_vnops_standin.cc)
