// Hosted page source for the kernel memory code, and its clock and log.
#include "tests/host/support/hosted.h"
#include "tests/host/support/no_host_macros.h"

#include "tests/host/support/kmem.h"

#include <cstdarg>

#include "core/kprintf.h"
#include "core/param.h"
#include "core/sleep.h"
#include "core/time.h"
#include "vm/uvm_km.h"

namespace {
// Stands in for the kernel's page allocator: runs of pages for kmem_map come from one host-memory
// arena, single pages for other maps from the hosted page source, and a test can make requests
// fail or sleep. uvm_km_suballoc has to come first, as it creates the arena that later requests
// search. The two map records are raw storage used only for their addresses. The functions are
// weak, so a strong definition linked into the same test takes their place.
alignas(16) char kernel_map_rec[64];
alignas(16) char kmem_map_rec[64];
char* arena;                       // kmem_map's pages
uint32_t arena_pages;
std::vector<uint8_t> used;         // per kmem_map page: handed out
int outstanding, kernel_outstanding;
int fail_after = -1;
int last_flags;
const volatile void* sleep_chan;   // the next waiting page request sleeps here first

// Counts down to failure: after kmem_fail_after(2) two requests pass, then each one fails until
// the count is set again. A negative count never fails.
bool take_one() {
    if (fail_after == 0) return false;
    if (fail_after > 0) --fail_after;
    return true;
}

bool in_kmem(vm_map* map) { return map == reinterpret_cast<vm_map*>(kmem_map_rec); }
}  // namespace

namespace hosted {
int kmem_pages_outstanding() { return outstanding; }
void kmem_fail_after(int n) { fail_after = n; }
void kmem_sleep_on_next(const volatile void* chan) { sleep_chan = chan; }
int kmem_last_flags() { return last_flags; }
int kernel_pages_outstanding() { return kernel_outstanding; }
}  // namespace hosted

// The kernel maps and the RAM size, which the VM system and the machine start-up define in
// the kernel image. (A test that links this page source does not link the VM system.)
vm_map* kernel_map = reinterpret_cast<vm_map*>(kernel_map_rec);
uvm_object* kernel_object;
uint32_t physmem = 8192;

[[gnu::weak]] vaddr_t uvm_km_kmemalloc(vm_map* map, uvm_object*, vsize_t size, int flags) {
    last_flags = flags;
    if (!in_kmem(map) || arena == nullptr) {
        ADD_FAILURE() << "uvm_km_kmemalloc outside kmem_map";
        return 0;
    }
    // A request that may not wait passes by and leaves the channel for the next one that may.
    if (sleep_chan != nullptr && !(flags & UVM_KMF_NOWAIT)) {
        const volatile void* chan = sleep_chan;
        // Cleared before sleeping, so a request made by another process meanwhile does not sleep
        // here too.
        sleep_chan = nullptr;
        (void)timed_sleep(chan, PVM, "kmemwt", 0, nullptr);
    }
    uint32_t npg = page_round(size) >> PAGE_SHIFT;
    // A zero-page request returns before take_one and so does not use up the failure count.
    if (npg == 0 || !take_one()) return 0;
    // First fit. For two pages with used = 1,0,1,0,0 the search stops at page 0, then at page 2,
    // and takes pages 3 and 4.
    for (uint32_t i = 0; i + npg <= arena_pages; ++i) {
        uint32_t j = 0;
        while (j < npg && !used[i + j]) ++j;
        if (j == npg) {
            for (j = 0; j < npg; ++j) used[i + j] = 1;
            outstanding += npg;
            return reinterpret_cast<vaddr_t>(arena) + i * PAGE_SIZE;
        }
        // Moves to the used page that ended the run; the loop's increment then steps past it.
        i += j;
    }
    return 0;
}

[[gnu::weak]] void uvm_km_free(vm_map* map, vaddr_t addr, vsize_t size) {
    if (!in_kmem(map)) {
        ADD_FAILURE() << "uvm_km_free outside kmem_map";
        return;
    }
    uint32_t first = (page_trunc(addr) - reinterpret_cast<vaddr_t>(arena)) >> PAGE_SHIFT;
    // Rounded outwards: with 4096-byte pages, 5000 bytes from offset 4096 end at 9096, so pages 1
    // and 2 are freed.
    uint32_t last = (page_round(addr + size) - reinterpret_cast<vaddr_t>(arena)) >> PAGE_SHIFT;
    for (uint32_t i = first; i < last; ++i) {
        EXPECT_TRUE(used.at(i)) << "page " << i << " of kmem_map freed twice";
        // Guarded so that a double free, already reported above, does not also skew the count.
        if (used[i]) --outstanding;
        used[i] = 0;
    }
}

// Takes no part in the failure count or the outstanding totals.
[[gnu::weak]] vaddr_t uvm_km_alloc1(vm_map*, vsize_t size, bool zero) {
    void* p = std::aligned_alloc(PAGE_SIZE, page_round(size));
    if (zero) __builtin_memset(p, 0, page_round(size));
    return reinterpret_cast<vaddr_t>(p);
}

[[gnu::weak]] vm_map* uvm_km_suballoc(vm_map*, vaddr_t* start, vaddr_t* end, vsize_t size, int,
                                      bool, vm_map*) {
    arena_pages = size >> PAGE_SHIFT;
    arena = static_cast<char*>(std::aligned_alloc(PAGE_SIZE, size));
    used.assign(arena_pages, 0);
    *start = reinterpret_cast<vaddr_t>(arena);
    *end = *start + size;
    // The address in_kmem recognises; the caller must pass this map for its requests to reach the
    // arena.
    return reinterpret_cast<vm_map*>(kmem_map_rec);
}

[[gnu::weak]] vaddr_t uvm_km_alloc_poolpage(vm_map* map, uvm_object* obj, bool may_wait) {
    // Goes through the run allocator, so pool pages share its failure count and its sleep. Pages
    // for other maps never sleep.
    if (in_kmem(map)) return uvm_km_kmemalloc(map, obj, PAGE_SIZE, may_wait ? 0 : UVM_KMF_NOWAIT);
    last_flags = may_wait ? 0 : UVM_KMF_NOWAIT;
    if (!take_one()) return 0;
    void* p = hosted::page_alloc();
    if (p) ++kernel_outstanding;
    return reinterpret_cast<vaddr_t>(p);
}

// The map must be the one the page was allocated with, since it alone selects the arena or the
// host page source.
[[gnu::weak]] void uvm_km_free_poolpage(vm_map* map, vaddr_t addr) {
    if (in_kmem(map)) return uvm_km_free(map, addr, PAGE_SIZE);
    --kernel_outstanding;
    hosted::page_free(reinterpret_cast<void*>(addr));
}

[[gnu::weak]] bool rate_check(timeval* last, const timeval* min) {
    timeval now = mono_time;
    int32_t dsec = now.tv_sec - last->tv_sec, dusec = now.tv_usec - last->tv_usec;
    // Borrows a second: from 1.9 s to 3.1 s the differences are 2 and -800000, which become 1 and
    // 200000.
    if (dusec < 0) {
        --dsec;
        dusec += 1000000;
    }
    // An all-zero last time means no earlier event, so the first call passes whatever the
    // interval. Refused calls leave last alone, so the interval runs from the last accepted one.
    bool zero = last->tv_sec == 0 && last->tv_usec == 0;
    if (zero || dsec > min->tv_sec || (dsec == min->tv_sec && dusec >= min->tv_usec)) {
        *last = now;
        return true;
    }
    return false;
}

// Drops the priority and prints to the console, where a test can read the text.
[[gnu::weak]] void log(int, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}
