// The vnode table: allocation and recycling, use and hold counts with the free and hold
// lists, taking vnodes apart (vclean, vgone), unmount's vflush, the device alias chains and
// the generic access check.
//
// Rules:
// - The free and hold lists change at IPL_BIO (brelvp moves vnodes between them from buffer
//   completion); everything else here runs in process context and may sleep.
// - An idle vnode (use count 0) is on the hold list exactly when its hold count is non-zero,
//   unless it is being recycled (back link VNODE_OFF_LISTS).
#include "fs/vfs/vnode.h"

#include "arch/i386/intr.h"
#include "core/cred.h"
#include "core/file.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/pool.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/special_layers.h"
#include "fs/vfs/syncer.h"
#include "fs/vfs/vnode_if.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_page.h"
#include "vm/uvm_pager.h"

// Hands out vnodes, counts their users and takes them apart for reuse. getnewvnode returns one
// with a single use, fresh from the pool or recycled from an idle list; vget and vref add uses,
// and vput and vrele drop them, the last drop making the vnode idle again. vgonel ends a vnode's
// identity through vclean, leaving it VBAD and, when idle, first in line for reuse. VXLOCK marks a
// vnode being cleaned: those who meet it set VXWANT and sleep on the vnode. Device vnodes are also
// chained in speclisth, where checkalias links them and vgonel unlinks them.
int numvnodes;
int maxvnodes = 778;
vnode_queue vnode_free_list;
vnode_queue vnode_hold_list;
vnode* speclisth[SPECHSZ];
vattr va_null;
vnode* rootvnode;
vnode* rootvp;
pool vnode_pool;

namespace {
bool vnode_toggle;                         // alternates fresh and held vnodes at the limit

bool on_idle_list(const vnode* vp) { return vp->v_freelist.prevp != VNODE_OFF_LISTS; }

// At IPL_BIO.
vnode_queue& idle_list_of(const vnode* vp) {
    // The list follows from the present hold count, so a caller must pick it before changing that
    // count. vhold and holdrele name both lists themselves because they cross from one to the
    // other.
    return vp->v_holdcnt == 0 ? vnode_free_list : vnode_hold_list;
}
void idle_remove(vnode* vp) {
    idle_list_of(vp).remove(vp);
    vp->v_freelist.prevp = VNODE_OFF_LISTS;
}
void idle_append(vnode* vp) {
    if (!on_idle_list(vp)) idle_list_of(vp).insert_tail(vp);
}

// A vnode mapped executable gives its pages back to the file-page count when it stops.
void end_exec_mapping(vnode* vp) {
    // The pages move between the two counters once, since VEXECMAP is cleared in the same call.
    if (vp->v_flag & VEXECMAP) {
        uvmexp.exec_pages -= vp->v_uobj.uo_npages;
        uvmexp.file_pages += vp->v_uobj.uo_npages;
    }
    vp->v_flag &= ~(VTEXT | VEXECMAP);
}

// Drops a use; true when it was the last. The vnode then sits at the tail of its list.
bool drop_use(vnode* vp, const char* who) {
    // The count and the list position must change together, because holdrele can run from buffer
    // completion and decides by both.
    spl_guard s(IPL_BIO);
    if (vp->v_usecount() <= 0) {
        vprint(who, vp);
        panic("%s: ref cnt", who);
    }
    if (--vp->v_usecount() > 0) return false;
    idle_append(vp);
    return true;
}

vnode* alloc_fresh_vnode() {
    auto* vp = static_cast<vnode*>(pool_get(&vnode_pool, PR_NOWAIT));
    if (vp == nullptr) return nullptr;
    memset(vp, 0, sizeof *vp);
    uvm_obj_init(&vp->v_uobj, &uvm_vnodeops, 0);
    // on_idle_list takes any other back link to mean "linked", so the cleared memory needs this
    // mark before the first use is dropped.
    vp->v_freelist.prevp = VNODE_OFF_LISTS;
    vp->v_cleanblkhd.init();
    vp->v_dirtyblkhd.init();
    ++numvnodes;
    return vp;
}

// The head of the free list, else of the hold list, skipping locked layered vnodes; taken
// off its list. At IPL_BIO.
vnode* take_idle_vnode() {
    // Vnodes on the free list have no holds, so reusing them costs no cached buffers. Held ones
    // are taken only when the free list is empty.
    vnode_queue& q = vnode_free_list.empty() ? vnode_hold_list : vnode_free_list;
    vnode* vp = q.first;
    while (vp != nullptr && (vp->v_flag & VLAYER) && VOP_ISLOCKED(vp)) vp = vnode_queue::next(vp);
    if (vp == nullptr) return nullptr;
    if (vp->v_usecount() != 0) panic("free vnode isn't, vp %p", vp);
    // With the off-list mark set, vget, vhold and vgonel leave the lists alone while the caller
    // takes this vnode apart.
    q.remove(vp);
    vp->v_freelist.prevp = VNODE_OFF_LISTS;
    return vp;
}
}  // namespace

void vntblinit() {
    pool_init(&vnode_pool, sizeof(vnode), 0, 0, 0, "vnodepl", &pool_allocator_kernel);
    vnode_free_list.init();
    vnode_hold_list.init();
    vn_initialize_syncerd();
}

// Process context; may sleep (mount busying, the one-second retry, taking apart a recycled
// vnode).
int getnewvnode(int tag, mount* mp, vop_t* vops, vnode** vpp) {
    assert_may_sleep();
    for (;;) {
        int busy_error = 0;
        if (mp != nullptr) {
            // EDEADLK means that this process is itself unmounting mp. It goes on without the busy
            // lock, and busy_error remembers that there is nothing to unbusy later.
            busy_error = vfs_busy(mp, LK_RECURSEFAIL, nullptr);
            if (busy_error != 0 && busy_error != EDEADLK) return busy_error;
        }
        vnode_toggle = !vnode_toggle;
        // Below maxvnodes a vnode is allocated. From there on free ones are reused, and when only
        // held ones are left the toggle allocates every other time. With the limit at 778, more
        // than 1556 vnodes stop the alternation, and a fresh one is then made only when both lists
        // are empty.
        if (numvnodes > 2 * maxvnodes) vnode_toggle = false;

        bool want_fresh = numvnodes < maxvnodes ||
                          (vnode_free_list.empty() && (vnode_hold_list.empty() || vnode_toggle));
        vnode* vp = want_fresh ? alloc_fresh_vnode() : nullptr;
        if (vp == nullptr) {
            uint32_t s = spl_raise(IPL_BIO);
            vp = take_idle_vnode();
            spl_restore(s);
            if (vp != nullptr) {
                vp->v_lease = nullptr;
                // A VBAD vnode has already been taken apart by vgonel or never got an identity
                // (ungetnewvnode), so there is nothing to clean.
                if (vp->v_type != VBAD) vgonel(vp, curproc);
                vp->v_flag = 0;
                vp->v_un = {};
            }
        }
        if (vp == nullptr) {
            // The mount is released before the sleep so that an unmount is not held up by the
            // wait; the retry busies it again.
            if (mp != nullptr && busy_error == 0) vfs_unbusy(mp);
            if (want_fresh) {
                printf("WARNING: unable to allocate new vnode, retrying...\n");
                (void)timed_sleep(&vnode_toggle, PRIBIO, "newvn", hz, nullptr);
                continue;
            }
            tablefull("vnode", "increase kern.maxvnodes or NVNODE");
            *vpp = nullptr;
            return ENFILE;
        }
        vp->v_type = VNON;
        vp->v_vnlock = &vp->v_lock;
        lock_init(&vp->v_lock, PVFS, "vnlock", 0, 0);
        // Names cached for the vnode's former file must not lead to the new one.
        cache_purge(vp);
        vp->v_tag = tag;
        vp->v_op = vops;
        insmntque(vp, mp);
        vp->v_usecount() = 1;
        vp->v_data = nullptr;
        vp->v_size = -1;
        *vpp = vp;
        if (mp != nullptr && busy_error == 0) vfs_unbusy(mp);
        return 0;
    }
}

// Undoes getnewvnode for a vnode that found no use; the caller must hold its only use. VBAD spares
// the next getnewvnode the vgonel, and the place at the head of the list has it reused early.
void ungetnewvnode(vnode* vp) {
    --vp->v_usecount();
    insmntque(vp, nullptr);
    vp->v_type = VBAD;
    spl_guard s(IPL_BIO);
    idle_list_of(vp).insert_head(vp);
}

// v_mount is set exactly while the vnode is on that mount's list, so it tells whether there is
// something to unlink. A null mp only takes the vnode off.
void insmntque(vnode* vp, mount* mp) {
    if (vp->v_mount != nullptr) mount_vnode_list::remove(vp);
    if ((vp->v_mount = mp) != nullptr) mp->mnt_vnodelist.insert_head(vp);
}

// Process context; may sleep on a vnode being cleaned and in its lock.
int vget(vnode* vp, int flags) {
    assert_may_sleep();
    if (vp->v_flag & VXLOCK) {
        if (flags & LK_NOWAIT) return EBUSY;
        // After the wait the vnode no longer stands for the file the caller wanted, so even a
        // successful wait ends in ENOENT and the caller must look the file up again.
        vp->v_flag |= VXWANT;
        (void)timed_sleep(vp, PVCLEAN, "vget", 0, nullptr);
        return ENOENT;
    }
    {
        spl_guard s(IPL_BIO);
        // The first use takes the vnode off its idle list. One being recycled has no uses either
        // but is on no list, hence the second test.
        if (vp->v_usecount() == 0 && on_idle_list(vp)) idle_remove(vp);
        ++vp->v_usecount();
    }
    if (flags & LK_TYPE_MASK) {
        // drop_use undoes just the count taken above and puts the vnode back on its list if that
        // was the only use. VOP_INACTIVE is not called.
        if (int error = vn_lock(vp, flags); error != 0) {
            (void)drop_use(vp, "vget");
            return error;
        }
    }
    return 0;
}

void vref(vnode* vp) {
    // An unused vnode may sit on an idle list, and only vget takes it off.
    if (vp->v_usecount() <= 0) panic("vref used where vget required, vp %p", vp);
    ++vp->v_usecount();
}

// Process context; the vnode is locked and stays locked only when other users remain.
void vput(vnode* vp) {
    assert_may_sleep();
    // With users left, the lock is released here. After the last use VOP_INACTIVE is entered with
    // the vnode locked and takes over the unlock, as sync_inactive does.
    if (!drop_use(vp, "vput")) {
        (void)VOP_UNLOCK(vp, 0);
        return;
    }
    end_exec_mapping(vp);
    (void)VOP_INACTIVE(vp, curproc);
}

// Process context; the vnode is unlocked.
void vrele(vnode* vp) {
    assert_may_sleep();
    if (!drop_use(vp, "vrele")) return;
    end_exec_mapping(vp);
    // VOP_INACTIVE expects a locked vnode and the caller holds no lock, so one is taken first; if
    // that fails, the call is skipped.
    if (vn_lock(vp, LK_EXCLUSIVE) == 0) (void)VOP_INACTIVE(vp, curproc);
}

// Any context (buffers take holds from getblk and drop them from brelse).
void vhold(vnode* vp) {
    spl_guard s(IPL_BIO);
    // Only an idle, listed vnode changes lists, and only on its first hold. Further holds just
    // count, and holdrele moves it back when the last one goes.
    if (vp->v_holdcnt == 0 && vp->v_usecount() == 0 && on_idle_list(vp)) {
        vnode_free_list.remove(vp);
        vnode_hold_list.insert_tail(vp);
    }
    ++vp->v_holdcnt;
}

void holdrele(vnode* vp) {
    spl_guard s(IPL_BIO);
    if (vp->v_holdcnt <= 0) panic("holdrele: holdcnt, vp %p", vp);
    if (--vp->v_holdcnt == 0 && vp->v_usecount() == 0 && on_idle_list(vp)) {
        vnode_hold_list.remove(vp);
        vnode_free_list.insert_tail(vp);
    }
}

// Process context; may sleep (draining the vnode lock, writing its buffers back).
void vclean(vnode* vp, int flags, proc* p) {
    assert_may_sleep();
    bool active = vp->v_usecount() != 0;
    // The extra use keeps the count above zero until the drop_use below, even if the other users
    // leave while this sleeps, so the vnode cannot become idle halfway.
    if (active) ++vp->v_usecount();
    if (vp->v_flag & VXLOCK) panic("vclean: deadlock, vp %p", vp);
    // Set before the lock is drained, so that vget turns newcomers away while the present holders
    // finish.
    vp->v_flag |= VXLOCK;
    end_exec_mapping(vp);

    (void)VOP_LOCK(vp, LK_DRAIN);
    // Data that cannot be written back (a damaged disk names blocks that do not exist) is
    // given up: a vnode taken apart must keep no pages or buffers.
    if ((flags & DOCLOSE) && vinvalbuf(vp, V_SAVE, nullptr, p, 0, 0) != 0)
        (void)vinvalbuf(vp, 0, nullptr, p, 0, 0);
    // A vnode in use is closed only with DOCLOSE, and VOP_INACTIVE releases the drained lock. An
    // idle one needs neither call, so it is unlocked directly.
    if (active) {
        if (flags & DOCLOSE) (void)VOP_CLOSE(vp, FNONBLOCK, nullptr, nullptr);
        (void)VOP_INACTIVE(vp, p);
    } else {
        (void)VOP_UNLOCK(vp, 0);
    }
    if (VOP_RECLAIM(vp, p) != 0) panic("vclean: cannot reclaim, vp %p", vp);
    if (active) (void)drop_use(vp, "vclean");

    cache_purge(vp);
    // Users that still hold the vnode reach the dead vector from now on. VXLOCK is cleared only
    // after the switch, so that waiters do not wake to a half-cleaned vnode.
    vp->v_op = dead_vnodeop_p;
    vp->v_tag = VT_NON;
    vp->v_flag &= ~VXLOCK;
    if (vp->v_flag & VXWANT) {
        vp->v_flag &= ~VXWANT;
        wakeup(vp);
    }
}

int vrecycle(vnode* vp, void*, proc* p) {
    if (vp->v_usecount() != 0) return 0;
    vgonel(vp, p);
    return 1;
}

void vgone(vnode* vp) { vgonel(vp, curproc); }

void vgonel(vnode* vp, proc* p) {
    assert_may_sleep();
    if (vp->v_flag & VXLOCK) {
        // Another process is already taking the vnode apart, so waiting for it to finish is
        // enough.
        vp->v_flag |= VXWANT;
        (void)timed_sleep(vp, PVCLEAN, "vgone", 0, nullptr);
        return;
    }
    vclean(vp, DOCLOSE, p);
    insmntque(vp, nullptr);

    if ((vp->v_type == VBLK || vp->v_type == VCHR) && vp->v_specinfo() != nullptr) {
        specinfo* si = vp->v_specinfo();
        // The walk keeps the address of the link rather than the vnode, so the head of the chain
        // is unlinked like any other entry.
        vnode** link = si->si_hashchain;
        while (*link != nullptr && *link != vp) link = &(*link)->v_specinfo()->si_specnext;
        if (*link == nullptr) panic("missing bdev");
        *link = si->si_specnext;
        if (vp->v_flag & VALIASED) {
            // The vnode is off the chain by now, so this counts the aliases left. Of three, two
            // remain and stay marked; when the next one goes, the last is alone and loses
            // VALIASED, which lets vcount and vfs_mountedon skip the chain.
            vnode* other = nullptr;
            int count = 0;
            for (vnode* vq = *si->si_hashchain; vq != nullptr; vq = vq->v_specinfo()->si_specnext) {
                if (vq->v_rdev() != si->si_rdev || vq->v_type != vp->v_type) continue;
                other = vq;
                ++count;
            }
            if (count == 0) panic("missing alias");
            if (count == 1) other->v_flag &= ~VALIASED;
            vp->v_flag &= ~VALIASED;
        }
        free(si, M_VNODES);
        vp->v_un = {};
    }

    if (vp->v_usecount() == 0) {
        if (vp->v_holdcnt != 0) panic("vgonel: not clean, vp %p", vp);
        spl_guard s(IPL_BIO);
        // A vnode without identity is the cheapest to reuse, so it goes to the head. One that
        // getnewvnode is recycling is on no list and stays off.
        if (on_idle_list(vp) && vnode_free_list.first != vp) {
            vnode_free_list.remove(vp);
            vnode_free_list.insert_head(vp);
        }
    }
    // Set last, because the device branch above still needs the old type.
    vp->v_type = VBAD;
}

// Process context (unmount); may sleep.
int vflush(mount* mp, vnode* skipvp, int flags) {
    assert_may_sleep();
    proc* p = curproc;
    int busy = 0;
restart:
    for (vnode* vp = mp->mnt_vnodelist.first, *nvp; vp != nullptr; vp = nvp) {
        // Taking a vnode apart may sleep, and meanwhile the saved next one may have left this
        // mount. Its links then belong to another list, so the walk starts over.
        if (vp->v_mount != mp) goto restart;
        nvp = mount_vnode_list::next(vp);
        if (vp == skipvp) continue;
        if ((flags & SKIPSYSTEM) && (vp->v_flag & VSYSTEM)) continue;
        // WRITECLOSE narrows the flush to regular files open for writing.
        if ((flags & WRITECLOSE) && (vp->v_writecount == 0 || vp->v_type != VREG)) continue;
        if (vp->v_usecount() == 0) {
            vgonel(vp, p);
            continue;
        }
        if (flags & FORCECLOSE) {
            // A device in use outlives the file system that named it. Without DOCLOSE it is
            // neither flushed nor closed, and it carries on under the plain device vector, off
            // this mount.
            if (vp->v_type == VBLK || vp->v_type == VCHR) {
                vclean(vp, 0, p);
                vp->v_op = spec_vnodeop_p;
                insmntque(vp, nullptr);
            } else {
                vgonel(vp, p);
            }
            continue;
        }
        ++busy;
    }
    return busy != 0 ? EBUSY : 0;
}

int bdevvp(dev_t dev, vnode** vpp) { return getdevvp(dev, vpp, VBLK); }
int cdevvp(dev_t dev, vnode** vpp) { return getdevvp(dev, vpp, VCHR); }

int getdevvp(dev_t dev, vnode** vpp, vtype type) {
    assert_may_sleep();
    *vpp = nullptr;
    // Success with a null *vpp: callers must test the pointer as well as the error.
    if (dev == NODEV) return 0;
    vnode* nvp;
    if (int error = getnewvnode(VT_NON, nullptr, spec_vnodeop_p, &nvp); error != 0) return error;
    nvp->v_type = type;
    if (vnode* vp = checkalias(nvp, dev, nullptr); vp != nullptr) {
        // The new vnode was never locked: release it without the unlock of vput.
        vrele(nvp);
        nvp = vp;
    }
    *vpp = nvp;
    return 0;
}

// Process context; may sleep (vget, vgonel, memory for the specinfo).
vnode* checkalias(vnode* nvp, dev_t nvp_rdev, mount* mp) {
    assert_may_sleep();
    if (nvp->v_type != VBLK && nvp->v_type != VCHR) return nullptr;
    // Returns null when nvp itself is to be used, now linked into the chain, or an existing vnode
    // that took over its identity. That one comes back unlocked with the use from vget, and nvp is
    // left for the caller to release. mp matters only in this second case.
    vnode** chain = &speclisth[spec_hash(nvp_rdev)];
    for (;;) {
        vnode* vp = *chain;
        while (vp != nullptr) {
            if (vp->v_rdev() != nvp_rdev || vp->v_type != nvp->v_type) {
                vp = vp->v_specinfo()->si_specnext;
                continue;
            }
            if (vp->v_usecount() == 0) {
                // vgonel may sleep and unlinks the vnode, so the scan starts again from the head
                // of the chain. The same goes for a failed vget.
                vgonel(vp, curproc);
                vp = *chain;
                continue;
            }
            if (vget(vp, LK_EXCLUSIVE) != 0) {
                vp = *chain;
                continue;
            }
            break;
        }
        if (vp != nullptr && vp->v_tag == VT_NON && vp->v_type == VBLK) {
            // An anonymous block-device vnode takes over the new vnode's identity.
            (void)VOP_UNLOCK(vp, 0);
            vclean(vp, 0, curproc);
            vp->v_op = nvp->v_op;
            vp->v_tag = nvp->v_tag;
            // vclean has drained the old lock, so it is set up anew before anyone locks the vnode
            // under its new identity.
            lock_init(&vp->v_lock, PVFS, "vnlock", 0, 0);
            vp->v_vnlock = &vp->v_lock;
            nvp->v_type = VNON;
            insmntque(vp, mp);
            return vp;
        }
        // M_NOWAIT keeps the allocation from sleeping, so the chain head stored below is still
        // current. Waiting for memory forces a new scan instead.
        auto* si = static_cast<specinfo*>(malloc(sizeof(specinfo), M_VNODES, M_NOWAIT));
        if (si == nullptr) {
            // Waiting for memory with the alias held would keep its use across the retry.
            if (vp != nullptr) vput(vp);
            uvm_wait("checkalias");
            continue;
        }
        *si = specinfo{chain, *chain, nullptr, nvp_rdev, nullptr};
        nvp->v_specinfo() = si;
        *chain = nvp;
        if (vp != nullptr) {
            nvp->v_flag |= VALIASED;
            vp->v_flag |= VALIASED;
            vput(vp);
        }
        return nullptr;
    }
}

// Takes no use on the vnode it finds, so the caller must do so before it sleeps.
int vfinddev(dev_t dev, vtype type, vnode** vpp) {
    for (vnode* vp = speclisth[spec_hash(dev)]; vp != nullptr; vp = vp->v_specinfo()->si_specnext) {
        if (vp->v_rdev() == dev && vp->v_type == type) {
            *vpp = vp;
            return 1;
        }
    }
    return 0;
}

// Both ends of the minor range are included: 0 to 7 covers eight devices. One match per minor is
// enough, since REVOKEALL reaches the aliases.
void vdevgone(int maj, int minl, int minh, vtype type) {
    for (int mn = minl; mn <= minh; ++mn) {
        vnode* vp;
        if (vfinddev(dev_make(maj, mn), type, &vp)) (void)VOP_REVOKE(vp, REVOKEALL);
    }
}

int vcount(vnode* vp) {
restart:
    if (!(vp->v_flag & VALIASED)) return vp->v_usecount();
    int count = 0;
    for (vnode* vq = speclisth[spec_hash(vp->v_rdev())], *vnext; vq != nullptr; vq = vnext) {
        vnext = vq->v_specinfo()->si_specnext;
        if (vq->v_rdev() != vp->v_rdev() || vq->v_type != vp->v_type) continue;
        // Unused aliases are taken apart on the way, which may sleep and change the chain, so the
        // count starts over; if vp has lost VALIASED by then, its own count is the answer. A vnode
        // under VXLOCK is left alone, as vgone would sleep on it.
        if (vq->v_usecount() == 0 && vq != vp && !(vq->v_flag & VXLOCK)) {
            vgone(vq);
            goto restart;
        }
        count += vq->v_usecount();
    }
    return count;
}

namespace {
// Indexed by the numeric vtype, so the order must follow the enumeration.
constexpr const char* vtype_names[] = {"VNON", "VREG", "VDIR", "VBLK", "VCHR",
                                       "VLNK", "VSOCK", "VFIFO", "VBAD"};
struct flag_name { uint32_t bit; const char* name; };
constexpr flag_name vprint_flags[] = {
    {VROOT, "|VROOT"}, {VTEXT, "|VTEXT"}, {VEXECMAP, "|VEXECMAP"}, {VSYSTEM, "|VSYSTEM"},
    {VXLOCK, "|VXLOCK"}, {VXWANT, "|VXWANT"}, {VBWAIT, "|VBWAIT"}, {VALIASED, "|VALIASED"},
};
}  // namespace

void vprint(const char* label, vnode* vp) {
    if (label != nullptr) printf("%s: ", label);
    unsigned t = static_cast<unsigned>(vp->v_type);
    printf("tag %d type %s, usecount %d, writecount %ld, refcount %ld,", vp->v_tag,
           t < array_count(vtype_names) ? vtype_names[t] : "?", vp->v_usecount(),
           static_cast<long>(vp->v_writecount), static_cast<long>(vp->v_holdcnt));
    // All eight names with their bars take 59 bytes and the terminator one more. A longer table
    // must still fit, as the copy does not check. Printing from buf + 1 drops the first bar.
    char buf[96];
    buf[0] = '\0';
    size_t n = 0;
    for (const flag_name& f : vprint_flags) {
        if (!(vp->v_flag & f.bit)) continue;
        size_t l = strlen(f.name);
        memcpy(buf + n, f.name, l + 1);
        n += l;
    }
    if (n != 0) printf(" flags (%s)", buf + 1);
    if (vp->v_data == nullptr) {
        printf("\n");
    } else {
        printf("\n\t");
        (void)VOP_PRINT(vp);
    }
}

int vaccess(vtype type, mode_t file_mode, uid_t uid, gid_t gid, int acc_mode, const cred* cr) {
    // The superuser passes except when executing something other than a directory that has no
    // execute bit at all: mode 0644 gives EACCES, 0744 passes.
    if (cr->cr_uid == 0) {
        if ((acc_mode & VEXEC) && type != VDIR && (file_mode & 0111) == 0) return EACCES;
        return 0;
    }
    mode_t mask = 0;
    // Only the first class that matches counts. With mode 0077 the owner's read needs 0400 and
    // fails, although group and others may read.
    if (cr->cr_uid == uid) {
        if (acc_mode & VEXEC) mask |= 0100;
        if (acc_mode & VREAD) mask |= 0400;
        if (acc_mode & VWRITE) mask |= 0200;
    } else if (cred_group_member(gid, cr)) {
        if (acc_mode & VEXEC) mask |= 010;
        if (acc_mode & VREAD) mask |= 040;
        if (acc_mode & VWRITE) mask |= 020;
    } else {
        if (acc_mode & VEXEC) mask |= 01;
        if (acc_mode & VREAD) mask |= 04;
        if (acc_mode & VWRITE) mask |= 02;
    }
    return (file_mode & mask) == mask ? 0 : EACCES;
}

// Marks the attributes as not given, so that a caller can fill in just the ones it means. The
// 64-bit fields written as ~0ull need all bits set at full width, and va_vaflags starts at 0
// because it holds flags.
void vattr_null(vattr* vap) {
    vap->va_type = VNON;
    vap->va_mode = VNOVAL;
    vap->va_nlink = VNOVAL;
    vap->va_uid = VNOVAL;
    vap->va_gid = VNOVAL;
    vap->va_fsid = static_cast<int32_t>(VNOVAL);
    vap->va_fileid = VNOVAL;
    vap->va_size = ~0ull;
    vap->va_blocksize = static_cast<int32_t>(VNOVAL);
    vap->va_atime = {static_cast<int32_t>(VNOVAL), static_cast<int32_t>(VNOVAL)};
    vap->va_mtime = vap->va_atime;
    vap->va_ctime = vap->va_atime;
    vap->va_gen = VNOVAL;
    vap->va_flags = VNOVAL;
    vap->va_rdev = VNOVAL;
    vap->va_bytes = ~0ull;
    vap->va_filerev = ~0ull;
    vap->va_vaflags = 0;
}
