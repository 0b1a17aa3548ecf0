// The in-core inode of an FFS file in use, hung off its vnode, and the inode hash that
// finds it by (device, inode number).
//
// Rules:
// - Hash chains change only in process context; records are created one at a time under
//   ufs_hashlock (whoever fails to take it looks the hash up again).
// - ufs_ihashget returns the vnode referenced and locked; ufs_ihashlookup takes nothing.
#pragma once

#include <cstdint>

#include "core/lib/queue.h"
#include "core/lock.h"
#include "core/types.h"
#include "ufs/dinode.h"
#include "ufs/fs.h"
#include "fs/vfs/genfs.h"

struct vnode;
struct timespec;
struct proc;

// i_flag
enum : uint32_t {
    IN_ACCESS = 0x1, IN_CHANGE = 0x2, IN_UPDATE = 0x4, IN_MODIFIED = 0x8, IN_ACCESSED = 0x10,
    IN_RENAME = 0x20,
};

struct inode {                             // fields in this order
    genfs_node i_gnode;                    // first: the page engine finds it in v_data
    list_link<inode> i_hash;               // inode-hash chain
    vnode* i_vnode;
    vnode* i_devvp;                        // referenced while the record lives
    uint32_t i_flag;
    dev_t i_dev;
    ino_t i_number;
    fs_superblock* i_fs;
    uint64_t i_modrev;
    void* i_lockf;                         // advisory-lock list
    // Directory-operation scratch, written by lookup.
    int32_t i_count;
    int32_t i_endoff;
    int32_t i_diroff;
    int32_t i_offset;
    ino_t i_ino;
    int32_t i_reclen;
    int32_t i_effnlink;                    // di_nlink except inside a directory operation
    dinode i_din;
};

using ihash_chain = list_head<inode, &inode::i_hash>;

extern lock ufs_hashlock;                  // serialises creation of records

// Creates the lock and a table of the smallest power of two of chains not below maxvnodes.
void ufs_ihashinit();
// A new table for the current maxvnodes; every record moves to its new chain.
void ufs_ihashreinit();
void ufs_ihashdone();
vnode* ufs_ihashlookup(dev_t dev, ino_t ino);
// The vnode referenced and locked with `flags`, or null when the pair is not in the hash.
vnode* ufs_ihashget(dev_t dev, ino_t ino, uint32_t flags);
// Locks the inode's vnode exclusively, then inserts the record at the head of its chain.
void ufs_ihashins(inode* ip);
void ufs_ihashrem(inode* ip);

// Sets the times the request bits of i_flag ask for (access and modification from the
// arguments when given, else now; change always now), then clears the request bits.
void ufs_itimes(inode* ip, const timespec* acc, const timespec* mod);

// ffs_update flags.
enum : int { UPDATE_WAIT = 1, UPDATE_DIROP = 2 };
// Writes the in-core inode to its block when it differs from the disk: 0 or the error.
[[nodiscard]] int ffs_update(vnode* vp, const timespec* acc, const timespec* mod, int flags);

// The operations below take the vnode-operation argument block of their slot.
// vop_truncate: shortens (freeing blocks) or lengthens the file to a_length. 0 or an error:
// 22 a negative length, 27 past the largest file. When shortening, the inode with its new
// size and addresses is on disk before any block is freed.
int ffs_truncate(void* v);
// vop_inactive: a file whose last link is gone loses its blocks and its inode; owed times
// are written. Unlocks the vnode; 0 or the truncation's error.
int ufs_inactive(void* v);
// Takes the inode out of the hash and the name cache and drops the device vnode: 0.
int ufs_reclaim(vnode* vp, proc* p);
// vop_reclaim: ufs_reclaim, then the record goes back to its pool.
int ffs_reclaim(void* v);
// Frees the blocks below the indirect block at sector `dbn` (metadata block `lbn` of the
// file) past entry `lastbn` (-1: all of them); `level` 0 single, 1 double, 2 triple. The
// sectors freed are added to *countp; 0 or the last error.
[[nodiscard]] int ffs_indirtrunc(inode* ip, daddr_t lbn, daddr_t dbn, daddr_t lastbn, int level,
                                 int32_t* countp);

extern int prtactive;                      // print vnodes still in use when they go inactive

#include "fs/vfs/vnode.h"

inline inode* VTOI(const vnode* vp) { return static_cast<inode*>(vp->v_data); }
