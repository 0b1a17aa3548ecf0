// Trap signals a program ignores or blocks. Dropping such a signal (or leaving it pending)
// sends the program back to the instruction that trapped, which traps again, for ever: an
// unkillable spinning process any user can make, and a vfork parent stuck behind it. The
// signal ends the program with its default action instead. Children running as an ordinary
// user ignore or block SIGILL and run an undefined instruction, ignore or block SIGSEGV and
// touch an unmapped page, ignore SIGFPE and divide by zero: each ends with that signal, not
// by the alarm each sets as a backstop. A vfork parent whose child ignores SIGILL and runs an
// undefined instruction goes on. A handled trap signal still runs its handler.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "as_user.h"
#include "report.h"
#include "user/lib/ulib.h"

namespace {

enum : int { PROT_READ = 0x1, PROT_WRITE = 0x2, MAP_PRIVATE = 0x2, MAP_ANON = 0x1000 };
constexpr int backstop_seconds = 5;        // the child's alarm: it spins when the check fails
constexpr int handler_status = 42;

enum class how { ignore, block, catch_and_block, handle };
enum class fault { undefined_instruction, unmapped_page, divide_by_zero };

struct itimer { int32_t interval_sec, interval_usec, value_sec, value_usec; };

void set_alarm(int seconds) {
    itimer it{0, 0, seconds, 0};
    ulib_syscall(SYS_setitimer, 0, &it, nullptr);
}

void on_trap(int) { _exit(handler_status); }

bool arrange(int sig, how h) {
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = h == how::ignore ? SIG_IGN : h == how::block ? SIG_DFL : on_trap;
    if (sigaction(sig, &sa, nullptr) != 0) return false;
    if (h == how::block || h == how::catch_and_block) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    }
    return true;
}

// A page that was mapped and is not any more.
volatile int* unmapped_page() {
    void* p = reinterpret_cast<void*>(
        ulib_syscall(SYS_mmap, nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0, 0, 0));
    if (p == reinterpret_cast<void*>(-1) || ulib_syscall(SYS_munmap, p, 4096) != 0) return nullptr;
    return static_cast<volatile int*>(p);
}

volatile uint32_t zero = 0;

void raise_fault(fault f) {
    switch (f) {
    case fault::undefined_instruction:
        __asm__ volatile("ud2");
        break;
    case fault::unmapped_page:
        if (volatile int* p = unmapped_page()) *p = 1;
        break;
    case fault::divide_by_zero: {
        // Written out: the compiler may turn a division into comparisons.
        uint32_t lo = 1, hi = 0;
        __asm__ volatile("divl %2" : "+a"(lo), "+d"(hi) : "r"(zero));
        break;
    }
    }
}

// The vfork child: it runs on its parent's stack below the parent's stack pointer, so it
// only calls downwards and never returns.
[[noreturn]] void vfork_child() {
    set_alarm(backstop_seconds);
    __asm__ volatile("ud2");
    _exit(99);
}

// vfork with the child sent straight into `child` from inside the same instruction sequence:
// a child that returned from a vfork stub would overwrite the stub's frame, which the
// parent returns through. The child's pid, or -1.
pid_t vfork_into(void (*child)()) {
    pid_t r;
    __asm__ volatile(
        "pushl %[num]\n\t"
        "pushl $0\n\t"                     // where a call's return address would be
        "xorl %%eax, %%eax\n\t"
        "int $0x80\n\t"
        "jnc 1f\n\t"
        "movl $-1, %%eax\n\t"
        "jmp 2f\n"
        "1:\n\t"
        "testl %%eax, %%eax\n\t"
        "jnz 2f\n\t"
        "call *%[child]\n"
        "2:\n\t"
        "addl $8, %%esp"
        : "=a"(r)
        : [num] "i"(SYS_vfork), [child] "S"(child)
        : "memory", "cc", "ecx", "edx");
    return r;
}

struct trap_case {
    const char* name;
    int sig;
    how h;
    fault f;
};

}  // namespace

int main(int, char**, char**) {
    test_report r{"trapsig", 0};
    const trap_case cases[] = {
        {"ignored_sigill_ends_the_process", SIGILL, how::ignore, fault::undefined_instruction},
        {"blocked_sigill_ends_the_process", SIGILL, how::block, fault::undefined_instruction},
        {"ignored_sigsegv_ends_the_process", SIGSEGV, how::ignore, fault::unmapped_page},
        {"caught_but_blocked_sigsegv_ends_the_process", SIGSEGV, how::catch_and_block, fault::unmapped_page},
        {"ignored_sigfpe_ends_the_process", SIGFPE, how::ignore, fault::divide_by_zero},
        {"handled_sigsegv_runs_its_handler", SIGSEGV, how::handle, fault::unmapped_page},
    };
    for (const trap_case& c : cases) {
        pid_t pid = spawn_as(test_user, [&c] {
            if (!arrange(c.sig, c.h)) return 2;
            set_alarm(backstop_seconds);
            raise_fault(c.f);
            return 3;                      // the fault did not trap
        });
        int status = wait_bounded(pid, 4 * backstop_seconds);
        bool ok = c.h == how::handle ? WIFEXITED(status) && WEXITSTATUS(status) == handler_status
                                     : WIFSIGNALED(status) && WTERMSIG(status) == c.sig;
        char why[48];
        test_check(r, c.name, status != -1 && ok, "%s%s", status_words(status, why, sizeof why),
                   WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? ": ended by its alarm" : "");
    }

    // The vfork parent (an ordinary user too) waits in vfork until its child has ended.
    pid_t pid = spawn_as(test_user, [] {
        if (!arrange(SIGILL, how::ignore)) return 2;
        pid_t child = vfork_into(vfork_child);
        if (child < 0) return 3;
        int status = 0;
        if (waitpid(child, &status, 0) != child) return 4;
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return 5;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGILL ? 0 : 6;
    });
    int status = wait_bounded(pid, 4 * backstop_seconds);
    char why[48];
    test_check(r, "vfork_parent_goes_on_when_its_child_ignores_sigill",
               status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0,
               "%s (5: the child ended by its alarm)", status_words(status, why, sizeof why));
    return test_done(r);
}
