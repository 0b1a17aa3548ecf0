mirast_sources(SHARED kernfs_vfsops.cc kernfs_vnops.cc)
