// Process tracing through the booted kernel, by an ordinary user (uid 1000) tracing its own
// child: the child stops on a signal; the tracer reads a word of the child's memory (the
// child's value, not its own), writes a word and a block back, reads the child's registers,
// changes the one that carries the stopping call's result, and lets it go on; the child
// sees every change. Root's process cannot be attached by that user. The tracer executes this
// program afresh once it is the user, as a login shell would: a process that changed its
// ids, and its children, are not traced without privilege.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "arch/i386/process_machdep.h"
#include "as_uid.h"
#include "core/sys_process.h"
#include "report.h"

namespace {

constexpr uint32_t parent_word = 0x11111111, child_word = 0x22222222, written_word = 0x33333333;
constexpr uint32_t new_result = 0x1234;

volatile uint32_t word = parent_word;
uint8_t block[64];

int ptrace(int req, pid_t pid, uint32_t addr, int data) {
    errno = 0;
    return ulib_syscall(SYS_ptrace, req, pid, addr, data);
}
uint32_t address_of(const volatile void* p) { return reinterpret_cast<uint32_t>(p); }

// The traced child: its own values, then a stop; afterwards the tracer's changes are checked
// and reported as exit-status bits.
[[noreturn]] void child() {
    if (ptrace(PT_TRACE_ME, 0, 0, 0) != 0) _exit(64);
    word = child_word;
    memset(block, 0xaa, sizeof block);
    int result = kill(getpid(), SIGSTOP);
    int bad = 0;
    if (result != static_cast<int>(new_result)) bad |= 1;
    if (word != written_word) bad |= 2;
    for (uint32_t i = 0; i < sizeof block; ++i)
        if (block[i] != static_cast<uint8_t>(i)) bad |= 4;
    _exit(bad);
}

// Moves len bytes between the tracer's buf and the child's addr.
int piod(pid_t pid, int op, uint32_t addr, void* buf, uint32_t len) {
    ptrace_io_desc d{op, addr, address_of(buf), len};
    return ptrace(PT_IO, pid, address_of(&d), 0) == 0 && d.piod_len == len ? 0 : -1;
}

// The tracer, as the user; every failure is a distinct exit status.
int trace() {
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) child();
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) || WSTOPSIG(status) != SIGSTOP) return 2;

    // Memory: a word each way, then a block each way.
    if (static_cast<uint32_t>(ptrace(PT_READ_D, pid, address_of(&word), 0)) != child_word || errno != 0) return 3;
    if (ptrace(PT_WRITE_D, pid, address_of(&word), static_cast<int>(written_word)) != 0) return 4;
    uint8_t got[sizeof block];
    if (piod(pid, PIOD_READ_D, address_of(block), got, sizeof got) != 0) return 5;
    for (uint8_t b : got)
        if (b != 0xaa) return 6;
    for (uint32_t i = 0; i < sizeof got; ++i) got[i] = static_cast<uint8_t>(i);
    if (piod(pid, PIOD_WRITE_D, address_of(block), got, sizeof got) != 0) return 7;

    // Registers: stopped on its way out of kill, which returned 0 in eax, with its stack in
    // the user stack region; eax then carries the tracer's value instead.
    reg r{};
    if (ptrace(PT_GETREGS, pid, address_of(&r), 0) != 0) return 8;
    if (r.r_eax != 0 || r.r_esp < 0xbf000000u || r.r_esp >= 0xbfbfe000u || r.r_eip >= 0xbf000000u) return 9;
    r.r_eax = new_result;
    if (ptrace(PT_SETREGS, pid, address_of(&r), 0) != 0) return 10;
    reg again{};
    if (ptrace(PT_GETREGS, pid, address_of(&again), 0) != 0 || again.r_eax != new_result ||
        again.r_eip != r.r_eip)
        return 11;

    if (ptrace(PT_CONTINUE, pid, 1, 0) != 0) return 12;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 13;
    return WEXITSTATUS(status) == 0 ? 0 : 20 + WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc == 2 && strcmp(argv[1], "tracer") == 0) return trace();
    test_report r{"ptrace", 0};
    int status = run_as_user([argv] {
        char* args[] = {argv[0], const_cast<char*>("tracer"), nullptr};
        execv(argv[0], args);
        return 30;
    });
    test_check(r, "child_memory_and_registers", status == 0, "tracer status %d", status);
    // Root's process (this one) is not the user's to trace.
    const pid_t root = getpid();
    status = run_as_user([root] { return ptrace(PT_ATTACH, root, 0, 0) == -1 && errno == EPERM ? 0 : 1; });
    test_check(r, "root_process_refused", status == 0, "user status %d", status);
    return test_done(r);
}
