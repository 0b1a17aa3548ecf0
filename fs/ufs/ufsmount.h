// The per-mount record of a mounted FFS file system, kept in the mount's private data.
//
// Rules:
// - Set up by ffs_mountfs and freed by ffs_unmount; every field is fixed while mounted
//   except what a reload re-reads (the in-core superblock's contents).
#pragma once

#include <cstdint>

#include "core/types.h"
#include "fs/vfs/mount.h"
#include "ufs/fs.h"

struct ufsmount {
    mount* um_mountp;
    dev_t um_dev;
    vnode* um_devvp;                       // the device vnode, referenced
    fs_superblock* um_fs;                  // the in-core superblock
    vnode* um_quotas[2];                   // always empty: no quotas
    int32_t um_nindir;                     // indirect addresses per block
    int32_t um_lognindir;                  // log2 of um_nindir
    int32_t um_bptrtodb;                   // fragment-to-sector shift
    int32_t um_seqinc;                     // sequential-block increment (fs_frag)
    uint64_t um_savedmaxfilesize;          // fs_maxfilesize as read from the disk
};

inline ufsmount* VFSTOUFS(const mount* mp) { return static_cast<ufsmount*>(mp->mnt_data); }
