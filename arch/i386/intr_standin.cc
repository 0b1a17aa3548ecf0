// Stand-ins for what the interrupt code calls of its neighbours, until they are built in:
// the log (straight to the console), the asynchronous-system-trap flag and the trap handler.
// The real definitions win at link time.
#include <cstdarg>

#include "core/kprintf.h"

[[gnu::weak]] void log(int, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

extern "C" {
[[gnu::weak]] volatile int ast_pending;
[[gnu::weak]] void trap(void*) {}
}
