// Hosted machine layer of the VM system: fake RAM, a recording physical map, host-backed
// kernel virtual addresses, and a one-time boot of the real VM start-up.
#include "tests/host/support/hosted.h"
#include "tests/host/support/no_host_macros.h"

#include <sys/mman.h>
#include <unistd.h>

#include <set>

#include "tests/host/support/vm_machine.h"
#include "tests/host/support/fibers.h"

#include "arch/i386/pmap.h"
#include "arch/i386/vm_machdep.h"
#include "core/autoconf.h"
#include "vm/uvm.h"
#include "core/lib/libkern.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"

// The machine start-up's RAM size, which kernel-only code defines in the kernel image.
uint32_t physmem;

namespace hosted {
namespace {
// RAM is a shared memory file, so that kernel addresses can show its pages (aliasing).
uint8_t* ram;
size_t ram_size;
int ram_fd = -1;
bool alias_kernel;
std::set<vaddr_t> aliased;                 // kernel pages now showing a physical page
struct fake_pte { paddr_t pa; uint32_t prot; bool wired; };
// Ordered by pmap, then by page address, so the pages of one pmap lie together and a range can be
// walked from lower_bound. A page has one entry per pmap.
std::map<std::pair<pmap*, vaddr_t>, fake_pte> mappings;
std::map<paddr_t, uint32_t> attrs;         // referenced / modified bits per page
vm_pmap_counts counts;
int zero_idle_after = -1;
int enter_failures;                      // may-fail pmap_enter calls still to refuse
void (*wait_hook)(const char*);
int waits;
bool booted;

// Runs once, from whichever comes first of vm_boot and pmap_kva_bounds. MAP_FIXED_NOREPLACE fails
// rather than overwrite host mappings already in the range; the address check also catches a host
// that takes the address as a mere hint.
void kva_setup() {
    static bool done;
    if (done) return;
    done = true;
    void* p = mmap(reinterpret_cast<void*>(VM_MIN_KERNEL_ADDRESS), vm_kva_size,
                   PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != reinterpret_cast<void*>(VM_MIN_KERNEL_ADDRESS)) {
        std::fprintf(stderr, "vm_machine: cannot map the kernel address range\n");
        std::abort();
    }
}

// The end is exclusive: 0x1000 to 0x3000 drops the pages at 0x1000 and 0x2000.
void remove_range(pmap* pm, vaddr_t sva, vaddr_t eva) {
    auto it = mappings.lower_bound({pm, sva});
    while (it != mappings.end() && it->first.first == pm && it->first.second < eva)
        it = mappings.erase(it);
}
}  // namespace

uint8_t* vm_phys_ptr(paddr_t pa) {
    if (ram == nullptr || pa >= ram_size) {
        // The test is marked failed but goes on. The scratch area is two pages long, so a caller
        // that then fills or copies a whole page stays inside it.
        ADD_FAILURE() << "physical address 0x" << std::hex << pa << " outside the fake RAM";
        static uint8_t scratch[8192];
        return scratch;
    }
    return ram + pa;
}

bool vm_booted() { return booted; }

void vm_boot(uint32_t top, const std::vector<vm_segment>& segs, int colors) {
    // The VM system starts once per program; later calls return here and their arguments have no
    // effect.
    if (booted) return;
    booted = true;
    kva_setup();
    fibers_reset();                        // the test's own context is a process
    ram_fd = memfd_create("vm_machine_ram", 0);
    // The file must be given its length before use, since touching a shared mapping beyond the end
    // of its file raises SIGBUS.
    void* r = ram_fd < 0 || ftruncate(ram_fd, top) != 0
                  ? MAP_FAILED
                  : mmap(nullptr, top, PROT_READ | PROT_WRITE, MAP_SHARED, ram_fd, 0);
    if (r == MAP_FAILED) {
        std::fprintf(stderr, "vm_machine: cannot make the fake RAM\n");
        std::abort();
    }
    ram = static_cast<uint8_t*>(r);
    ram_size = top;
    uvm_setpagesize();
    uvmexp.page_colors = colors;
    // The same bounds are passed twice, as the whole segment and as its available part, so no page
    // is held back.
    for (const vm_segment& s : segs) uvm_page_physload(s.start, s.end, s.start, s.end, s.free_list);
    physmem = top / PAGE_SIZE;
    // Set only around uvm_init, which thus runs as at early boot; the tests themselves run with it
    // clear.
    cold = 1;
    uvm_init();
    cold = 0;
}

// Gives the address of the physical page without the offset in it; pmap_va_to_pa adds the offset.
bool vm_mapped(pmap* pm, vaddr_t va, paddr_t* pa) {
    auto it = mappings.find({pm, page_trunc(va)});
    if (it == mappings.end()) return false;
    if (pa != nullptr) *pa = it->second.pa;
    return true;
}

// -1 means unmapped, which keeps it apart from a mapping whose protection has been reduced to 0.
int vm_mapped_prot(pmap* pm, vaddr_t va) {
    auto it = mappings.find({pm, page_trunc(va)});
    return it == mappings.end() ? -1 : static_cast<int>(it->second.prot);
}

bool vm_mapped_wired(pmap* pm, vaddr_t va) {
    auto it = mappings.find({pm, page_trunc(va)});
    return it != mappings.end() && it->second.wired;
}

int vm_mappings_of(paddr_t pa) {
    int n = 0;
    for (auto& [k, v] : mappings)
        if (v.pa == page_trunc(pa)) ++n;
    return n;
}

vm_pmap_counts& vm_pmap_counts_now() { return counts; }
void vm_zero_idle_interrupt_after(int n) { zero_idle_after = n; }
void vm_fail_pmap_enters(int n) { enter_failures = n; }
void vm_set_wait_hook(void (*fn)(const char*)) { wait_hook = fn; }
// Affects only later pmap_kernel_enter calls; mappings already entered are not aliased.
void vm_alias_kernel_mappings() { alias_kernel = true; }
int vm_waits() { return waits; }
}  // namespace hosted

using namespace hosted;

// The hook stands for the page daemon's work and should free memory or leave by an exception.
// Without a hook this throws, because a caller that retries after waiting could otherwise loop for
// ever.
void uvm_wait(const char* wmsg) {
    ++waits;
    if (wait_hook == nullptr) {
        ADD_FAILURE() << "uvm_wait(\"" << wmsg << "\") with no memory to wait for";
        throw std::runtime_error("uvm_wait");
    }
    wait_hook(wmsg);
}

// ---- The machine halves of process creation and swap-out: nothing to prepare here.
void cpu_fork(proc*, proc*, void*, uint32_t, void (*)(void*), void*) {}
void cpu_swapout(proc*) {}

// ---- The recording physical map.

pmap kernel_pmap_store;
int kernel_pde_count = NKPTP_BOOT;
uint32_t pmap_protection_codes[8];
uint32_t pmap_global_bit;
bool pmap_ready;

void pmap_bootstrap(vaddr_t) {}
void pmap_init() { pmap_ready = true; }

void pmap_kva_bounds(vaddr_t* start, vaddr_t* end) {
    kva_setup();
    *start = VM_MIN_KERNEL_ADDRESS + vm_kernel_image_size;
    *end = VM_MIN_KERNEL_ADDRESS + vm_kva_size;
}

// Reports the end of the whole window, as kva_setup has backed it from the start and nothing needs
// to grow.
vaddr_t pmap_growkernel(vaddr_t) { return VM_MIN_KERNEL_ADDRESS + vm_kva_size; }

pmap* pmap_create() {
    auto* pm = new pmap{};
    pm->pm_obj.uo_refs = 1;
    pm->pm_resident = 1;
    return pm;
}

// The mappings go before the pmap is deleted because they are keyed by its pointer: a later pmap
// allocated at the same address would inherit them. The kernel pmap is a static object and is not
// deleted.
void pmap_destroy(pmap* pm) {
    if (--pm->pm_obj.uo_refs > 0) return;
    remove_range(pm, 0, 0xffffffffu);
    if (pm != pmap_kernel()) delete pm;
}

void pmap_reference(pmap* pm) { ++pm->pm_obj.uo_refs; }
void pmap_activate(proc*) {}
void pmap_deactivate(proc*) {}

int pmap_enter(pmap* pm, vaddr_t va, paddr_t pa, uint32_t prot, int flags) {
    // Only calls that allow failure use up the injected failures; other calls succeed and leave
    // the count alone.
    if ((flags & PMAP_CANFAIL) && enter_failures > 0) {
        --enter_failures;
        return ENOMEM;
    }
    // Entering a page that is already mapped replaces its address, protection and wiring together.
    mappings[{pm, page_trunc(va)}] = {page_trunc(pa), prot, (flags & PMAP_WIRED) != 0};
    return 0;
}

void pmap_kernel_enter(vaddr_t va, paddr_t pa, uint32_t) {
    ++counts.kernel_enters;
    mappings[{pmap_kernel(), page_trunc(va)}] = {page_trunc(pa), VM_PROT_READ | VM_PROT_WRITE, true};
    // Addresses outside the fake RAM are recorded but have no file page to show. For the rest
    // MAP_FIXED puts the RAM file's page over the private one, so a store through va is seen
    // through vm_phys_ptr too.
    if (alias_kernel && pa < ram_size) {
        void* at = reinterpret_cast<void*>(page_trunc(va));
        if (mmap(at, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, ram_fd,
                 long(page_trunc(pa))) != at)
            ADD_FAILURE() << "cannot alias kernel page 0x" << std::hex << va;
        aliased.insert(page_trunc(va));
    }
}

void pmap_kernel_remove(vaddr_t va, vsize_t len) {
    // Counts calls, not pages.
    ++counts.kernel_removes;
    remove_range(pmap_kernel(), va, va + len);
    // Aliased pages get fresh host memory again.
    for (auto it = aliased.lower_bound(page_trunc(va)); it != aliased.end() && *it < va + len;) {
        // Without the fresh mapping, the old kernel address would still reach the physical page
        // after its removal. The new anonymous page reads as zeros.
        void* at = reinterpret_cast<void*>(*it);
        if (mmap(at, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                 -1, 0) != at)
            ADD_FAILURE() << "cannot unalias kernel page 0x" << std::hex << *it;
        it = aliased.erase(it);
    }
}

vaddr_t pmap_map_range(vaddr_t va, paddr_t spa, paddr_t epa, uint32_t prot) {
    // Goes through pmap_enter, so these pages are neither aliased nor counted in kernel_enters,
    // and flags of 0 keep injected failures away. Mapping 0x5000 to 0x7000 at 0x1000 returns
    // 0x3000, the address after the last page.
    for (; spa < epa; spa += PAGE_SIZE, va += PAGE_SIZE) (void)pmap_enter(pmap_kernel(), va, spa, prot, 0);
    return va;
}

void pmap_remove(pmap* pm, vaddr_t sva, vaddr_t eva) { remove_range(pm, sva, eva); }
void pmap_remove_unwired(pmap* pm) { remove_range(pm, 0, VM_MAX_ADDRESS); }
// Rights are only taken away: read-write masked with read leaves read, and read masked with
// read-write stays read. A protection of 0 keeps the entry but leaves it no rights.
void pmap_protect_range(pmap* pm, vaddr_t sva, vaddr_t eva, uint32_t prot) {
    for (auto it = mappings.lower_bound({pm, sva});
         it != mappings.end() && it->first.first == pm && it->first.second < eva; ++it)
        it->second.prot &= prot;
}

void pmap_unwire(pmap* pm, vaddr_t va) {
    auto it = mappings.find({pm, page_trunc(va)});
    if (it != mappings.end()) it->second.wired = false;
}

bool pmap_va_to_pa(pmap* pm, vaddr_t va, paddr_t* pap) {
    paddr_t pa;
    if (!vm_mapped(pm, va, &pa)) return false;
    // Puts the page offset back: if the page at 0x5000 maps 0x9000, 0x5123 gives 0x9123.
    if (pap != nullptr) *pap = pa | (va & PAGE_MASK);
    return true;
}

paddr_t pmap_kernel_va_to_pa(vaddr_t va) {
    paddr_t pa;
    return pmap_va_to_pa(pmap_kernel(), va, &pa) ? pa : 0;
}

// Searches every pmap, the kernel's included. Stored addresses are page-aligned, so comparing them
// with phys_addr is enough.
void pmap_page_remove(vm_page* pg) {
    ++counts.page_removes;
    for (auto it = mappings.begin(); it != mappings.end();)
        it = it->second.pa == pg->phys_addr ? mappings.erase(it) : std::next(it);
}

// Memory accesses do not set these bits here; they change only through pmap_change_attrs, so a
// test must set them itself to make a page look referenced or modified.
bool pmap_test_attrs(vm_page* pg, uint32_t bits) { return (attrs[pg->phys_addr] & bits) != 0; }

bool pmap_change_attrs(vm_page* pg, uint32_t set, uint32_t clear) {
    uint32_t& a = attrs[pg->phys_addr];
    // Read before the update: the result tells whether a bit being cleared was set on entry. With
    // 0x60 stored, clearing 0x40 returns true and leaves 0x20. A bit named in both arguments ends
    // up clear.
    bool was = (a & clear) != 0;
    a = (a | set) & ~clear;
    // Clearing the write bit write-protects the page in every mapping.
    if (clear & PTE_W)
        for (auto& [k, v] : mappings)
            if (v.pa == pg->phys_addr) v.prot &= ~static_cast<uint32_t>(VM_PROT_WRITE);
    return was;
}

void pmap_zero_page(paddr_t pa) {
    ++counts.zero_pages;
    memset(vm_phys_ptr(page_trunc(pa)), 0, PAGE_SIZE);
}

bool pmap_zero_page_idle(paddr_t pa) {
    auto* p = reinterpret_cast<uint32_t*>(vm_phys_ptr(page_trunc(pa)));
    for (uint32_t i = 0; i < PAGE_SIZE / 4; ++i) {
        // Makes a process look runnable partway through: with 3, words 0 to 2 are zeroed, then the
        // check below returns false with the rest untouched. The trigger disarms itself, but
        // run_queue_mask stays set until something else clears it.
        if (zero_idle_after >= 0 && static_cast<int>(i) == zero_idle_after) {
            run_queue_mask = 1;
            zero_idle_after = -1;
        }
        // Checked before each word, so a mask already set on entry leaves the page unchanged.
        // After false the page may be partly zeroed and must not be taken for a zero page.
        if (run_queue_mask != 0) return false;
        p[i] = 0;
    }
    return true;
}

// The source comes first here, the reverse of memcpy.
void pmap_copy_page(paddr_t src, paddr_t dst) {
    ++counts.copy_pages;
    memcpy(vm_phys_ptr(page_trunc(dst)), vm_phys_ptr(page_trunc(src)), PAGE_SIZE);
}
