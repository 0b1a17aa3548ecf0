// The buffer header handed to block drivers and the buffer cache's completion routines.
// The cache itself is not built yet: biodone is real, the rest are stand-ins in
// fs/vfs/vfs_bio_standin.cc.
#pragma once

#include <cstdint>

#include "core/types.h"
#include "core/lib/queue.h"

struct vnode;
struct proc;
struct pool;

enum : uint32_t {
    B_AGE = 0x1, B_ASYNC = 0x4, B_BUSY = 0x10, B_CALL = 0x40, B_DONE = 0x200, B_ERROR = 0x800,
    B_NOCACHE = 0x8000, B_ORDERED = 0x10000, B_PHYS = 0x40000, B_RAW = 0x80000,
    B_READ = 0x100000, B_WANTED = 0x800000,
};

struct buf {
    uint32_t b_flags;
    int b_error;
    int32_t b_bufsize;
    int32_t b_bcount;
    int32_t b_resid;
    dev_t b_dev;
    char* b_data;
    daddr_t b_blkno;
    daddr_t b_rawblkno;
    void (*b_iodone)(buf*);
    vnode* b_vp;
    void* b_private;
    buf* b_actf;                           // queue links
    buf** b_actb;
    list_link<buf> b_vnbufs;
    list_link<buf> b_freelist;             // also the finished-page-I/O queue
    proc* b_proc;
    void* b_dep;
};

extern pool bufpool;                       // "bufpl"; returned to at the block-I/O level

// The cache's data area: nbuf (core/init_main.h) buffers of BUFFER_DATA_SIZE bytes from
// `buffers`; none until the cache is built.
extern char* buffers;
constexpr uint32_t BUFFER_DATA_SIZE = 8192;

// Ends a transfer: marks it done (a buffer done twice panics "biodone already"), lets a
// write's vnode count it finished, then calls the completion routine of a B_CALL buffer,
// releases an asynchronous one or wakes the sleepers of a synchronous one. Any context;
// block drivers call it from their completion interrupts.
void biodone(buf* bp);
// A finished write: lowers its vnode's count of writes in progress and wakes its waiters.
void vwakeup(buf* bp);
// Gives a buffer back to the cache's free queues.
void brelse(buf* bp);
// The file system's page-I/O-done hook, or null.
extern void (*bioops_iodone)(buf* bp);
