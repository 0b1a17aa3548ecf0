// Weak stand-ins for what the memory disk needs from the disk records, raw I/O and the
// kernel's printing helpers before those exist. The real routines replace them.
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
