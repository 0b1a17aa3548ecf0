// The fake scheduler: fibers on ucontext, switched only by sleeps, yields and fibers_run.
#include "tests/host/support/hosted.h"

#include <ucontext.h>

#include <deque>
#include <memory>

#include "tests/host/support/fibers.h"

#include "core/sleep.h"

struct proc;
namespace hosted_fiber_procs {
proc* record(int slot, pid_t pid);
void set_current(proc* p);
proc* current();
}  // namespace hosted_fiber_procs

namespace hosted {
namespace {
constexpr size_t stack_bytes = 256 * 1024;

struct fiber {
    pid_t pid;
    proc* cur;                          // curproc while it runs; saved when it stops
    std::function<void()> body;
    fiber_state state = fiber_state::runnable;
    ucontext_t ctx;
    std::unique_ptr<char[]> stack;
    const volatile void* chan = nullptr;
    std::string wmesg;
    int priority = 0;
    int timo = 0;
    int result = 0;
    unsigned long sleep_seq = 0;
    std::string panic_text;
};

std::vector<std::unique_ptr<fiber>> fibers;
ucontext_t scheduler_ctx;
fiber_id running = no_fiber;
unsigned long next_sleep_seq;
pid_t main_process_id = 1;

void trampoline(int index) {
    fiber& f = *fibers[index];
    size_t start = console_text().size();
    try {
        f.body();
    } catch (const panic_exit&) {
        std::string out = console_text().substr(start);
        size_t p = out.rfind("panic: ");
        f.panic_text = p == std::string::npos ? out : out.substr(p + 7);
        if (!f.panic_text.empty() && f.panic_text.back() == '\n') f.panic_text.pop_back();
        reset_panic_state();
    }
    f.state = fiber_state::done;
    running = no_fiber;
    swapcontext(&f.ctx, &scheduler_ctx);
}

fiber& get(fiber_id f) { return *fibers.at(static_cast<size_t>(f)); }
}  // namespace

fiber_id fiber_spawn(pid_t pid, std::function<void()> body) {
    auto f = std::make_unique<fiber>();
    f->pid = pid;
    f->cur = hosted_fiber_procs::record(static_cast<int>(fibers.size()) + 1, pid);
    if (f->cur == nullptr) throw std::length_error("too many fibers");
    f->body = std::move(body);
    f->stack.reset(new char[stack_bytes]);
    getcontext(&f->ctx);
    f->ctx.uc_stack.ss_sp = f->stack.get();
    f->ctx.uc_stack.ss_size = stack_bytes;
    f->ctx.uc_link = nullptr;
    fibers.push_back(std::move(f));
    int index = static_cast<int>(fibers.size() - 1);
    makecontext(&fibers.back()->ctx, reinterpret_cast<void (*)()>(trampoline), 1, index);
    return index;
}

void fibers_run() {
    if (running != no_fiber) throw std::logic_error("fibers_run inside a fiber");
    for (bool ran = true; ran;) {
        ran = false;
        for (size_t i = 0; i < fibers.size(); ++i) {
            if (fibers[i]->state != fiber_state::runnable) continue;
            running = static_cast<fiber_id>(i);
            proc* main_cur = hosted_fiber_procs::current();
            hosted_fiber_procs::set_current(fibers[i]->cur);
            swapcontext(&scheduler_ctx, &fibers[i]->ctx);
            fibers[i]->cur = hosted_fiber_procs::current();
            hosted_fiber_procs::set_current(main_cur);
            running = no_fiber;
            ran = true;
        }
    }
}

void fibers_reset() {
    fibers.clear();
    running = no_fiber;
    set_main_pid(1);
}

fiber_state fiber_state_of(fiber_id f) { return get(f).state; }
const volatile void* fiber_channel(fiber_id f) { return get(f).state == fiber_state::sleeping ? get(f).chan : nullptr; }
std::string fiber_wmesg(fiber_id f) { return get(f).wmesg; }
int fiber_priority(fiber_id f) { return get(f).priority; }
int fiber_timeout_ticks(fiber_id f) { return get(f).timo; }
std::string fiber_panic(fiber_id f) { return get(f).panic_text; }

int fibers_sleeping_on(const volatile void* chan) {
    int n = 0;
    for (auto& f : fibers) n += f->state == fiber_state::sleeping && f->chan == chan;
    return n;
}

bool fiber_interrupt(fiber_id id, int error) {
    fiber& f = get(id);
    if (f.state != fiber_state::sleeping || !(f.priority & PCATCH)) return false;
    fiber_unblock(id, error);
    return true;
}

bool fiber_timeout(fiber_id id) {
    fiber& f = get(id);
    if (f.state != fiber_state::sleeping || f.timo == 0) return false;
    fiber_unblock(id, 35);    // timed out
    return true;
}

void fiber_yield() {
    if (running == no_fiber) return;
    fiber& f = get(running);
    running = no_fiber;
    swapcontext(&f.ctx, &scheduler_ctx);
}

fiber_id fiber_current() { return running; }
void set_main_pid(pid_t pid) {
    main_process_id = pid;
    hosted_fiber_procs::set_current(pid == -1 ? nullptr : hosted_fiber_procs::record(0, pid));
}

int fiber_block(const volatile void* chan, const char* wmesg, int priority, int timo) {
    if (running == no_fiber) throw sleep_outside_fiber{wmesg};
    fiber& f = get(running);
    f.state = fiber_state::sleeping;
    f.chan = chan;
    f.wmesg = wmesg ? wmesg : "";
    f.priority = priority;
    f.timo = timo;
    f.sleep_seq = next_sleep_seq++;
    f.result = 0;
    running = no_fiber;
    swapcontext(&f.ctx, &scheduler_ctx);
    return f.result;
}

void fiber_unblock(fiber_id id, int result) {
    fiber& f = get(id);
    if (f.state != fiber_state::sleeping) return;
    f.state = fiber_state::runnable;
    f.chan = nullptr;
    f.result = result;
}
}  // namespace hosted

// The kernel's sleep interface on the fibers.
[[gnu::weak]] int timed_sleep(const volatile void* chan, int priority, const char* wmesg, int timo, void*) {
    return hosted::fiber_block(chan, wmesg, priority, timo);
}

[[gnu::weak]] void wakeup(const volatile void* chan) {
    for (hosted::fiber_id i = 0; i < static_cast<int>(hosted::fibers.size()); ++i)
        if (hosted::fibers[i]->state == hosted::fiber_state::sleeping && hosted::fibers[i]->chan == chan)
            hosted::fiber_unblock(i, 0);
}

[[gnu::weak]] void wakeup_one(const volatile void* chan) {
    hosted::fiber_id best = hosted::no_fiber;
    for (hosted::fiber_id i = 0; i < static_cast<int>(hosted::fibers.size()); ++i) {
        auto& f = *hosted::fibers[i];
        if (f.state == hosted::fiber_state::sleeping && f.chan == chan &&
            (best == hosted::no_fiber || f.sleep_seq < hosted::fibers[best]->sleep_seq))
            best = i;
    }
    if (best != hosted::no_fiber) hosted::fiber_unblock(best, 0);
}
