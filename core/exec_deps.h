// What program execution and core dumps use of the file systems and the vnode pager. What has
// no home of its own yet is declared here in the smallest form exec needs; core/exec_standin.cc
// gives weak definitions until the real ones land.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/file_deps.h"                // vref, vrele, VOP_UNLOCK
#include "core/lock.h"
#include "core/uio.h"                      // UIO_READ, UIO_USERSPACE
#include "core/types.h"

struct proc;
struct cred;
struct vnode;
struct uvm_object;

// ---- Name lookup: the part of a lookup request exec fills in and reads back.
enum : uint32_t { NI_LOCKLEAF = 0x04, NI_FOLLOW = 0x40, NI_SAVENAME = 0x800 };
struct exec_namei {
    uint32_t ni_path;                      // the path: a user or a kernel address
    bool ni_kernel_path;                   // ni_path is a kernel address
    uint32_t ni_flags;                     // NI_*
    proc* ni_proc;
    vnode* ni_vp;                          // the result
    char* ni_pnbuf;                        // path buffer, kept with NI_SAVENAME
    const char* ni_last;                   // the last component, inside ni_pnbuf
    uint32_t ni_last_len;
};
// 0 or an error (2 no such file, 20 not a directory, ...). With NI_LOCKLEAF the vnode comes
// back locked and referenced. May sleep.
int namei(exec_namei* ndp);
// Returns a path buffer kept by NI_SAVENAME to its pool.
void namei_pnbuf_put(char* pnbuf);

// ---- Vnodes.
enum : uint32_t { VNON = 0, VREG = 1, VDIR = 2, VBLK = 3, VCHR = 4, VLNK = 5 };
enum : uint32_t { MNT_NOEXEC = 0x4, MNT_NOSUID = 0x8 };
enum : uint32_t { VTEXT = 0x2 };           // vnode flag: a running program's text
enum : int { VEXEC = 1 };                  // VOP_ACCESS: execute (the low mode bit)
#ifdef MIRAST_HOSTED
#undef S_ISUID
#undef S_ISGID
#endif
enum : uint32_t { S_ISUID = 0x800, S_ISGID = 0x400 };
constexpr uint32_t IMMUTABLE_OR_APPEND = 0x60006;   // file flags that forbid shared writes

// The attributes exec and mmap read.
struct exec_vattr {
    uint32_t va_type;                      // V*
    uint32_t va_mode;
    uid_t va_uid;
    gid_t va_gid;
    uint64_t va_size;
    uint32_t va_flags;                     // file flags
};

uint32_t vnode_type(const vnode* vp);
uint32_t vnode_mount_flags(const vnode* vp);   // MNT_*; 0 without a mount
int32_t vnode_write_count(const vnode* vp);
void vnode_set_flag(vnode* vp, uint32_t flag);
dev_t vnode_rdev(const vnode* vp);

int VOP_ACCESS(vnode* vp, int mode, cred* cr, proc* p);
int VOP_GETATTR(vnode* vp, exec_vattr* vap, cred* cr, proc* p);
int VOP_OPEN(vnode* vp, int mode, cred* cr, proc* p);
int VOP_CLOSE(vnode* vp, int mode, cred* cr, proc* p);
int VOP_MMAP(vnode* vp, int flags, cred* cr, proc* p);
// vn_lock takes the lock manager's request words; with LK_RETRY it does not fail.
constexpr uint32_t LK_RETRY = 0x20000;
int vn_lock(vnode* vp, uint32_t flags);
void vput(vnode* vp);
void vn_markexec(vnode* vp);

// vn_rdwr: rw 0 read, 1 write; segflg 0 user space, 1 kernel space; IO_UNIT 1, IO_NODELOCKED 8.
enum : int { IO_UNIT = 0x1, IO_NODELOCKED = 0x8 };
int vn_rdwr(int rw, vnode* vp, void* base, uint32_t len, int64_t offset, int segflg,
            int ioflg, cred* cr, uint32_t* resid, proc* p);

// ---- Pagers: a vnode's memory object (a reference on it), a device's.
uvm_object* uvn_attach(vnode* vp, uint32_t prot);
uvm_object* udv_attach(dev_t dev, uint32_t prot, int64_t off, uint32_t size);
