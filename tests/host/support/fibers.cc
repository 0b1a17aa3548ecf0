// The fake scheduler: fibers on ucontext under the kernel's sleep queues and run queues, and
// the hosted context switch that moves the processor between them.
//
// The test's own context is the scheduler's home: a fiber that switches away hands the
// process it picked (already taken off its run queue, as the real switch does) back to
// fibers_run, which resumes that process's fiber; an empty pick means idle, and fibers_run
// returns.
#include "tests/host/support/hosted.h"

#include <ucontext.h>

#include <memory>

#include "tests/host/support/fibers.h"
#include "tests/host/support/proc_record.h"

#include "arch/i386/cpu.h"
#include "arch/i386/intr.h"
#include "arch/i386/pcb.h"
#include "arch/i386/vm_machdep.h"
#include "core/callout.h"
#include "core/kern_clock.h"
#include "core/kern_synch.h"
#include "core/proc.h"

namespace hosted {
sleep_outside_fiber::sleep_outside_fiber(const char* w)
    : std::logic_error(std::string("timed_sleep in the test's own context (\"") + (w ? w : "") +
                       "\"): nothing could ever wake it; sleep in a fiber"),
      wmesg(w) {}

namespace {
constexpr size_t stack_bytes = 256 * 1024;
constexpr int K_ERESTART = -3;
// Yields in a row that found nothing else to run before a fiber counts as spinning.
constexpr int spin_limit = 10000;

struct fiber {
    proc* p = nullptr;                     // the process it runs as
    std::unique_ptr<proc_record> own;      // its own record, when fiber_spawn made one
    std::function<void()> body;
    bool done = false;
    ucontext_t ctx;
    std::unique_ptr<char[]> stack;
    std::string wmesg;                     // of the last sleep
    int priority = 0;
    int timo = 0;
    std::string panic_text;
};

std::vector<std::unique_ptr<fiber>> fibers;
struct fiber_ended {};                     // thrown by fiber_exit, caught by the trampoline
ucontext_t home_ctx;                       // the test's own context, inside fibers_run
fiber_id running = no_fiber;
proc* handoff;                             // what a fiber picked when it left the processor
unsigned long resumes;                     // fibers resumed by fibers_run
int spins;                                 // yields in a row that found nothing else to run
std::unique_ptr<proc_record> main_record;

fiber& get(fiber_id f) { return *fibers.at(static_cast<size_t>(f)); }

fiber_id live_fiber_of(const proc* p) {
    for (size_t i = 0; i < fibers.size(); ++i)
        if (!fibers[i]->done && fibers[i]->p == p) return static_cast<fiber_id>(i);
    return no_fiber;
}

bool asleep(const proc* p) { return p->p_stat == SSLEEP || p->p_stat == SSTOP; }

// What the real switch does with interrupts disabled: queue changes that every level is
// shut out of. Blocks every source for the scope and puts the mask back as it was, without
// running what became pending meanwhile (the real code's sti does not either).
class sources_blocked {
public:
    sources_blocked() : saved_(cpl) { cpl_or(level_masks[IPL_HIGH]); }
    ~sources_blocked() { cpl = saved_; }
    sources_blocked(const sources_blocked&) = delete;
    sources_blocked& operator=(const sources_blocked&) = delete;
private:
    uint32_t saved_;
};

// The pick of the real switch: the first process of the best non-empty run queue, off its
// queue and running.
proc* pick_next() {
    if (run_queue_mask == 0) return nullptr;
    sources_blocked off;
    proc* p = run_queues[__builtin_ctz(run_queue_mask)].ph_link;
    runqueue_remove(p);
    resched_wanted = 0;
    p->p_stat = SONPROC;
    return p;
}

void make_runnable(proc* p) {
    sources_blocked off;
    if (run_queues[0].ph_link == nullptr) runqueue_init();
    p->p_stat = SRUN;
    runqueue_insert(p);
}

// Leaves the processor from inside a fiber: hands `next` to fibers_run.
void leave(fiber& f, proc* next) {
    handoff = next;
    running = no_fiber;
    swapcontext(&f.ctx, &home_ctx);
}

void trampoline(int index) {
    fiber& f = *fibers[index];
    size_t start = console_text().size();
    try {
        f.body();
    } catch (const fiber_ended&) {
    } catch (const panic_exit&) {
        f.panic_text = panic_text_since(start);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "fiber " << index << " (pid " << f.p->p_pid << "): " << e.what();
    } catch (...) {
        ADD_FAILURE() << "fiber " << index << " (pid " << f.p->p_pid << "): unknown exception";
    }
    f.done = true;
    leave(f, pick_next());
}

// Takes a process of the layer off every queue and stops its timeout.
void detach(proc* p) {
    callout_stop(&p->p_tsleep_ch);
    sources_blocked off;
    if (p->p_wchan != nullptr) sleep_queue_remove(p);
    if (p->p_stat == SRUN && p->p_back != nullptr) runqueue_remove(p);
}

fiber_id spawn(proc* p, std::unique_ptr<proc_record> own, std::function<void()> body) {
    if (live_fiber_of(p) != no_fiber) throw std::logic_error("the process already has a fiber");
    auto f = std::make_unique<fiber>();
    f->p = p;
    f->own = std::move(own);
    f->body = std::move(body);
    f->stack.reset(new char[stack_bytes]);
    getcontext(&f->ctx);
    f->ctx.uc_stack.ss_sp = f->stack.get();
    f->ctx.uc_stack.ss_size = stack_bytes;
    f->ctx.uc_link = nullptr;
    fibers.push_back(std::move(f));
    int index = static_cast<int>(fibers.size() - 1);
    makecontext(&fibers.back()->ctx, reinterpret_cast<void (*)()>(trampoline), 1, index);
    detach(p);                             // a fresh start: off any queue a test left it on
    make_runnable(p);
    return index;
}

}  // namespace

void proc_record_init(proc_record& r, pid_t pid, uint32_t uid) {
    proc* p = &r.p;
    p->p_pid = pid;
    p->p_stat = SONPROC;
    p->p_flag = P_INMEM;
    p->p_nice = NZERO;
    p->p_priority = p->p_usrpri = PUSER;
    p->p_cpu = &cpu_info_primary;
    r.cr.cr_ref = 1;
    r.cr.cr_uid = uid;
    r.cr.cr_ngroups = 1;
    r.pc.pc_ucred = &r.cr;
    r.pc.p_ruid = r.pc.p_svuid = uid;
    r.pc.p_refcnt = 1;
    p->p_cred = &r.pc;
    for (rlimit& l : r.lim.pl_rlimit) l.rlim_cur = l.rlim_max = RLIM_INFINITY;
    r.lim.pl_corename = corename_default;
    r.lim.pl_refcnt = 1;
    p->p_limit = &r.lim;
    p->p_stats = &r.stats;
    p->p_addr = r.uarea;
    r.sa.sa_refcnt = 1;
    r.sa.sa_actions[SIG_RESTARTING].sa_flags = SA_RESTART;
    r.sa.sa_actions[SIG_RESTARTING].sa_handler = 0x1000;
    r.sa.sa_actions[SIG_PLAIN].sa_handler = 0x1000;
    sigset_add(p->p_sigcatch, SIG_RESTARTING);
    sigset_add(p->p_sigcatch, SIG_PLAIN);
    p->p_sigacts = &r.sa;
    callout_init(&p->p_tsleep_ch);
    callout_init(&p->p_realit_ch);
}

fiber_id fiber_spawn(pid_t pid, std::function<void()> body) {
    auto r = std::make_unique<proc_record>();
    proc_record_init(*r, pid);
    proc* p = &r->p;
    return spawn(p, std::move(r), std::move(body));
}

fiber_id fiber_spawn_as(proc* p, std::function<void()> body) { return spawn(p, nullptr, std::move(body)); }

void fibers_run() {
    if (running != no_fiber) throw std::logic_error("fibers_run inside a fiber");
    if (run_queues[0].ph_link == nullptr) runqueue_init();
    proc* home_proc = curproc;
    uint32_t home_cpl = cpl;
    for (proc* next = pick_next(); next != nullptr;) {
        fiber_id id = live_fiber_of(next);
        if (id == no_fiber) {
            ADD_FAILURE() << "process " << next->p_pid << " is runnable but has no fiber";
            make_runnable(next);
            break;
        }
        running = id;
        curproc = next;
        handoff = nullptr;
        ++resumes;
        swapcontext(&home_ctx, &get(id).ctx);
        next = handoff;
    }
    running = no_fiber;
    curproc = home_proc;
    cpl = home_cpl;
}

bool fibers_run_to_end() {
    fibers_run();
    bool all = true;
    for (size_t i = 0; i < fibers.size(); ++i) {
        fiber& f = *fibers[i];
        if (f.done) continue;
        all = false;
        ADD_FAILURE() << "every fiber is blocked: fiber " << i << " (pid " << f.p->p_pid << ") sleeps on \""
                      << (f.p->p_wmesg ? f.p->p_wmesg : "") << "\"";
    }
    return all;
}

void fibers_reset() {
    if (running != no_fiber) throw std::logic_error("fibers_reset inside a fiber");
    if (run_queues[0].ph_link == nullptr) runqueue_init();
    for (auto& f : fibers)
        if (!f->done) detach(f->p);
    fibers.clear();
    running = no_fiber;
    spins = 0;
    cold = 0;
    set_main_pid(1);
}

fiber_state fiber_state_of(fiber_id id) {
    fiber& f = get(id);
    if (f.done) return fiber_state::done;
    return asleep(f.p) ? fiber_state::sleeping : fiber_state::runnable;
}
proc* fiber_proc(fiber_id f) { return get(f).p; }
const volatile void* fiber_channel(fiber_id id) {
    fiber& f = get(id);
    return !f.done && asleep(f.p) ? f.p->p_wchan : nullptr;
}
std::string fiber_wmesg(fiber_id f) { return get(f).wmesg; }
int fiber_priority(fiber_id f) { return get(f).priority; }
int fiber_timeout_ticks(fiber_id f) { return get(f).timo; }
std::string fiber_panic(fiber_id f) { return get(f).panic_text; }

int fibers_sleeping_on(const volatile void* chan) {
    int n = 0;
    for (auto& f : fibers) n += !f->done && f->p->p_stat == SSLEEP && f->p->p_wchan == chan;
    return n;
}

bool fiber_interrupt(fiber_id id, int error) {
    fiber& f = get(id);
    if (f.done || f.p->p_stat != SSLEEP || !(f.p->p_flag & P_SINTR)) return false;
    proc_signal(f.p, error == K_ERESTART ? SIG_RESTARTING : SIG_PLAIN, 1);
    return true;
}

bool fiber_timeout(fiber_id id) {
    fiber& f = get(id);
    proc* p = f.p;
    if (f.done || !asleep(p) || p->p_wchan == nullptr || !callout_pending(&p->p_tsleep_ch)) return false;
    callout_stop(&p->p_tsleep_ch);
    sleep_timeout(p);
    return true;
}

void fiber_yield() {
    if (running == no_fiber) return;
    unsigned long before = resumes;
    yield_cpu();
    if (resumes != before) {
        spins = 0;
    } else if (++spins >= spin_limit) {
        spins = 0;
        throw fiber_spinning("a fiber keeps yielding while every other fiber is blocked");
    }
}

void fiber_exit() {
    if (running == no_fiber) throw std::logic_error("fiber_exit outside a fiber");
    throw fiber_ended{};
}

fiber_id fiber_current() { return running; }

void set_main_pid(pid_t pid) {
    if (main_record) detach(&main_record->p);
    if (pid == -1) {
        curproc = nullptr;
        return;
    }
    main_record = std::make_unique<proc_record>();
    proc_record_init(*main_record, pid);
    curproc = &main_record->p;
}
}  // namespace hosted

// The hosted context switch. In a fiber: picks the next process from the run queues; the
// same process returns at once, another is handed to fibers_run (and this fiber resumes
// when fibers_run picks its process again). In the test's own context: a sleep throws, a
// yield runs the runnable fibers first.
extern "C" proc* context_switch(proc* old) {
    using namespace hosted;
    uint32_t saved_cpl = cpl;
    if (running == no_fiber) {
        if (old != nullptr && old->p_stat == SRUN) {
            if (old->p_back != nullptr) {
                sources_blocked off;
                runqueue_remove(old);
            }
            old->p_stat = SONPROC;
            fibers_run();
            curproc = old;
            cpl = saved_cpl;
            return old;
        }
        if (old != nullptr) {
            detach(old);
            old->p_stat = SONPROC;
            old->p_flag &= ~P_SINTR;
        }
        curproc = old;
        throw sleep_outside_fiber(old ? old->p_wmesg : nullptr);
    }
    fiber& f = get(running);
    if (old != f.p) {
        // The body pointed curproc at a record of its own: the fiber is that process now.
        fiber_id other = old ? live_fiber_of(old) : no_fiber;
        if (old == nullptr || (other != no_fiber && other != running))
            throw std::logic_error("context_switch from a process another fiber runs as");
        f.p = old;
    }
    if (old->p_stat == SSLEEP) {
        f.wmesg = old->p_wmesg ? old->p_wmesg : "";
        f.priority = old->p_priority | ((old->p_flag & P_SINTR) ? PCATCH : 0);
        f.timo = callout_pending(&old->p_tsleep_ch)
                     ? static_cast<int>(old->p_tsleep_ch.c_time - hardclock_ticks) : 0;
    }
    // No process on the processor, nothing masked: pending interrupts run now.
    curproc = nullptr;
    spl_restore(0);
    proc* next = pick_next();
    if (next != old) {
        leave(f, next);
        // Resumed: fibers_run picked this process and made it current.
    }
    curproc = old;
    cpl = saved_cpl;
    return old;
}
