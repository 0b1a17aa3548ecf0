// The first process's VM limits; the address spaces and u-areas of new processes, swapping
// u-areas out and in, and the swap-in loop.
#include "tests/host/support/hosted.h"

#include "tests/host/support/fibers.h"
#include "tests/host/support/vm_machine.h"
#include "tests/host/vm/vm_fixture.h"

#include <memory>
#include <string>
#include <vector>

#include "arch/i386/intr.h"
#include "arch/i386/pcb.h"
#include "arch/i386/vm_machdep.h"
#include "core/sleep.h"
#include "fs/vfs/buf.h"
#include "vm/uvm_km.h"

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
        // Every limit starts infinite, so CPU and core limits that are still infinite afterwards
        // show that the call left them alone.
        for (rlimit& r : lim.pl_rlimit) r = {RLIM_INFINITY, RLIM_INFINITY};
        // The maximum is set beforehand to the byte figure and must still hold it afterwards. The
        // current value starts infinite and must come down to it: 2000 free pages * 4096 = 8192000
        // bytes.
        lim.pl_rlimit[RLIMIT_RSS].rlim_max = c.rss;
        proc p{};
        p.p_limit = &lim;
        // The free count belongs to the whole machine, so the made-up value is in place only for
        // the one call and is put back before anything is checked.
        const int32_t saved = uvmexp.free_pages;
        uvmexp.free_pages = c.free_pages;
        uvm_init_limits(&p);
        uvmexp.free_pages = saved;
        // The figures are 64 bits wide so that 0xc0000000 compares as a positive number. Data is
        // 128 MB of at most 1 GB and stack 2 MB of at most 32 MB, whatever the free memory.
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

// ---- Processes' address spaces and u-areas, swapping and the swap-in loop.
namespace {
struct glue_proc {
    proc p{};
    // Stands in for the statistics of a process built by hand. After uvm_fork a child's p_stats
    // points into its own u-area instead.
    proc_stats stats{};
};

// Processes on the all-process list for one test; off it again at the end.
struct proc_table {
    // Each process has its own heap block because the all-process list, the run queues and p_stats
    // hold raw pointers, which must survive the vector growing.
    std::vector<std::unique_ptr<glue_proc>> procs;
    proc_table() {
        hosted::fibers_reset();
        allproc.first = nullptr;
        runqueue_init();
    }
    ~proc_table() {
        // Run queues are changed only with clock interrupts held off. The processes are still
        // alive here, since members are destroyed after this body. A runnable process with a null
        // p_back is swapped out and so on no queue.
        spl_guard s(IPL_CLOCK);
        for (auto& g : procs)
            if (g->p.p_stat == SRUN && g->p.p_back != nullptr) runqueue_remove(&g->p);
        allproc.first = nullptr;
        hosted::fibers_reset();
    }
    // Builds a process with the given times and puts it at the head of the list, so the one added
    // last is met first. It is put on no run queue, even when its state is SRUN.
    proc* add(uint8_t stat, uint32_t flags, uint32_t swtime, uint32_t slptime, uint8_t nice = NZERO) {
        auto g = std::make_unique<glue_proc>();
        proc* p = &g->p;
        p->p_stat = stat;
        p->p_flag = flags;
        p->p_swtime = swtime;
        p->p_slptime = slptime;
        p->p_nice = nice;
        p->p_priority = PUSER;
        p->p_stats = &g->stats;
        p->p_pid = 100 + static_cast<int>(procs.size());
        allproc.insert_head(p);
        procs.push_back(std::move(g));
        return p;
    }
};

// A process with a real address space and a wired u-area made by uvm_fork from `parent`.
proc* forked(proc_table& t, proc* parent, bool shared) {
    // The child starts in memory with state 0; the caller sets the state its test needs.
    proc* c = t.add(0, P_INMEM, 0, 0);
    // The u-area must have its address before uvm_fork, which wires it and puts the child's
    // statistics just behind the pcb. uvm_exit gives the range back.
    c->p_addr = reinterpret_cast<uint8_t*>(uvm_km_valloc_align(kernel_map, USER_AREA_SIZE, 0));
    // With `shared` set the child takes another reference on the parent's space; otherwise it gets
    // a space of its own.
    uvm_fork(parent, c, shared, nullptr, 0, nullptr, nullptr);
    return c;
}

// A parent with an address space of its own, for uvm_fork; its space goes with the table.
struct glue_world : proc_table {
    proc* parent;
    // The base constructor has already emptied the process list and run queues when the machine
    // boots. The flags can be chosen so that a test can make the parent a system process, which
    // swapping passes over.
    explicit glue_world(uint32_t parent_flags = P_INMEM) {
        vmtest::boot();
        parent = add(SONPROC, parent_flags, 0, 0);
        parent->p_vmspace = uvmspace_alloc(vmtest::map_min, vmtest::map_max);
    }
    // Runs before the base destructor, while the table still owns the parent. It frees the
    // parent's space alone, so a test must pass its children to end() or uvm_exit itself.
    ~glue_world() { uvmspace_free(parent->p_vmspace); }
    // A runnable child on its run queue.
    proc* runnable_child() {
        proc* c = forked(*this, parent, false);
        // State and queue change together under the clock level, so that no tick sees a runnable
        // process that is only half queued.
        spl_guard s(IPL_CLOCK);
        c->p_stat = SRUN;
        runqueue_insert(c);
        return c;
    }
    // Takes a child apart in the order it needs: off its run queue first, then its u-area and
    // space. SDEAD makes the table's destructor pass it by.
    static void end(proc* c) {
        {
            spl_guard s(IPL_CLOCK);
            if (c->p_stat == SRUN && c->p_back != nullptr) runqueue_remove(c);
            c->p_stat = SDEAD;
        }
        // Called outside the block above, so the raised interrupt level is already dropped when
        // memory is freed.
        uvm_exit(c);
    }
};

// True only if both of the first two pages are mapped and wired in the kernel's pmap; one wired
// page is not enough.
bool uarea_wired(const proc* p) {
    const vaddr_t ua = reinterpret_cast<vaddr_t>(p->p_addr);
    return hosted::vm_mapped_wired(pmap_kernel(), ua) && hosted::vm_mapped_wired(pmap_kernel(), ua + PAGE_SIZE);
}

TEST(uvm_glue, fork_gives_a_wired_u_area_and_fresh_statistics_and_exit_takes_them_back) {
    glue_world t;
    proc* parent = t.parent;
    // Four different marks tell copied fields from cleared ones: the child must show 0 for the two
    // fault counts, but 13 and 14 for the timer and the profiling scale.
    parent->p_stats->p_ru.ru_minflt = 11;
    parent->p_stats->p_cru.ru_minflt = 12;
    parent->p_stats->p_timer[2].it_interval.tv_usec = 13;
    parent->p_stats->p_prof.pr_scale = 14;
    // The pools keep what they took once: count after a first round.
    uvm_exit(forked(t, parent, false));
    const int32_t free_before = uvmexp.free_pages;

    proc* c = forked(t, parent, false);
    proc* s = forked(t, parent, true);
    EXPECT_TRUE(uarea_wired(c) && uarea_wired(s));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(c->p_stats), c->p_addr + sizeof(pcb));
    EXPECT_EQ(c->p_stats->p_ru.ru_minflt, 0);
    EXPECT_EQ(c->p_stats->p_cru.ru_minflt, 0);
    EXPECT_EQ(c->p_stats->p_timer[2].it_interval.tv_usec, 13);
    EXPECT_EQ(c->p_stats->p_prof.pr_scale, 14u);
    EXPECT_NE(c->p_vmspace, parent->p_vmspace);
    EXPECT_EQ(s->p_vmspace, parent->p_vmspace);
    // The parent and `s` hold one reference each; `c` has its own space and adds none.
    EXPECT_EQ(parent->p_vmspace->space_refs, 2);

    for (proc* p : {c, s}) {
        // The address is saved first because uvm_exit clears p_addr, and it is needed to show that
        // the kernel map has no entry there any more.
        const vaddr_t ua = reinterpret_cast<vaddr_t>(p->p_addr);
        uvm_exit(p);
        vm_map_entry* e;
        EXPECT_FALSE(uvm_map_lookup_entry(kernel_map, ua, &e));
        EXPECT_EQ(p->p_addr, nullptr);
        EXPECT_FALSE(p->p_flag & P_INMEM);
    }
    EXPECT_EQ(parent->p_vmspace->space_refs, 1);
    EXPECT_EQ(uvmexp.free_pages, free_before);
}

TEST(uvm_glue, swap_out_unwires_the_u_area_and_swap_in_requeues_a_runnable_process) {
    glue_world t;
    proc* c = t.runnable_child();
    const int32_t outs = uvmexp.swap_outs, ins = uvmexp.swap_ins;
    // A nonzero time makes the reset visible; the same is done with 7 before the swap-in.
    c->p_swtime = 5;
    uvm_swapout(c);
    EXPECT_FALSE(c->p_flag & P_INMEM);
    EXPECT_EQ(c->p_back, nullptr) << "off its run queue";
    EXPECT_FALSE(uarea_wired(c));
    EXPECT_EQ(c->p_swtime, 0u);
    // Reading the count through p_stats touches the u-area, which is unwired at this point but
    // keeps its contents.
    EXPECT_EQ(c->p_stats->p_ru.ru_nswap, 1);
    EXPECT_EQ(uvmexp.swap_outs, outs + 1);
    c->p_swtime = 7;
    uvm_swapin(c);
    EXPECT_TRUE(c->p_flag & P_INMEM);
    EXPECT_NE(c->p_back, nullptr) << "back on its run queue";
    EXPECT_TRUE(uarea_wired(c));
    EXPECT_EQ(c->p_swtime, 0u);
    EXPECT_EQ(uvmexp.swap_ins, ins + 1);
    EXPECT_TRUE(runqueue_check());
    glue_world::end(c);
}

TEST(uvm_glue, swap_in_prefers_the_longest_wait_adjusted_by_nice) {
    proc_table t;
    // The priority is swap time plus sleep time plus 8 for each step of nice below 20. The two
    // entries with 500 would win if being in memory or asleep did not rule them out.
    t.add(SRUN, P_INMEM, 500, 0);                        // in memory already
    t.add(SSLEEP, 0, 500, 0);                            // not runnable
    t.add(SRUN, 0, 60, 110, 20);                         // 170 too, but later in the list
    t.add(SRUN, 0, 100, 0, 20);                          // 100
    // Added last, so it stands first in the list. On a tie at 170 the first one found is kept.
    proc* low_nice = t.add(SRUN, 0, 10, 0, 0);           // 10 + 160 = 170
    EXPECT_EQ(uvm_swapin_choice(), low_nice);
    low_nice->p_stat = SSTOP;
    // With the first choice stopped, 60 + 110 = 170 beats 100 + 0, so time spent asleep counts as
    // well as time swapped out.
    EXPECT_EQ(uvm_swapin_choice()->p_swtime, 60u);
    // This frees the processes, so the list head must be cleared before the next choice walks the
    // list.
    t.procs.clear();
    allproc.first = nullptr;
    EXPECT_EQ(uvm_swapin_choice(), nullptr);
}

// What the swap-in loop does next: uvm_scheduler never returns, so the test ends it at its
// first wait (for memory, or the sleep on process 0 when nothing is swapped out).
struct stop_loop {
    // The wait message of the place where the loop stopped.
    std::string why;
};
// Runs the loop until it would block and returns where. A wait for memory gives its bare message;
// a sleep, which throws because no fiber is running, gets "sleep " in front, so the two cannot be
// confused.
std::string run_scheduler_until_it_waits() {
    hosted::vm_set_wait_hook([](const char* wmsg) { throw stop_loop{wmsg}; });
    std::string why;
    try {
        uvm_scheduler();
    } catch (const stop_loop& s) {
        why = s.why;
    } catch (const hosted::sleep_outside_fiber& s) {
        why = std::string("sleep ") + s.wmesg;
    }
    // Left in place, the hook would throw out of the next wait for memory, with nothing there to
    // catch it.
    hosted::vm_set_wait_hook(nullptr);
    return why;
}

TEST(uvm_glue, swap_in_loop_waits_for_three_free_pages) {
    glue_world t;
    proc* c = t.runnable_child();
    uvm_swapout(c);
    const int32_t saved = uvmexp.free_pages;
    // Two pages is one short of what the loop wants, so it must wait before it touches the child.
    uvmexp.free_pages = 2;
    EXPECT_EQ(run_scheduler_until_it_waits(), "schedpwait");
    EXPECT_FALSE(c->p_flag & P_INMEM);
    uvmexp.free_pages = saved;
    // With the memory back, the loop brings the child in, goes round again, finds nobody swapped
    // out and sleeps. The third run goes straight to that sleep.
    EXPECT_EQ(run_scheduler_until_it_waits(), "sleep scheduler");
    EXPECT_TRUE(c->p_flag & P_INMEM);
    EXPECT_EQ(run_scheduler_until_it_waits(), "sleep scheduler");
    glue_world::end(c);
}

TEST(uvm_glue, page_daemon_swaps_out_long_sleepers_and_one_more_when_memory_is_low) {
    glue_world t(P_INMEM | P_SYSTEM);
    proc* parent = t.parent;
    proc* long_sleeper = forked(t, parent, false);
    proc* short_sleeper = forked(t, parent, false);
    proc* held = forked(t, parent, false);
    for (proc* p : {long_sleeper, short_sleeper, held}) p->p_stat = SSLEEP;
    // 20 and 19 lie on both sides of the limit: the first pass takes 20 and leaves 19.
    long_sleeper->p_slptime = 20;
    short_sleeper->p_slptime = 19;
    held->p_slptime = 30;
    // A hold count keeps a process in memory however long it sleeps. With 30 this one would
    // otherwise be first choice in both passes.
    held->p_holdcnt = 1;
    uvm_swapout_threads();
    EXPECT_FALSE(long_sleeper->p_flag & P_INMEM);
    EXPECT_TRUE(short_sleeper->p_flag & P_INMEM);
    EXPECT_TRUE(held->p_flag & P_INMEM);
    EXPECT_TRUE(parent->p_flag & P_INMEM) << "system processes stay";
    // Nothing else to swap: with memory low, the longest sleeper goes too.
    const int32_t saved = uvmexp.free_pages;
    // `long_sleeper` is out and `held` may not go, so the second pass has to fall back on 19,
    // which is below the usual limit.
    uvmexp.free_pages = 2;
    uvm_swapout_threads();
    uvmexp.free_pages = saved;
    EXPECT_FALSE(short_sleeper->p_flag & P_INMEM);
    EXPECT_TRUE(held->p_flag & P_INMEM);
    for (proc* p : {long_sleeper, short_sleeper, held}) glue_world::end(p);
}
}  // namespace

// ---- Access checks, wiring user buffers, the core-dump walk.
namespace {
TEST(uvm_glue, kernel_access_check_refuses_the_buffer_area) {
    vmtest::boot();
    vaddr_t va = uvm_km_alloc1(kernel_map, 2 * PAGE_SIZE, true);
    // Starts 100 bytes into the first page and ends 100 bytes into the second, so both pages are
    // checked.
    EXPECT_TRUE(uvm_kernacc(va + 100, PAGE_SIZE, UVM_READ_ACCESS));
    // An access of 0 asks for writing, the stricter check.
    EXPECT_TRUE(uvm_kernacc(va, 2 * PAGE_SIZE, 0));
    EXPECT_FALSE(uvm_kernacc(va + PAGE_SIZE, 2 * PAGE_SIZE, UVM_READ_ACCESS)) << "runs past the end";
    char* saved_buffers = buffers;
    const int saved_nbuf = nbuf;
    // The second page now plays the buffer area, which makes refusal depend on the address alone,
    // as the page itself is mapped and readable.
    buffers = reinterpret_cast<char*>(va + PAGE_SIZE);
    nbuf = 1;
    EXPECT_FALSE(uvm_kernacc(va + PAGE_SIZE + 8, 16, UVM_READ_ACCESS));
    EXPECT_TRUE(uvm_kernacc(va, 16, UVM_READ_ACCESS)) << "below the buffers";
    readbuffers = 1;
    EXPECT_TRUE(uvm_kernacc(va + PAGE_SIZE + 8, 16, UVM_READ_ACCESS));
    readbuffers = 0;
    // The buffer variables are global, so later tests would see this page as the buffer area if
    // they were not put back.
    buffers = saved_buffers;
    nbuf = saved_nbuf;
    uvm_km_free(kernel_map, va, 2 * PAGE_SIZE);
}

// Readable now, though its maximum protection would allow more; the checks must go by the current
// protection.
constexpr uint32_t anon_ro = UVM_MAPFLAG(VM_PROT_READ, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL, 0);

vaddr_t map_anon(vmspace* vm, vaddr_t at, vsize_t size, uint32_t flags) {
    // uvm_map takes the address by pointer, so it works on a copy; the fixed flag makes it use
    // exactly `at`.
    vaddr_t va = at;
    EXPECT_EQ(uvm_map(&vm->map, &va, size, nullptr, UVM_UNKNOWN_OFFSET, 0,
                      flags | UVM_FLAG_FIXED | UVM_FLAG_OVERLAY), 0);
    return va;
}

TEST(uvm_glue, user_access_checks_and_wiring_follow_the_process_map) {
    glue_world t;
    vmspace* vm = t.parent->p_vmspace;
    const vaddr_t rw = map_anon(vm, 0x20000, 2 * PAGE_SIZE, vmtest::anon_rw);
    const vaddr_t ro = map_anon(vm, 0x30000, PAGE_SIZE, anon_ro);
    proc* saved = curproc;
    // uvm_useracc takes no process and looks at the current one, so the parent has to be current
    // for these four checks.
    curproc = t.parent;
    EXPECT_TRUE(uvm_useracc(rw + 10, 100, 0));
    EXPECT_TRUE(uvm_useracc(ro, 100, UVM_READ_ACCESS));
    EXPECT_FALSE(uvm_useracc(ro, 100, 0)) << "read-only";
    // From 0x21000 to 0x23000, while the mapping ends at 0x22000.
    EXPECT_FALSE(uvm_useracc(rw + PAGE_SIZE, 2 * PAGE_SIZE, UVM_READ_ACCESS)) << "hole after it";
    curproc = saved;

    pmap* pm = vm_map_pmap(&vm->map);
    // One page of bytes starting at offset 100 touches two pages, so both must be wired. The
    // unlock is given the same unrounded range.
    ASSERT_EQ(uvm_vslock(t.parent, rw + 100, PAGE_SIZE, VM_PROT_READ | VM_PROT_WRITE), 0);
    EXPECT_TRUE(hosted::vm_mapped_wired(pm, rw) && hosted::vm_mapped_wired(pm, rw + PAGE_SIZE));
    uvm_vsunlock(t.parent, rw + 100, PAGE_SIZE);
    EXPECT_FALSE(hosted::vm_mapped_wired(pm, rw));
    EXPECT_NE(uvm_vslock(t.parent, 0x50000, PAGE_SIZE, VM_PROT_READ), 0) << "nothing mapped there";
}

std::vector<uvm_coredump_state> walked;
// The number of segments to accept before record_segment fails with 5; -1 matches no size, so it
// never fails.
int fail_at = -1;
int record_segment(proc*, vnode*, cred*, uvm_coredump_state* st) {
    if (static_cast<int>(walked.size()) == fail_at) return 5;
    // Stores a copy, because the state belongs to the walk and is checked after the walk has
    // ended.
    walked.push_back(*st);
    return 0;
}

TEST(uvm_glue, core_walk_reports_user_segments_with_the_used_stack) {
    proc_table t;
    proc* p = t.add(SONPROC, P_INMEM, 0, 0);
    vmtest::boot();
    // The space reaches past the end of user space so that a page can be mapped there and be seen
    // to be left out.
    vmspace* vm = p->p_vmspace = uvmspace_alloc(PAGE_SIZE, VM_MAX_ADDRESS);
    walked.clear();
    fail_at = -1;
    EXPECT_EQ(uvm_coredump_walkmap(p, nullptr, nullptr, record_segment, nullptr), 0);
    EXPECT_TRUE(walked.empty());

    const vaddr_t stack_region = USER_SPACE_END - 0x10000;
    map_anon(vm, 0x10000, PAGE_SIZE, anon_ro);
    map_anon(vm, 0x20000, 3 * PAGE_SIZE, vmtest::anon_rw);
    map_anon(vm, stack_region, 0x8000, anon_ro);                 // an unused stack reserve
    map_anon(vm, stack_region + 0x8000, 0x8000, vmtest::anon_rw);
    map_anon(vm, USER_SPACE_END, PAGE_SIZE, vmtest::anon_rw);      // above user space
    vm->stack_limit_address = stack_region;
    // Four pages are in use, so the stack segment starts at USER_SPACE_END - 0x4000, in the middle
    // of the upper stack entry. The reserve below is not reported: five entries give three
    // segments.
    vm->stack_pages = 4;
    int cookie;
    ASSERT_EQ(uvm_coredump_walkmap(p, nullptr, nullptr, record_segment, &cookie), 0);
    ASSERT_EQ(walked.size(), 3u);
    EXPECT_EQ(walked[0].start, 0x10000u);
    // A read-only segment is still reported, but marked as having no contents to dump.
    EXPECT_EQ(walked[0].flags, UVM_COREDUMP_NODUMP);
    EXPECT_EQ(walked[1].end, 0x23000u);
    EXPECT_EQ(walked[1].flags, 0);
    EXPECT_EQ(walked[1].protection, VM_PROT_READ | VM_PROT_WRITE);
    EXPECT_EQ(walked[2].start, USER_SPACE_END - 0x4000);
    EXPECT_EQ(walked[2].end, USER_SPACE_END);
    EXPECT_EQ(walked[2].flags, UVM_COREDUMP_STACK);
    EXPECT_EQ(walked[2].cookie, &cookie);
    // The first error ends the walk.
    walked.clear();
    // The first segment is recorded and the second returns 5, which the walk must hand back
    // unchanged.
    fail_at = 1;
    EXPECT_EQ(uvm_coredump_walkmap(p, nullptr, nullptr, record_segment, nullptr), 5);
    EXPECT_EQ(walked.size(), 1u);
    // The table's destructor does not free address spaces, so the test does.
    uvmspace_free(vm);
}
}  // namespace
