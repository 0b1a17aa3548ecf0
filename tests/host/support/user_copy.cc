// Hosted user-access routines over the fake user memory of user_space.cc.
//
// Copies check the whole range first, as the real routines' fault recovery makes a faulting
// copy fail with 14; a piece that faults moves nothing here. Weak, so that a fuller hosted
// model elsewhere replaces them.
#include "tests/host/support/hosted.h"

#include "arch/i386/user_access.h"

extern "C" {
[[gnu::weak]] int copy_from_user(const void* uaddr, void* kaddr, size_t len) {
    uint8_t* p = hosted::user_memory_ptr(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uaddr)), len);
    if (p == nullptr) return 14;
    std::memcpy(kaddr, p, len);
    return 0;
}

[[gnu::weak]] int copy_to_user(const void* kaddr, void* uaddr, size_t len) {
    uint8_t* p = hosted::user_memory_ptr(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uaddr)), len);
    if (p == nullptr) return 14;
    std::memcpy(p, kaddr, len);
    return 0;
}

[[gnu::weak]] int kernel_copy_checked(const void* src, void* dst, size_t len) {
    std::memmove(dst, src, len);
    return 0;
}

[[gnu::weak]] int store_user_byte(void* uaddr, int v) {
    uint8_t* p = hosted::user_memory_ptr(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uaddr)), 1);
    if (p == nullptr) return -1;
    *p = static_cast<uint8_t>(v);
    return 0;
}
}
