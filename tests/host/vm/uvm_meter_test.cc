// The load average and its counting rule, the system totals, and the vm node of the sysctl
// tree: its read-only records, the tunables' rules, and hostile new values.
#include "tests/host/support/hosted.h"

#include "tests/host/support/fibers.h"
#include "tests/host/support/vm_machine.h"
#include "tests/host/vm/vm_fixture.h"

#include <climits>
#include <vector>

#include "core/malloc.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/time.h"
#include "vm/uvm.h"
#include "vm/uvm_meter.h"
#include "vm/uvm_page.h"

namespace {
// Process records of the test's own, standing alone on the all-process list.
struct proc_list_fixture {
    // Initialised before the constructor's body clears the list head, so the original head is kept
    // for the destructor to put back.
    proc* saved = allproc.first;
    std::vector<proc*> procs;
    // Emptying the list keeps the booted kernel's own processes out of the counts; the expected
    // numbers hold for the added records alone.
    proc_list_fixture() { allproc.first = nullptr; }
    ~proc_list_fixture() {
        for (proc* p : procs) delete p;
        allproc.first = saved;
    }
    // The defaults describe a process in memory that has not slept. The record is zeroed first, so
    // fields a test does not set are 0, and the fixture owns it.
    proc* add(uint8_t stat, uint32_t flag = P_INMEM, uint8_t pri = 50, uint32_t slp = 0) {
        proc* p = new proc{};
        p->p_stat = stat;
        p->p_flag = flag;
        p->p_priority = pri;
        p->p_slptime = slp;
        allproc.insert_head(p);
        procs.push_back(p);
        return p;
    }
};

TEST(uvm_loadav, one_runnable_process_rises_towards_one) {
    vmtest::boot();
    proc_list_fixture pl;
    pl.add(SRUN);
    loadavg avg{{0, 0, 0}, LOADAVG_FSCALE};
    uvm_loadav(&avg);
    EXPECT_EQ(avg.ldavg[0], 164);          // (0 × 1884 + 1 × 2048 × 164) >> 11
    // The three weights for a new sample are what the decay factors leave of 2048: 2048 - 1884 =
    // 164, 2048 - 2014 = 34 and 2048 - 2036 = 12.
    EXPECT_EQ(avg.ldavg[1], 34);
    EXPECT_EQ(avg.ldavg[2], 12);
    // The shift rounds down, so growth stops once (2048 - a) × 164 is below 2048, at a = 2036:
    // close to one process, but not equal to 2048. The longest average is still well behind after
    // 201 updates.
    for (int i = 0; i < 200; ++i) uvm_loadav(&avg);
    EXPECT_GT(avg.ldavg[0], 2000);
    EXPECT_LE(avg.ldavg[0], 2048);
    EXPECT_LT(avg.ldavg[2], avg.ldavg[1]);
}

TEST(uvm_loadav, counts_running_and_short_sleepers_only) {
    vmtest::boot();
    proc_list_fixture pl;
    pl.add(SIDL);
    pl.add(SRUN);
    pl.add(SONPROC);
    // Both limits are inclusive here: priority PZERO with one second asleep counts, while one step
    // more in either, as in the next two records, does not.
    pl.add(SSLEEP, P_INMEM, PZERO, 1);     // short sleep, recent: counted
    pl.add(SSLEEP, P_INMEM, PZERO + 1, 0); // an interruptible sleep
    pl.add(SSLEEP, P_INMEM, PZERO, 2);     // asleep too long
    pl.add(SSTOP);
    pl.add(SZOMB);
    loadavg avg{{0, 0, 0}, LOADAVG_FSCALE};
    uvm_loadav(&avg);
    // Four of the eight records count, giving 4 × 2048 × 164 >> 11 = 656.
    EXPECT_EQ(avg.ldavg[0], 4 * 164);
}

// Decay × average passes 2^32 at about a thousand processes' load: the update must not wrap.
TEST(uvm_loadav, large_load_decays_without_wrapping) {
    vmtest::boot();
    proc_list_fixture pl;
    // 1100 × 2048 = 2252800. Times 2014 that is 4537139200, above 2^32 = 4294967296, and times
    // 2036 it is larger still. With no processes the sample term is 0, so the shift by 11 cancels
    // the 2048 and the results are exact.
    loadavg avg{{1100 * 2048, 1100 * 2048, 1100 * 2048}, LOADAVG_FSCALE};
    uvm_loadav(&avg);
    EXPECT_EQ(avg.ldavg[0], 1100 * 1884);
    EXPECT_EQ(avg.ldavg[1], 1100 * 2014);
    EXPECT_EQ(avg.ldavg[2], 1100 * 2036);
}

TEST(uvm_meter, updates_the_load_every_fifth_second) {
    vmtest::boot();
    EXPECT_EQ(load_average.fscale, 2048);
    proc_list_fixture pl;
    pl.add(SRUN);
    // The clock and the load average are globals that other tests read, so both are copied here
    // and put back at the end.
    const timeval saved_time = time_of_day;
    const loadavg saved_avg = load_average;
    load_average.ldavg[0] = 0;
    // 1001 is not a multiple of 5 and 1005 is, so the first call must leave the average at 0 and
    // the second must add one sample, 164.
    time_of_day.tv_sec = 1001;
    uvm_meter();
    EXPECT_EQ(load_average.ldavg[0], 0);
    time_of_day.tv_sec = 1005;
    uvm_meter();
    EXPECT_EQ(load_average.ldavg[0], 164);
    time_of_day = saved_time;
    load_average = saved_avg;
}

// Process 0's swap-in loop is woken once it has slept more than 10 seconds.
TEST(uvm_meter, wakes_the_swap_in_loop_after_a_long_sleep) {
    vmtest::boot();
    const timeval saved_time = time_of_day;
    // A second that is not a multiple of 5 keeps the load average out of this test.
    time_of_day.tv_sec = 1001;
    // The fiber stands in for process 0: it sleeps on &proc0, the channel that uvm_meter wakes.
    hosted::fiber_id f = hosted::fiber_spawn(30, [] {
        (void)timed_sleep(&proc0, PSWP, "scheduler", 0, nullptr);
    });
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_channel(f), &proc0);
    // Half of the maximum sleep time, 20 / 2 = 10, is not yet long enough; 11 is. The fiber must
    // still be on its channel after the first call and finished after the second.
    proc0.p_slptime = max_sleep_time / 2;
    uvm_meter();
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_channel(f), &proc0);
    proc0.p_slptime = max_sleep_time / 2 + 1;
    uvm_meter();
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    // proc0 is shared by the whole program, so a sleep time left here would trigger wakeups in
    // later tests.
    proc0.p_slptime = 0;
    time_of_day = saved_time;
}

TEST(uvm_total, counts_processes_by_state_and_pages) {
    vmtest::boot();
    proc_list_fixture pl;
    pl.add(SRUN);                                  // rq
    pl.add(SONPROC);                               // rq
    pl.add(SRUN, 0);                               // swapped out: sw
    pl.add(SRUN, P_INMEM | P_SYSTEM);              // system processes are not counted
    pl.add(SSLEEP, P_INMEM, PZERO, 30);            // dw, however long
    // Sleeps shorter than 20 seconds count and those of 20 or more do not: 3 and 19 are counted
    // here, 20 and 25 are not. The flag P_INMEM then chooses between sleeping and swapped out.
    pl.add(SSTOP, P_INMEM, PZERO + 10, 3);         // sl
    pl.add(SSLEEP, P_INMEM, PZERO + 10, 20);       // a long sleeper: nothing
    pl.add(SSLEEP, 0, PZERO + 10, 19);             // sw
    pl.add(SSLEEP, 0, PZERO + 10, 25);             // nothing
    const uvmexp_t saved = uvmexp;
    uvmexp.managed_pages = 1000;
    uvmexp.free_pages = 300;
    uvmexp.active_pages = 200;
    uvmexp.swap_pages_used = 50;
    vmtotal t;
    // Filling the record with 0x5a makes a field that uvm_total leaves unwritten show up,
    // including the padding and the shared-memory totals that must read 0.
    memset(&t, 0x5a, sizeof t);
    uvm_total(&t);
    // The counters above were invented, so the real ones return as soon as the totals have been
    // taken.
    uvmexp = saved;
    EXPECT_EQ(t.t_rq, 2);
    EXPECT_EQ(t.t_dw, 1);
    EXPECT_EQ(t.t_pw, 0);
    EXPECT_EQ(t.t_sl, 1);
    EXPECT_EQ(t.t_sw, 2);
    EXPECT_EQ(t.t_pad, 0);
    // Real memory in use is 1000 - 300 = 700, and 50 pages in swap make 750 virtual. The active
    // figures follow the same pattern: 200 real, 250 with swap.
    EXPECT_EQ(t.t_vm, 750);
    EXPECT_EQ(t.t_avm, 250);
    EXPECT_EQ(t.t_rm, 700);
    EXPECT_EQ(t.t_arm, 200);
    EXPECT_EQ(t.t_vmshr + t.t_avmshr + t.t_rmshr + t.t_armshr, 0);
    EXPECT_EQ(t.t_free, 300);
}

// ---- The sysctl node, called as the sysctl layer will: user buffers, a kernel old length.
constexpr uint32_t UBASE = 0x40000, UOLD = UBASE, UNEW = UBASE + 0x800;

struct vm_sysctl : ::testing::Test {
    // Copied when the fixture is constructed, before SetUp boots, and restored by TearDown, so
    // tests may change counters and tunables freely.
    uvmexp_t saved = uvmexp;
    void SetUp() override {
        vmtest::boot();
        hosted::user_memory_reset(UBASE, 0x1000);
    }
    void TearDown() override { uvmexp = saved; }
    // This is an address in the emulated user memory, passed to the call as it is. Test code reads
    // the bytes through hosted::user_memory_ptr.
    void* old_buf() { return reinterpret_cast<void*>(UOLD); }
    int32_t old_int() { int32_t v; memcpy(&v, hosted::user_memory_ptr(UOLD, 4), 4); return v; }
    // Reads node `node` into the old buffer (len bytes offered); the length comes back in len.
    int get(int node, size_t* len, uint32_t namelen = 1) {
        // Two elements are provided so that a caller can pass namelen 2 without the call reading
        // past the array.
        int name[2] = {node, 0};
        return uvm_sysctl(name, namelen, old_buf(), len, nullptr, 0, curproc);
    }
    // The old buffer is passed as well, so one call both stores a value and returns the former
    // one, which old_int() then reads. newlen is separate from the four bytes stored to allow a
    // wrong length.
    int set(int node, int32_t v, size_t newlen = 4) {
        memcpy(hosted::user_memory_ptr(UNEW, 4), &v, 4);
        int name[1] = {node};
        size_t len = 4;
        return uvm_sysctl(name, 1, old_buf(), &len, reinterpret_cast<void*>(UNEW), newlen, curproc);
    }
};

TEST_F(vm_sysctl, names_and_read_only_integers) {
    size_t len = 64;
    EXPECT_EQ(get(VM_MAXSLP, &len, 2), ENOTDIR);
    // Values below, just past and far beyond the known nodes, including negative ones, must be
    // refused before the number is used to select anything.
    for (int unknown : {0, 14, -1, INT_MAX}) {
        // The length is both input and output, so it has to be set again before each call.
        len = 64;
        EXPECT_EQ(get(unknown, &len), EOPNOTSUPP) << unknown;
    }
    struct { int node; int32_t want; } ints[] = {
        {VM_NKMEMPAGES, int32_t(kmem_map_pages)}, {VM_MAXSLP, 20}, {VM_USPACE, 8192},
    };
    for (auto& c : ints) {
        len = 64;
        ASSERT_EQ(get(c.node, &len), 0) << c.node;
        EXPECT_EQ(len, 4u);
        EXPECT_EQ(old_int(), c.want) << c.node;
        EXPECT_EQ(set(c.node, 7), EPERM) << c.node;
    }
    // Guards the table above: if the page count were 0, matching it would prove little.
    EXPECT_NE(kmem_map_pages, 0u);
}

TEST_F(vm_sysctl, records_whole_and_truncated) {
    size_t len = 64;
    ASSERT_EQ(get(VM_LOADAVG, &len), 0);
    EXPECT_EQ(len, sizeof(loadavg));
    EXPECT_EQ(memcmp(hosted::user_memory_ptr(UOLD, 16), &load_average, 16), 0);
    len = 15;                              // a whole record or nothing
    EXPECT_EQ(get(VM_LOADAVG, &len), ENOMEM);
    len = 64;
    ASSERT_EQ(get(VM_METER, &len), 0);
    EXPECT_EQ(len, sizeof(vmtotal));

    uvmexp.faults = 12345;
    len = 0x800;
    ASSERT_EQ(get(VM_UVMEXP, &len), 0);
    EXPECT_EQ(len, sizeof(uvmexp_t));
    EXPECT_EQ(memcmp(hosted::user_memory_ptr(UOLD, sizeof(uvmexp_t)), &uvmexp, sizeof(uvmexp_t)), 0);

    // Node 5: each field the sign-extended counter, at its fixed place; 100 bytes: the first 100.
    uvmexp.page_size = 4096;
    // A negative 32-bit counter must become a negative 64-bit field; zero extension would give
    // 4294967293.
    uvmexp.free_pages = -3;
    uvmexp.zero_aborts = 41;
    uvmexp.fault_no_ram = 77;
    uvmexp.pd_wakeups = 88;
    uvmexp.color_misses = 99;
    // The fill marks bytes the call did not write, which the check at byte 100 depends on later.
    memset(hosted::user_memory_ptr(UOLD, 0x800), 0xee, 0x800);
    len = 0x800;
    ASSERT_EQ(get(VM_UVMEXP2, &len), 0);
    // 616 bytes are 77 fields of 8 bytes, with indices 0 to 76. Distinct values in the counters
    // make a field at the wrong index visible.
    ASSERT_EQ(len, 616u);
    auto field = [](int i) { int64_t v; memcpy(&v, hosted::user_memory_ptr(UOLD + 8 * i, 8), 8); return v; };
    EXPECT_EQ(field(0), 4096);
    EXPECT_EQ(field(4), -3);
    EXPECT_EQ(field(24), 12345);
    EXPECT_EQ(field(40), 41);
    EXPECT_EQ(field(41), 77);
    EXPECT_EQ(field(59), 88);
    EXPECT_EQ(field(75), 99);
    EXPECT_EQ(field(76), 0);
    // Copied out before the buffer is refilled, since the truncated read below overwrites the same
    // memory.
    std::vector<uint8_t> whole(hosted::user_memory_ptr(UOLD, 616), hosted::user_memory_ptr(UOLD, 616) + 616);
    memset(hosted::user_memory_ptr(UOLD, 0x800), 0xee, 0x800);
    len = 100;
    // A short buffer succeeds here and is filled to its length, unlike the load average, which
    // fails with ENOMEM. The cut at 100 falls inside field 12, which starts at byte 96.
    ASSERT_EQ(get(VM_UVMEXP2, &len), 0);
    EXPECT_EQ(len, 100u);
    EXPECT_EQ(memcmp(hosted::user_memory_ptr(UOLD, 100), whole.data(), 100), 0);
    EXPECT_EQ(*hosted::user_memory_ptr(UOLD + 100, 1), 0xee);
    EXPECT_EQ(set(VM_UVMEXP2, 1), EPERM);
    EXPECT_EQ(set(VM_UVMEXP, 1), EPERM);
    EXPECT_EQ(set(VM_LOADAVG, 1), EPERM);
}

// The minimum percentages share 95; a maximum lies in 0..100. A refused value keeps the old.
TEST_F(vm_sysctl, tunable_rules) {
    uvmexp.anon_min_pct = 10;
    uvmexp.anon_min = 25;
    uvmexp.exec_min_pct = 5;
    // Deliberately not the value that 5 percent would give (12), so a refused change that still
    // recomputed the derived number would be noticed.
    uvmexp.exec_min = 0;
    uvmexp.file_min_pct = 10;
    uvmexp.file_max_pct = 50;
    uvmexp.file_max = 128;
    // The member pointers let one loop check the percentage and its derived share of 256. The rows
    // run in order and build on each other: after 80 is accepted, 80 + 5 + 10 = 95 leaves no room
    // to raise the exec minimum to 6. Shares round down: 80 × 256 / 100 = 204 and 33 × 256 / 100 =
    // 84.
    struct { const char* name; int node; int32_t value; int want; int32_t uvmexp_t::*pct;
             int32_t uvmexp_t::*in256; int32_t pct_after, in256_after; } cases[] = {
        {"min sum 96",         VM_ANONMIN, 81,       EINVAL, &uvmexp_t::anon_min_pct, &uvmexp_t::anon_min, 10, 25},
        {"min negative",       VM_ANONMIN, -1,       EINVAL, &uvmexp_t::anon_min_pct, &uvmexp_t::anon_min, 10, 25},
        {"min near the limit", VM_ANONMIN, INT_MAX,  EINVAL, &uvmexp_t::anon_min_pct, &uvmexp_t::anon_min, 10, 25},
        {"min sum 95",         VM_ANONMIN, 80,       0,      &uvmexp_t::anon_min_pct, &uvmexp_t::anon_min, 80, 204},
        {"other min now full", VM_EXECMIN, 6,        EINVAL, &uvmexp_t::exec_min_pct, &uvmexp_t::exec_min, 5, 0},
        {"max above 100",      VM_FILEMAX, 101,      EINVAL, &uvmexp_t::file_max_pct, &uvmexp_t::file_max, 50, 128},
        {"max negative",       VM_FILEMAX, INT_MIN,  EINVAL, &uvmexp_t::file_max_pct, &uvmexp_t::file_max, 50, 128},
        {"max 100",            VM_FILEMAX, 100,      0,      &uvmexp_t::file_max_pct, &uvmexp_t::file_max, 100, 256},
        {"max 0",              VM_ANONMAX, 0,        0,      &uvmexp_t::anon_max_pct, &uvmexp_t::anon_max, 0, 0},
        {"max 33",             VM_EXECMAX, 33,       0,      &uvmexp_t::exec_max_pct, &uvmexp_t::exec_max, 33, 84},
    };
    for (auto& c : cases) {
        // Read from the live counter, not from the table, because the anon and exec maxima begin
        // with whatever boot gave them. The old value must come back even when the new one is
        // refused.
        int32_t before = uvmexp.*c.pct;
        EXPECT_EQ(set(c.node, c.value), c.want) << c.name;
        EXPECT_EQ(old_int(), before) << c.name << ": the old value is returned";
        EXPECT_EQ(uvmexp.*c.pct, c.pct_after) << c.name;
        EXPECT_EQ(uvmexp.*c.in256, c.in256_after) << c.name;
    }
    EXPECT_EQ(set(VM_FILEMIN, 3, 2), EINVAL);      // a new value of the wrong length
    EXPECT_EQ(uvmexp.file_min_pct, 10);
    size_t len = 64;
    ASSERT_EQ(get(VM_FILEMIN, &len), 0);           // a plain read changes nothing
    EXPECT_EQ(old_int(), 10);
}
}  // namespace
