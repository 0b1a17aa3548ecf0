// Weak stand-ins for what the memory disk needs from the disk records, raw I/O, the buffer
// cache and the kernel's printing helpers before those exist. The real routines replace them.
#include "arch/i386/machdep.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "dev/md/disk_standin.h"

// The disk list is not kept yet.
[[gnu::weak]] void disk_attach(disk*) {}

// No raw transfers yet.
[[gnu::weak]] int physio(void (*)(buf*), buf*, dev_t, int, void (*)(buf*), uio*) { return ENODEV; }

[[gnu::weak]] void physio_clamp_size(buf* bp) {
    if (bp->b_bcount > 65536) bp->b_bcount = 65536;
}

// Completion without the buffer cache: mark done, then the completion routine. Nobody sleeps
// on a buffer yet, so there is no one to wake.
[[gnu::weak]] void biodone(buf* bp) {
    if (bp->b_flags & B_DONE) panic("biodone already");
    bp->b_flags |= B_DONE;
    if (bp->b_flags & B_CALL) {
        bp->b_flags &= ~B_CALL;
        bp->b_iodone(bp);
    }
}
