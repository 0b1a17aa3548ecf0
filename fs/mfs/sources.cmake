mirast_sources(SHARED mfs_vfsops.cc mfs_vnops.cc)
