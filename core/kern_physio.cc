// Raw transfers between user memory and a block driver's strategy routine.
//
// Rules:
// - Process context. Each piece of the user buffer is wired (and the process held in memory)
//   from before the strategy routine is called until the piece is done.
// - The header's flags are read and changed at the block-I/O level.
#include "core/physio.h"

#include "arch/i386/intr.h"
#include "arch/i386/vm_machdep.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/pool.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/uio.h"
#include "vm/uvm.h"
#include "vm/uvm_buf.h"
#include "vm/uvm_param.h"

namespace {

// Keeps p resident while its pages are wired.
void proc_hold(proc* p) {
    if (p->p_holdcnt++ == 0 && !(p->p_flag & P_INMEM)) uvm_swapin(p);
}
void proc_release(proc* p) { --p->p_holdcnt; }

// Sleeps until the piece in bp is done. Block-I/O level inside.
void physio_wait(buf* bp) {
    spl_guard s(IPL_BIO);
    while (!(bp->b_flags & B_DONE)) (void)timed_sleep(bp, PRIBIO + 1, "physio", 0, nullptr);
    bp->b_flags |= B_BUSY;
}

// Moves one piece of at most the iovec's length (*todo bytes after the limit routine);
// returns the bytes done, and the error.
int32_t physio_piece(void (*strategy)(buf*), buf* bp, int flags, void (*minphys)(buf*), uio* uio,
                     iovec* iov, proc* p, int32_t* todo_out, int* error) {
    bp->b_flags = (static_cast<uint32_t>(flags) & (B_READ | B_ORDERED)) | B_BUSY | B_PHYS | B_RAW;
    bp->b_blkno = static_cast<daddr_t>(static_cast<uint64_t>(uio->uio_offset) >> DEV_BSHIFT);
    bp->b_bcount = static_cast<int32_t>(iov->iov_len);
    bp->b_data = static_cast<char*>(iov->iov_base);
    bp->b_resid = 0;
    minphys(bp);
    int32_t todo = bp->b_bcount;
    *todo_out = todo;
    vaddr_t uva = reinterpret_cast<vaddr_t>(iov->iov_base);
    proc_hold(p);
    int err = uvm_vslock(p, uva, static_cast<vsize_t>(todo), (flags & B_READ) ? VM_PROT_WRITE : VM_PROT_READ);
    if (err != 0) {
        // Nothing of this piece moved.
        bp->b_flags |= B_ERROR;
        bp->b_error = err;
        bp->b_resid = todo;
    } else {
        vmapbuf(bp, static_cast<vsize_t>(todo));
        strategy(bp);
        physio_wait(bp);
        vunmapbuf(bp, static_cast<vsize_t>(todo));
        bp->b_data = static_cast<char*>(iov->iov_base);
        uvm_vsunlock(p, uva, static_cast<vsize_t>(todo));
    }
    proc_release(p);
    *error = 0;
    if (bp->b_flags & B_ERROR) *error = bp->b_error != 0 ? bp->b_error : EIO;
    // A driver that cuts the piece at the end of its device or partition lowers b_bcount and
    // counts its residual from there: only what is left of that moved. A residual outside the
    // piece (a confused driver) never moves the uio backwards or past what was asked.
    int32_t sent = bp->b_bcount >= 0 && bp->b_bcount < todo ? bp->b_bcount : todo;
    int32_t resid = bp->b_resid < 0 ? 0 : bp->b_resid > sent ? sent : bp->b_resid;
    return sent - resid;
}

}  // namespace

int physio(void (*strategy)(buf*), buf* bp, dev_t dev, int flags, void (*minphys)(buf*), uio* uio) {
    // A transfer lands at whole blocks: an offset inside a block cannot be honoured.
    if (uio->uio_offset & (DEV_BSIZE - 1)) return EINVAL;
    proc* p = curproc;
    bool private_buf = bp != nullptr;
    if (private_buf) {
        spl_guard s(IPL_BIO);
        while (bp->b_flags & B_BUSY) {
            bp->b_flags |= B_WANTED;
            (void)timed_sleep(bp, PRIBIO + 1, "physbuf", 0, nullptr);
        }
        bp->b_flags |= B_BUSY;
    } else {
        bp = getphysbuf();
        bp->b_flags |= B_BUSY;
    }
    bp->b_dev = dev;
    bp->b_error = 0;
    bp->b_proc = p;

    int error = 0;
    for (int i = 0; i < uio->uio_iovcnt && error == 0; ++i) {
        iovec* iov = &uio->uio_iov[i];
        while (iov->iov_len > 0) {
            int32_t todo;
            int32_t done = physio_piece(strategy, bp, flags, minphys, uio, iov, p, &todo, &error);
            iov->iov_len -= static_cast<uint32_t>(done);
            iov->iov_base = static_cast<char*>(iov->iov_base) + done;
            uio->uio_offset += done;
            uio->uio_resid -= static_cast<uint32_t>(done);
            // A short piece ends the request: the device has no more.
            if (error != 0 || done < todo) goto out;
        }
    }
out:
    spl_guard s(IPL_BIO);
    bp->b_flags &= ~(B_BUSY | B_PHYS | B_RAW);
    if (private_buf) {
        if (bp->b_flags & B_WANTED) {
            bp->b_flags &= ~B_WANTED;
            wakeup(bp);
        }
    } else {
        putphysbuf(bp);
    }
    return error;
}

buf* getphysbuf() {
    buf* bp;
    {
        spl_guard s(IPL_BIO);
        bp = static_cast<buf*>(pool_get(&bufpool, PR_WAITOK));
    }
    memset(bp, 0, sizeof(*bp));
    return bp;
}

void putphysbuf(buf* bp) {
    if (bp->b_flags & B_WANTED) panic("putphysbuf: private buf B_WANTED");
    spl_guard s(IPL_BIO);
    pool_put(&bufpool, bp);
}

void physio_clamp_size(buf* bp) {
    if (bp->b_bcount > MAXPHYS) bp->b_bcount = MAXPHYS;
}
