mirast_sources(SHARED ufs_ihash.cc ufs_bmap.cc ufs_vfsops.cc ufs_vnops_standin.cc)
