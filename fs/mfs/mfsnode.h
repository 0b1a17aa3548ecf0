// The memory file system: FFS on a region of memory, either the address space of the process
// that mounted it (which serves the file system's transfers until it is unmounted) or a root
// image in kernel memory. Everything above the pseudo device vnode is FFS.
//
// Rules:
// - Only the serving process can address its image: transfers of other processes wait on
//   the node's queue for it; the server's own transfers, and those of a kernel-memory image,
//   happen at once.
// - The queue changes at the disk level (IPL_BIO) in process context.
#pragma once

#include <cstdint>

#include "core/disk.h"
#include "core/util.h"
#include "fs/ffs/ffs_extern.h"

struct buf;
struct mount;
struct nameidata;
struct proc;
struct statfs;
struct vnode;

// One per mount: the private data of its pseudo device vnode (malloc type "MFS node").
struct mfsnode {
    vnode* mfs_vnode;                      // the pseudo device vnode
    uint32_t mfs_baseoff;                  // the image's first byte, in mfs_proc's space or the kernel's
    uint32_t mfs_size;                     // bytes
    proc* mfs_proc;                        // the server; none for an image in kernel memory
    buf_queue mfs_buflist;                 // transfers waiting for the server
    bool mfs_stopped;                      // the file system is gone: the server returns
    bool mfs_serving;                      // the server is in mfs_start: it frees a reclaimed node
    bool mfs_reclaimed;                    // the vnode let go of the node while it served
};

// The mount request: the FFS request, then the image's place in the caller's address space.
struct mfs_args {                          // 120 bytes
    ufs_args ufs;
    uint32_t base;
    uint32_t size;
};
static_assert(size_is<mfs_args, 120>());

constexpr uint32_t MFS_MAJOR = 255;        // the pseudo devices' major number
constexpr int mfs_pri = 32 | 0x100;        // the server's sleep: wait priority, signals end it
extern int mfs_minor;                      // the next pseudo device's minor number

extern vfsops mfs_vfsops;                  // "mfs"
extern vop_t* mfs_vnodeop_p;
extern const vnodeopv_desc mfs_vnodeop_opv_desc;

// Process context; may sleep.
int mfs_mount(mount* mp, const char* path, void* data, nameidata* ndp, proc* p);
// The server's loop: returns only once the file system is gone.
int mfs_start(mount* mp, int flags, proc* p);
int mfs_statfs(mount* mp, statfs* sbp, proc* p);
void mfs_init();
void mfs_reinit();
void mfs_done();
// Performs one transfer of bp at the image starting at `base` in the current process's space
// and ends the buffer.
void mfs_doio(buf* bp, uint32_t base);
// Performs every queued transfer, in order, and wakes its waiters.
void mfs_serve_queue(mfsnode* mfsp);
// An FFS image at `base` in kernel memory becomes the root to mount: its size, or 0 when the
// superblock is not one.
uint32_t mfs_initminiroot(uint8_t* base);
[[nodiscard]] int mfs_mountroot();

// The pseudo device vnode's operations.
int mfs_open(void* args);
int mfs_close(void* args);
int mfs_strategy(void* args);
int mfs_bmap(void* args);
int mfs_inactive(void* args);
int mfs_reclaim(void* args);
int mfs_print(void* args);
