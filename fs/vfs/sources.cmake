mirast_sources(SHARED vnode_if.cc vfs_init.cc vfs_subr.cc vfs_mount.cc vfs_mountroot.cc
    vfs_bio.cc vfs_bufl.cc vfs_lookup.cc vfs_cache.cc genfs_vnops.cc vfs_lockf.cc
    vfs_syncer.cc vfs_syscalls.cc vfs_unmount.cc)
mirast_sources(SHARED special_layers_standin.cc vfs_vnops_standin.cc)
# The built-in list names every file system; hosted tests register the ones they use.
mirast_sources(KERNEL vfs_conf.cc)
