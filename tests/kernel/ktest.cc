// Runner of the in-kernel self-tests and the emulator test devices they use: the firmware
// configuration interface (selector port 0x510, data port 0x511) and the exit device at 0xf4.
#include "tests/kernel/ktest.h"

#include <cstdarg>

#include "arch/i386/cpufunc.h"
#include "arch/i386/intr.h"
#include "arch/i386/machdep.h"
#include "arch/i386/pmap.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/pool.h"
#include "core/test_hooks.h"
#include "dev/md/md.h"
#include "vm/uvm_map.h"
#include "vm/uvm_page.h"

extern "C" const ktest ktest_table_start[], ktest_table_end[];

namespace {
int failures_in_test;

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void fw_cfg_select(uint16_t key) { outw(0x510, key); }
void fw_cfg_bytes(uint8_t* p, uint32_t n) { while (n--) *p++ = inb(0x511); }

// What a test may not leave changed: the items out of each pool, the items in use of each
// malloc bucket and the free pages.
constexpr int max_counted_pools = 64;
struct leak_counters {
    int npools;
    const pool* pools[max_counted_pools];
    uint32_t nout[max_counted_pools];
    uint32_t malloc_inuse[KMEM_MAX_ITEM_BUCKET + 1];
    int32_t free_pages;                    // with kernel page tables and malloc's bucket pages
    int32_t allowed_pages;                 // fewer free pages the test may leave
};
leak_counters counted_from;                // the running test's starting point

// Gives back what the pools keep for later: cached objects and idle pages, of every pool,
// until none has anything left to give (the page headers' own pool empties last).
void settle_pools() {
    int saved = pool_idle_seconds;
    pool_idle_seconds = 0;
    for (int pass = 0; pass < 4; ++pass) {
        bool any = false;
        for (pool* pp = pool_list.first; pp; pp = pp->pr_poollist.next) any |= pool_reclaim_idle(pp);
        if (!any) break;
    }
    pool_idle_seconds = saved;
}

// Bucket pages are carved into items and kept by malloc for good: the pages of each bucket
// (a usage entry names the bucket on the first page of each) and the items on its free list
// give the items in use; the pages count as kept rather than as used.
int32_t count_malloc(leak_counters& c) {
    uint32_t runs[KMEM_MAX_ITEM_BUCKET + 1] = {};
    for (uint32_t i = 0; kmem_usage_table && i < kmem_map_pages; ++i) {
        int indx = kmem_usage_table[i].ku_indx;
        if (indx >= KMEM_MIN_BUCKET && indx <= KMEM_MAX_ITEM_BUCKET) ++runs[indx];
    }
    int32_t pages = 0;
    uint32_t s = spl_raise(IPL_VM);
    for (int indx = KMEM_MIN_BUCKET; indx <= KMEM_MAX_ITEM_BUCKET; ++indx) {
        uint32_t run_bytes = page_round(1u << indx);
        uint32_t free_items = 0;
        for (void* item = kmem_buckets[indx].kb_next; item; item = *static_cast<void**>(item))
            ++free_items;
        c.malloc_inuse[indx] = runs[indx] * (run_bytes >> indx) - free_items;
        pages += static_cast<int32_t>(runs[indx] * (run_bytes >> PAGE_SHIFT));
    }
    spl_restore(s);
    return pages;
}

void count_now(leak_counters& c) {
    settle_pools();
    c.npools = 0;
    for (const pool* pp = pool_list.first; pp && c.npools < max_counted_pools;
         pp = pp->pr_poollist.next) {
        c.pools[c.npools] = pp;
        c.nout[c.npools++] = pp->pr_nout;
    }
    // Kernel-map entries follow how fragmented the kernel's address space is, not what a
    // test owns: freeing ranges in another order than they were taken splits entries, and
    // unmapping part of an entry made while cold trades a static entry for a pool one. They
    // are not compared; their pool's pages count as kept, like malloc's bucket pages.
    for (int i = 0; i < c.npools; ++i)
        if (c.pools[i] == &uvm_map_entry_kmem_pool) c.nout[i] = 0;
    c.free_pages = uvmexp.free_pages + kernel_pde_count + count_malloc(c) +
                   static_cast<int32_t>(uvm_map_entry_kmem_pool.pr_npages);
    c.allowed_pages = 0;
}

// Fails the running test for every counter that differs from `before`, naming it.
void check_counters(const char* test, const leak_counters& before) {
    static leak_counters after;
    count_now(after);
    for (int i = 0; i < before.npools; ++i) {
        int j = 0;
        while (j < after.npools && after.pools[j] != before.pools[i]) ++j;
        uint32_t now = j < after.npools ? after.nout[j] : 0;
        if (now != before.nout[i])
            ktest_fail("%s: pool %s: %u items out before, %u after", test,
                       before.pools[i]->pr_wchan, before.nout[i], now);
    }
    for (int j = 0; j < after.npools; ++j) {
        int i = 0;
        while (i < before.npools && before.pools[i] != after.pools[j]) ++i;
        if (i == before.npools && after.nout[j] != 0)
            ktest_fail("%s: pool %s: made during the test, %u items out after it", test,
                       after.pools[j]->pr_wchan, after.nout[j]);
    }
    for (int indx = KMEM_MIN_BUCKET; indx <= KMEM_MAX_ITEM_BUCKET; ++indx) {
        if (after.malloc_inuse[indx] != before.malloc_inuse[indx])
            ktest_fail("%s: malloc %u-byte items: %u in use before, %u after", test, 1u << indx,
                       before.malloc_inuse[indx], after.malloc_inuse[indx]);
    }
    printf("ktest %s: free pages %d before, %d after\n", test, before.free_pages,
           after.free_pages);
    if (after.free_pages > before.free_pages ||
        after.free_pages < before.free_pages - before.allowed_pages)
        ktest_fail("%s: free pages: %d before, %d after", test, before.free_pages,
                   after.free_pages);
}

bool selected(const char* list, const char* name) {
    if (strcmp(list, "all") == 0) return true;
    size_t len = strlen(name);
    for (const char* p = list; *p;) {
        const char* q = p;
        while (*q && *q != ',') ++q;
        if (size_t(q - p) == len && strncmp(p, name, len) == 0) return true;
        p = *q ? q + 1 : q;
    }
    return false;
}
}  // namespace

int fw_cfg_read_file(const char* name, char* buf, int size) {
    uint8_t sig[4];
    fw_cfg_select(0x0000);
    fw_cfg_bytes(sig, 4);
    if (memcmp(sig, "QEMU", 4) != 0) return -1;
    uint8_t cnt[4];
    fw_cfg_select(0x0019);                 // the file directory
    fw_cfg_bytes(cnt, 4);
    uint32_t n = be32(cnt);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t ent[64];                   // size, selector, reserved, name[56]
        fw_cfg_bytes(ent, sizeof ent);
        if (strncmp(reinterpret_cast<const char*>(ent + 8), name, 56) != 0) continue;
        uint32_t len = be32(ent);
        uint16_t key = static_cast<uint16_t>((ent[4] << 8) | ent[5]);
        if (len >= uint32_t(size)) len = size - 1;
        fw_cfg_select(key);
        fw_cfg_bytes(reinterpret_cast<uint8_t*>(buf), len);
        buf[len] = 0;
        return static_cast<int>(len);
    }
    return -1;
}

void ktest_counters_restart() { count_now(counted_from); }
void ktest_counters_allow_pages(int pages) { counted_from.allowed_pages = pages; }

namespace {
leak_counters kept_from;                   // at ktest_counters_keep_begin

int pool_index(const leak_counters& c, const pool* pp) {
    for (int i = 0; i < c.npools; ++i)
        if (c.pools[i] == pp) return i;
    return -1;
}
}  // namespace

void ktest_counters_keep_begin() { count_now(kept_from); }

// Moves the running test's starting point by what was allocated since the matching begin.
void ktest_counters_keep_end() {
    static leak_counters now;
    count_now(now);
    for (int j = 0; j < now.npools; ++j) {
        int i = pool_index(kept_from, now.pools[j]);
        uint32_t grown = now.nout[j] - (i >= 0 ? kept_from.nout[i] : 0);
        int k = pool_index(counted_from, now.pools[j]);
        if (k < 0 && counted_from.npools < max_counted_pools) {
            k = counted_from.npools++;
            counted_from.pools[k] = now.pools[j];
            counted_from.nout[k] = 0;
        }
        if (k >= 0) counted_from.nout[k] += grown;
    }
    for (int indx = KMEM_MIN_BUCKET; indx <= KMEM_MAX_ITEM_BUCKET; ++indx)
        counted_from.malloc_inuse[indx] += now.malloc_inuse[indx] - kept_from.malloc_inuse[indx];
    counted_from.free_pages += now.free_pages - kept_from.free_pages;
}

void ktest_fail(const char* fmt, ...) {
    ++failures_in_test;
    va_list ap;
    va_start(ap, fmt);
    printf("ktest failure: ");
    vprintf(fmt, ap);
    printf("\n");
    va_end(ap);
}

void ktest_run_selected() {
    static char list[1024];                // room for a long selection of names
    if (fw_cfg_read_file("opt/mirast/ktest", list, sizeof list) <= 0) return;
    // Trailing newlines from the harness's file are not part of a name.
    for (int i = static_cast<int>(strlen(list)) - 1; i >= 0 && (list[i] == '\n' || list[i] == ' '); --i)
        list[i] = 0;
    // The processes start-up made run to their first sleep: the tests start from a quiet
    // machine.
    yield_cpu();
    int failed = 0, ran = 0;
    for (const ktest* t = ktest_table_start; t < ktest_table_end; ++t) {
        if (!selected(list, t->name)) continue;
        printf("ktest %s: start\n", t->name);
        failures_in_test = 0;
        count_now(counted_from);
        t->fn();
        check_counters(t->name, counted_from);
        ++ran;
        if (failures_in_test) {
            ++failed;
            printf("ktest %s: FAILED\n", t->name);
        } else {
            printf("ktest %s: ok\n", t->name);
        }
    }
    printf("ktest: %d run, %d failed\n", ran, failed);
    test_exit(failed ? 1 : 0);
}

bool ktest_real_reboot;

void test_exit(int status) {
    outb(0xf4, static_cast<uint8_t>(status));
    for (;;) {
        disable_intr();
        cpu_halt();
    }
}

// Turns on debug_assert in the test kernel (see core/lib/kern_assert.h). The self-test runner
// is always linked into the test image, so this definition is too.
extern "C" const int kernel_debug_checks = 1;

// The test image's parts of the kernel: every console byte mirrored to the debug port at
// 0xe9, a zeroed root image when asked, the selected self-tests after start-up, and the exit
// device at halt (status 3 after a panic, 0 otherwise).
TEST_HOOKS(ktest_hooks) = {
    .console_putc = [](int c) {
        if (c != 0) outb(0xe9, static_cast<uint8_t>(c));
    },
    // A run may ask for an unreadable root: the built-in image zeroed before it is mounted.
    .before_root_mount = [] {
        char what[16];
        if (fw_cfg_read_file("opt/mirast/root", what, sizeof what) > 0 && strcmp(what, "zeroed") == 0)
            memset(md_root_image, 0, md_root_size);
    },
    .after_startup = [] {
        printf("boot_flags 0x%x\n", boot_flags);
        ktest_run_selected();
    },
    .halt = [] {
        if (!ktest_real_reboot) test_exit(panic_message ? 3 : 0);
    },
    // A run may hide the FPU, so that user floating point goes to the emulator.
    .hide_fpu = [] {
        char what[8];
        return fw_cfg_read_file("opt/mirast/fpu", what, sizeof what) > 0 && strcmp(what, "none") == 0;
    },
};
