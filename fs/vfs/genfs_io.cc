// The page engine of file systems with a block map: genfs_getpages fills a vnode's pages
// from its blocks (widened to whole blocks, holes zero-filled without I/O, read-ahead after
// synchronous faults), genfs_putpages cleans, deactivates or frees a range of them, and
// genfs_gop_write turns a run of pages into block transfers.
//
// A transfer is one master buffer over the mapped pages; where the block map splits the run,
// each piece goes out in a child buffer whose completion lowers the master's residual. Bytes
// not transferred (valid pages, holes, a block-map error) are subtracted from the residual by
// the caller itself, so the master completes exactly once, when every byte is accounted for.
//
// Rules:
// - Process context; everything may sleep except in the asynchronous paths, which never wait
//   for a busy page (they answer 16 and the caller retries).
// - The buffer pool, the master's residual and flags, and v_numoutput change at IPL_BIO.
// - Pages handed to a transfer stay busy until the transfer's completion unbusies them.
#include "fs/vfs/genfs.h"

#include "arch/i386/cpu.h"
#include "arch/i386/intr.h"
#include "arch/i386/pmap.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/physio.h"
#include "core/pool.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/syncer.h"
#include "fs/vfs/vnode.h"
#include "vm/uvm.h"
#include "vm/uvm_object.h"
#include "vm/uvm_page.h"
#include "vm/uvm_pager.h"
#include "vm/uvm_param.h"
#include "vm/uvm_vnode.h"

int genfs_rapages = MAX_READ_AHEAD;
int genfs_racount = 2;
int genfs_rabusy = 2;

namespace {
constexpr int MAXBSHIFT = 16;              // 65536, the largest block a mount may have
constexpr int max_block_pages = int(MAXBSIZE >> PAGE_SHIFT);
// A request widened to whole blocks: up to a block less one page on either side.
constexpr int max_range_pages = MAX_READ_AHEAD + 2 * (max_block_pages - 1);
constexpr int putpages_cluster = 16;       // pages written together, at most
constexpr int putpages_back = 8;           // of them before the page of interest, at most
constexpr off_t max_page_offset = 0x7ffffffffffff000ll;   // the last page any object has
constexpr off_t readahead_align = 65536;
constexpr int glock_priority = 8;

struct geometry {
    int fs_bshift, dev_bshift;
};

// The block sizes of a vnode's transfers; 0 when the mount's are not sane.
bool vnode_geometry(const vnode* vp, geometry* g) {
    g->fs_bshift = 9;
    g->dev_bshift = 9;
    if (vp->v_type == VREG && vp->v_mount != nullptr) {
        g->fs_bshift = vp->v_mount->mnt_fs_bshift;
        g->dev_bshift = vp->v_mount->mnt_dev_bshift;
    }
    return g->fs_bshift >= 9 && g->fs_bshift <= MAXBSHIFT && g->dev_bshift >= 9 &&
           g->dev_bshift <= g->fs_bshift;
}

// A page-I/O buffer over mapped pages: the master of a transfer or one of its children.
buf* page_io_buf(vnode* vp, vaddr_t data, int32_t bytes, uint32_t flags, void (*done)(buf*)) {
    buf* bp = getphysbuf();
    bp->b_vnbufs.next = NOLIST;
    bp->b_dev = NODEV;
    bp->b_data = reinterpret_cast<char*>(data);
    bp->b_bcount = bp->b_resid = bytes;
    bp->b_bufsize = bytes;                 // what a child was asked for; a master's pages later
    bp->b_flags = flags;
    bp->b_iodone = done;
    bp->b_vp = vp;
    return bp;
}

// Sends one piece of a transfer to the file system's strategy: block blkno of the device
// vnode devvp, offset the piece's place in the file of logical block lbn.
void start_piece(buf* bp, buf* mbp, vnode* devvp, daddr_t blkno, off_t offset, daddr_t lbn,
                 const geometry& g) {
    bp->b_lblkno = 0;
    bp->b_private = mbp;
    if (devvp != nullptr && devvp->v_type == VBLK) bp->b_dev = devvp->v_rdev();
    bp->b_blkno = blkno + daddr_t((offset - (off_t(lbn) << g.fs_bshift)) >> g.dev_bshift);
    (void)VOP_STRATEGY(bp);
}

// Accounts for the bytes the caller did not transfer, recording error in the master; the
// master completes here when nothing else is left to complete it.
// With nothing skipped the transfers' completions finish the master (and may already have):
// it is not touched then. An error always comes with skipped bytes.
void master_skip(buf* mbp, int32_t skipbytes, int error, bool started) {
    if (skipbytes == 0 && started) return;
    spl_guard s(IPL_BIO);
    if (error != 0) {
        mbp->b_flags |= B_ERROR;
        mbp->b_error = error;
    }
    mbp->b_resid -= skipbytes;
    if (mbp->b_resid == 0) biodone(mbp);
}

// The block map at offset: the logical block, the device vnode and physical block, and in
// *iobytes the bytes from offset on (at most left) that lie end to end on the disk. 0 or the
// map's error. A hostile run is clamped to what one transfer can use.
int map_piece(vnode* vp, off_t offset, int32_t left, const geometry& g, daddr_t* lbn,
              vnode** devvp, daddr_t* blkno, int32_t* iobytes) {
    *lbn = daddr_t(offset >> g.fs_bshift);
    *devvp = nullptr;
    int run = 0;
    int error = VOP_BMAP(vp, *lbn, devvp, blkno, &run);
    if (run < 0) run = 0;
    if (run > max_range_pages) run = max_range_pages;
    off_t piece = ((off_t(*lbn) + 1 + run) << g.fs_bshift) - offset;
    *iobytes = piece < left ? int32_t(piece) : left;
    return error;
}

// Gives back pages taken for a request that will not be served: those not yet valid go.
void release_pages(vm_page** pgs, int npages) {
    for (int i = 0; i < npages; ++i)
        if (pgs[i] != nullptr && (pgs[i]->flags & PG_FAKE)) pgs[i]->flags |= PG_RELEASED;
    uvm_page_unbusy(pgs, npages);
}

bool should_yield() { return (curcpu()->ci_schedstate.spc_flags & SPCF_SHOULDYIELD) != 0; }
bool is_pagedaemon() { return curproc != nullptr && curproc == uvm.pagedaemon_proc; }
cred* current_cred() {
    return curproc != nullptr && curproc->p_cred != nullptr ? curproc->p_cred->pc_ucred : nullptr;
}

// Read-ahead after a synchronous read fault that ended on a 64 KB boundary: asynchronous
// requests further on, giving up at an error or after too many busy answers.
void genfs_readahead(vnode* vp, off_t raoffset) {
    int n = genfs_rapages < MAX_READ_AHEAD ? genfs_rapages : MAX_READ_AHEAD;
    if (n <= 0) return;
    int busy = 0;
    for (int r = 0; r < genfs_racount; ++r, raoffset += off_t(n) << PAGE_SHIFT) {
        int count = n;
        int error = VOP_GETPAGES(vp, raoffset, nullptr, &count, 0, VM_PROT_READ, 0, 0);
        if (error == EBUSY && busy++ < genfs_rabusy) continue;
        if (error != 0) return;
    }
}
}  // namespace

void genfs_node_init(vnode* vp, const genfs_ops* ops) {
    genfs_node* gp = VTOG(vp);
    gp->g_op = ops;
    lock_init(&gp->g_glock, glock_priority, "glock", 0, 0);
}

void genfs_size(vnode* vp, off_t size, off_t* eobp) {
    int bshift = vp->v_mount->mnt_fs_bshift;
    off_t bsize = off_t(1) << bshift;
    *eobp = (size + bsize - 1) & ~(bsize - 1);
}

// Process context; may sleep unless the request is asynchronous.
int genfs_getpages(void* v) {
    auto* ap = static_cast<vop_getpages_args*>(v);
    assert_may_sleep();
    vnode* vp = ap->a_vp;
    uvm_object* uobj = &vp->v_uobj;
    const genfs_ops* gop = VTOG(vp)->g_op;
    const off_t origoffset = ap->a_offset;
    int orignpages = *ap->a_count;
    const int flags = ap->a_flags;
    if (orignpages > MAX_READ_AHEAD) panic("genfs_getpages: too many pages");
    if (orignpages <= 0 || ap->a_centeridx < 0 || ap->a_centeridx >= orignpages ||
        origoffset < 0 || (origoffset & PAGE_MASK) != 0 ||
        origoffset > max_page_offset - (off_t(MAX_READ_AHEAD) << PAGE_SHIFT))
        return EINVAL;
    const bool write = (ap->a_access_type & VM_PROT_WRITE) != 0;
    const bool async = (flags & PGO_SYNCIO) == 0;
    const bool overwrite = (flags & PGO_OVERWRITE) != 0;

    off_t diskeof, memeof;
    gop->gop_size(vp, vp->v_size, &diskeof);
    if (flags & PGO_PASTEOF) {
        off_t want = origoffset + (off_t(orignpages) << PAGE_SHIFT);
        gop->gop_size(vp, vp->v_size > want ? vp->v_size : want, &memeof);
    } else {
        memeof = diskeof;
    }
    if (origoffset + (off_t(ap->a_centeridx) << PAGE_SHIFT) >= memeof) return EINVAL;

    if (flags & PGO_LOCKED) {
        (void)uvn_findpages(uobj, origoffset, ap->a_count, ap->a_m,
                            UFP_NOWAIT | UFP_NOALLOC | (write ? UFP_NORDONLY : 0));
        vm_page* centre = ap->a_m[ap->a_centeridx];
        return centre == nullptr || centre == PGO_DONTCARE ? EBUSY : 0;
    }

    if (write && !(vp->v_flag & VONWORKLST)) vn_syncer_add_to_worklist(vp, filedelay);

    geometry g;
    if (!vnode_geometry(vp, &g)) return EINVAL;
    const off_t fs_bsize = off_t(1) << g.fs_bshift;
    const off_t memeof_page = (memeof + PAGE_MASK) & ~off_t(PAGE_MASK);
    off_t fit = (memeof_page - origoffset) >> PAGE_SHIFT;
    if (orignpages > fit) orignpages = int(fit);
    const off_t startoffset = origoffset & ~(fs_bsize - 1);
    off_t endoffset = (origoffset + (off_t(orignpages) << PAGE_SHIFT) + fs_bsize - 1) & ~(fs_bsize - 1);
    endoffset = (endoffset + PAGE_MASK) & ~off_t(PAGE_MASK);
    if (endoffset > memeof_page) endoffset = memeof_page;
    const int ridx = int((origoffset - startoffset) >> PAGE_SHIFT);

    vm_page* pgs[max_range_pages] = {};
    int npages = orignpages;
    int found = uvn_findpages(uobj, origoffset, &npages, &pgs[ridx], async ? UFP_NOWAIT : UFP_ALL);
    if (found != orignpages) {
        release_pages(&pgs[ridx], orignpages);
        return EBUSY;
    }

    int error = 0;
    off_t raoffset;
    bool all_valid = true;
    for (int i = ridx; i < ridx + orignpages; ++i)
        if ((pgs[i]->flags & PG_FAKE) || (write && (pgs[i]->flags & PG_RDONLY))) all_valid = false;
    npages = orignpages;
    int first = ridx;                      // pgs[first .. first + npages) are ours
    if (all_valid) {
        raoffset = origoffset + (off_t(orignpages) << PAGE_SHIFT);
        goto readahead;
    }
    if (overwrite) {
        for (int i = ridx; i < ridx + orignpages; ++i) pgs[i]->flags &= ~(PG_RDONLY | PG_CLEAN);
        goto finish;
    }

    // The whole blocks around the request: give the pages back and take the range (a sleep
    // here may let others fill some of them; those are skipped below).
    npages = int((endoffset - startoffset) >> PAGE_SHIFT);
    first = 0;
    if (startoffset != origoffset || npages != orignpages) {
        release_pages(&pgs[ridx], orignpages);
        memset(pgs, 0, sizeof pgs);
        int n = npages;
        if (uvn_findpages(uobj, startoffset, &n, pgs, async ? UFP_NOWAIT : UFP_ALL) != npages) {
            release_pages(pgs, npages);
            return EBUSY;
        }
    }

    {
        const int32_t totalbytes = int32_t(npages) << PAGE_SHIFT;
        off_t ondisk = diskeof - startoffset;
        int32_t bytes = ondisk <= 0 ? 0 : ondisk < totalbytes ? int32_t(ondisk) : totalbytes;
        vaddr_t kva = uvm_pagermapin(pgs, npages, UVMPAGER_MAPIN_READ | UVMPAGER_MAPIN_WAITOK);
        buf* mbp = page_io_buf(vp, kva, bytes, B_BUSY | B_READ | (async ? B_CALL | B_ASYNC : 0),
                               uvm_aio_biodone);
        mbp->b_bufsize = totalbytes;
        // Past the end of file only zeroes; a page already valid keeps its bytes (it may
        // hold data written beyond the size on disk).
        for (int32_t at = bytes; at < totalbytes; at = (at | PAGE_MASK) + 1) {
            vm_page* pg = pgs[at >> PAGE_SHIFT];
            if (pg->flags & PG_FAKE)
                memset(reinterpret_cast<char*>(kva + at), 0, PAGE_SIZE - (at & PAGE_MASK));
        }

        genfs_node* gp = VTOG(vp);
        (void)lockmgr(&gp->g_glock, write ? LK_EXCLUSIVE : LK_SHARED, nullptr);

        int32_t skipbytes = 0;
        bool sawhole = false, started = false;
        off_t offset = startoffset;
        for (int32_t left = bytes, iobytes; left > 0; offset += iobytes, left -= iobytes) {
            int pidx = int((offset - startoffset) >> PAGE_SHIFT);
            iobytes = 0;
            // Valid pages need no I/O.
            while ((pgs[pidx]->flags & (PG_FAKE | PG_RDONLY)) == 0) {
                int32_t b = int32_t(PAGE_SIZE - (offset & PAGE_MASK));
                if (b > left) b = left;
                offset += b;
                left -= b;
                skipbytes += b;
                ++pidx;
                if (left == 0) break;
            }
            if (left == 0) break;
            daddr_t lbn, blkno;
            vnode* devvp;
            error = map_piece(vp, offset, left, g, &lbn, &devvp, &blkno, &iobytes);
            if (error != 0) {
                skipbytes += left;
                break;
            }
            // Only over pages still to be read: stop before the next valid one.
            if (offset + iobytes > ((offset + PAGE_MASK) & ~off_t(PAGE_MASK))) {
                int pcount = 1;
                while (pidx + pcount < npages && (pgs[pidx + pcount]->flags & PG_FAKE)) ++pcount;
                int32_t most = (int32_t(pcount) << PAGE_SHIFT) - int32_t(offset & PAGE_MASK);
                if (iobytes > most) iobytes = most;
            }
            if (blkno < 0) {
                // A hole reads as zeroes; a read fault leaves its pages read-only so that
                // the first write faults again and allocates the blocks.
                memset(reinterpret_cast<char*>(kva + (offset - startoffset)), 0, size_t(iobytes));
                skipbytes += iobytes;
                int last = int((offset + iobytes - 1 - startoffset) >> PAGE_SHIFT);
                for (int i = pidx; i <= last; ++i) {
                    if (write) pgs[i]->flags &= ~PG_CLEAN;
                    else pgs[i]->flags |= PG_RDONLY;
                }
                sawhole = true;
                continue;
            }
            // Always a child, even for the whole run: its completion checks that the disk
            // moved every byte asked (a partition's end cuts a transfer without an error).
            buf* bp = page_io_buf(vp, kva + vaddr_t(offset - startoffset), iobytes,
                                  B_BUSY | B_READ | B_CALL, uvm_aio_biodone1);
            started = true;
            start_piece(bp, mbp, devvp, blkno, offset, lbn, g);
        }
        master_skip(mbp, skipbytes, error, started);

        if (async) {
            (void)lockmgr(&gp->g_glock, LK_RELEASE, nullptr);
            return 0;
        }
        int ioerror = started ? biowait(mbp)
                              : (mbp->b_flags & B_ERROR) ? (mbp->b_error != 0 ? mbp->b_error : EIO) : 0;
        if (error == 0) error = ioerror;
        putphysbuf(mbp);
        uvm_pagermapout(kva, npages);
        raoffset = startoffset + totalbytes;
        if (sawhole && write && error == 0) {
            for (int i = 0; i < npages; ++i) pgs[i]->flags &= ~PG_CLEAN;
            error = gop->gop_alloc(vp, startoffset, off_t(npages) << PAGE_SHIFT, 0, current_cred());
        }
        (void)lockmgr(&gp->g_glock, LK_RELEASE, nullptr);
    }

readahead:
    if (error == 0 && !async && !write && (raoffset & (readahead_align - 1)) == 0)
        genfs_readahead(vp, raoffset);

finish:
    if (error != 0) {
        release_pages(&pgs[first], npages);
        return error;
    }
    for (int i = first; i < first + npages; ++i) {
        vm_page* pg = pgs[i];
        if ((pg->flags & PG_FAKE) && !overwrite) {
            pg->flags &= ~PG_FAKE;
            (void)pmap_clear_modify(pg);
        }
        if (write) pg->flags &= ~PG_RDONLY;
        if (i < ridx || i >= ridx + orignpages || async) {
            if (pg->flags & PG_WANTED) wakeup(pg);
            if (pg->flags & PG_FAKE) uvm_pagezero(pg);
            if (pg->flags & PG_RELEASED) {
                uvm_pagefree(pg);
                continue;
            }
            uvm_pageactivate(pg);
            pg->flags &= ~(PG_WANTED | PG_BUSY | PG_FAKE);
        }
    }
    if (ap->a_m != nullptr) memcpy(ap->a_m, &pgs[ridx], size_t(orignpages) * sizeof(vm_page*));
    return 0;
}

// Process context; may sleep (busy pages, the writes, yielding between pages).
int genfs_putpages(void* v) {
    auto* ap = static_cast<vop_putpages_args*>(v);
    assert_may_sleep();
    vnode* vp = ap->a_vp;
    uvm_object* uobj = &vp->v_uobj;
    const int flags = ap->a_flags;

    // Device vnodes have no engine node and never hold pages: done before looking for one.
    if (uobj->uo_npages == 0) {
        spl_guard s(IPL_BIO);
        if ((vp->v_flag & VONWORKLST) && vp->v_dirtyblkhd.first == nullptr)
            vn_syncer_remove_from_worklist(vp);
        return 0;
    }

    bool wasclean = vp->v_numoutput == 0;
    off_t startoff = ap->a_offlo < 0 ? 0 : ap->a_offlo & ~off_t(PAGE_MASK);
    off_t endoff = ap->a_offhi;
    if (endoff <= 0 || endoff > max_page_offset || (flags & PGO_ALLPAGES)) endoff = max_page_offset;
    else endoff = (endoff + PAGE_MASK) & ~off_t(PAGE_MASK);
    if (flags & PGO_ALLPAGES) startoff = 0;
    const bool by_list = uobj->uo_npages <= ((endoff - startoff) >> PAGE_SHIFT) * 4;
    const bool pagedaemon = is_pagedaemon();
    const uint16_t freeflag = pagedaemon ? PG_PAGEOUT : PG_RELEASED;

    // Markers on the object's list (offset -1: never inside a range) keep the walk's place
    // across sleeps; pages added after the end marker are not visited.
    vm_page curmp{}, endmp{};
    curmp.uobject = endmp.uobject = uobj;
    curmp.offset = endmp.offset = -1;
    curmp.flags = endmp.flags = PG_BUSY;
    proc* holder = curproc;
    if (by_list) {
        uobj->memq.insert_tail(&endmp);
        if (holder != nullptr) ++holder->p_holdcnt;
    }

    int error = 0;
    bool wrote_sync = false;
    off_t off = startoff;
    vm_page* pg = by_list ? uobj->memq.first : uvm_pagelookup(uobj, off);
    for (;;) {
        if (by_list) {
            if (pg == &endmp) break;
            if (pg->offset < startoff || pg->offset >= endoff ||
                (pg->flags & (PG_RELEASED | PG_PAGEOUT))) {
                pg = pgobj_list::next(pg);
                continue;
            }
        } else {
            if (off >= endoff) break;
            if (pg == nullptr || (pg->flags & (PG_RELEASED | PG_PAGEOUT))) {
                off += PAGE_SIZE;
                pg = off < endoff ? uvm_pagelookup(uobj, off) : nullptr;
                continue;
            }
        }
        off = pg->offset;

        bool yield = !pagedaemon && should_yield();
        if (yield || (pg->flags & PG_BUSY)) {
            if (by_list) pgobj_list::insert_before(pg, &curmp);
            if (yield) {
                yield_cpu();
            } else {
                pg->flags |= PG_WANTED;
                (void)timed_sleep(pg, PVM, "genput", 0, nullptr);
            }
            if (by_list) {
                pg = pgobj_list::next(&curmp);
                uobj->memq.remove(&curmp);
            } else {
                pg = uvm_pagelookup(uobj, off);
            }
            continue;
        }

        if (flags & PGO_FREE) pmap_page_remove(pg);
        bool needs_clean = false;
        if (flags & PGO_CLEANIT) {
            needs_clean = pmap_clear_modify(pg) || !(pg->flags & PG_CLEAN);
            pg->flags |= PG_CLEAN;
        }

        // The cluster: the dirty pages just before and after the page, in offset order.
        vm_page* pgs[putpages_cluster] = {};
        int npages = 1, nback = 0;
        if (needs_clean) {
            wasclean = false;
            pg->flags |= PG_BUSY;
            int want = int(off >> PAGE_SHIFT) < putpages_back ? int(off >> PAGE_SHIFT) : putpages_back;
            if (want > 0) {
                vm_page* back[putpages_back] = {};
                int n = want;
                nback = uvn_findpages(uobj, off - PAGE_SIZE, &n, back,
                                      UFP_NOWAIT | UFP_NOALLOC | UFP_DIRTYONLY | UFP_BACKWARD);
                memcpy(pgs, &back[want - nback], size_t(nback) * sizeof(vm_page*));
            }
            pgs[nback] = pg;
            int n = putpages_cluster - 1 - nback;
            npages = nback + 1 +
                     uvn_findpages(uobj, off + PAGE_SIZE, &n, &pgs[nback + 1],
                                   UFP_NOWAIT | UFP_NOALLOC | UFP_DIRTYONLY);
        } else {
            pgs[0] = pg;
        }

        // Our place, in case the pages below go or the write sleeps.
        if (by_list) uobj->memq.insert_after(pg, &curmp);
        for (int i = 0; i < npages; ++i) {
            vm_page* tpg = pgs[i];
            if (tpg->offset < startoff || tpg->offset >= endoff) continue;
            if ((flags & PGO_DEACTIVATE) && !(tpg->pqflags & PQ_INACTIVE) && tpg->wire_count == 0) {
                (void)pmap_clear_reference(tpg);
                uvm_pagedeactivate(tpg);
            } else if (flags & PGO_FREE) {
                pmap_page_remove(tpg);
                if (tpg->flags & PG_BUSY) {
                    tpg->flags |= freeflag;
                    if (pagedaemon) {
                        ++uvmexp.paging_pages;
                        uvm_pagedequeue(tpg);
                    }
                } else {
                    uvm_pagefree(tpg);
                }
            }
        }
        if (needs_clean) {
            error = VTOG(vp)->g_op->gop_write(vp, pgs, npages, flags);
            if (flags & PGO_SYNCIO) wrote_sync = true;
        }
        if (by_list) {
            pg = pgobj_list::next(&curmp);
            uobj->memq.remove(&curmp);
        } else {
            off += off_t(npages - nback) << PAGE_SHIFT;
            pg = off < endoff ? uvm_pagelookup(uobj, off) : nullptr;
        }
        if (error != 0) break;
    }
    if (by_list) {
        uobj->memq.remove(&endmp);
        if (holder != nullptr) --holder->p_holdcnt;
    }

    // Nothing left to write back over the whole object: the syncer can forget the vnode.
    bool whole = startoff == 0 && endoff == max_page_offset;
    if (whole && vp->v_dirtyblkhd.first == nullptr && (vp->v_flag & VONWORKLST) &&
        (((flags & PGO_CLEANIT) && wasclean) || uobj->uo_npages == 0)) {
        spl_guard s(IPL_BIO);
        vn_syncer_remove_from_worklist(vp);
    }

    if (wrote_sync) {
        spl_guard s(IPL_BIO);
        while (vp->v_numoutput != 0) {
            vp->v_flag |= VBWAIT;
            (void)timed_sleep(&vp->v_numoutput, PVM, "genput2", 0, nullptr);
        }
    }
    return error;
}

// Process context; a synchronous write sleeps until it is done.
int genfs_gop_write(vnode* vp, vm_page** pgs, int npages, int flags) {
    assert_may_sleep();
    const bool async = (flags & PGO_SYNCIO) == 0;
    off_t eof;
    VTOG(vp)->g_op->gop_size(vp, vp->v_size, &eof);
    geometry g;
    const bool sane = vnode_geometry(vp, &g);
    const off_t startoffset = pgs[0]->offset;
    const int32_t totalbytes = int32_t(npages) << PAGE_SHIFT;
    // Pages wholly past the end of file (a size cut while they waited) write nothing.
    off_t ondisk = eof - startoffset;
    int32_t bytes = ondisk <= 0 ? 0 : ondisk < totalbytes ? int32_t(ondisk) : totalbytes;
    vaddr_t kva = uvm_pagermapin(pgs, npages, UVMPAGER_MAPIN_WAITOK);

    buf* mbp;
    {
        spl_guard s(IPL_BIO);
        vp->v_numoutput += 2;              // the master's completion and the page run's
        mbp = page_io_buf(vp, kva, bytes, B_BUSY | B_AGE | (async ? B_CALL | B_ASYNC : 0),
                          uvm_aio_biodone);
        mbp->b_bufsize = totalbytes;
    }

    // Even a run that cannot be written goes through the master: its completion is what
    // gives the busy pages back (marked dirty again on an error).
    int error = sane ? 0 : EINVAL;
    int32_t skipbytes = sane ? 0 : bytes;
    bool started = false, hole = false;
    off_t offset = startoffset;
    for (int32_t left = sane ? bytes : 0, iobytes; left > 0; offset += iobytes, left -= iobytes) {
        daddr_t lbn, blkno;
        vnode* devvp;
        error = map_piece(vp, offset, left, g, &lbn, &devvp, &blkno, &iobytes);
        if (error != 0) {
            skipbytes += left;
            break;
        }
        if (blkno < 0) {
            // Dirty pages over unallocated blocks: their data has nowhere to go. Say so and
            // fail the run, so that the pages stay dirty instead of being marked clean.
            printf("genfs_gop_write: vnode %p: no blocks for offset %lld, %d bytes\n",
                   static_cast<void*>(vp), static_cast<long long>(offset), int(iobytes));
            skipbytes += iobytes;
            hole = true;
            continue;
        }
        buf* bp = mbp;
        if (offset != startoffset || iobytes != left) {
            spl_guard s(IPL_BIO);
            ++vp->v_numoutput;
            bp = page_io_buf(vp, kva + vaddr_t(offset - startoffset), iobytes,
                             B_BUSY | B_CALL | B_ASYNC, uvm_aio_biodone1);
        }
        started = true;
        start_piece(bp, mbp, devvp, blkno, offset, lbn, g);
    }
    if (hole && error == 0) error = EIO;
    master_skip(mbp, skipbytes, error, started);
    if (async) return 0;
    int ioerror = biowait(mbp);
    uvm_aio_aiodone(mbp);
    return error != 0 ? error : ioerror;
}
