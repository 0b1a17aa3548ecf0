mirast_sources(SHARED vnode_if.cc vfs_init.cc vfs_subr.cc vfs_mount.cc vfs_mountroot.cc
    vfs_bio.cc vfs_bufl.cc vfs_lookup.cc vfs_cache.cc genfs_vnops.cc vfs_lockf.cc
    vfs_syncer.cc vfs_vnops.cc vfs_vnopen.cc vfs_rdwr.cc vfs_vnlock.cc vfs_revoke.cc
    special_layers.cc spec_vnops.cc dead_vnops.cc genfs_io.cc vfs_syscalls.cc vfs_syscalls_file.cc vfs_unmount.cc vfs_sysctl.cc)
# The built-in list names every file system; hosted tests register the ones they use.
mirast_sources(KERNEL vfs_conf.cc)
