// Hosted user-access routines over the fake user memory of user_space.cc.
//
// Copies check the whole range first, as the real routines' fault recovery makes a faulting
// copy fail with 14; a piece that faults moves nothing here. Weak, so that a fuller hosted
// model elsewhere replaces them.
#include "tests/host/support/hosted.h"
#include "tests/host/support/no_host_macros.h"

#include "arch/i386/user_access.h"

namespace hosted {
// Copies a string between user memory at u and k, byte by byte, up to max bytes: 0 with the
// zero byte copied, 14 at the first faulting byte, 63 when no zero byte came.
static int user_string_copy(uint32_t u, char* k, size_t max, size_t* done, bool to_user) {
    for (size_t i = 0; i < max; ++i) {
        uint8_t* p = user_memory_ptr(u + i, 1);
        if (p == nullptr) {
            if (done) *done = i;
            return EFAULT;
        }
        if (to_user) *p = static_cast<uint8_t>(k[i]);
        else k[i] = static_cast<char>(*p);
        if (*p == 0) {
            if (done) *done = i + 1;
            return 0;
        }
    }
    if (done) *done = max;
    return ENAMETOOLONG;
}
}  // namespace hosted

extern "C" {
[[gnu::weak]] int copy_from_user(const void* uaddr, void* kaddr, size_t len) {
    uint8_t* p = hosted::user_memory_ptr(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uaddr)), len);
    if (p == nullptr) return EFAULT;
    std::memcpy(kaddr, p, len);
    return 0;
}

[[gnu::weak]] int copy_to_user(const void* kaddr, void* uaddr, size_t len) {
    uint8_t* p = hosted::user_memory_ptr(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uaddr)), len);
    if (p == nullptr) return EFAULT;
    std::memcpy(p, kaddr, len);
    return 0;
}

[[gnu::weak]] int kernel_copy_checked(const void* src, void* dst, size_t len) {
    std::memmove(dst, src, len);
    return 0;
}

[[gnu::weak]] long fetch_user_word(const void* uaddr) {
    uint8_t* p = hosted::user_memory_ptr(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uaddr)), 4);
    if (p == nullptr) return -1;
    uint32_t v;
    std::memcpy(&v, p, 4);
    return static_cast<long>(v);
}

[[gnu::weak]] int store_user_byte(void* uaddr, int v) {
    uint8_t* p = hosted::user_memory_ptr(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uaddr)), 1);
    if (p == nullptr) return -1;
    *p = static_cast<uint8_t>(v);
    return 0;
}

// The interrupt-time forms: a faulting range stands for a page that is not resident.
[[gnu::weak]] int fetch_user_short_intr(const void* uaddr) {
    uint8_t* p = hosted::user_memory_ptr(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uaddr)), 2);
    if (p == nullptr) return -1;
    return p[0] | p[1] << 8;
}

[[gnu::weak]] int store_user_short_intr(void* uaddr, int v) {
    uint8_t* p = hosted::user_memory_ptr(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uaddr)), 2);
    if (p == nullptr) return -1;
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    return 0;
}

[[gnu::weak]] int copy_string_from_user(const void* uaddr, void* kaddr, size_t max, size_t* done) {
    return hosted::user_string_copy(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uaddr)),
                                    static_cast<char*>(kaddr), max, done, false);
}

[[gnu::weak]] int copy_string_to_user(const void* kaddr, void* uaddr, size_t max, size_t* done) {
    return hosted::user_string_copy(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uaddr)),
                                    const_cast<char*>(static_cast<const char*>(kaddr)), max,
                                    done, true);
}

// Kernel-to-kernel string copy: no range check, as in the kernel.
[[gnu::weak]] int copy_string_kernel(const void* src, void* dst, size_t max, size_t* done) {
    auto* s = static_cast<const char*>(src);
    auto* d = static_cast<char*>(dst);
    for (size_t i = 0; i < max; ++i) {
        if ((d[i] = s[i]) == '\0') {
            if (done) *done = i + 1;
            return 0;
        }
    }
    if (done) *done = max;
    return ENAMETOOLONG;
}
}

// The signal trampoline the native emulation copies to the top of every new user stack:
// 24 bytes of breakpoints here, so that a test can find them where they belong.
asm(".pushsection .rodata\n"
    ".weak signal_trampoline\n.weak signal_trampoline_end\n"
    "signal_trampoline:\n.fill 24,1,0xcc\nsignal_trampoline_end:\n"
    ".popsection\n");
