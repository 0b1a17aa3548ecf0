// I/O ports from an ordinary user: the process's permission bitmap denies ports 0-1023, and
// every port from 1024 up lies past it, so an in instruction at any port traps (SIGBUS) for
// a process without I/O privilege. The child reads every port once as a byte, and as a word
// and a double word around the bitmap's end, catching the trap and stepping over the
// instruction, and reports the ports it read without one.
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "as_user.h"
#include "report.h"
#include "user/lib/ulib.h"

namespace {

// The part of the saved context the handler changes: the resume address.
struct saved_context {
    uint32_t segs[4];
    uint32_t regs[7];
    uint32_t eip;
};

volatile uint32_t traps;
volatile uint32_t step;                   // the length of the instruction being tried

void on_trap(int, int, saved_context* sc) {
    traps = traps + 1;
    sc->eip += step;
}

// One read of `port` of `size` bytes; true when it trapped. The port always goes in dx so
// that each instruction has the one length the handler steps over.
bool traps_at(uint16_t port, int size) {
    uint32_t before = traps;
    uint32_t v;
    if (size == 1) {
        step = 1;
        asm volatile("inb %%dx, %%al" : "=a"(v) : "d"(port), "a"(0) : "memory");
    } else if (size == 2) {
        step = 2;
        asm volatile("inw %%dx, %%ax" : "=a"(v) : "d"(port), "a"(0) : "memory");
    } else {
        step = 1;
        asm volatile("inl %%dx, %%eax" : "=a"(v) : "d"(port), "a"(0) : "memory");
    }
    return traps != before;
}

int every_port_traps() {
    struct sigaction sa{};
    sa.sa_handler = reinterpret_cast<sighandler_t>(reinterpret_cast<void*>(on_trap));
    sa.sa_flags = SA_NODEFER;
    if (sigaction(SIGBUS, &sa, nullptr) != 0 || sigaction(SIGSEGV, &sa, nullptr) != 0) return 2;
    uint32_t open_ports = 0, first = 0, last = 0;
    const int sizes[] = {1, 2, 4};
    for (uint32_t port = 0; port <= 0xffff; ++port)
        for (int size : sizes) {
            if (size > 1 && (port < 0x3f0 || port > 0x410)) continue;
            if (traps_at(static_cast<uint16_t>(port), size)) continue;
            if (open_ports++ == 0) first = port;
            last = port;
        }
    if (open_ports == 0) return 0;
    dprintf(1, "t_ioports: %u reads without a trap, ports %#x to %#x\n", open_ports, first, last);
    return 1;
}

}  // namespace

int main(int, char**, char**) {
    test_report r{"ioports", 0};
    int status = wait_bounded(spawn_as(test_user, [] { return every_port_traps(); }), 240);
    char why[48];
    test_check(r, "every_port_traps_for_an_ordinary_user",
               status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "%s",
               status_words(status, why, sizeof why));
    return test_done(r);
}
