mirast_sources(SHARED ffs_tables.cc ffs_subr.cc ffs_vfsops.cc ffs_inode.cc ffs_vnops.cc ffs_alloc.cc
    ffs_balloc.cc ffs_lookup_standin.cc)
