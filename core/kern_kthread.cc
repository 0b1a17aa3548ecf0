// Kernel threads and the queue of creation functions asked for before process 1 exists.
//
// Rules:
// - A kernel thread is a child of process 0 sharing its address space, directories,
//   descriptor table and signal actions; process 1 waits for none of them.
// - The deferred queue is served once, in order of arrival, by main.
#include "core/kern_kthread.h"

#include "core/kern_exit.h"
#include "core/kern_fork.h"
#include "core/kprintf.h"
#include "core/malloc.h"
#include "core/malloc_types.h"
#include "core/proc.h"
#include "core/sleep.h"

namespace {
struct kthread_q {
    kthread_q* kq_next;
    void (*kq_func)(void*);
    void* kq_arg;
};
kthread_q* kthread_queue;
kthread_q** kthread_queue_tail = &kthread_queue;
bool kthread_create_now;
}  // namespace

// Process context; may sleep.
int kthread_create_named(void (*func)(void*), void* arg, proc** out, const char* fmt, ...) {
    assert_may_sleep();
    proc* p;
    int error = fork_process(&proc0, FORK_SHAREVM | FORK_SHARECWD | FORK_SHAREFILES | FORK_SHARESIGS,
                             SIGCHLD, nullptr, 0, func, arg, nullptr, &p);
    if (error != 0) return error;
    p->p_flag |= P_INMEM | P_SYSTEM | P_NOCLDWAIT;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(p->p_comm, 16, fmt, ap);
    va_end(ap);
    if (out != nullptr) *out = p;
    return 0;
}

void kthread_exit(int status) {
    proc* p = curproc;
    if (status != 0)
        printf("WARNING: thread `%s' (%d) exits with status %d\n", p->p_comm, p->p_pid, status);
    process_exit(p, w_exitcode(status, 0));
}

void kthread_create_deferred(void (*func)(void*), void* arg) {
    if (kthread_create_now) {
        func(arg);
        return;
    }
    auto* kq = static_cast<kthread_q*>(malloc(sizeof(kthread_q), M_TEMP, M_NOWAIT));
    if (kq == nullptr) panic("unable to allocate kthread_q");
    kq->kq_next = nullptr;
    kq->kq_func = func;
    kq->kq_arg = arg;
    *kthread_queue_tail = kq;
    kthread_queue_tail = &kq->kq_next;
}

void kthread_run_deferred_queue() {
    kthread_create_now = true;
    while (kthread_q* kq = kthread_queue) {
        if ((kthread_queue = kq->kq_next) == nullptr) kthread_queue_tail = &kthread_queue;
        kq->kq_func(kq->kq_arg);
        free(kq, M_TEMP);
    }
}
