// Vnodes: the in-memory object of every file in use, the vnode table with its free and hold
// lists, the special-device alias chains, the generic access check and the attribute record.
//
// Rules:
// - The free and hold lists change at IPL_BIO: buffer completion (brelvp through brelse)
//   moves idle vnodes between them from disk interrupts. Every routine here that touches
//   them raises to IPL_BIO around the change.
// - getnewvnode, vget, vput, vrele, vclean, vgone, vflush, checkalias and the device-vnode
//   routines may sleep: process context only.
// - A vnode is never freed: the table grows to maxvnodes, then recycles.
#pragma once

#include <cstdint>

#include "core/lib/queue.h"
#include "core/lock.h"
#include "core/time.h"
#include "core/types.h"
#include "core/util.h"
#include "fs/vfs/buf.h"
#include "vm/uvm_object.h"

struct cred;
struct mount;
struct proc;
struct socket;
struct fifoinfo;
struct lockf;
struct file;

using vop_t = int (*)(void* args);
constexpr int VOP_COUNT = 49;              // slots of every operation vector, default included

enum vtype : int {
    VNON = 0, VREG = 1, VDIR = 2, VBLK = 3, VCHR = 4, VLNK = 5, VSOCK = 6, VFIFO = 7, VBAD = 8,
};

// Owner tags.
enum : int { VT_NON = 0, VT_UFS = 1, VT_MFS = 3, VT_KERNFS = 11, VT_SYNC = 21 };

// v_flag bits.
enum : uint32_t {
    VROOT = 0x1, VTEXT = 0x2, VSYSTEM = 0x4, VISTTY = 0x8, VEXECMAP = 0x10,
    VXLOCK = 0x100, VXWANT = 0x200, VBWAIT = 0x400, VALIASED = 0x800, VLAYER = 0x2000,
    VONWORKLST = 0x4000,
};

struct specinfo {
    vnode** si_hashchain;                  // head of its speclisth chain
    vnode* si_specnext;                    // next vnode of the chain
    mount* si_mountpoint;                  // file system mounted on the device
    dev_t si_rdev;
    lockf* si_lockf;                       // advisory locks of the device
};

struct vnode {                             // fields in this order
    uvm_object v_uobj;                     // uo_refs is the use count
    int64_t v_size;                        // -1: not set yet
    uint32_t v_flag;
    int32_t v_numoutput;                   // writes started, not finished
    int32_t v_writecount;
    int32_t v_holdcnt;                     // buffers and pages holding it
    uint32_t v_id;                         // capability number of the name cache
    mount* v_mount;
    vop_t* v_op;
    list_link<vnode> v_freelist;           // free or hold list; prevp VNODE_OFF_LISTS: neither
    list_link<vnode> v_mntvnodes;
    vnode_buf_list v_cleanblkhd;
    vnode_buf_list v_dirtyblkhd;
    list_link<vnode> v_synclist;
    union {
        mount* vu_mountedhere;             // VDIR
        socket* vu_socket;                 // VSOCK
        specinfo* vu_specinfo;             // VBLK, VCHR
        fifoinfo* vu_fifoinfo;             // VFIFO
    } v_un;
    void* v_lease;
    vtype v_type;
    int v_tag;
    lock v_lock;                           // "vnlock", priority 20
    lock* v_vnlock;                        // the lock in use: &v_lock
    void* v_data;                          // the file system's node

    int32_t& v_usecount() { return v_uobj.uo_refs; }
    int32_t v_usecount() const { return v_uobj.uo_refs; }
    mount*& v_mountedhere() { return v_un.vu_mountedhere; }
    specinfo*& v_specinfo() { return v_un.vu_specinfo; }
    dev_t v_rdev() const { return v_un.vu_specinfo->si_rdev; }
    mount*& v_specmountpoint() { return v_un.vu_specinfo->si_mountpoint; }
};

// The back link of a vnode on neither the free nor the hold list.
inline vnode** const VNODE_OFF_LISTS = reinterpret_cast<vnode**>(0xdeadb);
using vnode_queue = tailq_head<vnode, &vnode::v_freelist>;
using mount_vnode_list = list_head<vnode, &vnode::v_mntvnodes>;

constexpr uint32_t VNOVAL = 0xffffffffu;   // attribute not given (-1)

struct vattr {                             // fields in this order
    vtype va_type;
    mode_t va_mode;
    nlink_t va_nlink;
    uid_t va_uid;
    gid_t va_gid;
    int32_t va_fsid;
    uint32_t va_fileid;
    uint64_t va_size;
    int32_t va_blocksize;
    timespec va_atime;
    timespec va_mtime;
    timespec va_ctime;
    uint32_t va_gen;
    uint32_t va_flags;
    dev_t va_rdev;
    uint64_t va_bytes;
    uint64_t va_filerev;
    uint32_t va_vaflags;                   // VA_UTIMES_NULL
};
constexpr uint32_t VA_UTIMES_NULL = 0x1;   // the times asked for are "now"

// vn_lock: keep trying after the vnode was cleaned.
constexpr uint32_t LK_RETRY = 0x20000;
constexpr int PVCLEAN = 8;                 // sleep priority of waits for a cleaning to end

// VOP_FSYNC flags.
enum : int { FSYNC_WAIT = 0x1, FSYNC_DATAONLY = 0x2, FSYNC_RECLAIM = 0x4, FSYNC_LAZY = 0x8 };

// Access requests.
enum : int { VEXEC = 0x1, VWRITE = 0x2, VREAD = 0x4 };
// vflush flags.
enum : int { SKIPSYSTEM = 0x1, FORCECLOSE = 0x2, WRITECLOSE = 0x4 };
// vclean flag.
constexpr int DOCLOSE = 0x8;
// VOP_REVOKE flag.
constexpr int REVOKEALL = 0x1;
// Flags of read and write operations (the ioflag argument).
enum : int {
    IO_UNIT = 0x1,                         // all or nothing
    IO_APPEND = 0x2,                       // write at the end of the file
    IO_NODELOCKED = 0x8,                   // the caller holds the vnode's lock
    IO_NDELAY = 0x10,                      // do not block: 35 instead of waiting
    IO_DSYNC = 0x20,                       // the data reaches the disk before the return
    IO_SYNC = 0x24,                        // data and attributes reach the disk (IO_DSYNC too)
    IO_ALTSEMANTICS = 0x40,
};

constexpr int SPECHSZ = 64;
constexpr uint32_t spec_hash(dev_t d) { return ((d >> 5) + d) & (SPECHSZ - 1); }

extern int numvnodes;
extern int maxvnodes;                      // 778 built in
extern vnode_queue vnode_free_list;
extern vnode_queue vnode_hold_list;
extern vnode* speclisth[SPECHSZ];
extern vattr va_null;
extern vnode* rootvnode;                   // the system root directory
extern vnode* rootvp;                      // the root file system's device
extern pool vnode_pool;                    // "vnodepl"

void vntblinit();
[[nodiscard]] int getnewvnode(int tag, mount* mp, vop_t* vops, vnode** vpp);
void ungetnewvnode(vnode* vp);
void insmntque(vnode* vp, mount* mp);
[[nodiscard]] int vget(vnode* vp, int flags);
void vput(vnode* vp);
void vrele(vnode* vp);
void vref(vnode* vp);                      // one more use of a vnode the caller uses already
void vhold(vnode* vp);
void holdrele(vnode* vp);
[[nodiscard]] int vflush(mount* mp, vnode* skipvp, int flags);
void vclean(vnode* vp, int flags, proc* p);
void vgone(vnode* vp);
void vgonel(vnode* vp, proc* p);
int vrecycle(vnode* vp, void* interlock, proc* p);
[[nodiscard]] int bdevvp(dev_t dev, vnode** vpp);
[[nodiscard]] int cdevvp(dev_t dev, vnode** vpp);
[[nodiscard]] int getdevvp(dev_t dev, vnode** vpp, vtype type);
vnode* checkalias(vnode* nvp, dev_t nvp_rdev, mount* mp);
int vfinddev(dev_t dev, vtype type, vnode** vpp);
void vdevgone(int maj, int minl, int minh, vtype type);
int vcount(vnode* vp);
void vprint(const char* label, vnode* vp);
[[nodiscard]] int vaccess(vtype type, mode_t file_mode, uid_t uid, gid_t gid, int acc_mode,
                          const cred* cr);
void vattr_null(vattr* vap);

// Locks a vnode through its layer, waiting out a cleaning in progress (fs/vfs/vfs_vnops).
// Returns 0 or the lock's error; 2 when the vnode was cleaned and LK_RETRY is clear.
[[nodiscard]] int vn_lock(vnode* vp, int flags);
// VOP_REVOKE through the vnode file operations (REVOKEALL: every alias of the device): 0 or
// an error. May sleep.
int vn_revoke(vnode* vp, int flags);
// Reads (rw UIO_READ) or writes len bytes at offset between vp and base, a user (segflg
// UIO_USERSPACE) or kernel address; with resid the bytes not moved are stored there, without
// it a short transfer is error 5. May sleep.
[[nodiscard]] int vn_rdwr(int rw, vnode* vp, void* base, uint32_t len, int64_t offset,
                          int segflg, int ioflg, cred* cr, uint32_t* resid, proc* p);
// Marks vp as a mapped program's text (VEXECMAP), for the pager's accounting.
void vn_markexec(vnode* vp);
