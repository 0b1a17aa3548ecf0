// Start-up sizing of the buffer cache's tables. (The callout wheel is static storage here,
// sized by callout_setsize from main.)
#include "core/allocsys.h"

#include "arch/i386/machdep.h"
#include "core/kprintf.h"
#include "core/util.h"
#include "fs/vfs/buf.h"

namespace {
constexpr int NBUF_MAX = 6144;             // 6144 windows of 64 KB: 384 MB of address space
constexpr int NSWBUF_MAX = 256;
}  // namespace

vaddr_t allocsys(vaddr_t v, vaddr_t (*callback)(vaddr_t)) {
    if (bufpages == 0) {
        if (bufcache != 0) {
            if (bufcache < 5 || bufcache > 95) panic("bufcache is out of range (%d)", bufcache);
            bufpages = static_cast<int>(physmem / 100) * bufcache;
        } else if (physmem < 512) {
            bufpages = static_cast<int>(physmem / 10);
        } else {
            bufpages = static_cast<int>((physmem + 512) / 20);
        }
    }
    if (callback != nullptr) v = callback(v);
    if (nbuf == 0) {
        nbuf = bufpages;
        if (nbuf < 16) nbuf = 16;
    }
    if (static_cast<uint64_t>(nbuf) * MAXBSIZE > 0x18000000u) nbuf = NBUF_MAX;
    if (nswbuf == 0) {
        nswbuf = (nbuf / 2) & ~1;
        if (nswbuf > NSWBUF_MAX) nswbuf = NSWBUF_MAX;
    }
    if (v != 0) bufs = reinterpret_cast<buf*>(v);
    v += static_cast<vaddr_t>(nbuf) * sizeof(buf);
    return round_up(v, 4);
}
