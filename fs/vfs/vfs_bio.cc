// Buffer completion.
//
// Rules:
// - biodone runs in any context, interrupt handlers included (it is how they end a
//   transfer); nothing here sleeps.
#include "fs/vfs/buf.h"

#include "core/kprintf.h"
#include "core/sleep.h"

void biodone(buf* bp) {
    if (bp->b_flags & B_DONE) panic("biodone already");
    bp->b_flags |= B_DONE;
    if (!(bp->b_flags & B_READ)) vwakeup(bp);
    if (bp->b_flags & B_CALL) {
        bp->b_flags &= ~B_CALL;
        bp->b_iodone(bp);
    } else if (bp->b_flags & B_ASYNC) {
        brelse(bp);
    } else {
        bp->b_flags &= ~B_WANTED;
        wakeup(bp);
    }
}
