// User-copy throughput in the booted kernel: copy_to_user and copy_from_user of 16, 64,
// 1024 and 4096 bytes between a kernel buffer and a user page mapped by hand. Cycles per
// operation from the time-stamp counter, best of five rounds.
#include "arch/i386/machdep.h"
#include "arch/i386/user_access.h"
#include "bench/bench.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "tests/kernel/ktest.h"

namespace {
constexpr uint32_t USER_VA = 0x00003000;
alignas(4096) uint32_t copy_page_table[1024];
alignas(4096) uint8_t copy_user_page[4096];
alignas(16) uint8_t copy_kbuf[4096];

volatile uint32_t* pdir() { return reinterpret_cast<volatile uint32_t*>(bootstrap_page_directory + KERNBASE); }
}  // namespace

KTEST(bench_copy) {
    memset(copy_page_table, 0, sizeof copy_page_table);
    copy_page_table[USER_VA >> 12] = (reinterpret_cast<uint32_t>(copy_user_page) - KERNBASE) | 0x7;
    pdir()[0] = (reinterpret_cast<uint32_t>(copy_page_table) - KERNBASE) | 0x7;
    __asm__ volatile("movl %%cr3, %%eax; movl %%eax, %%cr3" ::: "eax", "memory");
    void* user = reinterpret_cast<void*>(USER_VA);
    int errors = 0;
    for (uint32_t size : {16u, 64u, 1024u, 4096u}) {
        uint64_t out = bench_best_cycles(1000, [&] { errors += copy_to_user(copy_kbuf, user, size); });
        uint64_t in = bench_best_cycles(1000, [&] { errors += copy_from_user(user, copy_kbuf, size); });
        printf("bench_copy: %u bytes: copy_to_user %llu cycles, copy_from_user %llu cycles\n", size,
               static_cast<unsigned long long>(out), static_cast<unsigned long long>(in));
    }
    uint64_t fetch = bench_best_cycles(1000, [&] { errors += fetch_user_word(user) == -1; });
    printf("bench_copy: fetch_user_word %llu cycles\n", static_cast<unsigned long long>(fetch));
    pdir()[0] = 0;
    __asm__ volatile("movl %%cr3, %%eax; movl %%eax, %%cr3" ::: "eax", "memory");
    KTEST_CHECK(errors == 0);
}
