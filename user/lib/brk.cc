// The program break: brk asks the kernel for a new end of the data segment (it works in
// whole pages); sbrk keeps the exact break in the library, starting at the end of the bss.
#include <errno.h>
#include <unistd.h>

#include "ulib.h"

extern "C" char _end[];

namespace {
char* cur_break;
}

int brk(void* end) {
    if (ulib_syscall(SYS_brk, end) < 0) return -1;
    cur_break = static_cast<char*>(end);
    return 0;
}

void* sbrk(intptr_t increment) {
    if (cur_break == nullptr) cur_break = _end;
    char* old = cur_break;
    if (increment == 0) return old;
    char* want = old + increment;
    if ((increment > 0 && want < old) || (increment < 0 && want > old)) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    if (brk(want) < 0) return reinterpret_cast<void*>(-1);
    return old;
}
