mirast_sources(SHARED vfs_bio.cc vfs_bio_standin.cc vfs_standin.cc)
