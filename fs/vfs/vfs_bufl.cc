// Each vnode's clean and dirty buffer lists, its count of writes in progress, its place on
// the syncer's work list, and the whole-vnode flushes: write back (vflushbuf), throw away
// (vinvalbuf) and cut at a block (vtruncbuf).
//
// Rules:
// - List changes happen at IPL_BIO: buffer completion calls brelse, reassignbuf and brelvp
//   from disk interrupts. bgetvp, brelvp, reassignbuf and vwakeup never sleep.
// - vinvalbuf, vtruncbuf and vflushbuf may sleep: process context only. Waits for a busy
//   buffer set B_WANTED and sleep on it; waits for all writes set VBWAIT and sleep on
//   v_numoutput.
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/sleep.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/syncer.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"

namespace {
constexpr int PBUF = PRIBIO + 1;

void unlink_vnbuf(buf* bp) {
    if (bp->b_vnbufs.next != NOLIST) {
        vnode_buf_list::remove(bp);
        bp->b_vnbufs.next = NOLIST;
    }
}

// A vnode left with nothing to write leaves the syncer's work list.
void leave_worklist_if_clean(vnode* vp) {
    if (vp->v_uobj.uo_npages == 0 && vp->v_dirtyblkhd.empty() && (vp->v_flag & VONWORKLST))
        vn_syncer_remove_from_worklist(vp);
}

// Throws a buffer of a vnode list away: marked so that brelse takes it off its free queue,
// it lands at the head of the age queue without identity. At IPL_BIO.
void discard(buf* bp) {
    bp->b_flags |= B_BUSY | B_INVAL | B_VFLUSH;
    brelse(bp);
}

// Waits for a busy buffer of a vnode list. At IPL_BIO.
int wait_for(buf* bp, const char* wmesg, int slpflag, int slptimeo) {
    bp->b_flags |= B_WANTED;
    return timed_sleep(bp, PBUF | slpflag, wmesg, slptimeo, nullptr);
}
}  // namespace

void bgetvp(vnode* vp, buf* bp) {
    if (bp->b_vp != nullptr) panic("bgetvp: not free, bp %p", bp);
    vhold(vp);
    spl_guard s(IPL_BIO);
    bp->b_vp = vp;
    bp->b_dev = (vp->v_type == VBLK || vp->v_type == VCHR) && vp->v_specinfo() != nullptr
                    ? vp->v_rdev() : NODEV;
    vp->v_cleanblkhd.insert_head(bp);
}

void brelvp(buf* bp) {
    vnode* vp = bp->b_vp;
    if (vp == nullptr) panic("brelvp: vp NULL, bp %p", bp);
    spl_guard s(IPL_BIO);
    unlink_vnbuf(bp);
    leave_worklist_if_clean(vp);
    bp->b_vp = nullptr;
    holdrele(vp);
}

void reassignbuf(buf* bp, vnode* vp) {
    if (vp == nullptr) return;             // a buffer without identity is on no list
    spl_guard s(IPL_BIO);
    unlink_vnbuf(bp);
    if (bp->b_flags & B_DELWRI) {
        if (!(vp->v_flag & VONWORKLST)) {
            int delay = filedelay;
            if (vp->v_type == VDIR) delay = dirdelay;
            else if (vp->v_type == VBLK && vp->v_specinfo() != nullptr && vp->v_specmountpoint() != nullptr)
                delay = metadelay;
            if (vp->v_mount == nullptr || !(vp->v_mount->mnt_flag & MNT_ASYNC))
                vn_syncer_add_to_worklist(vp, delay);
        }
        vp->v_dirtyblkhd.insert_head(bp);
    } else {
        vp->v_cleanblkhd.insert_head(bp);
        leave_worklist_if_clean(vp);
    }
}

// Any context.
void vwakeup(buf* bp) {
    vnode* vp = bp->b_vp;
    if (vp == nullptr) return;
    if (--vp->v_numoutput < 0) panic("vwakeup: neg numoutput, vp %p", vp);
    if (vp->v_numoutput == 0 && (vp->v_flag & VBWAIT)) {
        vp->v_flag &= ~VBWAIT;
        wakeup(&vp->v_numoutput);
    }
}

int vinvalbuf(vnode* vp, int flags, cred* cr, proc* p, int slpflag, int slptimeo) {
    assert_may_sleep();
    int pflags = PGO_FREE | PGO_SYNCIO | PGO_ALLPAGES | ((flags & V_SAVE) ? PGO_CLEANIT : 0);
    if (int error = VOP_PUTPAGES(vp, 0, 0, pflags); error != 0) return error;
    if (flags & V_SAVE) {
        if (int error = VOP_FSYNC(vp, cr, FSYNC_WAIT | FSYNC_RECLAIM, 0, 0, p); error != 0)
            return error;
    }
    spl_guard s(IPL_BIO);
    for (;;) {
        buf* busy = nullptr;
        bool wrote = false;
        for (buf* bp = vp->v_cleanblkhd.first, *nbp; bp != nullptr && busy == nullptr; bp = nbp) {
            nbp = vnode_buf_list::next(bp);
            if (bp->b_flags & B_BUSY) busy = bp;
            else discard(bp);
        }
        for (buf* bp = vp->v_dirtyblkhd.first, *nbp; bp != nullptr && busy == nullptr; bp = nbp) {
            nbp = vnode_buf_list::next(bp);
            if (bp->b_flags & B_BUSY) {
                busy = bp;
            } else if ((flags & V_SAVE) && (bp->b_flags & B_DELWRI)) {
                bp->b_flags |= B_BUSY | B_VFLUSH;
                (void)VOP_BWRITE(bp);
                wrote = true;
                break;
            } else {
                discard(bp);
            }
        }
        if (busy != nullptr) {
            if (int error = wait_for(busy, "vinvalbuf", slpflag, slptimeo); error != 0) return error;
            continue;
        }
        if (!wrote && vp->v_cleanblkhd.empty() && vp->v_dirtyblkhd.empty()) return 0;
    }
}

int vtruncbuf(vnode* vp, daddr_t lbn, int slpflag, int slptimeo) {
    assert_may_sleep();
    int shift = vp->v_mount != nullptr ? vp->v_mount->mnt_fs_bshift : 0;
    off_t off = ((static_cast<off_t>(lbn) << shift) + PAGE_SIZE - 1) & ~static_cast<off_t>(PAGE_MASK);
    if (int error = VOP_PUTPAGES(vp, off, 0, PGO_FREE | PGO_SYNCIO); error != 0) return error;
    spl_guard s(IPL_BIO);
    for (;;) {
        buf* busy = nullptr;
        for (vnode_buf_list* list : {&vp->v_cleanblkhd, &vp->v_dirtyblkhd}) {
            for (buf* bp = list->first, *nbp; bp != nullptr && busy == nullptr; bp = nbp) {
                nbp = vnode_buf_list::next(bp);
                if (bp->b_lblkno < lbn) continue;
                if (bp->b_flags & B_BUSY) busy = bp;
                else discard(bp);
            }
        }
        if (busy == nullptr) return 0;
        if (int error = wait_for(busy, "vtruncbuf", slpflag, slptimeo); error != 0) return error;
    }
}

void vflushbuf(vnode* vp, int sync) {
    assert_may_sleep();
    (void)VOP_PUTPAGES(vp, 0, 0, PGO_ALLPAGES | PGO_CLEANIT | (sync ? PGO_SYNCIO : 0));
    for (;;) {
        uint32_t s = spl_raise(IPL_BIO);
        buf* bp = vp->v_dirtyblkhd.first;
        while (bp != nullptr && (bp->b_flags & B_BUSY)) bp = vnode_buf_list::next(bp);
        if (bp != nullptr) {
            if (!(bp->b_flags & B_DELWRI)) panic("vflushbuf: not dirty, bp %p", bp);
            bp->b_flags |= B_BUSY | B_VFLUSH;
            spl_restore(s);
            if (sync && bp->b_vp != vp) (void)bwrite(bp);
            else bawrite(bp);
            continue;
        }
        if (!sync) {
            spl_restore(s);
            return;
        }
        while (vp->v_numoutput != 0) {
            vp->v_flag |= VBWAIT;
            (void)timed_sleep(&vp->v_numoutput, PBUF, "vflushbuf", 0, nullptr);
        }
        bool dirty = !vp->v_dirtyblkhd.empty();
        spl_restore(s);
        if (!dirty) return;
        vprint("vflushbuf: dirty", vp);
    }
}
