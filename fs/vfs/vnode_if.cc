// The operation descriptors in slot order, the default routine and the building of the
// layers' operation vectors.
//
// Rules:
// - The descriptors are constant; the vectors are built once per layer (start-up or file
//   system registration) in process context and never change afterwards.
#include "fs/vfs/vnode_if.h"

#include <cstddef>

#include "core/kprintf.h"
#include "core/malloc.h"
#include "core/param.h"
#include "fs/vfs/vnode.h"

namespace {
// Vnode-argument positions of each operation, ended by VDESC_NO_OFFSET.
constexpr int no_vps[] = {VDESC_NO_OFFSET};
// Offsets are counted from the start of the argument block, whose first word is the descriptor.
// With 8-byte pointers a_dvp is at byte 8, so this list is {8, -1}. Using offsetof keeps the list
// right when fields are reordered.
constexpr int lookup_vps[] = {offsetof(vop_lookup_args, a_dvp), VDESC_NO_OFFSET};
constexpr int create_vps[] = {offsetof(vop_create_args, a_dvp), VDESC_NO_OFFSET};
// vop_mknod_args is an alias of vop_create_args, as are some other blocks of similar operations,
// so a change to the create block moves this offset too.
constexpr int mknod_vps[] = {offsetof(vop_mknod_args, a_dvp), VDESC_NO_OFFSET};
constexpr int open_vps[] = {offsetof(vop_open_args, a_vp), VDESC_NO_OFFSET};
constexpr int close_vps[] = {offsetof(vop_close_args, a_vp), VDESC_NO_OFFSET};
constexpr int access_vps[] = {offsetof(vop_access_args, a_vp), VDESC_NO_OFFSET};
constexpr int getattr_vps[] = {offsetof(vop_getattr_args, a_vp), VDESC_NO_OFFSET};
constexpr int setattr_vps[] = {offsetof(vop_setattr_args, a_vp), VDESC_NO_OFFSET};
constexpr int read_vps[] = {offsetof(vop_read_args, a_vp), VDESC_NO_OFFSET};
constexpr int write_vps[] = {offsetof(vop_write_args, a_vp), VDESC_NO_OFFSET};
constexpr int ioctl_vps[] = {offsetof(vop_ioctl_args, a_vp), VDESC_NO_OFFSET};
constexpr int fcntl_vps[] = {offsetof(vop_fcntl_args, a_vp), VDESC_NO_OFFSET};
constexpr int poll_vps[] = {offsetof(vop_poll_args, a_vp), VDESC_NO_OFFSET};
constexpr int revoke_vps[] = {offsetof(vop_revoke_args, a_vp), VDESC_NO_OFFSET};
constexpr int mmap_vps[] = {offsetof(vop_mmap_args, a_vp), VDESC_NO_OFFSET};
constexpr int fsync_vps[] = {offsetof(vop_fsync_args, a_vp), VDESC_NO_OFFSET};
constexpr int seek_vps[] = {offsetof(vop_seek_args, a_vp), VDESC_NO_OFFSET};
// The index in the list is the N of the VDESC_VPn flags: the directory is argument 0 and the vnode
// being removed is argument 1. Swapping the entries would silently apply the descriptor's flags to
// the wrong vnode.
constexpr int remove_vps[] = {
    offsetof(vop_remove_args, a_dvp),
    offsetof(vop_remove_args, a_vp),
    VDESC_NO_OFFSET};
// a_vp is listed although the link descriptor has no flag for it; the list names the vnode
// arguments, and the flags alone decide what happens to them.
constexpr int link_vps[] = {
    offsetof(vop_link_args, a_dvp),
    offsetof(vop_link_args, a_vp),
    VDESC_NO_OFFSET};
// Four vnodes is the longest list and equals VDESC_MAX_VPS; a fifth would never be looked at by
// vn_default_error. The component name a_fcnp lies between the two pairs, so with 8-byte pointers
// the offsets are 8, 16, 32 and 40, not consecutive.
constexpr int rename_vps[] = {
    offsetof(vop_rename_args, a_fdvp),
    offsetof(vop_rename_args, a_fvp),
    offsetof(vop_rename_args, a_tdvp),
    offsetof(vop_rename_args, a_tvp),
    VDESC_NO_OFFSET};
constexpr int mkdir_vps[] = {offsetof(vop_mkdir_args, a_dvp), VDESC_NO_OFFSET};
constexpr int rmdir_vps[] = {
    offsetof(vop_rmdir_args, a_dvp),
    offsetof(vop_rmdir_args, a_vp),
    VDESC_NO_OFFSET};
constexpr int symlink_vps[] = {offsetof(vop_symlink_args, a_dvp), VDESC_NO_OFFSET};
constexpr int readdir_vps[] = {offsetof(vop_readdir_args, a_vp), VDESC_NO_OFFSET};
constexpr int readlink_vps[] = {offsetof(vop_readlink_args, a_vp), VDESC_NO_OFFSET};
constexpr int abortop_vps[] = {offsetof(vop_abortop_args, a_dvp), VDESC_NO_OFFSET};
constexpr int inactive_vps[] = {offsetof(vop_inactive_args, a_vp), VDESC_NO_OFFSET};
constexpr int reclaim_vps[] = {offsetof(vop_reclaim_args, a_vp), VDESC_NO_OFFSET};
constexpr int lock_vps[] = {offsetof(vop_lock_args, a_vp), VDESC_NO_OFFSET};
constexpr int unlock_vps[] = {offsetof(vop_unlock_args, a_vp), VDESC_NO_OFFSET};
constexpr int bmap_vps[] = {offsetof(vop_bmap_args, a_vp), VDESC_NO_OFFSET};
constexpr int print_vps[] = {offsetof(vop_print_args, a_vp), VDESC_NO_OFFSET};
constexpr int islocked_vps[] = {offsetof(vop_islocked_args, a_vp), VDESC_NO_OFFSET};
constexpr int pathconf_vps[] = {offsetof(vop_pathconf_args, a_vp), VDESC_NO_OFFSET};
constexpr int advlock_vps[] = {offsetof(vop_advlock_args, a_vp), VDESC_NO_OFFSET};
constexpr int blkatoff_vps[] = {offsetof(vop_blkatoff_args, a_vp), VDESC_NO_OFFSET};
// The vnode here is a_pvp, the one VOP_VALLOC dispatches on; the new vnode comes back through
// a_vpp and is described by the result offset instead.
constexpr int valloc_vps[] = {offsetof(vop_valloc_args, a_pvp), VDESC_NO_OFFSET};
constexpr int balloc_vps[] = {offsetof(vop_balloc_args, a_vp), VDESC_NO_OFFSET};
constexpr int reallocblks_vps[] = {offsetof(vop_reallocblks_args, a_vp), VDESC_NO_OFFSET};
constexpr int vfree_vps[] = {offsetof(vop_vfree_args, a_pvp), VDESC_NO_OFFSET};
constexpr int truncate_vps[] = {offsetof(vop_truncate_args, a_vp), VDESC_NO_OFFSET};
constexpr int update_vps[] = {offsetof(vop_update_args, a_vp), VDESC_NO_OFFSET};
constexpr int lease_vps[] = {offsetof(vop_lease_args, a_vp), VDESC_NO_OFFSET};
constexpr int whiteout_vps[] = {offsetof(vop_whiteout_args, a_dvp), VDESC_NO_OFFSET};
constexpr int getpages_vps[] = {offsetof(vop_getpages_args, a_vp), VDESC_NO_OFFSET};
constexpr int putpages_vps[] = {offsetof(vop_putpages_args, a_vp), VDESC_NO_OFFSET};
}  // namespace

// slot, name, releases / unlocks, vnode arguments, result, credentials, process, component name
constinit const vnodeop_desc vop_default_desc = {0, "default", 0, no_vps, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
// The block holds only a buffer, so there is no vnode to list; VOP_STRATEGY takes its target from
// the buffer's b_vp. The same goes for vop_bwrite.
constinit const vnodeop_desc vop_strategy_desc = {1, "vop_strategy", 0, no_vps, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_bwrite_desc = {2, "vop_bwrite", 0, no_vps, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
// a_vpp is a place for a result, not a vnode argument, and so has its own field rather than an
// entry in lookup_vps. With no flags set, the default routine leaves a_dvp locked and referenced
// as it found it.
constinit const vnodeop_desc vop_lookup_desc = {3, "vop_lookup", 0, lookup_vps,
    offsetof(vop_lookup_args, a_vpp), VDESC_NO_OFFSET, VDESC_NO_OFFSET,
    offsetof(vop_lookup_args, a_cnp), nullptr};
// The flags come to 0x101: the operation gives up both the lock and the reference on a_dvp,
// whether it succeeds or fails. A caller must not unlock or release the directory again after the
// call.
constinit const vnodeop_desc vop_create_desc = {4, "vop_create", VDESC_VP0_WILLRELE |
    VDESC_VP0_WILLUNLOCK, create_vps, offsetof(vop_create_args, a_vpp), VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, offsetof(vop_create_args, a_cnp), nullptr};
constinit const vnodeop_desc vop_mknod_desc = {5, "vop_mknod", VDESC_VP0_WILLRELE |
    VDESC_VP0_WILLUNLOCK, mknod_vps, offsetof(vop_mknod_args, a_vpp), VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, offsetof(vop_mknod_args, a_cnp), nullptr};
constinit const vnodeop_desc vop_open_desc = {6, "vop_open", 0, open_vps, VDESC_NO_OFFSET,
    offsetof(vop_open_args, a_cred), offsetof(vop_open_args, a_p), VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_close_desc = {7, "vop_close", 0, close_vps, VDESC_NO_OFFSET,
    offsetof(vop_close_args, a_cred), offsetof(vop_close_args, a_p), VDESC_NO_OFFSET, nullptr};
// vop_access_args is an alias of vop_open_args, so both descriptors hold the same offsets and
// differ in slot, name and list.
constinit const vnodeop_desc vop_access_desc = {8, "vop_access", 0, access_vps, VDESC_NO_OFFSET,
    offsetof(vop_access_args, a_cred), offsetof(vop_access_args, a_p), VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_getattr_desc = {9, "vop_getattr", 0, getattr_vps, VDESC_NO_OFFSET,
    offsetof(vop_getattr_args, a_cred), offsetof(vop_getattr_args, a_p), VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_setattr_desc = {10, "vop_setattr", 0, setattr_vps, VDESC_NO_OFFSET,
    offsetof(vop_setattr_args, a_cred), offsetof(vop_setattr_args, a_p), VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_read_desc = {11, "vop_read", 0, read_vps, VDESC_NO_OFFSET,
    offsetof(vop_read_args, a_cred), VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_write_desc = {12, "vop_write", 0, write_vps, VDESC_NO_OFFSET,
    offsetof(vop_write_args, a_cred), VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_ioctl_desc = {13, "vop_ioctl", 0, ioctl_vps, VDESC_NO_OFFSET,
    offsetof(vop_ioctl_args, a_cred), offsetof(vop_ioctl_args, a_p), VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_fcntl_desc = {14, "vop_fcntl", 0, fcntl_vps, VDESC_NO_OFFSET,
    offsetof(vop_fcntl_args, a_cred), offsetof(vop_fcntl_args, a_p), VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_poll_desc = {15, "vop_poll", 0, poll_vps, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, offsetof(vop_poll_args, a_p), VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_revoke_desc = {16, "vop_revoke", 0, revoke_vps, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_mmap_desc = {17, "vop_mmap", 0, mmap_vps, VDESC_NO_OFFSET,
    offsetof(vop_mmap_args, a_cred), offsetof(vop_mmap_args, a_p), VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_fsync_desc = {18, "vop_fsync", 0, fsync_vps, VDESC_NO_OFFSET,
    offsetof(vop_fsync_args, a_cred), offsetof(vop_fsync_args, a_p), VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_seek_desc = {19, "vop_seek", 0, seek_vps, VDESC_NO_OFFSET,
    offsetof(vop_seek_args, a_cred), VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
// Flags 0x303: both the directory and the vnode being removed are unlocked and released. When the
// two are the same vnode there are two references to drop but one lock, a case vn_default_error
// handles.
constinit const vnodeop_desc vop_remove_desc = {20, "vop_remove", VDESC_VP0_WILLRELE |
    VDESC_VP0_WILLUNLOCK | VDESC_VP1_WILLRELE | VDESC_VP1_WILLUNLOCK, remove_vps, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, offsetof(vop_remove_args, a_cnp), nullptr};
// Only argument 0 is flagged, so the directory is consumed while the caller keeps its reference on
// a_vp, the vnode being linked to.
constinit const vnodeop_desc vop_link_desc = {21, "vop_link", VDESC_VP0_WILLRELE |
    VDESC_VP0_WILLUNLOCK, link_vps, VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET,
    offsetof(vop_link_args, a_cnp), nullptr};
constinit const vnodeop_desc vop_rename_desc = {22, "vop_rename", VDESC_VP0_WILLRELE |
    VDESC_VP1_WILLRELE | VDESC_VP2_WILLRELE | VDESC_VP3_WILLRELE | VDESC_VP2_WILLUNLOCK, rename_vps,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, offsetof(vop_rename_args, a_fcnp), nullptr};
constinit const vnodeop_desc vop_mkdir_desc = {23, "vop_mkdir", VDESC_VP0_WILLRELE |
    VDESC_VP0_WILLUNLOCK, mkdir_vps, offsetof(vop_mkdir_args, a_vpp), VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, offsetof(vop_mkdir_args, a_cnp), nullptr};
constinit const vnodeop_desc vop_rmdir_desc = {24, "vop_rmdir", VDESC_VP0_WILLRELE |
    VDESC_VP0_WILLUNLOCK | VDESC_VP1_WILLRELE | VDESC_VP1_WILLUNLOCK, rmdir_vps, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, offsetof(vop_rmdir_args, a_cnp), nullptr};
constinit const vnodeop_desc vop_symlink_desc = {25, "vop_symlink", VDESC_VP0_WILLRELE |
    VDESC_VP0_WILLUNLOCK, symlink_vps, offsetof(vop_symlink_args, a_vpp), VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, offsetof(vop_symlink_args, a_cnp), nullptr};
constinit const vnodeop_desc vop_readdir_desc = {26, "vop_readdir", 0, readdir_vps, VDESC_NO_OFFSET,
    offsetof(vop_readdir_args, a_cred), VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_readlink_desc = {27, "vop_readlink", 0, readlink_vps,
    VDESC_NO_OFFSET, offsetof(vop_readlink_args, a_cred), VDESC_NO_OFFSET, VDESC_NO_OFFSET,
    nullptr};
constinit const vnodeop_desc vop_abortop_desc = {28, "vop_abortop", 0, abortop_vps, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, offsetof(vop_abortop_args, a_cnp), nullptr};
// The one descriptor that unlocks an argument without releasing it (0x100). It is the reason
// vn_default_error has a plain VOP_UNLOCK branch beside vput.
constinit const vnodeop_desc vop_inactive_desc = {29, "vop_inactive", VDESC_VP0_WILLUNLOCK,
    inactive_vps, VDESC_NO_OFFSET, VDESC_NO_OFFSET, offsetof(vop_inactive_args, a_p),
    VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_reclaim_desc = {30, "vop_reclaim", 0, reclaim_vps, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, offsetof(vop_reclaim_args, a_p), VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_lock_desc = {31, "vop_lock", 0, lock_vps, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
// The flags must stay 0. vn_default_error itself calls VOP_UNLOCK, and in a layer without an
// unlock routine that call lands in vn_default_error again; zero flags make it return at once
// instead of recursing.
constinit const vnodeop_desc vop_unlock_desc = {32, "vop_unlock", 0, unlock_vps, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_bmap_desc = {33, "vop_bmap", 0, bmap_vps,
    offsetof(vop_bmap_args, a_vpp), VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_print_desc = {34, "vop_print", 0, print_vps, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_islocked_desc = {35, "vop_islocked", 0, islocked_vps,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_pathconf_desc = {36, "vop_pathconf", 0, pathconf_vps,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_advlock_desc = {37, "vop_advlock", 0, advlock_vps, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_blkatoff_desc = {38, "vop_blkatoff", 0, blkatoff_vps,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
// Both a result vnode and credentials are present, but no process: the block has no a_p field.
constinit const vnodeop_desc vop_valloc_desc = {39, "vop_valloc", 0, valloc_vps,
    offsetof(vop_valloc_args, a_vpp), offsetof(vop_valloc_args, a_cred), VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_balloc_desc = {40, "vop_balloc", 0, balloc_vps, VDESC_NO_OFFSET,
    offsetof(vop_balloc_args, a_cred), VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_reallocblks_desc = {41, "vop_reallocblks", 0, reallocblks_vps,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_vfree_desc = {42, "vop_vfree", 0, vfree_vps, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_truncate_desc = {43, "vop_truncate", 0, truncate_vps,
    VDESC_NO_OFFSET, offsetof(vop_truncate_args, a_cred), offsetof(vop_truncate_args, a_p),
    VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_update_desc = {44, "vop_update", 0, update_vps, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
// The lease block stores a_p before a_cred, while the descriptor's fields go credentials first,
// then process. Keep the order of the descriptor here, not that of the block.
constinit const vnodeop_desc vop_lease_desc = {45, "vop_lease", 0, lease_vps, VDESC_NO_OFFSET,
    offsetof(vop_lease_args, a_cred), offsetof(vop_lease_args, a_p), VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_whiteout_desc = {46, "vop_whiteout", 0, whiteout_vps,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, offsetof(vop_whiteout_args, a_cnp), nullptr};
constinit const vnodeop_desc vop_getpages_desc = {47, "vop_getpages", 0, getpages_vps,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
constinit const vnodeop_desc vop_putpages_desc = {48, "vop_putpages", 0, putpages_vps,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};

// Position must equal the descriptor's vdesc_offset, for example vop_lookup_desc at index 3;
// nothing checks this at compile time. A new operation needs a descriptor, an entry here and a
// matching VOP_COUNT. The extern declaration in the header gives this const table external
// linkage.
constinit const vnodeop_desc* const vfs_op_descs[VOP_COUNT + 1] = {
    &vop_default_desc, &vop_strategy_desc, &vop_bwrite_desc, &vop_lookup_desc, &vop_create_desc,
    &vop_mknod_desc, &vop_open_desc, &vop_close_desc, &vop_access_desc, &vop_getattr_desc,
    &vop_setattr_desc, &vop_read_desc, &vop_write_desc, &vop_ioctl_desc, &vop_fcntl_desc,
    &vop_poll_desc, &vop_revoke_desc, &vop_mmap_desc, &vop_fsync_desc, &vop_seek_desc,
    &vop_remove_desc, &vop_link_desc, &vop_rename_desc, &vop_mkdir_desc, &vop_rmdir_desc,
    &vop_symlink_desc, &vop_readdir_desc, &vop_readlink_desc, &vop_abortop_desc,
    &vop_inactive_desc, &vop_reclaim_desc, &vop_lock_desc, &vop_unlock_desc, &vop_bmap_desc,
    &vop_print_desc, &vop_islocked_desc, &vop_pathconf_desc, &vop_advlock_desc,
    &vop_blkatoff_desc, &vop_valloc_desc, &vop_balloc_desc, &vop_reallocblks_desc,
    &vop_vfree_desc, &vop_truncate_desc, &vop_update_desc, &vop_lease_desc, &vop_whiteout_desc,
    &vop_getpages_desc, &vop_putpages_desc, nullptr,
};

// Works for any operation because it knows the block only through its descriptor: the offsets
// locate the vnode arguments and the flags tell what to do with each. It returns the same error
// whether or not there was anything to clean up.
int vn_default_error(void* args) {
    // Keep the operation's contract on this path too: the vnode arguments it releases or
    // unlocks are released and unlocked. A vnode named twice (removing ".") is unlocked once.
    auto* a = static_cast<vop_generic_args*>(args);
    // Valid only because every argument block starts with a_desc; a block with another first field
    // would break this read and the dispatch in vop_call.
    const vnodeop_desc* d = a->a_desc;
    // Most operations consume nothing and leave here, including those without any vnode argument.
    if (d->vdesc_flags == 0) return EOPNOTSUPP;
    // Vnodes already unlocked in this call. Each pass of the loop adds at most one, so
    // VDESC_MAX_VPS entries are enough.
    vnode* unlocked[VDESC_MAX_VPS] = {};
    int nunlocked = 0;
    // Shorter lists end at VDESC_NO_OFFSET; the four-entry rename list ends through the index
    // bound.
    for (int i = 0; i < VDESC_MAX_VPS && d->vdesc_vp_offsets[i] != VDESC_NO_OFFSET; ++i) {
        // For i = 1 the masks are 0x2 and 0x200, the VP1 pair.
        bool rele = d->vdesc_flags & vdesc_willrele(i);
        bool unlock = d->vdesc_flags & vdesc_willunlock(i);
        // The offset is in bytes, hence the step through char*; what is stored there is a vnode
        // pointer, so it is read through a vnode**.
        vnode* vp = *reinterpret_cast<vnode**>(static_cast<char*>(args) + d->vdesc_vp_offsets[i]);
        // An optional vnode may be null, such as the target of a rename to a name that does not
        // exist yet. Arguments without a flag stay the caller's.
        if (vp == nullptr || !(rele || unlock)) continue;
        bool done = false;
        // Compares pointers, so it finds the same vnode passed under two argument positions.
        for (int j = 0; j < nunlocked; ++j) done |= unlocked[j] == vp;
        if (unlock && !done) {
            // Removing "." passes one vnode twice with flags 0x303. At i = 0 it is recorded here
            // and vput drops the lock and one reference; at i = 1 it is found in the list, and
            // vrele drops the second reference without touching the lock.
            unlocked[nunlocked++] = vp;
            if (rele) vput(vp);
            else (void)VOP_UNLOCK(vp, 0);
        } else if (rele) {
            // Reached for an argument that is only released, or for a repeated vnode whose lock is
            // already gone. Every flagged position drops its own reference, even when the vnode is
            // the same.
            vrele(vp);
        }
    }
    return EOPNOTSUPP;
}

// Works in three passes over the list: allocate, enter the listed routines, fill the gaps. Each
// call allocates new vectors and overwrites the vector variables, so a list must not be
// initialised again without vfs_opv_free in between.
void vfs_opv_init(const vnodeopv_desc* const* list) {
    for (const vnodeopv_desc* const* o = list; *o != nullptr; ++o) {
        // M_ZERO matters: a null slot is how the last pass recognises an operation the layer did
        // not list.
        auto* vec = static_cast<vop_t*>(malloc(VOP_COUNT * sizeof(vop_t), M_VNODES, M_ZERO));
        *(*o)->opv_desc_vector_p = vec;
    }
    for (const vnodeopv_desc* const* o = list; *o != nullptr; ++o) {
        vop_t* vec = *(*o)->opv_desc_vector_p;
        // The end is marked by a null descriptor, not a null routine. An entry with a descriptor
        // but a null routine leaves its slot empty, and the last pass gives it the default.
        for (const vnodeopv_entry_desc* e = (*o)->opv_desc_ops; e->opve_op != nullptr; ++e) {
            // Slot 0 is reserved for the layer's default routine. Another descriptor with offset 0
            // has no slot of its own, and storing its routine would replace the default for every
            // unlisted operation.
            if (e->opve_op->vdesc_offset == 0 && e->opve_op != &vop_default_desc) {
                // Printed before the panic so that the console names the faulty operation.
                printf("operation %s not listed in %s.\n", e->opve_op->vdesc_name, "vfs_op_descs");
                panic("vfs_opv_init: bad operation");
            }
            // The slot comes from the descriptor, so entries may be in any order; if an operation
            // is listed twice, the later entry wins.
            vec[e->opve_op->vdesc_offset] = e->opve_impl;
        }
    }
    // This has to wait until the whole entry table is read, since the default entry may come
    // anywhere in it.
    for (const vnodeopv_desc* const* o = list; *o != nullptr; ++o) {
        vop_t* vec = *(*o)->opv_desc_vector_p;
        // Without a default there is nothing to put in the gaps, and vop_call, which does not test
        // for null, would jump through a null pointer.
        if (vec[0] == nullptr) panic("vfs_opv_init: operation vector without default routine.");
        // For a layer listing only a default and a lookup routine, slots 0 and 3 are kept and all
        // others receive vec[0]. Afterwards no slot is null.
        for (int k = 0; k < VOP_COUNT; ++k)
            if (vec[k] == nullptr) vec[k] = vec[0];
    }
}

// Call it only when no vnode uses these vectors any more: vop_call reads the routine through the
// vnode's v_op, which would then point into freed memory. The list and its entry tables are left
// alone, so it can be passed to vfs_opv_init again.
void vfs_opv_free(const vnodeopv_desc* const* list) {
    for (const vnodeopv_desc* const* o = list; *o != nullptr; ++o) {
        // Frees the whole vector allocated in the first pass of vfs_opv_init, with the same
        // M_VNODES type.
        free(*(*o)->opv_desc_vector_p, M_VNODES);
        *(*o)->opv_desc_vector_p = nullptr;
    }
}
