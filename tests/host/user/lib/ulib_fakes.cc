// The fake kernel under the hosted user library: system calls that record writes and answer
// reads from a script, a break over a fixed arena, and the few program-level names the
// library expects from its start-up code.
#include "ulib_test.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

ulib_fake_kernel ulib_fake;

namespace {
// The fake break: 1 MB, page-aligned like the real data segment's end.
alignas(4096) char arena[1 << 20];
}

void ulib_fake_reset() {
    for (auto& w : ulib_fake.written) w.clear();
    for (int& n : ulib_fake.writes) n = 0;
    ulib_fake.input.clear();
    ulib_fake.input_pos = 0;
    ulib_fake.read_chunk = 0;
}

extern "C" {
char** ulib_environ;

void* ulib_sbrk(intptr_t increment) {
    if (increment < 0 || ulib_fake.heap_used + static_cast<size_t>(increment) > sizeof(arena)) {
        ulib_errno = 12;                   // ENOMEM
        return reinterpret_cast<void*>(-1);
    }
    void* p = arena + ulib_fake.heap_used;
    ulib_fake.heap_used += static_cast<size_t>(increment);
    return p;
}

[[noreturn]] void ulib_abort() { std::abort(); }

// The system-call numbers the fakes answer (those of the shared header).
enum { fake_read = 3, fake_write = 4, fake_close = 6, fake_ioctl = 54 };

int ulib_syscall(int number, ...) {
    va_list ap;
    va_start(ap, number);
    int result = -1;
    switch (number) {
    case fake_write: {
        int fd = va_arg(ap, int);
        const char* buf = va_arg(ap, const char*);
        size_t n = va_arg(ap, size_t);
        if (fd >= 0 && fd < 8) {
            ulib_fake.written[fd].append(buf, n);
            if (fd == 2) (void)::write(2, buf, n);         // death tests match messages on it
            ++ulib_fake.writes[fd];
            result = static_cast<int>(n);
        } else {
            ulib_errno = 9;                // EBADF
        }
        break;
    }
    case fake_read: {
        int fd = va_arg(ap, int);
        char* buf = va_arg(ap, char*);
        size_t n = va_arg(ap, size_t);
        if (fd != 0) {
            ulib_errno = 9;
            break;
        }
        size_t left = ulib_fake.input.size() - ulib_fake.input_pos;
        if (ulib_fake.read_chunk != 0 && n > ulib_fake.read_chunk) n = ulib_fake.read_chunk;
        if (n > left) n = left;
        std::memcpy(buf, ulib_fake.input.data() + ulib_fake.input_pos, n);
        ulib_fake.input_pos += n;
        result = static_cast<int>(n);
        break;
    }
    case fake_close: result = 0; break;
    case fake_ioctl: ulib_errno = 25; break;         // ENOTTY: no terminals here
    default: ulib_errno = 78; break;                 // ENOSYS
    }
    va_end(ap);
    return result;
}

long long ulib_syscall_q(int, ...) {
    ulib_errno = 78;
    return -1;
}
}
