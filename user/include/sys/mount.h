#pragma once

#include "sys/types.h"

enum : int32_t {
    MNT_RDONLY = 0x1, MNT_SYNCHRONOUS = 0x2, MNT_NOEXEC = 0x4, MNT_NOSUID = 0x8,
    MNT_NODEV = 0x10, MNT_ASYNC = 0x40, MNT_UPDATE = 0x10000, MNT_RELOAD = 0x40000,
    MNT_FORCE = 0x80000, MNT_NOATIME = 0x4000000,
};
enum : int { MNT_WAIT = 1, MNT_NOWAIT = 2 };
constexpr int MFSNAMELEN = 16;
constexpr int MNAMELEN = 90;

struct statfs {                            // 256 bytes, fields in this order
    int16_t f_type;
    int16_t f_oflags;                      // low half of f_flags
    int32_t f_bsize;
    int32_t f_iosize;
    int32_t f_blocks;
    int32_t f_bfree;
    int32_t f_bavail;
    int32_t f_files;
    int32_t f_ffree;
    int32_t f_fsid[2];
    uid_t f_owner;
    int32_t f_flags;
    int32_t f_syncwrites;
    int32_t f_asyncwrites;
    int32_t f_spare;
    char f_fstypename[MFSNAMELEN];
    char f_mntonname[MNAMELEN];
    char f_mntfromname[MNAMELEN];
};
static_assert(sizeof(struct statfs) == 256 && offsetof(struct statfs, f_fstypename) == 60);

// The mount request of FFS (112 bytes, all copied in by the kernel): the device to mount and
// an export request, which stays zero (no exports) here.
struct ufs_args {
    char* fspec;                           // none: an update of the mount's flags only
    uint32_t export_request[27];
};
static_assert(sizeof(ufs_args) == 112);

// The memory file system's request (120 bytes): the FFS request, then the image's place in
// the serving process's memory.
struct mfs_args {
    ufs_args ufs;
    void* base;
    uint32_t size;
};
static_assert(sizeof(mfs_args) == 120);

ULIB_BEGIN
int mount(const char* type, const char* dir, int flags, void* data);
int unmount(const char* dir, int flags);
int statfs(const char* path, struct statfs* buf);
int getfsstat(struct statfs* buf, long size, int mode);
ULIB_END
