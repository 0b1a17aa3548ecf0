// Buffer-cache look-ups per second in the booted kernel: a cached block taken and released
// (getblk/brelse and bread/brelse), and a block not in the cache, which reuses the oldest
// buffer each time.
#include "bench/bench.h"
#include "core/kprintf.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "tests/kernel/ktest.h"

namespace {
void report(const char* what, uint64_t cycles_per_pair) {
    bench_report_pairs("bench_bio", what, cycles_per_pair);
}

// A device that completes every transfer at once without moving data.
int instant_strategy(void* v) {
    buf* bp = static_cast<vop_strategy_args*>(v)->a_bp;
    bp->b_resid = 0;
    biodone(bp);
    return 0;
}
int bench_zero(void*) { return 0; }
vop_t* bench_vnodeop_p;
constinit const vnodeopv_entry_desc bench_entries[] = {
    {&vop_default_desc, vn_default_error}, {&vop_strategy_desc, instant_strategy},
    {&vop_bwrite_desc, vn_bwrite}, {&vop_putpages_desc, bench_zero},
    {&vop_fsync_desc, bench_zero}, {nullptr, nullptr},
};
constinit const vnodeopv_desc bench_opv = {&bench_vnodeop_p, bench_entries};
constinit const vnodeopv_desc* const bench_opv_list[] = {&bench_opv, nullptr};
vnode* bench_vp;
}  // namespace

KTEST(bench_bio) {
    constexpr int reps = 20000;
    vfs_opv_init(bench_opv_list);
    KTEST_CHECK(getnewvnode(VT_NON, nullptr, bench_vnodeop_p, &bench_vp) == 0);
    if (bench_vp == nullptr) return;
    buf* bp;
    KTEST_CHECK(bread(bench_vp, 0, 8192, nullptr, &bp) == 0);
    brelse(bp);

    report("getblk/brelse of a cached 8 KB block", bench_best_cycles(reps, [] {
        brelse(getblk(bench_vp, 0, 8192, 0, 0));
    }));
    report("bread/brelse of a cached 8 KB block", bench_best_cycles(reps, [] {
        buf* b;
        (void)bread(bench_vp, 0, 8192, nullptr, &b);
        brelse(b);
    }));
    static daddr_t next = 1;
    report("bread/brelse of an uncached 4 KB block", bench_best_cycles(reps / 10, [] {
        buf* b;
        (void)bread(bench_vp, next++, 4096, nullptr, &b);
        brelse(b);
    }));
    KTEST_CHECK(vinvalbuf(bench_vp, 0, nullptr, nullptr, 0, 0) == 0);
    vrele(bench_vp);
}
