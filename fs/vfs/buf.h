// The buffer header, the unit of every block transfer, and the buffer cache: recently used
// file-system blocks kept by (vnode, logical block), each buffer with a fixed 64 KB window
// of kernel address space whose pages move between buffers (never copied).
//
// Rules:
// - The free queues, the hash chains, the vnode buffer lists and every b_flags word change
//   only at IPL_BIO: biodone runs from disk interrupts.
// - A buffer is owned by whoever set B_BUSY; waiters set B_WANTED and sleep on its address.
// - biodone and brelse run in any context and never sleep; bread, bwrite (synchronous),
//   getblk, geteblk, getnewbuf and biowait may sleep: process context only.
#pragma once

#include <cstdint>

#include "core/lib/queue.h"
#include "core/types.h"
#include "core/util.h"
#include "ufs/fs.h"

struct buf;
struct vnode;
struct proc;
struct pool;
struct cred;

enum : uint32_t {
    B_AGE = 0x1,                           // release to the age queue
    B_NEEDCOMMIT = 0x2,
    B_ASYNC = 0x4,                         // nobody waits; biodone releases
    B_BUSY = 0x10,
    B_SCANNED = 0x20,
    B_CALL = 0x40,                         // biodone calls b_iodone
    B_DELWRI = 0x80,                       // contents newer than the disk
    B_DONE = 0x200,
    B_EINTR = 0x400,
    B_ERROR = 0x800,
    B_INVAL = 0x2000,                      // no valid contents, no identity
    B_LOCKED = 0x4000,
    B_NOCACHE = 0x8000,
    B_ORDERED = 0x10000,
    B_CACHE = 0x20000,
    B_PHYS = 0x40000,
    B_RAW = 0x80000,
    B_READ = 0x100000,
    B_WANTED = 0x800000,
    B_FORMAT = 0x2000000,
    B_VFLUSH = 0x4000000,                  // written by a flush while still on its free queue
};

// MAXBSIZE (ufs/fs.h), 65536: the largest buffer, and every buffer's window.
// b_vnbufs.next of a buffer on neither of its vnode's lists.
inline buf* const NOLIST = reinterpret_cast<buf*>(0x87654321);

struct buf {                               // 96 bytes, fields in this order
    list_link<buf> b_hash;                 // bufhash chain or invalhash
    list_link<buf> b_vnbufs;               // vnode's clean or dirty list; next NOLIST: neither
    list_link<buf> b_freelist;             // free queue (also page I/O's finished queue)
    list_link<buf> b_actq;                 // driver request queue
    proc* b_proc;                          // whose memory a raw transfer uses
    uint32_t b_flags;
    int b_error;
    int32_t b_bufsize;                     // bytes of memory attached, multiple of 4096
    int32_t b_bcount;                      // bytes to transfer
    int32_t b_resid;                       // bytes not transferred (cylinder while sorted)
    dev_t b_dev;                           // NODEV when none
    char* b_data;
    char* b_saveaddr;                      // raw I/O's saved data address
    daddr_t b_lblkno;                      // logical block in the vnode
    daddr_t b_blkno;                       // physical block, 512-byte units, partition-relative
    daddr_t b_rawblkno;                    // physical block, whole disk
    void (*b_iodone)(buf*);
    vnode* b_vp;
    void* b_private;
    void* b_dep;                           // dependency list; always empty (null) here
};
static_assert(size_is<buf, 96>() && offsetof(buf, b_flags) == 36 && offsetof(buf, b_vp) == 84);

// The free queues.
enum : int { BQ_LOCKED = 0, BQ_LRU = 1, BQ_AGE = 2, BQ_EMPTY = 3, BQUEUES = 4 };
using bqueue = tailq_head<buf, &buf::b_freelist>;
using buf_list = list_head<buf, &buf::b_hash>;
using vnode_buf_list = list_head<buf, &buf::b_vnbufs>;

// Sizing, set by allocsys (built-in 0 means "size from memory").
extern int nbuf, bufpages, bufcache, nswbuf;
extern buf* bufs;                          // nbuf headers
extern char* buffers;                      // nbuf windows of MAXBSIZE
extern bqueue bufqueues[BQUEUES];
extern int needbuffer;
extern pool bufpool;                       // "bufpl": headers for page I/O and raw transfers
// The file system's page-I/O-done hook, or null (none is ever installed here).
extern void (*bioops_iodone)(buf* bp);

// Start-up, after the machine start-up has backed each window with its share of pages.
void bufinit();
// Buffer i's share of pages: bufpages / nbuf, one more for the first bufpages % nbuf.
int buf_initial_pages(int i);

[[nodiscard]] int bread(vnode* vp, daddr_t blkno, int size, cred* cr, buf** bpp);
[[nodiscard]] int breadn(vnode* vp, daddr_t blkno, int size, const daddr_t* rablks,
                         const int* rasizes, int nrablks, cred* cr, buf** bpp);
[[nodiscard]] int breada(vnode* vp, daddr_t blkno, int size, daddr_t rablkno, int rabsize,
                         cred* cr, buf** bpp);
[[nodiscard]] int bwrite(buf* bp);
int vn_bwrite(void* args);                 // vop_bwrite of the file systems
void bdwrite(buf* bp);
void bawrite(buf* bp);
void bowrite(buf* bp);
void bdirty(buf* bp);
void brelse(buf* bp);
void bremfree(buf* bp);
buf* incore(vnode* vp, daddr_t blkno);
// Null only when the sleep was interrupted or timed out, or for the pagedaemon and a busy
// buffer.
buf* getblk(vnode* vp, daddr_t blkno, int size, int slpflag, int slptimeo);
buf* geteblk(int size);
void allocbuf(buf* bp, int size);
buf* getnewbuf(int slpflag, int slptimeo);
[[nodiscard]] int biowait(buf* bp);
// Ends a transfer: a buffer done twice panics "biodone already". Any context.
void biodone(buf* bp);
int count_lock_queue();

// Checks every buffer against the queue, hash and vnode-list invariants; the name of the
// first broken one, or null. For tests and test builds.
const char* bufcache_check();

// ---- Vnode buffer lists (vfs_bufl.cc).
void bgetvp(vnode* vp, buf* bp);
void brelvp(buf* bp);
void reassignbuf(buf* bp, vnode* vp);
// A finished write of the buffer's vnode.
void vwakeup(buf* bp);
constexpr int V_SAVE = 0x1;
[[nodiscard]] int vinvalbuf(vnode* vp, int flags, cred* cr, proc* p, int slpflag, int slptimeo);
[[nodiscard]] int vtruncbuf(vnode* vp, daddr_t lbn, int slpflag, int slptimeo);
void vflushbuf(vnode* vp, int sync);
