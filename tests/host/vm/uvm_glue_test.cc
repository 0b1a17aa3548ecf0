// The first process's VM limits.
#include "tests/host/support/hosted.h"

#include "tests/host/support/vm_machine.h"

#include "core/proc.h"
#include "core/resource.h"
#include "vm/uvm.h"
#include "vm/uvm_page.h"

namespace {
TEST(uvm_limits, first_process_defaults) {
    hosted::vm_boot(8u << 20, {{0x100, 0x800, 0}}, 1);
    // Free memory past 32 bits signed must not wrap; the limits not named stay as they were.
    struct { int32_t free_pages; int64_t rss; } cases[] = {
        {2000, 2000 * 4096ll},
        {0xc0000, 0xc0000000ll},
    };
    for (auto& c : cases) {
        plimit lim{};
        for (rlimit& r : lim.pl_rlimit) r = {RLIM_INFINITY, RLIM_INFINITY};
        lim.pl_rlimit[RLIMIT_RSS].rlim_max = c.rss;
        proc p{};
        p.p_limit = &lim;
        const int32_t saved = uvmexp.free_pages;
        uvmexp.free_pages = c.free_pages;
        uvm_init_limits(&p);
        uvmexp.free_pages = saved;
        struct { int which; int64_t cur, max; } want[] = {
            {RLIMIT_DATA, 0x8000000, 0x40000000},
            {RLIMIT_STACK, 0x200000, 0x2000000},
            {RLIMIT_RSS, c.rss, c.rss},
            {RLIMIT_CPU, RLIM_INFINITY, RLIM_INFINITY},
            {RLIMIT_CORE, RLIM_INFINITY, RLIM_INFINITY},
        };
        for (auto& w : want) {
            EXPECT_EQ(lim.pl_rlimit[w.which].rlim_cur, w.cur) << c.free_pages << " limit " << w.which;
            EXPECT_EQ(lim.pl_rlimit[w.which].rlim_max, w.max) << c.free_pages << " limit " << w.which;
        }
    }
}
}  // namespace
