// The buffer cache: look-up by (vnode, block) through one hash chain, the four free queues
// with their reuse policy, memory moved between buffers by page remapping, reads, the three
// kinds of writes, and transfer completion.
//
// Rules:
// - Queues, hash chains and flag words change at IPL_BIO; each section raises to it and
//   restores (running what became unmasked). biodone and brelse never sleep.
// - Sleeps are at priority PRIBIO + 1, plus the caller's PCATCH: "getblk" and "biowait" on
//   the buffer, "getnewbuf" on needbuffer.
#include "fs/vfs/buf.h"

#include "arch/i386/intr.h"
#include "arch/i386/vm_machdep.h"
#include "core/hashinit.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/pool.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "vm/uvm_page.h"

// Each buffer is owned through B_BUSY: getblk, geteblk and getnewbuf set it, and brelse clears it
// and puts the buffer on a free queue. A read goes from getblk through VOP_STRATEGY to biodone,
// where biowait picks up the result; a write goes the same way from bwrite, or waits as B_DELWRI
// until getnewbuf or a flush starts it. A buffer keeps its hash chain and vnode while free, so a
// later getblk can take it back with its contents. Memory belongs to the buffers themselves and
// moves between them in allocbuf. The sizing variables and both arrays must be set before bufinit
// runs.
int nbuf;
int bufpages;
int bufcache;
int nswbuf;
buf* bufs;
char* buffers;
bqueue bufqueues[BQUEUES];
// Both a flag and a sleep channel: getnewbuf sets it before sleeping on its address, and the next
// brelse clears it and wakes the sleepers.
int needbuffer;
pool bufpool;
void (*bioops_iodone)(buf*);

namespace {
buf_list* bufhashtbl;
uint32_t bufhash_mask;
// Chain for buffers that name no block. It keeps every buffer on some chain, so getnewbuf can
// unlink one without asking where it is.
buf_list invalhash;

constexpr int PBUF = PRIBIO + 1;           // every buffer wait

// The vnode's low address bits are dropped and the block number added, so successive blocks of a
// file fall on successive chains. With a mask of 0x3ff, a vnode at 0xc0123400 and block 5 give
// 0xc01234 + 5 = 0xc01239, which is chain 0x239.
buf_list& bufhash(const vnode* vp, daddr_t lbn) {
    return bufhashtbl[((reinterpret_cast<uintptr_t>(vp) >> 8) + static_cast<uint32_t>(lbn)) & bufhash_mask];
}

// Work started without a current process is charged to proc0.
void charge_input() {
    proc* p = curproc != nullptr ? curproc : &proc0;
    if (p->p_stats != nullptr) ++p->p_stats->p_ru.ru_inblock;
}
void charge_output() {
    proc* p = curproc != nullptr ? curproc : &proc0;
    if (p->p_stats != nullptr) ++p->p_stats->p_ru.ru_oublock;
}

// Starts a read of a buffer that holds nothing valid.
void start_read(buf* bp, bool async) {
    // B_ASYNC makes biodone release the buffer itself; without it the caller has to wait and
    // release. An asynchronous buffer may already be gone when VOP_STRATEGY returns, so nothing
    // touches it afterwards.
    bp->b_flags |= B_READ | (async ? uint32_t(B_ASYNC) : 0u);
    (void)VOP_STRATEGY(bp);
    charge_input();
}
}  // namespace

// Spreads bufpages evenly, the first buffers taking the remainder: 103 pages over 50 buffers give
// 3 pages to buffers 0 to 2 and 2 pages to the other 47. nbuf must not be zero. With fewer pages
// than buffers the later ones get none and start on BQ_EMPTY.
int buf_initial_pages(int i) {
    int base = bufpages / nbuf, residual = bufpages % nbuf;
    return base + (i < residual ? 1 : 0);
}

void bufinit() {
    pool_init(&bufpool, sizeof(buf), 0, 0, 0, "bufpl", nullptr);
    for (bqueue& q : bufqueues) q.init();
    bufhashtbl = static_cast<buf_list*>(hashinit(nbuf, HASH_LIST, M_NAMECACHE, 0, &bufhash_mask));
    invalhash.init();
    for (int i = 0; i < nbuf; ++i) {
        buf* bp = &bufs[i];
        memset(bp, 0, sizeof *bp);
        bp->b_dev = NODEV;
        bp->b_vnbufs.next = NOLIST;
        // Each buffer has its own MAXBSIZE window of addresses, of which the first b_bufsize bytes
        // have memory. b_data stays put; only the pages behind it move.
        bp->b_data = buffers + static_cast<uint32_t>(i) * MAXBSIZE;
        bp->b_bufsize = buf_initial_pages(i) * static_cast<int32_t>(PAGE_SIZE);
        bp->b_flags = B_INVAL;
        bufqueues[bp->b_bufsize != 0 ? BQ_AGE : BQ_EMPTY].insert_head(bp);
        invalhash.insert_head(bp);
    }
}

// At IPL_BIO. The queue is known from the links, except for the last buffer of a queue,
// whose queue is the one whose tail designates it.
void bremfree(buf* bp) {
    spl_assert(IPL_BIO);
    list_link<buf>& l = bp->b_freelist;
    // A buffer with a successor needs no queue head: the successor simply takes over its back
    // pointer.
    if (l.next != nullptr) {
        l.next->b_freelist.prevp = l.prevp;
    } else {
        bqueue* dp = nullptr;
        for (bqueue& q : bufqueues)
            if (q.last == &l.next) dp = &q;
        if (dp == nullptr) panic("bremfree: lost tail");
        // The tail now designates the link that pointed to this buffer, which is the queue's own
        // head pointer when the buffer was alone.
        dp->last = l.prevp;
    }
    *l.prevp = l.next;
    l.next = nullptr;
    l.prevp = nullptr;
}

// Finds busy buffers too and does not claim what it finds. Outside IPL_BIO the answer is only a
// hint, as in breadn, where getblk repeats the search.
buf* incore(vnode* vp, daddr_t blkno) {
    for (buf* bp = bufhash(vp, blkno).first; bp != nullptr; bp = buf_list::next(bp))
        if (bp->b_lblkno == blkno && bp->b_vp == vp && !(bp->b_flags & B_INVAL)) return bp;
    return nullptr;
}

// Process context; may sleep for a busy buffer or for any free one.
buf* getblk(vnode* vp, daddr_t blkno, int size, int slpflag, int slptimeo) {
    assert_may_sleep();
    buf* bp;
    for (;;) {
        uint32_t s = spl_raise(IPL_BIO);
        if ((bp = incore(vp, blkno)) != nullptr) {
            if (bp->b_flags & B_BUSY) {
                // The page daemon gets null here instead of waiting for another holder.
                if (curproc != nullptr && curproc == uvm.pagedaemon_proc) {
                    spl_restore(s);
                    return nullptr;
                }
                bp->b_flags |= B_WANTED;
                int error = timed_sleep(bp, PBUF | slpflag, "getblk", slptimeo, nullptr);
                spl_restore(s);
                if (error != 0) return nullptr;
                // The buffer may have been given to another block during the sleep, so the search
                // starts over.
                continue;
            }
            bp->b_flags |= B_BUSY;
            bremfree(bp);
            spl_restore(s);
            break;
        }
        spl_restore(s);
        // Null means getnewbuf slept or started a write. Another process may have entered this
        // block meanwhile, and inserting without a new search could leave two buffers for one
        // block.
        if ((bp = getnewbuf(slpflag, slptimeo)) == nullptr) continue;
        s = spl_raise(IPL_BIO);
        bufhash(vp, blkno).insert_head(bp);
        bp->b_blkno = bp->b_lblkno = bp->b_rawblkno = blkno;
        bgetvp(vp, bp);
        spl_restore(s);
        break;
    }
    // A cached buffer is resized as well while its B_DONE stays set, so a given block has to be
    // requested with one consistent size.
    allocbuf(bp, size);
    return bp;
}

// A buffer for no particular block: B_INVAL and invalhash keep incore from finding it, and brelse
// discards its contents.
buf* geteblk(int size) {
    assert_may_sleep();
    buf* bp;
    while ((bp = getnewbuf(0, 0)) == nullptr) {}
    {
        spl_guard s(IPL_BIO);
        bp->b_flags |= B_INVAL;
        invalhash.insert_head(bp);
    }
    allocbuf(bp, size);
    return bp;
}

// Process context; may sleep for donor buffers.
void allocbuf(buf* bp, int size) {
    assert_may_sleep();
    uint32_t desired = round_up(static_cast<uint32_t>(size), PAGE_SIZE);
    if (desired > MAXBSIZE) panic("allocbuf: buffer larger than MAXBSIZE requested");
    while (static_cast<uint32_t>(bp->b_bufsize) < desired) {
        buf* nbp;
        while ((nbp = getnewbuf(0, 0)) == nullptr) {}
        {
            spl_guard s(IPL_BIO);
            nbp->b_flags |= B_INVAL;
            invalhash.insert_head(nbp);
        }
        uint32_t amt = desired - static_cast<uint32_t>(bp->b_bufsize);
        // One donor may not be enough. To grow from 4096 to 16384 bytes, 12288 are missing; a
        // donor of 8192 gives everything and the loop takes the last 4096 from the next one.
        if (static_cast<uint32_t>(nbp->b_bufsize) < amt) amt = static_cast<uint32_t>(nbp->b_bufsize);
        // Pages leave the end of the donor and join the end of this buffer, so both keep their
        // memory contiguous from b_data.
        pagemove(nbp->b_data + nbp->b_bufsize - amt, bp->b_data + bp->b_bufsize, amt);
        bp->b_bufsize += static_cast<int32_t>(amt);
        nbp->b_bufsize -= static_cast<int32_t>(amt);
        if (nbp->b_bcount > nbp->b_bufsize) nbp->b_bcount = nbp->b_bufsize;
        brelse(nbp);
    }
    if (static_cast<uint32_t>(bp->b_bufsize) > desired) {
        uint32_t s = spl_raise(IPL_BIO);
        // Only a buffer without memory can receive the surplus, since the pages are placed at the
        // start of its window. When there is none, this buffer just keeps the extra pages.
        buf* nbp = bufqueues[BQ_EMPTY].first;
        if (nbp != nullptr) {
            bremfree(nbp);
            nbp->b_flags |= B_BUSY;
            spl_restore(s);
            uint32_t excess = static_cast<uint32_t>(bp->b_bufsize) - desired;
            pagemove(bp->b_data + desired, nbp->b_data, excess);
            nbp->b_bufsize = static_cast<int32_t>(excess);
            bp->b_bufsize = static_cast<int32_t>(desired);
            nbp->b_bcount = 0;
            nbp->b_flags |= B_INVAL;
            brelse(nbp);
        } else {
            spl_restore(s);
        }
    }
    bp->b_bcount = size;
}

// Process context; sleeps once (then returns null) when no buffer can be reused.
buf* getnewbuf(int slpflag, int slptimeo) {
    assert_may_sleep();
    for (;;) {
        uint32_t s = spl_raise(IPL_BIO);
        buf* bp = bufqueues[BQ_AGE].first;
        if (bp == nullptr) bp = bufqueues[BQ_LRU].first;
        if (bp == nullptr) {
            needbuffer = 1;
            (void)timed_sleep(&needbuffer, PBUF | slpflag, "getnewbuf", slptimeo, nullptr);
            spl_restore(s);
            return nullptr;
        }
        bremfree(bp);
        if (bp->b_flags & B_VFLUSH) {
            // Its flush write still runs; it comes back to the age queue when done.
            bp->b_flags &= ~B_VFLUSH;
            bp->b_flags |= B_AGE;
            spl_restore(s);
            continue;
        }
        bp->b_flags |= B_BUSY;
        if (bp->b_flags & B_DELWRI) {
            // Dirty contents must reach the disk before reuse. B_AGE sends the buffer to the age
            // queue once the write is done, so it is found early next time.
            bp->b_flags |= B_AGE;
            spl_restore(s);
            bawrite(bp);
            return nullptr;
        }
        if (bp->b_vp != nullptr) brelvp(bp);
        bp->b_flags = B_BUSY;
        bp->b_dev = NODEV;
        bp->b_lblkno = bp->b_blkno = bp->b_rawblkno = 0;
        bp->b_iodone = nullptr;
        bp->b_error = 0;
        bp->b_resid = 0;
        bp->b_bcount = 0;
        // Up to here the buffer was still on its old block's chain, or on invalhash; the caller
        // puts it on a new one.
        buf_list::remove(bp);
        spl_restore(s);
        return bp;
    }
}

// Any context.
void brelse(buf* bp) {
    if (needbuffer) {
        needbuffer = 0;
        wakeup(&needbuffer);
    }
    spl_guard s(IPL_BIO);
    if (bp->b_flags & B_WANTED) {
        // Somebody is waiting for this buffer, so it loses B_AGE and goes to the LRU queue, where
        // it lives longer.
        bp->b_flags &= ~(B_WANTED | B_AGE);
        wakeup(bp);
    }
    // A locked buffer must not lose its contents to a failed write: dropping the error here keeps
    // the next line from making it invalid.
    if ((bp->b_flags & (B_LOCKED | B_ERROR)) == (B_LOCKED | B_ERROR)) bp->b_flags &= ~B_ERROR;
    if (bp->b_flags & (B_NOCACHE | B_ERROR)) bp->b_flags |= B_INVAL;

    bool queued = false;
    if (bp->b_flags & B_VFLUSH) {
        bp->b_flags &= ~B_VFLUSH;
        // B_VFLUSH marks a buffer that stayed on its free queue during its write. It keeps its
        // place unless its flags now call for another queue, in which case it is unlinked first.
        if (!(bp->b_flags & (B_ERROR | B_INVAL | B_LOCKED | B_AGE))) queued = true;
        else bremfree(bp);
    }
    if (!queued) {
        if (bp->b_bufsize <= 0 || (bp->b_flags & B_INVAL)) {
            bp->b_flags &= ~(B_DONE | B_DELWRI);
            if (bp->b_vp != nullptr) {
                reassignbuf(bp, bp->b_vp);
                brelvp(bp);
            }
            // Worthless contents go to the head, to be reused before anything still valid.
            bufqueues[bp->b_bufsize > 0 ? BQ_AGE : BQ_EMPTY].insert_head(bp);
        } else if (bp->b_flags & B_LOCKED) {
            bufqueues[BQ_LOCKED].insert_tail(bp);
        } else if (bp->b_flags & B_AGE) {
            bufqueues[BQ_AGE].insert_tail(bp);
        } else {
            bufqueues[BQ_LRU].insert_tail(bp);
        }
    }
    bp->b_flags &= ~(B_AGE | B_ASYNC | B_BUSY | B_NOCACHE | B_ORDERED);
    bp->b_flags |= B_CACHE;
}

// Process context; may sleep.
int bread(vnode* vp, daddr_t blkno, int size, cred*, buf** bpp) {
    assert_may_sleep();
    buf* bp = *bpp = getblk(vp, blkno, size, 0, 0);
    if (!(bp->b_flags & (B_DONE | B_DELWRI))) start_read(bp, false);
    return biowait(bp);
}

// The wanted block's read is started first, then the read-aheads, and only then does it wait, so
// the transfers can overlap. Read-ahead buffers are released by biodone and their errors are not
// reported here.
int breadn(vnode* vp, daddr_t blkno, int size, const daddr_t* rablks, const int* rasizes,
           int nrablks, cred*, buf** bpp) {
    assert_may_sleep();
    buf* bp = *bpp = getblk(vp, blkno, size, 0, 0);
    if (!(bp->b_flags & (B_DONE | B_DELWRI))) start_read(bp, false);
    for (int i = 0; i < nrablks; ++i) {
        if (incore(vp, rablks[i]) != nullptr) continue;
        buf* rabp = getblk(vp, rablks[i], rasizes[i], 0, 0);
        if (rabp->b_flags & (B_DONE | B_DELWRI)) brelse(rabp);
        else start_read(rabp, true);
    }
    return biowait(bp);
}

int breada(vnode* vp, daddr_t blkno, int size, daddr_t rablkno, int rabsize, cred* cr, buf** bpp) {
    return breadn(vp, blkno, size, &rablkno, &rabsize, 1, cr, bpp);
}

// Process context when synchronous (it waits); an asynchronous write only starts.
int bwrite(buf* bp) {
    vnode* vp = bp->b_vp;
    mount* mp = nullptr;
    if (vp != nullptr) {
        // For a block device the mount that counts is the one mounted on the device, not the one
        // holding the device node.
        if (vp->v_type == VBLK) mp = vp->v_specinfo() != nullptr ? vp->v_specmountpoint() : nullptr;
        else mp = vp->v_mount;
    }
    bool sync = !(bp->b_flags & B_ASYNC);
    // On an asynchronous mount a synchronous write becomes a delayed one and reports success
    // before any transfer.
    if (sync && mp != nullptr && (mp->mnt_flag & MNT_ASYNC)) {
        bdwrite(bp);
        return 0;
    }
    if (mp != nullptr) {
        if (sync) ++mp->mnt_stat.f_syncwrites;
        else ++mp->mnt_stat.f_asyncwrites;
    }
    {
        spl_guard s(IPL_BIO);
        bool wasdelayed = bp->b_flags & B_DELWRI;
        bp->b_flags &= ~(B_READ | B_DONE | B_ERROR | B_DELWRI);
        // The flag is cleared before the buffer is refiled, because a vnode's dirty list holds
        // just its B_DELWRI buffers. A delayed write was already charged when it was marked dirty,
        // so only others are charged here.
        if (wasdelayed) reassignbuf(bp, vp);
        else charge_output();
        // Counted before the transfer starts, as completion may come at once and calls vwakeup.
        if (vp != nullptr) ++vp->v_numoutput;
    }
    (void)VOP_STRATEGY(bp);
    // An asynchronous buffer now belongs to biodone and may already be released or reused.
    if (!sync) return 0;
    int error = biowait(bp);
    brelse(bp);
    return error;
}

int vn_bwrite(void* args) { return bwrite(static_cast<vop_bwrite_args*>(args)->a_bp); }

// A delayed write: the buffer is marked dirty and released; the syncer, a flush or reuse
// writes it later. (There are no tape devices here, which would be written at once.)
void bdwrite(buf* bp) {
    spl_guard s(IPL_BIO);
    // Only the first change to dirty is charged and refiled; rewriting a dirty buffer costs
    // nothing more.
    if (!(bp->b_flags & B_DELWRI)) {
        bp->b_flags |= B_DELWRI;
        charge_output();
        reassignbuf(bp, bp->b_vp);
    }
    // B_DELWRI alone now vouches for the contents, which is why bread and biowait accept either
    // flag.
    bp->b_flags &= ~(B_NEEDCOMMIT | B_DONE);
    brelse(bp);
}

void bawrite(buf* bp) {
    bp->b_flags |= B_ASYNC;
    (void)VOP_BWRITE(bp);
}

void bowrite(buf* bp) {
    bp->b_flags |= B_ASYNC | B_ORDERED;
    (void)VOP_BWRITE(bp);
}

// Marks the buffer dirty like bdwrite, but leaves it busy with its holder.
void bdirty(buf* bp) {
    spl_guard s(IPL_BIO);
    bp->b_flags &= ~B_AGE;
    if (!(bp->b_flags & B_DELWRI)) {
        bp->b_flags |= B_DELWRI;
        charge_output();
        reassignbuf(bp, bp->b_vp);
    }
}

// Process context; sleeps until the transfer is done.
int biowait(buf* bp) {
    assert_may_sleep();
    {
        spl_guard s(IPL_BIO);
        while (!(bp->b_flags & (B_DONE | B_DELWRI)))
            (void)timed_sleep(bp, PBUF, "biowait", 0, nullptr);
    }
    if (bp->b_flags & B_EINTR) {
        bp->b_flags &= ~B_EINTR;
        return EINTR;
    }
    if (bp->b_flags & B_ERROR) return bp->b_error != 0 ? bp->b_error : EIO;
    return 0;
}

// Any context; block drivers call it from their completion interrupts.
void biodone(buf* bp) {
    spl_guard s(IPL_BIO);
    // Each transfer completes once; starting a write clears B_DONE for the next round.
    if (bp->b_flags & B_DONE) panic("biodone already");
    bp->b_flags |= B_DONE;
    if (!(bp->b_flags & B_READ)) vwakeup(bp);
    if (bp->b_flags & B_CALL) {
        bp->b_flags &= ~B_CALL;
        // The callback takes over the buffer: neither a release nor a wakeup follows, even with
        // B_ASYNC set.
        bp->b_iodone(bp);
    } else if (bp->b_flags & B_ASYNC) {
        brelse(bp);
    } else {
        // Processes in getblk sleep on the same address and wake too; they find the buffer still
        // busy and set B_WANTED again.
        bp->b_flags &= ~B_WANTED;
        wakeup(bp);
    }
}

int count_lock_queue() {
    int n = 0;
    for (buf* bp = bufqueues[BQ_LOCKED].first; bp != nullptr; bp = bqueue::next(bp)) ++n;
    return n;
}

// Returns the first broken rule as text, or null when all hold. It does not raise the interrupt
// level itself, so the cache must be kept still by the caller.
const char* bufcache_check() {
    for (int i = 0; i < nbuf; ++i) {
        buf* bp = &bufs[i];
        int on = -1, count = 0;
        for (int q = 0; q < BQUEUES; ++q)
            for (buf* e = bufqueues[q].first; e != nullptr; e = bqueue::next(e))
                if (e == bp) { on = q; ++count; }
        bool busy = bp->b_flags & B_BUSY;
        if (count > 1) return "buffer on two free queues";
        if (!busy && count == 0) return "free buffer on no queue";
        // A buffer being flushed under B_VFLUSH is the one kind that may be busy and queued at
        // once.
        if (busy && count != 0 && !(bp->b_flags & B_VFLUSH)) return "busy buffer on a free queue";
        if (bp->b_bufsize < 0 || static_cast<uint32_t>(bp->b_bufsize) > MAXBSIZE) return "bad b_bufsize";
        if (on == BQ_EMPTY && bp->b_bufsize != 0) return "buffer with memory on BQ_EMPTY";
        if (!busy && on != BQ_EMPTY && bp->b_bufsize == 0) return "empty buffer off BQ_EMPTY";
        if (bp->b_vp != nullptr) {
            vnode_buf_list& want = (bp->b_flags & B_DELWRI) ? bp->b_vp->v_dirtyblkhd : bp->b_vp->v_cleanblkhd;
            bool found = false;
            for (buf* e = want.first; e != nullptr; e = vnode_buf_list::next(e)) found |= e == bp;
            if (!found) return "buffer not on its vnode's list";
        } else if (bp->b_vnbufs.next != NOLIST) {
            return "buffer without a vnode on a vnode list";
        }
    }
    return nullptr;
}
