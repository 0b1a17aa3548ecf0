// Start-up sizing of the buffer cache from the memory size and the configured values.
#include "tests/host/support/hosted.h"

#include "arch/i386/machdep.h"
#include "core/allocsys.h"
#include "fs/vfs/buf.h"

namespace {
TEST(allocsys, buffer_cache_sizes) {
    struct size_case {
        const char* name;
        uint32_t physmem;
        int bufcache, bufpages, nbuf;      // configured; 0 computes
        int want_bufpages, want_nbuf, want_nswbuf;
    };
    // Sizes are in pages, and 2 MB is 512 of them. Below that a tenth is taken: 400 / 10 = 40.
    // Above it the rest counts half: 512 / 10 + 7488 / 20 = 425 after rounding down. Swap buffers
    // are half the headers, rounded down to an even number, so 30 headers give 14.
    const size_case cases[] = {
        {"a tenth below 2 MB", 400, 0, 0, 0, 40, 40, 20},
        {"at least 16 headers", 100, 0, 0, 0, 10, 16, 8},
        {"a twentieth above 2 MB", 8000, 0, 0, 0, 425, 425, 212},
        {"a percentage", 1000, 10, 0, 0, 100, 100, 50},
        {"configured pages kept", 8000, 0, 77, 0, 77, 77, 38},
        {"configured headers kept", 8000, 0, 0, 30, 425, 30, 14},
        {"at most 6144 windows and 256 swap buffers", 1u << 20, 0, 0, 0, 52454, 6144, 256},
    };
    for (const size_case& c : cases) {
        physmem = c.physmem;
        bufcache = c.bufcache;
        bufpages = c.bufpages;
        nbuf = c.nbuf;
        // Cleared for each row, or the value computed for the row before would count as
        // configured.
        nswbuf = 0;
        vaddr_t size = allocsys(0, nullptr);
        EXPECT_EQ(bufpages, c.want_bufpages) << c.name;
        EXPECT_EQ(nbuf, c.want_nbuf) << c.name;
        EXPECT_EQ(nswbuf, c.want_nswbuf) << c.name;
        // The base is 0, so the returned end address is the size of the headers.
        EXPECT_EQ(size, static_cast<vaddr_t>(nbuf) * sizeof(buf)) << c.name;
    }
    bufcache = 0;
}

TEST(allocsys, places_the_headers_and_lets_the_callback_resize) {
    physmem = 8000;
    bufcache = bufpages = nbuf = nswbuf = 0;
    // Static, because a lambda passed as a plain function pointer cannot capture a local.
    static vaddr_t seen;
    vaddr_t end = allocsys(0x1000, [](vaddr_t v) {
        seen = v;
        // The callback runs after the pages are computed and before the headers are counted, so 32
        // replaces 425 for both.
        bufpages = 32;
        return v;
    });
    EXPECT_EQ(seen, 0x1000u);
    EXPECT_EQ(nbuf, 32) << "headers follow the callback's page count";
    EXPECT_EQ(reinterpret_cast<vaddr_t>(bufs), 0x1000u);
    EXPECT_EQ(end, 0x1000u + 32 * sizeof(buf));
}

TEST(allocsys, a_percentage_out_of_range_stops_the_system) {
    physmem = 8000;
    bufpages = nbuf = 0;
    bufcache = 96;
    EXPECT_EQ(hosted::expect_panic([] { (void)allocsys(0, nullptr); }), "bufcache is out of range (96)");
    // A global: left at 96, it would stop the next sizing too.
    bufcache = 0;
}
}  // namespace
