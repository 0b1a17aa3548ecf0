// The C start-up and the end of a program: argument and environment vectors from the
// kernel's stack, constructors, main, atexit handlers, stream flushing.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "ulib.h"

char** environ;

namespace {
constexpr int atexit_max = 32;
void (*atexit_fns[atexit_max])();
int atexit_count;
}

extern "C" {
extern void (*__init_array_start[])() __attribute__((weak));
extern void (*__init_array_end[])() __attribute__((weak));
}

void ulib_start(uint32_t* sp) {
    int argc = static_cast<int>(sp[0]);
    char** argv = reinterpret_cast<char**>(sp + 1);
    char** envp = argv + argc + 1;
    environ = envp;
    for (void (**f)() = __init_array_start; f < __init_array_end; ++f) (*f)();
    exit(main(argc, argv, envp));
}

int atexit(void (*fn)()) {
    if (atexit_count == atexit_max) return -1;
    atexit_fns[atexit_count++] = fn;
    return 0;
}

void exit(int status) {
    while (atexit_count > 0) atexit_fns[--atexit_count]();
    ulib_stdio_flush_all();
    _exit(status);
}

void abort() {
    ulib_stdio_flush_all();
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGABRT);
    sigprocmask(SIG_UNBLOCK, &s, nullptr);
    signal(SIGABRT, SIG_DFL);
    kill(getpid(), SIGABRT);
    _exit(127);
}
