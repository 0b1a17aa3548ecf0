// The vnode-operation interface: one descriptor per operation, the argument block of each,
// and the VOP_* call wrappers.
//
// A layer (a file system, or one of the special layers: dead, fifo, device nodes and sync)
// lists its routines as (descriptor, routine) pairs; vfs_opv_init turns each list into a
// vector of VOP_COUNT routines indexed by the descriptors' slot numbers. A wrapper packs its arguments
// into a block whose first word is the descriptor and calls the slot of the target vnode's
// vector; the routine reads everything from the block.
//
// Rules:
// - The descriptor table (vnode_if.cc) is the one place that says which vnode arguments an
//   operation releases and unlocks; routines shared by several operations read it from the
//   block's descriptor.
// - Wrappers neither sleep nor lock themselves; the rules are the called routine's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/types.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/vnode.h"

struct componentname;
struct cred;
struct flock;
struct proc;
struct timespec;
struct uio;
struct vm_page;
struct cluster_save;

constexpr int VDESC_NO_OFFSET = -1;        // the descriptor has no such argument
constexpr int VDESC_MAX_VPS = 4;

// Descriptor flags: bit N, the operation releases its N-th vnode argument; bit 8 + N, it
// unlocks it.
constexpr int VDESC_VP0_WILLRELE = 0x1;
constexpr int VDESC_VP1_WILLRELE = 0x2;
constexpr int VDESC_VP2_WILLRELE = 0x4;
constexpr int VDESC_VP3_WILLRELE = 0x8;
constexpr int VDESC_VP0_WILLUNLOCK = 0x100;
constexpr int VDESC_VP1_WILLUNLOCK = 0x200;
constexpr int VDESC_VP2_WILLUNLOCK = 0x400;
constexpr int VDESC_VP3_WILLUNLOCK = 0x800;
constexpr int vdesc_willrele(int n) { return 1 << n; }
constexpr int vdesc_willunlock(int n) { return 0x100 << n; }

struct vnodeop_desc {
    int vdesc_offset;                      // slot in every vector
    const char* vdesc_name;
    int vdesc_flags;                       // VDESC_VPn_WILLRELE / WILLUNLOCK
    const int* vdesc_vp_offsets;           // byte offsets of the vnode arguments, VDESC_NO_OFFSET ends
    int vdesc_vpp_offset;                  // the result vnode pointer's pointer
    int vdesc_cred_offset;
    int vdesc_proc_offset;
    int vdesc_componentname_offset;
    const void* vdesc_transports;          // reserved, always null
};

// One pair of a layer's entry table; the table ends with {nullptr, nullptr}.
struct vnodeopv_entry_desc {
    const vnodeop_desc* opve_op;
    vop_t opve_impl;
};
// A layer: the address of its vector variable and its entry table.
struct vnodeopv_desc {
    vop_t** opv_desc_vector_p;
    const vnodeopv_entry_desc* opv_desc_ops;
};

// All descriptors in slot order, null-terminated.
extern const vnodeop_desc* const vfs_op_descs[VOP_COUNT + 1];

extern const vnodeop_desc vop_default_desc;
extern const vnodeop_desc vop_strategy_desc, vop_bwrite_desc, vop_lookup_desc, vop_create_desc,
    vop_mknod_desc, vop_open_desc, vop_close_desc, vop_access_desc, vop_getattr_desc,
    vop_setattr_desc, vop_read_desc, vop_write_desc, vop_ioctl_desc, vop_fcntl_desc,
    vop_poll_desc, vop_revoke_desc, vop_mmap_desc, vop_fsync_desc, vop_seek_desc,
    vop_remove_desc, vop_link_desc, vop_rename_desc, vop_mkdir_desc, vop_rmdir_desc,
    vop_symlink_desc, vop_readdir_desc, vop_readlink_desc, vop_abortop_desc, vop_inactive_desc,
    vop_reclaim_desc, vop_lock_desc, vop_unlock_desc, vop_bmap_desc, vop_print_desc,
    vop_islocked_desc, vop_pathconf_desc, vop_advlock_desc, vop_blkatoff_desc, vop_valloc_desc,
    vop_balloc_desc, vop_reallocblks_desc, vop_vfree_desc, vop_truncate_desc, vop_update_desc,
    vop_lease_desc, vop_whiteout_desc, vop_getpages_desc, vop_putpages_desc;

// Every argument block begins with this.
struct vop_generic_args {
    const vnodeop_desc* a_desc;
};

// ---- Argument blocks, in slot order.
struct vop_strategy_args { const vnodeop_desc* a_desc; buf* a_bp; };
struct vop_bwrite_args { const vnodeop_desc* a_desc; buf* a_bp; };
struct vop_lookup_args { const vnodeop_desc* a_desc; vnode* a_dvp; vnode** a_vpp; componentname* a_cnp; };
struct vop_create_args {
    const vnodeop_desc* a_desc; vnode* a_dvp; vnode** a_vpp; componentname* a_cnp; vattr* a_vap;
};
using vop_mknod_args = vop_create_args;
struct vop_open_args { const vnodeop_desc* a_desc; vnode* a_vp; int a_mode; cred* a_cred; proc* a_p; };
struct vop_close_args { const vnodeop_desc* a_desc; vnode* a_vp; int a_fflag; cred* a_cred; proc* a_p; };
using vop_access_args = vop_open_args;
struct vop_getattr_args { const vnodeop_desc* a_desc; vnode* a_vp; vattr* a_vap; cred* a_cred; proc* a_p; };
using vop_setattr_args = vop_getattr_args;
struct vop_read_args { const vnodeop_desc* a_desc; vnode* a_vp; uio* a_uio; int a_ioflag; cred* a_cred; };
using vop_write_args = vop_read_args;
struct vop_ioctl_args {
    const vnodeop_desc* a_desc; vnode* a_vp; uint32_t a_command; void* a_data; int a_fflag;
    cred* a_cred; proc* a_p;
};
using vop_fcntl_args = vop_ioctl_args;
struct vop_poll_args { const vnodeop_desc* a_desc; vnode* a_vp; int a_events; proc* a_p; };
struct vop_revoke_args { const vnodeop_desc* a_desc; vnode* a_vp; int a_flags; };
struct vop_mmap_args { const vnodeop_desc* a_desc; vnode* a_vp; int a_fflags; cred* a_cred; proc* a_p; };
struct vop_fsync_args {
    const vnodeop_desc* a_desc; vnode* a_vp; cred* a_cred; int a_flags; off_t a_offlo;
    off_t a_offhi; proc* a_p;
};
struct vop_seek_args {
    const vnodeop_desc* a_desc; vnode* a_vp; off_t a_oldoff; off_t a_newoff; cred* a_cred;
};
struct vop_remove_args { const vnodeop_desc* a_desc; vnode* a_dvp; vnode* a_vp; componentname* a_cnp; };
struct vop_link_args { const vnodeop_desc* a_desc; vnode* a_dvp; vnode* a_vp; componentname* a_cnp; };
struct vop_rename_args {
    const vnodeop_desc* a_desc; vnode* a_fdvp; vnode* a_fvp; componentname* a_fcnp;
    vnode* a_tdvp; vnode* a_tvp; componentname* a_tcnp;
};
using vop_mkdir_args = vop_create_args;
using vop_rmdir_args = vop_remove_args;
struct vop_symlink_args {
    const vnodeop_desc* a_desc; vnode* a_dvp; vnode** a_vpp; componentname* a_cnp; vattr* a_vap;
    char* a_target;
};
struct vop_readdir_args {
    const vnodeop_desc* a_desc; vnode* a_vp; uio* a_uio; cred* a_cred; int* a_eofflag;
    off_t** a_cookies; int* a_ncookies;
};
struct vop_readlink_args { const vnodeop_desc* a_desc; vnode* a_vp; uio* a_uio; cred* a_cred; };
struct vop_abortop_args { const vnodeop_desc* a_desc; vnode* a_dvp; componentname* a_cnp; };
struct vop_inactive_args { const vnodeop_desc* a_desc; vnode* a_vp; proc* a_p; };
using vop_reclaim_args = vop_inactive_args;
struct vop_lock_args { const vnodeop_desc* a_desc; vnode* a_vp; int a_flags; };
using vop_unlock_args = vop_lock_args;
struct vop_bmap_args {
    const vnodeop_desc* a_desc; vnode* a_vp; daddr_t a_bn; vnode** a_vpp; daddr_t* a_bnp; int* a_runp;
};
struct vop_print_args { const vnodeop_desc* a_desc; vnode* a_vp; };
using vop_islocked_args = vop_print_args;
struct vop_pathconf_args { const vnodeop_desc* a_desc; vnode* a_vp; int a_name; int32_t* a_retval; };
struct vop_advlock_args {
    const vnodeop_desc* a_desc; vnode* a_vp; void* a_id; int a_op; flock* a_fl; int a_flags;
};
struct vop_blkatoff_args {
    const vnodeop_desc* a_desc; vnode* a_vp; off_t a_offset; char** a_res; buf** a_bpp;
};
struct vop_valloc_args { const vnodeop_desc* a_desc; vnode* a_pvp; int a_mode; cred* a_cred; vnode** a_vpp; };
struct vop_balloc_args {
    const vnodeop_desc* a_desc; vnode* a_vp; off_t a_startoffset; int a_size; cred* a_cred;
    int a_flags; buf** a_bpp;
};
struct vop_reallocblks_args { const vnodeop_desc* a_desc; vnode* a_vp; cluster_save* a_buflist; };
struct vop_vfree_args { const vnodeop_desc* a_desc; vnode* a_pvp; ino_t a_ino; int a_mode; };
struct vop_truncate_args {
    const vnodeop_desc* a_desc; vnode* a_vp; off_t a_length; int a_flags; cred* a_cred; proc* a_p;
};
struct vop_update_args {
    const vnodeop_desc* a_desc; vnode* a_vp; const timespec* a_access; const timespec* a_modify;
    int a_flags;
};
struct vop_lease_args { const vnodeop_desc* a_desc; vnode* a_vp; proc* a_p; cred* a_cred; int a_flag; };
struct vop_whiteout_args { const vnodeop_desc* a_desc; vnode* a_dvp; componentname* a_cnp; int a_flags; };
struct vop_getpages_args {
    const vnodeop_desc* a_desc; vnode* a_vp; off_t a_offset; vm_page** a_m; int* a_count;
    int a_centeridx; int a_access_type; int a_advice; int a_flags;
};
struct vop_putpages_args {
    const vnodeop_desc* a_desc; vnode* a_vp; off_t a_offlo; off_t a_offhi; int a_flags;
};

// The slot of the block's descriptor in the target's vector, called with the block.
template <class A>
inline int vop_call(const vnode* target, A& a) {
    return target->v_op[a.a_desc->vdesc_offset](&a);
}

// ---- The call wrappers, one per operation, arguments in the block's order.
inline int VOP_STRATEGY(buf* bp) {
    vop_strategy_args a{&vop_strategy_desc, bp};
    return vop_call(bp->b_vp, a);
}
inline int VOP_BWRITE(buf* bp) {
    vop_bwrite_args a{&vop_bwrite_desc, bp};
    return vop_call(bp->b_vp, a);
}
inline int VOP_LOOKUP(vnode* dvp, vnode** vpp, componentname* cnp) {
    vop_lookup_args a{&vop_lookup_desc, dvp, vpp, cnp};
    return vop_call(dvp, a);
}
inline int VOP_CREATE(vnode* dvp, vnode** vpp, componentname* cnp, vattr* vap) {
    vop_create_args a{&vop_create_desc, dvp, vpp, cnp, vap};
    return vop_call(dvp, a);
}
inline int VOP_MKNOD(vnode* dvp, vnode** vpp, componentname* cnp, vattr* vap) {
    vop_mknod_args a{&vop_mknod_desc, dvp, vpp, cnp, vap};
    return vop_call(dvp, a);
}
inline int VOP_OPEN(vnode* vp, int mode, cred* cr, proc* p) {
    vop_open_args a{&vop_open_desc, vp, mode, cr, p};
    return vop_call(vp, a);
}
inline int VOP_CLOSE(vnode* vp, int fflag, cred* cr, proc* p) {
    vop_close_args a{&vop_close_desc, vp, fflag, cr, p};
    return vop_call(vp, a);
}
inline int VOP_ACCESS(vnode* vp, int mode, cred* cr, proc* p) {
    vop_access_args a{&vop_access_desc, vp, mode, cr, p};
    return vop_call(vp, a);
}
inline int VOP_GETATTR(vnode* vp, vattr* vap, cred* cr, proc* p) {
    vop_getattr_args a{&vop_getattr_desc, vp, vap, cr, p};
    return vop_call(vp, a);
}
inline int VOP_SETATTR(vnode* vp, vattr* vap, cred* cr, proc* p) {
    vop_setattr_args a{&vop_setattr_desc, vp, vap, cr, p};
    return vop_call(vp, a);
}
inline int VOP_READ(vnode* vp, uio* uio, int ioflag, cred* cr) {
    vop_read_args a{&vop_read_desc, vp, uio, ioflag, cr};
    return vop_call(vp, a);
}
inline int VOP_WRITE(vnode* vp, uio* uio, int ioflag, cred* cr) {
    vop_write_args a{&vop_write_desc, vp, uio, ioflag, cr};
    return vop_call(vp, a);
}
inline int VOP_IOCTL(vnode* vp, uint32_t command, void* data, int fflag, cred* cr, proc* p) {
    vop_ioctl_args a{&vop_ioctl_desc, vp, command, data, fflag, cr, p};
    return vop_call(vp, a);
}
inline int VOP_FCNTL(vnode* vp, uint32_t command, void* data, int fflag, cred* cr, proc* p) {
    vop_fcntl_args a{&vop_fcntl_desc, vp, command, data, fflag, cr, p};
    return vop_call(vp, a);
}
inline int VOP_POLL(vnode* vp, int events, proc* p) {
    vop_poll_args a{&vop_poll_desc, vp, events, p};
    return vop_call(vp, a);
}
inline int VOP_REVOKE(vnode* vp, int flags) {
    vop_revoke_args a{&vop_revoke_desc, vp, flags};
    return vop_call(vp, a);
}
inline int VOP_MMAP(vnode* vp, int fflags, cred* cr, proc* p) {
    vop_mmap_args a{&vop_mmap_desc, vp, fflags, cr, p};
    return vop_call(vp, a);
}
inline int VOP_FSYNC(vnode* vp, cred* cr, int flags, off_t offlo, off_t offhi, proc* p) {
    vop_fsync_args a{&vop_fsync_desc, vp, cr, flags, offlo, offhi, p};
    return vop_call(vp, a);
}
inline int VOP_SEEK(vnode* vp, off_t oldoff, off_t newoff, cred* cr) {
    vop_seek_args a{&vop_seek_desc, vp, oldoff, newoff, cr};
    return vop_call(vp, a);
}
inline int VOP_REMOVE(vnode* dvp, vnode* vp, componentname* cnp) {
    vop_remove_args a{&vop_remove_desc, dvp, vp, cnp};
    return vop_call(dvp, a);
}
inline int VOP_LINK(vnode* dvp, vnode* vp, componentname* cnp) {
    vop_link_args a{&vop_link_desc, dvp, vp, cnp};
    return vop_call(dvp, a);
}
inline int VOP_RENAME(vnode* fdvp, vnode* fvp, componentname* fcnp, vnode* tdvp, vnode* tvp,
                      componentname* tcnp) {
    vop_rename_args a{&vop_rename_desc, fdvp, fvp, fcnp, tdvp, tvp, tcnp};
    return vop_call(fdvp, a);
}
inline int VOP_MKDIR(vnode* dvp, vnode** vpp, componentname* cnp, vattr* vap) {
    vop_mkdir_args a{&vop_mkdir_desc, dvp, vpp, cnp, vap};
    return vop_call(dvp, a);
}
inline int VOP_RMDIR(vnode* dvp, vnode* vp, componentname* cnp) {
    vop_rmdir_args a{&vop_rmdir_desc, dvp, vp, cnp};
    return vop_call(dvp, a);
}
inline int VOP_SYMLINK(vnode* dvp, vnode** vpp, componentname* cnp, vattr* vap, char* target) {
    vop_symlink_args a{&vop_symlink_desc, dvp, vpp, cnp, vap, target};
    return vop_call(dvp, a);
}
inline int VOP_READDIR(vnode* vp, uio* uio, cred* cr, int* eofflag, off_t** cookies, int* ncookies) {
    vop_readdir_args a{&vop_readdir_desc, vp, uio, cr, eofflag, cookies, ncookies};
    return vop_call(vp, a);
}
inline int VOP_READLINK(vnode* vp, uio* uio, cred* cr) {
    vop_readlink_args a{&vop_readlink_desc, vp, uio, cr};
    return vop_call(vp, a);
}
inline int VOP_ABORTOP(vnode* dvp, componentname* cnp) {
    vop_abortop_args a{&vop_abortop_desc, dvp, cnp};
    return vop_call(dvp, a);
}
inline int VOP_INACTIVE(vnode* vp, proc* p) {
    vop_inactive_args a{&vop_inactive_desc, vp, p};
    return vop_call(vp, a);
}
inline int VOP_RECLAIM(vnode* vp, proc* p) {
    vop_reclaim_args a{&vop_reclaim_desc, vp, p};
    return vop_call(vp, a);
}
inline int VOP_LOCK(vnode* vp, int flags) {
    vop_lock_args a{&vop_lock_desc, vp, flags};
    return vop_call(vp, a);
}
inline int VOP_UNLOCK(vnode* vp, int flags) {
    vop_unlock_args a{&vop_unlock_desc, vp, flags};
    return vop_call(vp, a);
}
inline int VOP_BMAP(vnode* vp, daddr_t bn, vnode** vpp, daddr_t* bnp, int* runp) {
    vop_bmap_args a{&vop_bmap_desc, vp, bn, vpp, bnp, runp};
    return vop_call(vp, a);
}
inline int VOP_PRINT(vnode* vp) {
    vop_print_args a{&vop_print_desc, vp};
    return vop_call(vp, a);
}
inline int VOP_ISLOCKED(vnode* vp) {
    vop_islocked_args a{&vop_islocked_desc, vp};
    return vop_call(vp, a);
}
inline int VOP_PATHCONF(vnode* vp, int name, int32_t* retval) {
    vop_pathconf_args a{&vop_pathconf_desc, vp, name, retval};
    return vop_call(vp, a);
}
inline int VOP_ADVLOCK(vnode* vp, void* id, int op, flock* fl, int flags) {
    vop_advlock_args a{&vop_advlock_desc, vp, id, op, fl, flags};
    return vop_call(vp, a);
}
inline int VOP_BLKATOFF(vnode* vp, off_t offset, char** res, buf** bpp) {
    vop_blkatoff_args a{&vop_blkatoff_desc, vp, offset, res, bpp};
    return vop_call(vp, a);
}
inline int VOP_VALLOC(vnode* pvp, int mode, cred* cr, vnode** vpp) {
    vop_valloc_args a{&vop_valloc_desc, pvp, mode, cr, vpp};
    return vop_call(pvp, a);
}
inline int VOP_BALLOC(vnode* vp, off_t startoffset, int size, cred* cr, int flags, buf** bpp) {
    vop_balloc_args a{&vop_balloc_desc, vp, startoffset, size, cr, flags, bpp};
    return vop_call(vp, a);
}
inline int VOP_REALLOCBLKS(vnode* vp, cluster_save* buflist) {
    vop_reallocblks_args a{&vop_reallocblks_desc, vp, buflist};
    return vop_call(vp, a);
}
inline int VOP_VFREE(vnode* pvp, ino_t ino, int mode) {
    vop_vfree_args a{&vop_vfree_desc, pvp, ino, mode};
    return vop_call(pvp, a);
}
inline int VOP_TRUNCATE(vnode* vp, off_t length, int flags, cred* cr, proc* p) {
    vop_truncate_args a{&vop_truncate_desc, vp, length, flags, cr, p};
    return vop_call(vp, a);
}
inline int VOP_UPDATE(vnode* vp, const timespec* access, const timespec* modify, int flags) {
    vop_update_args a{&vop_update_desc, vp, access, modify, flags};
    return vop_call(vp, a);
}
// Lease kinds announced through VOP_LEASE.
enum : int { LEASE_READ = 1, LEASE_WRITE = 2 };
inline int VOP_LEASE(vnode* vp, proc* p, cred* cr, int flag) {
    vop_lease_args a{&vop_lease_desc, vp, p, cr, flag};
    return vop_call(vp, a);
}
inline int VOP_WHITEOUT(vnode* dvp, componentname* cnp, int flags) {
    vop_whiteout_args a{&vop_whiteout_desc, dvp, cnp, flags};
    return vop_call(dvp, a);
}
inline int VOP_GETPAGES(vnode* vp, off_t offset, vm_page** m, int* count, int centeridx,
                        int access_type, int advice, int flags) {
    vop_getpages_args a{&vop_getpages_desc, vp, offset, m, count, centeridx, access_type, advice, flags};
    return vop_call(vp, a);
}
inline int VOP_PUTPAGES(vnode* vp, off_t offlo, off_t offhi, int flags) {
    vop_putpages_args a{&vop_putpages_desc, vp, offlo, offhi, flags};
    return vop_call(vp, a);
}

// The default routine of every layer: answers 45 (not supported). Vnode arguments that the
// operation's descriptor marks as released or unlocked are released and unlocked first, so
// that a caller relying on the operation's contract loses no reference on this path either.
int vn_default_error(void* args);

// Builds the vectors of a null-terminated list of layers (at start-up or when a file system
// is registered); a faulty entry table panics. May sleep (allocation).
void vfs_opv_init(const vnodeopv_desc* const* list);
// Gives the vectors of a list back and clears the vector variables.
void vfs_opv_free(const vnodeopv_desc* const* list);
