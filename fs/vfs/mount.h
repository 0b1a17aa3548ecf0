// Mounts and the file-system list: registered file-system types (vfsops), the mount list,
// busying a mount against unmount, file-system ids, root mounting and the shutdown sync.
//
// Rules:
// - vfs_busy may sleep (unless LK_NOWAIT) while an unmount is in progress; process context.
// - mountlist and vfs_list change only in process context (mount, unmount, registration).
// - vfs_shutdown runs with nothing masked (level 0), so that disk interrupts can finish the
//   writes it waits for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/queue.h"
#include "core/lock.h"
#include "core/types.h"
#include "core/util.h"
#include "fs/vfs/vnode.h"

struct cred;
struct nameidata;
struct proc;
struct vnodeopv_desc;

constexpr int MFSNAMELEN = 16;
constexpr int MNAMELEN = 90;

struct fsid_t {
    int32_t val[2];
};

// A file's id within its file system, as its vfs_vptofh fills it and vfs_fhtovp reads it.
constexpr int MAXFIDSZ = 16;
struct fid {                               // 20 bytes, fields in this order
    uint16_t fid_len;                      // bytes of fid_data used, with these two words
    uint16_t fid_reserved;
    char fid_data[MAXFIDSZ];
};
// A file handle in the user format: the file system's id, then the file's.
struct fhandle {                           // 28 bytes, fields in this order
    fsid_t fh_fsid;
    fid fh_fid;
};
static_assert(size_is<fid, 20>() && size_is<fhandle, 28>() && offsetof(fhandle, fh_fid) == 8);

// The statistics record of a mount, in the user format of the statfs calls.
struct statfs {                            // 256 bytes, fields in this order
    int16_t f_type;                        // type number (makefstype)
    uint16_t f_oflags;                     // low half of f_flags
    int32_t f_bsize;                       // fundamental block size
    int32_t f_iosize;                      // preferred I/O size
    int32_t f_blocks;
    int32_t f_bfree;
    int32_t f_bavail;                      // free blocks for non-superusers
    int32_t f_files;
    int32_t f_ffree;
    fsid_t f_fsid;
    uid_t f_owner;                         // who mounted it
    int32_t f_flags;                       // mount flags masked with MNT_VISFLAGMASK
    uint32_t f_syncwrites;
    uint32_t f_asyncwrites;
    int32_t f_spare[1];
    char f_fstypename[MFSNAMELEN];
    char f_mntonname[MNAMELEN];
    char f_mntfromname[MNAMELEN];
};
static_assert(size_is<statfs, 256>() && offsetof(statfs, f_fsid) == 32 &&
              offsetof(statfs, f_fstypename) == 60 && offsetof(statfs, f_mntfromname) == 166);

struct mount;

struct vfsops {                            // slots in this order
    const char* vfs_name;
    int (*vfs_mount)(mount* mp, const char* path, void* data, nameidata* ndp, proc* p);
    int (*vfs_start)(mount* mp, int flags, proc* p);
    int (*vfs_unmount)(mount* mp, int mntflags, proc* p);
    int (*vfs_root)(mount* mp, vnode** vpp);
    int (*vfs_quotactl)(mount* mp, int cmds, uid_t uid, void* arg, proc* p);
    int (*vfs_statfs)(mount* mp, statfs* sbp, proc* p);
    int (*vfs_sync)(mount* mp, int waitfor, cred* cr, proc* p);
    int (*vfs_vget)(mount* mp, ino_t ino, vnode** vpp);
    int (*vfs_fhtovp)(mount* mp, fid* fhp, vnode** vpp);
    int (*vfs_vptofh)(vnode* vp, fid* fhp);
    void (*vfs_init)();
    void (*vfs_reinit)();                  // may be null
    void (*vfs_done)();
    int (*vfs_sysctl)(int* name, uint32_t namelen, void* oldp, size_t* oldlenp, void* newp,
                      size_t newlen, proc* p);     // may be null
    int (*vfs_mountroot)();                // may be null
    int (*vfs_checkexp)(mount* mp, void* nam, int* extflagsp, cred** credanonp);
    const vnodeopv_desc* const* vfs_opv_descs;
    int vfs_refcount;                      // mounts of this type
    list_link<vfsops> vfs_list;
};

// Mount flags.
enum : uint32_t {
    MNT_RDONLY = 0x1, MNT_SYNCHRONOUS = 0x2, MNT_NOEXEC = 0x4, MNT_NOSUID = 0x8,
    MNT_NODEV = 0x10, MNT_UNION = 0x20, MNT_ASYNC = 0x40,
    MNT_EXPORTED = 0x100, MNT_DEFEXPORTED = 0x200, MNT_LOCAL = 0x1000, MNT_ROOTFS = 0x4000,
    MNT_NOCOREDUMP = 0x8000, MNT_UPDATE = 0x10000, MNT_RELOAD = 0x40000, MNT_FORCE = 0x80000,
    MNT_IGNORE = 0x100000, MNT_GONE = 0x200000, MNT_UNMOUNT = 0x1000000,
    MNT_WANTRDWR = 0x2000000, MNT_NOATIME = 0x4000000, MNT_EXPUBLIC = 0x10000000,
    MNT_SYMPERM = 0x20000000, MNT_NODEVMTIME = 0x40000000, MNT_SOFTDEP = 0x80000000,
};
// What a mount request keeps of the mount's flags, and what it takes from the request: the
// user-settable group, and MNT_IGNORE, which a request can set but not clear.
constexpr uint32_t MNT_KEEP_ON_REQUEST = 0x1bff7f81;
constexpr uint32_t MNT_TAKE_FROM_REQUEST = 0xe410807e;
constexpr uint32_t MNT_VISFLAGMASK = 0xfc10ffff;   // the flags a statfs record shows

// vfs_sync wait modes.
enum : int { MNT_WAIT = 1, MNT_NOWAIT = 2 };       // MNT_LAZY (3): fs/vfs/syncer.h

struct mount {                             // fields in this order
    dlist_link<mount> mnt_list;            // on mountlist
    vfsops* mnt_op;
    vnode* mnt_vnodecovered;               // none for the root
    vnode* mnt_syncer;
    mount_vnode_list mnt_vnodelist;
    lock mnt_lock;                         // "vfslock": shared by vfs_busy, exclusive by unmount
    uint32_t mnt_flag;
    int32_t mnt_maxsymlinklen;
    int32_t mnt_fs_bshift;
    int32_t mnt_dev_bshift;
    statfs mnt_stat;
    void* mnt_data;
    int32_t mnt_wcnt;                      // sleepers in vfs_busy
    proc* mnt_unmounter;
};

// The mount list in mount order (root first), walked from either end.
extern dlist_head<mount> mountlist;
using vfs_type_list = list_head<vfsops, &vfsops::vfs_list>;
extern vfs_type_list vfs_list;             // newest first
// The built-in file-system types in registration order, null-terminated.
extern vfsops* const vfs_list_initial[];
extern int dovfsusermount;

[[nodiscard]] int vfs_busy(mount* mp, int flags, void* interlock);
void vfs_unbusy(mount* mp);
[[nodiscard]] int vfs_rootmountalloc(const char* fstypename, const char* devname, mount** mpp);
mount* vfs_getvfs(const fsid_t* fsid);
void vfs_getnewfsid(mount* mp);
int makefstype(const char* type);
[[nodiscard]] int vfs_mountedon(vnode* vp);
[[nodiscard]] int vfs_attach(vfsops* vfs);
[[nodiscard]] int vfs_detach(vfsops* vfs);
vfsops* vfs_getopsbyname(const char* name);
void vfs_reinit();
// Registers each type of a null-terminated list; a second type of the same name panics
// "vfsinit" after saying which.
void vfs_attach_list(vfsops* const* list);
// The VFS start-up, once, before devices are configured.
void vfsinit();
// Mounts the root from root_device: the configured routine, else the first registered type
// whose vfs_mountroot succeeds. 0, 19 (a device class that cannot hold a root) or 79.
[[nodiscard]] int vfs_mountroot();
void vfs_unmountall(proc* p);
// The vfs sysctl node (top-level 3), with the sysctl handler signature.
[[nodiscard]] int vfs_sysctl(int* name, uint32_t namelen, void* oldp, size_t* oldlenp, void* newp,
                             size_t newlen, proc* p);
// kern.vnode: each vnode of every mount as its address and its record.
[[nodiscard]] int sysctl_vnode(void* where, size_t* sizep, proc* p);
extern int kinfo_vdebug;                   // say so when a walked vnode changes mounts
void vfs_shutdown();

// ---- From the file-system system calls and the syncer (fs/vfs), declared for their users.
// Unmounts a busy mount; the caller's vfs_busy and its hold of syncer_lock are consumed.
[[nodiscard]] int dounmount(mount* mp, int flags, proc* p);
// The sync system call's work: every mount's vfs_sync without waiting.
void vfs_sync_all(proc* p);
extern lock syncer_lock;                   // taken exclusively by unmount before vfs_busy
extern int vfs_shutting_down;              // set by vfs_shutdown
