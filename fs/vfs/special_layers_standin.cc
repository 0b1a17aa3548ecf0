// Weak stand-ins for the special layers dead, spec and sync until they are built (the fifo
// layer is fs/fifofs): each keeps the vnode lock and lets a vnode be taken apart; every other
// operation answers the default error.
#include "core/lock.h"
#include "fs/fifofs/fifo.h"
#include "fs/vfs/special_layers.h"

[[gnu::weak]] vop_t* dead_vnodeop_p;
[[gnu::weak]] vop_t* spec_vnodeop_p;
[[gnu::weak]] vop_t* sync_vnodeop_p;

namespace {
int standin_lock(void* v) {
    auto* a = static_cast<vop_lock_args*>(v);
    return lockmgr(a->a_vp->v_vnlock, static_cast<uint32_t>(a->a_flags), nullptr);
}
int standin_unlock(void* v) {
    auto* a = static_cast<vop_unlock_args*>(v);
    return lockmgr(a->a_vp->v_vnlock, static_cast<uint32_t>(a->a_flags) | LK_RELEASE, nullptr);
}
int standin_islocked(void* v) {
    return lock_status(static_cast<vop_islocked_args*>(v)->a_vp->v_vnlock);
}
int standin_inactive(void* v) {
    vnode* vp = static_cast<vop_inactive_args*>(v)->a_vp;
    return lockmgr(vp->v_vnlock, LK_RELEASE, nullptr);
}
int standin_reclaim(void*) { return 0; }
// A dead vnode's lock was drained by its cleaning: its remaining users neither take nor
// release it.
int standin_nolock(void*) { return 0; }

constinit const vnodeopv_entry_desc standin_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lock_desc, standin_lock},
    {&vop_unlock_desc, standin_unlock},
    {&vop_islocked_desc, standin_islocked},
    {&vop_inactive_desc, standin_inactive},
    {&vop_reclaim_desc, standin_reclaim},
    {nullptr, nullptr},
};
constinit const vnodeopv_entry_desc dead_standin_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lock_desc, standin_nolock},
    {&vop_unlock_desc, standin_nolock},
    {&vop_islocked_desc, standin_nolock},
    {&vop_inactive_desc, standin_nolock},
    {&vop_reclaim_desc, standin_reclaim},
    {nullptr, nullptr},
};
constinit const vnodeopv_desc dead_opv = {&dead_vnodeop_p, dead_standin_entries};
constinit const vnodeopv_desc spec_opv = {&spec_vnodeop_p, standin_entries};
constinit const vnodeopv_desc sync_opv = {&sync_vnodeop_p, standin_entries};
}  // namespace

// The fifo layer is referred to weakly and comes last: a hosted build without the socket
// layer links no fifo layer, and its list then ends there.
[[gnu::weak]] extern const vnodeopv_desc fifo_vnodeop_opv_desc;

[[gnu::weak]] extern constinit const vnodeopv_desc* const vfs_special_vnodeopv_descs[] = {
    &dead_opv, &spec_opv, &sync_opv, &fifo_vnodeop_opv_desc, nullptr,
};
