// Weak stand-ins for the dead and device-node special layers until they are built (the fifo
// layer is fs/fifofs, the sync layer the syncer's): each keeps the vnode lock and lets a vnode
// be taken apart; every other operation answers the default error.
#include "core/lock.h"
#include "fs/fifofs/fifo.h"
#include "fs/vfs/genfs.h"
#include "fs/vfs/special_layers.h"
#include "fs/vfs/syncer.h"

[[gnu::weak]] vop_t* dead_vnodeop_p;
[[gnu::weak]] vop_t* spec_vnodeop_p;

namespace {
int standin_inactive(void* v) {
    vnode* vp = static_cast<vop_inactive_args*>(v)->a_vp;
    return lockmgr(vp->v_vnlock, LK_RELEASE, nullptr);
}

constinit const vnodeopv_entry_desc standin_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_inactive_desc, standin_inactive},
    {&vop_reclaim_desc, genfs_nullop},
    {nullptr, nullptr},
};
constinit const vnodeopv_entry_desc dead_standin_entries[] = {
    {&vop_default_desc, vn_default_error},
    // A dead vnode's lock was drained by its cleaning: its remaining users neither take nor
    // release it.
    {&vop_lock_desc, genfs_nolock},
    {&vop_unlock_desc, genfs_nounlock},
    {&vop_islocked_desc, genfs_noislocked},
    {&vop_inactive_desc, genfs_nullop},
    {&vop_reclaim_desc, genfs_nullop},
    {nullptr, nullptr},
};
constinit const vnodeopv_desc dead_opv = {&dead_vnodeop_p, dead_standin_entries};
constinit const vnodeopv_desc spec_opv = {&spec_vnodeop_p, standin_entries};
}  // namespace

// The fifo layer is referred to weakly and comes last: a hosted build without the socket
// layer links no fifo layer, and its list then ends there.
[[gnu::weak]] extern const vnodeopv_desc fifo_vnodeop_opv_desc;

[[gnu::weak]] extern constinit const vnodeopv_desc* const vfs_special_vnodeopv_descs[] = {
    &dead_opv, &spec_opv, &sync_vnodeop_opv_desc, &fifo_vnodeop_opv_desc, nullptr,
};
