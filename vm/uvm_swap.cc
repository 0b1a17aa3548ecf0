// Swap: all swap space as one array of page slots (the drum), each swap device or file owning
// a contiguous run of it; the device lists, slot allocation, page I/O through the drum's
// block device, and drum transfers translated to the owning device or split into file-block
// transfers. (Adding and removing devices and the swapctl call are in uvm_swapctl.cc.)
//
// Rules:
// - swap_syscall_lock serialises swapctl calls, which sleep.
// - Slot allocation and freeing run without a lock (one processor; nothing sleeps inside).
// - Buffer queues, pending counts and the file-transfer records change at the block-I/O
//   level, where disk completions arrive.
#include "vm/uvm_swap.h"

#include "arch/i386/intr.h"
#include "arch/i386/user_access.h"
#include "conf/conf.h"
#include "core/cred.h"
#include "core/disk.h"
#include "core/extent.h"
#include "core/file.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/lock.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/physio.h"
#include "core/pool.h"
#include "core/proc.h"
#include "core/setroot.h"
#include "core/sleep.h"
#include "core/uio.h"
#include "arch/i386/dumpsys.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "vm/uvm_anon.h"
#include "vm/uvm_aobj.h"
#include "vm/uvm_page.h"
#include "vm/uvm_pager.h"

swappri_list swap_priorities;
extent* swapmap;
vnode* swapdev_vp;
lock swap_syscall_lock;

namespace {
constexpr dev_t DRUM_DEV = 0x100;          // block major 1, minor 0
constexpr int BLOCKS_PER_PAGE = PAGE_SIZE / DEV_BSIZE;
constexpr uint32_t SWTX_ISSUING = 0x1;

pool vndxfer_pool, vndbuf_pool;            // "swp vnx", "swp vnd"

// A swap-file transfer: one drum buffer split into file-block children.
struct vndxfer {
    buf* vx_bp;                            // the drum buffer
    swapdev* vx_sdp;
    int vx_error;
    int vx_pending;                        // children not yet done
    uint32_t vx_flags;                     // SWTX_ISSUING while children are still being made
};
struct vndbuf {
    buf vb_buf;
    vndxfer* vb_xfer;
};

}  // namespace

void swap_priority_insert(swapdev* sdp, swappri* spare, int priority) {
    swappri* prev = nullptr;
    swappri* spp = swap_priorities.first;
    while (spp != nullptr && spp->spi_priority < priority) {
        prev = spp;
        spp = spp->spi_next;
    }
    if (spp == nullptr || spp->spi_priority != priority) {
        spare->spi_priority = priority;
        spare->spi_swapdev.init();
        spare->spi_next = spp;
        if (prev == nullptr) swap_priorities.first = spare;
        else prev->spi_next = spare;
        spp = spare;
    } else {
        free(spare, M_VM_SWAP);
    }
    sdp->swd_se.se_priority = priority;
    spp->spi_swapdev.insert_tail(sdp);
    ++uvmexp.swap_devices;
}

swapdev* swap_device_find(vnode* vp, bool remove) {
    for (swappri* spp = swap_priorities.first; spp != nullptr; spp = spp->spi_next)
        for (swapdev* sdp = spp->spi_swapdev.first; sdp != nullptr; sdp = swapdev_list::next(sdp))
            if (sdp->swd_vp == vp) {
                if (remove) {
                    spp->spi_swapdev.remove(sdp);
                    --uvmexp.swap_devices;
                }
                return sdp;
            }
    return nullptr;
}

void swap_priority_trim() {
    swappri** link = &swap_priorities.first;
    while (swappri* spp = *link) {
        if (spp->spi_swapdev.empty()) {
            *link = spp->spi_next;
            free(spp, M_VM_SWAP);
        } else {
            link = &spp->spi_next;
        }
    }
}

swapdev* swap_device_of_slot(int slot) {
    for (swappri* spp = swap_priorities.first; spp != nullptr; spp = spp->spi_next)
        for (swapdev* sdp = spp->spi_swapdev.first; sdp != nullptr; sdp = swapdev_list::next(sdp)) {
            if (sdp->swd_se.se_flags & SWF_FAKE) continue;
            if (slot >= sdp->swd_drumoffset && slot < sdp->swd_drumoffset + sdp->swd_drumsize)
                return sdp;
        }
    return nullptr;
}

int uvm_swap_free_elsewhere(const swapdev* except) {
    int n = 0;
    for (swappri* spp = swap_priorities.first; spp != nullptr; spp = spp->spi_next)
        for (swapdev* sdp = spp->spi_swapdev.first; sdp != nullptr; sdp = swapdev_list::next(sdp))
            if (sdp != except && (sdp->swd_se.se_flags & SWF_ENABLE) && sdp->swd_npages > sdp->swd_npginuse)
                n += sdp->swd_npages - sdp->swd_npginuse;
    return n;
}

void uvm_swap_init() {
    swap_priorities.first = nullptr;
    uvmexp.swap_devices = 0;
    lock_init(&swap_syscall_lock, PVM, "swapsys", 0, 0);
    if (bdevvp(DRUM_DEV, &swapdev_vp) != 0) panic("uvm_swap_init: can't get vnode for swap device");
    swapmap = extent_create("swapmap", 1, 0x7fffffff, M_VM_SWAP, nullptr, 0, EX_NOWAIT);
    if (swapmap == nullptr) panic("uvm_swap_init: extent_create failed");
    pool_init(&vndxfer_pool, sizeof(vndxfer), 0, 0, 0, "swp vnx", nullptr);
    pool_init(&vndbuf_pool, sizeof(vndbuf), 0, 0, 0, "swp vnd", nullptr);
}

int swap_stats(swapent* sep, int sec, int* countp) {
    int count = 0;
    for (swappri* spp = swap_priorities.first; spp != nullptr && count < sec; spp = spp->spi_next)
        for (swapdev* sdp = spp->spi_swapdev.first; sdp != nullptr && count < sec;
             sdp = swapdev_list::next(sdp)) {
            sdp->swd_se.se_inuse = sdp->swd_npginuse * BLOCKS_PER_PAGE;
            sep->se_dev = sdp->swd_se.se_dev;
            sep->se_flags = sdp->swd_se.se_flags;
            sep->se_nblks = sdp->swd_se.se_nblks;
            sep->se_inuse = sdp->swd_se.se_inuse;
            sep->se_priority = sdp->swd_se.se_priority;
            if (sdp->swd_path != nullptr) memcpy(sep->se_path, sdp->swd_path, static_cast<size_t>(sdp->swd_pathlen));
            ++sep;
            ++count;
        }
    *countp = count;
    return 0;
}

int uvm_swap_alloc(int* nslots, bool lessok) {
    if (uvmexp.swap_devices == 0) return 0;
    for (;;) {
        for (swappri* spp = swap_priorities.first; spp != nullptr; spp = spp->spi_next)
            for (swapdev* sdp = spp->spi_swapdev.first; sdp != nullptr; sdp = swapdev_list::next(sdp)) {
                if ((sdp->swd_se.se_flags & SWF_ENABLE) == 0) continue;
                if (sdp->swd_npginuse + *nslots > sdp->swd_npages) continue;
                unsigned long result;
                if (extent_alloc_subregion(sdp->swd_ex, sdp->swd_ex->ex_start, sdp->swd_ex->ex_end,
                                           static_cast<unsigned long>(*nslots), 1, 0, 0,
                                           EX_NOWAIT | EX_MALLOCOK, &result) != 0)
                    continue;
                // Devices of one priority take turns.
                spp->spi_swapdev.remove(sdp);
                spp->spi_swapdev.insert_tail(sdp);
                sdp->swd_npginuse += *nslots;
                uvmexp.swap_pages_used += *nslots;
                return sdp->swd_drumoffset + static_cast<int>(result);
            }
        if (*nslots > 1 && lessok) {
            *nslots = 1;
            continue;
        }
        return 0;
    }
}

void uvm_swap_free(int slot, int nslots) {
    if (slot == -1) return;
    swapdev* sdp = swap_device_of_slot(slot);
    if (sdp == nullptr) {
        printf("warning: resource shortage: %d pages of swap lost\n", nslots);
        return;
    }
    if (extent_free(sdp->swd_ex, static_cast<unsigned long>(slot - sdp->swd_drumoffset),
                    static_cast<unsigned long>(nslots), EX_MALLOCOK | EX_NOWAIT) != 0)
        printf("warning: resource shortage: %d pages of swap lost\n", nslots);
    sdp->swd_npginuse -= nslots;
    uvmexp.swap_pages_used -= nslots;
}

// A bad slot stays allocated on its device and is never freed (its owner dropped it), but it
// is no longer swap space: it leaves the system's usable and used counts, so that memory
// runs out, and faults are refused, once every good slot holds data, rather than the page
// daemon and the faulting processes waiting on each other for ever.
void uvm_swap_markbad(int slot, int nslots) {
    swapdev* sdp = swap_device_of_slot(slot);
    if (sdp == nullptr) return;
    sdp->swd_npgbad += nslots;
    uvmexp.swap_pages -= nslots;
    uvmexp.swap_pages_used -= nslots;
}

int uvm_swap_put(int slot, vm_page** pages, int npages, int flags) {
    return uvm_swap_io(pages, slot, npages, static_cast<int>((flags & PGO_SYNCIO) ? 0u : uint32_t(B_ASYNC)));
}

int uvm_swap_get(vm_page* pg, int slot, int flags) {
    ++uvmexp.swap_reads;
    if (slot == -1) return EIO;
    int error = uvm_swap_io(&pg, slot, 1, static_cast<int>(B_READ | ((flags & PGO_SYNCIO) ? 0u : uint32_t(B_ASYNC))));
    if (error == 0) --uvmexp.swap_only_pages;
    return error;
}

int uvm_swap_io(vm_page** pps, int startslot, int npages, int flags) {
    const bool write = (flags & B_READ) == 0;
    const bool async = (flags & B_ASYNC) != 0;
    vaddr_t kva = uvm_pagermapin(pps, npages, UVMPAGER_MAPIN_WAITOK | (write ? 0 : UVMPAGER_MAPIN_READ));
    buf* bp;
    {
        spl_guard s(IPL_BIO);
        bp = static_cast<buf*>(pool_get(&bufpool, PR_WAITOK));
    }
    *bp = buf{};
    bp->b_flags = B_BUSY | B_NOCACHE | (flags & (B_READ | B_ASYNC));
    bp->b_proc = &proc0;
    bp->b_vnbufs.next = NOLIST;
    bp->b_data = reinterpret_cast<char*>(kva);
    bp->b_blkno = bp->b_rawblkno = startslot * BLOCKS_PER_PAGE;
    bp->b_vp = swapdev_vp;
    bp->b_dev = swapdev_vp->v_rdev();
    bp->b_bcount = bp->b_bufsize = npages * static_cast<int32_t>(PAGE_SIZE);
    bp->b_dep = nullptr;
    if (write) {
        spl_guard s(IPL_BIO);
        ++swapdev_vp->v_numoutput;
    }
    if (async) {
        bp->b_flags |= B_CALL;
        bp->b_iodone = uvm_aio_biodone;
    }
    (void)VOP_STRATEGY(bp);
    if (async) return 0;
    int result = biowait(bp);
    uvm_pagermapout(kva, npages);
    // A write's pending count was lowered by its completion (biodone), on whichever vnode
    // the transfer ended on: lowering it again here would take it below zero.
    spl_guard s(IPL_BIO);
    pool_put(&bufpool, bp);
    return result;
}

void swstrategy(buf* bp) {
    int pageno = bp->b_blkno / BLOCKS_PER_PAGE;
    swapdev* sdp = bp->b_blkno >= 0 ? swap_device_of_slot(pageno) : nullptr;
    if (sdp == nullptr) {
        bp->b_error = EINVAL;
        bp->b_flags |= B_ERROR;
        biodone(bp);
        return;
    }
    daddr_t bn = (pageno - sdp->swd_drumoffset) * BLOCKS_PER_PAGE + bp->b_blkno % BLOCKS_PER_PAGE;
    vnode* vp = sdp->swd_vp;
    switch (vp->v_type) {
    case VBLK: {
        spl_guard s(IPL_BIO);
        bp->b_blkno = bn;
        bp->b_dev = sdp->swd_se.se_dev;
        if ((bp->b_flags & B_READ) == 0) {
            vwakeup(bp);
            ++vp->v_numoutput;
        }
        bp->b_vp = vp;
        (void)VOP_STRATEGY(bp);
        return;
    }
    case VREG:
        sw_reg_strategy(sdp, bp, bn);
        return;
    default:
        panic("swstrategy: vnode type 0x%x", vp->v_type);
    }
}

namespace {
void sw_reg_finish(vndxfer* vnx) {
    buf* bp = vnx->vx_bp;
    if (vnx->vx_error != 0) {
        bp->b_flags |= B_ERROR;
        bp->b_error = vnx->vx_error;
    }
    pool_put(&vndxfer_pool, vnx);
    biodone(bp);
}
}  // namespace

void sw_reg_strategy(swapdev* sdp, buf* bp, daddr_t bn) {
    vndxfer* vnx;
    {
        spl_guard s(IPL_BIO);
        vnx = static_cast<vndxfer*>(pool_get(&vndxfer_pool, PR_WAITOK));
    }
    *vnx = {bp, sdp, 0, 0, SWTX_ISSUING};
    bp->b_resid = bp->b_bcount;
    int64_t byteoff = int64_t(bn) * DEV_BSIZE;
    char* addr = bp->b_data;
    int32_t resid = bp->b_bcount;
    const int64_t bsize = sdp->swd_bsize > 0 ? sdp->swd_bsize : PAGE_SIZE;
    while (resid > 0) {
        vnode* vp;
        daddr_t nbn;
        int nra = 0;
        int error = VOP_BMAP(sdp->swd_vp, static_cast<daddr_t>(byteoff / bsize), &vp, &nbn, &nra);
        // A hole in the file has no block to move the data to or from.
        if (error == 0 && nbn == -1) error = EIO;
        if (error != 0) {
            vnx->vx_error = error;
            break;
        }
        int64_t off = byteoff % bsize;
        int64_t sz = (1 + int64_t(nra)) * bsize - off;
        if (sz > resid) sz = resid;

        vndbuf* nbp;
        {
            spl_guard s(IPL_BIO);
            nbp = static_cast<vndbuf*>(pool_get(&vndbuf_pool, PR_WAITOK));
        }
        nbp->vb_buf = buf{};
        buf& cb = nbp->vb_buf;
        cb.b_flags = bp->b_flags | B_CALL;
        cb.b_bcount = cb.b_bufsize = static_cast<int32_t>(sz);
        cb.b_data = addr;
        cb.b_blkno = cb.b_rawblkno = nbn + static_cast<daddr_t>(off / DEV_BSIZE);
        cb.b_iodone = sw_reg_io_done;
        cb.b_vp = vp;
        cb.b_vnbufs.next = NOLIST;
        cb.b_proc = bp->b_proc;
        if (vp->v_type == VBLK) cb.b_dev = vp->v_rdev();
        nbp->vb_xfer = vnx;

        spl_guard s(IPL_BIO);
        if (vnx->vx_error != 0) {
            pool_put(&vndbuf_pool, nbp);
            break;
        }
        ++vnx->vx_pending;
        disksort_block(&sdp->swd_tab, &cb);
        sw_reg_start_io(sdp);
        byteoff += sz;
        addr += sz;
        resid -= static_cast<int32_t>(sz);
    }
    spl_guard s(IPL_BIO);
    vnx->vx_flags &= ~SWTX_ISSUING;
    if (vnx->vx_pending == 0) sw_reg_finish(vnx);
}

void sw_reg_start_io(swapdev* sdp) {
    if (sdp->swd_se.se_flags & SWF_BUSY) return;
    sdp->swd_se.se_flags |= SWF_BUSY;
    while (sdp->swd_active < sdp->swd_maxactive) {
        buf* bp = sdp->swd_tab.first();
        if (bp == nullptr) break;
        buf_queue_remove(&sdp->swd_tab, bp);
        ++sdp->swd_active;
        if ((bp->b_flags & B_READ) == 0) ++bp->b_vp->v_numoutput;
        (void)VOP_STRATEGY(bp);
    }
    sdp->swd_se.se_flags &= ~SWF_BUSY;
}

void sw_reg_io_done(buf* cbp) {
    spl_guard s(IPL_BIO);
    auto* nbp = reinterpret_cast<vndbuf*>(cbp);
    vndxfer* vnx = nbp->vb_xfer;
    buf* pbp = vnx->vx_bp;
    swapdev* sdp = vnx->vx_sdp;
    pbp->b_resid -= cbp->b_bcount - cbp->b_resid;
    --vnx->vx_pending;
    if (cbp->b_flags & B_ERROR) vnx->vx_error = cbp->b_error != 0 ? cbp->b_error : EIO;
    pool_put(&vndbuf_pool, nbp);
    if (vnx->vx_error != 0) {
        pbp->b_flags |= B_ERROR;
        pbp->b_error = vnx->vx_error;
        if ((vnx->vx_flags & SWTX_ISSUING) == 0 && vnx->vx_pending == 0) sw_reg_finish(vnx);
    } else if ((pbp->b_resid == 0 || vnx->vx_pending == 0) && (vnx->vx_flags & SWTX_ISSUING) == 0) {
        // All of it moved, or every child is back short: the parent is done either way
        // (waiting for a residual that can no longer shrink would hang its owner).
        sw_reg_finish(vnx);
    }
    --sdp->swd_active;
    sw_reg_start_io(sdp);
}

int swread(dev_t dev, uio* uio, int) { return physio(swstrategy, nullptr, dev, B_READ, physio_clamp_size, uio); }
int swwrite(dev_t dev, uio* uio, int) { return physio(swstrategy, nullptr, dev, 0, physio_clamp_size, uio); }
