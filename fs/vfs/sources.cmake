mirast_sources(SHARED vfs_bio.cc vfs_bio_standin.cc vnode_standin.cc)
