// The operation vector of FFS files: directory lookup and the name-space operations, locking,
// inactivation and reclaim, truncation, inode write-back, block strategy and fsync; every
// other slot answers 45 (vn_default_error).
//
// Rules:
// - Each routine takes the argument block of its slot; callers hold the vnode lock as the
//   slot's operation requires.
#include "fs/ffs/ffs_extern.h"

#include "fs/ufs/inode.h"
#include "fs/ufs/ufs_extern.h"
#include "fs/vfs/genfs.h"
#include "fs/vfs/vnode_if.h"

vop_t* ffs_vnodeop_p;

namespace {

int ffs_update_op(void* v) {
    auto* a = static_cast<vop_update_args*>(v);
    return ffs_update(a->a_vp, a->a_access, a->a_modify, a->a_flags);
}

constinit const vnodeopv_entry_desc ffs_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, ufs_lookup},
    {&vop_remove_desc, ufs_remove},
    {&vop_link_desc, ufs_link},
    {&vop_rename_desc, ufs_rename},
    {&vop_mkdir_desc, ufs_mkdir},
    {&vop_rmdir_desc, ufs_rmdir},
    {&vop_whiteout_desc, ufs_whiteout},
    {&vop_blkatoff_desc, ffs_blkatoff},
    {&vop_fsync_desc, genfs_fsync},
    {&vop_inactive_desc, ufs_inactive},
    {&vop_reclaim_desc, ffs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_strategy_desc, ufs_strategy},
    {&vop_print_desc, genfs_nullop},
    {&vop_valloc_desc, ffs_valloc},
    {&vop_vfree_desc, ffs_vfree},
    {&vop_balloc_desc, ffs_balloc},
    {&vop_reallocblks_desc, ffs_reallocblks},
    {&vop_truncate_desc, ffs_truncate},
    {&vop_update_desc, ffs_update_op},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_putpages_desc, genfs_null_putpages},
    {nullptr, nullptr},
};
constinit const vnodeopv_desc ffs_vnodeop_opv_desc = {&ffs_vnodeop_p, ffs_vnodeop_entries};

}  // namespace

constinit const vnodeopv_desc* const ffs_vnodeopv_descs[] = {&ffs_vnodeop_opv_desc, nullptr};
