// Weak stand-ins for what the memory disk needs from the disk records, the buffer
// cache and the kernel's printing helpers before those exist. The real routines replace them.
#include "arch/i386/machdep.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "dev/md/disk_standin.h"

// The disk list is not kept yet.
[[gnu::weak]] void disk_attach(disk*) {}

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

// Byte counts as "1440 KB": divided by 1024 while they do not fit the buffer; a count that
// fits undivided is printed bare. The one stand-in for the kernel and the hosted tests alike.
[[gnu::weak]] int format_bytes(char* buf, size_t len, uint64_t bytes) {
    if (buf == nullptr) return -1;
    if (len >= 1) buf[0] = '\0';
    if (len < 4) return -1;
    uint64_t limit = 1;
    for (size_t i = 0; i < len - 4; ++i) limit *= 10;
    int i = 0;
    while (bytes >= limit && i < 6) {
        bytes /= 1024;
        ++i;
    }
    if (i == 0) return snprintf(buf, len, "%llu", static_cast<unsigned long long>(bytes));
    return snprintf(buf, len, "%llu %cB", static_cast<unsigned long long>(bytes), " KMGTPE"[i]);
}
