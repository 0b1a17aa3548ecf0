// The fakes below fork and exit: u-area reservation, the address-space glue and the
// machine's fork, exit and reap halves.
#include "tests/host/core/fork_fixture.h"


#include <algorithm>
#include <new>

#include "arch/i386/intr.h"
#include "arch/i386/pcb.h"
#include "arch/i386/vm_machdep.h"
#include "arch/i386/trap_md.h"
#include "core/file.h"
#include "core/filedesc.h"
#include "core/kern_sig.h"
#include "core/lib/libkern.h"
#include "tests/host/support/fibers.h"
#include "vm/uvm.h"
#include "vm/uvm_km.h"
#include "vm/uvm_page.h"

namespace fork_fake {
int valloc_failures;
int uareas_live;
std::vector<std::string> events;
std::function<void(proc*)> on_child_return;
}  // namespace fork_fake

using namespace fork_fake;

namespace {
// The u-areas not yet freed by uvm_exit; a test's children that never exit give theirs back
// at tear-down.
std::vector<void*> live_uareas;
}  // namespace

vaddr_t uvm_km_valloc_align(vm_map*, vsize_t size, vsize_t) {
    // Each refused call uses up one failure, so with the count at 2 the first two calls return 0
    // as the address and the third succeeds.
    if (valloc_failures > 0) {
        --valloc_failures;
        return 0;
    }
    // The alignment given here must match the one in both deletes, in uvm_exit and in TearDown.
    void* m = ::operator new(size, std::align_val_t(16));
    memset(m, 0, size);
    ++uareas_live;
    live_uareas.push_back(m);
    return reinterpret_cast<vaddr_t>(m);
}

// The child's start: a fiber that calls func(arg) when the child is first switched to.
void uvm_fork(proc* p1, proc* p2, bool shared, void*, uint32_t, void (*func)(void*), void* arg) {
    // No address space is ever copied: a sharing child gets the parent's pointer, any other child
    // gets none.
    p2->p_vmspace = shared ? p1->p_vmspace : nullptr;
    // The statistics sit in the u-area right behind the pcb, so p_addr must be set before this
    // call, and the pointer dies with the u-area.
    p2->p_stats = reinterpret_cast<proc_stats*>(p2->p_addr + sizeof(pcb));
    p2->p_stats->p_timer[1] = p1->p_stats->p_timer[1];
    hosted::proc_spawn(p2, [func, arg] { func(arg); });
    // fork_process queues it itself.
    spl_guard s(IPL_CLOCK);
    // The removal has to follow proc_spawn, which has queued the child; left there, the child
    // would be queued twice.
    runqueue_remove(p2);
    p2->p_stat = 0;
}

void uvm_exit(proc* p) {
    events.push_back("uvm_exit " + std::to_string(p->p_pid));
    // The u-area leaves the list before it is freed, or TearDown would free it a second time.
    if (auto it = std::find(live_uareas.begin(), live_uareas.end(), p->p_addr); it != live_uareas.end())
        live_uareas.erase(it);
    ::operator delete(p->p_addr, std::align_val_t(16));
    --uareas_live;
    p->p_addr = nullptr;
    p->p_vmspace = nullptr;
    p->p_flag &= ~P_INMEM;
}

void uvm_swapin(proc* p) {
    events.push_back("swapin " + std::to_string(p->p_pid));
    p->p_flag |= P_INMEM;
}

void cpu_wait(proc* p) { events.push_back("cpu_wait " + std::to_string(p->p_pid)); }

void cpu_exit(proc* p) {
    // The process is handed over before its fiber ends, since nothing after that would run. Its
    // u-area stays until uvm_exit.
    process_exit_queue(p);
    hosted::fiber_exit();
}

void child_return(void* arg) {
    if (on_child_return) on_child_return(static_cast<proc*>(arg));
}

void fork_world::SetUp() {
    proc_world::SetUp();
    static bool file_pools;
    // The flag outlives the fixture object, so the file and signal set-up runs for the first test
    // only, while the state below is reset for each one.
    if (!file_pools) {
        file_init();
        signal_init();
        file_pools = true;
    }
    saved_maxproc = maxproc;
    nprocs = 0;
    lastpid = 0;
    pidchecked = 0;
    valloc_failures = 0;
    uareas_live = 0;
    events.clear();
    on_child_return = nullptr;
    uvmexp.forks = uvmexp.forks_waiting = uvmexp.forks_sharing_vm = 0;
    initproc = hosted::proc_make(1);
}

void fork_world::TearDown() {
    // The callback is global and may refer to locals of the finished test, so it is dropped first.
    on_child_return = nullptr;
    initproc = nullptr;
    maxproc = saved_maxproc;
    proc_world::TearDown();
    // Children that never exited keep p_stats inside these u-areas, so the memory goes only after
    // the process world is down.
    for (void* m : live_uareas) ::operator delete(m, std::align_val_t(16));
    live_uareas.clear();
}

void fork_world::give_tables(proc* p) {
    p->p_fd = fdtable_create();
    auto* c = static_cast<cwdinfo*>(pool_get(&cwdi_pool, PR_WAITOK));
    *c = cwdinfo{nullptr, nullptr, CMASK, 1};
    p->p_cwdi = c;
}

proc* fork_world::make_proc(pid_t pid, uint32_t uid) {
    proc* p = hosted::proc_make(pid, uid);
    give_tables(p);
    // Both directions of the link are set, parent pointer and child list. initproc must exist, so
    // SetUp has to have run.
    p->p_pptr = initproc;
    initproc->p_children.insert_head(p);
    return p;
}

void fork_world::start_reaper() {
    proc* r = hosted::proc_make(3);
    give_tables(r);
    hosted::proc_spawn(r, [] { reaper(nullptr); });
    // Running the scheduler here lets the reaper start before the test makes its first exit.
    hosted::sched_run();
}
