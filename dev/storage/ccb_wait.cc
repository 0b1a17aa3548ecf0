// The block waiters of array controllers; see ccb_wait.h.
#include "dev/storage/ccb_wait.h"

#include "core/disk.h"
#include "fs/vfs/buf.h"
#include "sys/errno.h"

// Keeps a disk's buffers in arrival order while its controller is short of command blocks:
// ccb_start queues what cannot be issued and lists the waiter, and ccb_run_kept drains that queue
// when the waiter is run.
void ccb_run_kept(ld_softc* ld, buf_queue* kept, int (*issue)(void* arg, buf* bp), void* arg, ccb_waitlist* list,
                  ccb_waiter* w) {
    spl_assert(IPL_BIO);
    while (buf* bp = kept->first()) {
        buf_queue_remove(kept, bp);
        int error = issue(arg, bp);
        if (error == 0) continue;
        if (error == EAGAIN) {
            kept->bq.insert_head(bp);      // the order of arrival holds
            list->add(w);
            return;
        }
        bp->b_flags |= B_ERROR;
        bp->b_error = error;
        bp->b_resid = bp->b_bcount;
        ld_done(ld, bp);
    }
}

int ccb_start(buf* bp, buf_queue* kept, int (*issue)(void* arg, buf* bp), void* arg, ccb_waitlist* list,
              ccb_waiter* w) {
    spl_assert(IPL_BIO);
    // Issuing now would overtake the kept buffers, even if a block has just come free.
    if (kept->first() != nullptr) {
        disksort_tail(kept, bp);
        return 0;
    }
    int error = issue(arg, bp);
    if (error != EAGAIN) return error;
    disksort_tail(kept, bp);
    list->add(w);
    return 0;
}
