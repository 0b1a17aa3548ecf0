// Weak stand-ins for what the machine start-up and the trap code call in subsystems that
// are not in the tree yet. Each real definition replaces its stand-in when it lands.
#include <cstddef>
#include <cstdint>

#include "arch/i386/cpufunc.h"
#include "arch/i386/pcb.h"
#include "arch/i386/segments.h"
#include "arch/i386/trap.h"
#include "arch/i386/trap_md.h"
#include "core/extent.h"
#include "core/kprintf.h"
#include "core/malloc_types.h"
#include "core/param.h"
#include "core/types.h"

struct proc;
struct pmap;
struct vm_map;

// ---- process layer
[[gnu::weak]] proc* curproc;
extern "C" {
[[gnu::weak]] pcb* current_pcb;
[[gnu::weak]] volatile int ast_pending;
}

// ---- trap steps that need the process and VM records
[[gnu::weak]] int uvm_fault(vm_map*, vaddr_t, int, int) { return EFAULT; }
[[gnu::weak]] void sig_post(int) {}
[[gnu::weak]] void addupc_task(proc*, uint32_t, uint32_t) {}
[[gnu::weak]] int math_emulate(trap_frame*) { return 4; }
[[gnu::weak]] int isa_nmi_report() { return 0; }

// ---- descriptor-table load (the low-level entry code's routine)
extern "C" [[gnu::weak]] void load_gdt(const region_descriptor* rd) {
    __asm__ volatile(
        "lgdt (%0)\n\t"
        "movl $0x10, %%eax\n\t"
        "movw %%ax, %%ds\n\t"
        "movw %%ax, %%es\n\t"
        "movw %%ax, %%fs\n\t"
        "movw %%ax, %%gs\n\t"
        "movw %%ax, %%ss\n\t"
        "pushl $0x08\n\t"
        "pushl $1f\n\t"
        "lret\n"
        "1:"
        : : "r"(rd) : "eax", "memory");
}

// ---- interrupt controllers and soft interrupts: until they exist, keep every line masked
[[gnu::weak]] void isa_icu_init() {
    outb(0x21, 0xff);
    outb(0xa1, 0xff);
}
[[gnu::weak]] void softintr_init() {}

// ---- bus space: the "ioport" and "iomem" extents, in fixed storage (no allocator yet)
[[gnu::weak]] extent* ioport_ex;
[[gnu::weak]] extent* iomem_ex;
namespace {
alignas(8) uint8_t ioport_ex_storage[extent_fixed_storage_size(16)];
alignas(8) uint8_t iomem_ex_storage[extent_fixed_storage_size(64)];
}  // namespace
[[gnu::weak]] void i386_bus_space_init() {
    ioport_ex = extent_create("ioport", 0, 0xffff, M_DEVBUF, ioport_ex_storage,
                              sizeof ioport_ex_storage, EX_NOCOALESCE | EX_NOWAIT);
    iomem_ex = extent_create("iomem", 0, 0xffffffff, M_DEVBUF, iomem_ex_storage,
                             sizeof iomem_ex_storage, EX_NOWAIT);
}

// ---- physical map and pages
[[gnu::weak]] vaddr_t pmap_msgbuf_va;
[[gnu::weak]] vaddr_t pmap_idt_va;
[[gnu::weak]] vaddr_t pmap_idt_alias_va;
[[gnu::weak]] paddr_t pmap_idt_pa;
[[gnu::weak]] void pmap_bootstrap(vaddr_t) {}
[[gnu::weak]] void pmap_kernel_enter(vaddr_t, paddr_t, uint32_t) {}
[[gnu::weak]] void uvm_setpagesize() {}
[[gnu::weak]] void uvm_page_physload(uint32_t, uint32_t, uint32_t, uint32_t, int) {}
[[gnu::weak]] void uvm_page_recolor(int) {}

// ---- clock: a rough busy wait (each read of the delay port takes about a microsecond)
[[gnu::weak]] void delay(uint32_t us) {
    while (us-- != 0) inb(0x84);
}

// ---- kernel printing helpers
[[gnu::weak]] int format_bytes(char* buf, size_t len, uint64_t bytes) {
    // Divide by 1024 while the number would not fit the buffer with " KB" after it.
    if (buf == nullptr || len < 4) return -1;
    uint64_t limit = 1;
    for (size_t i = 0; i + 4 < len; ++i) limit *= 10;
    int i = 0;
    while (bytes >= limit && i < 8) {
        bytes /= 1024;
        ++i;
    }
    int n = snprintf(buf, len, "%llu%s%cB", static_cast<unsigned long long>(bytes), i ? " " : "",
                     " KMGTPE"[i]);
    if (n >= 2 && static_cast<size_t>(n) < len && buf[n - 2] == ' ' && buf[n - 1] == 'B') {
        buf[n - 2] = 0;
        n -= 2;
    }
    return n;
}

[[gnu::weak]] char* bitmask_snprintf(uint64_t val, const char* desc, char* buf, size_t size) {
    static const char digits[] = "0123456789abcdef";
    size_t o = 0;
    auto put = [&](char c) { if (o + 1 < size) buf[o++] = c; };
    unsigned base = static_cast<unsigned char>(*desc++);
    if (base == 16) { put('0'); put('x'); }
    char tmp[24];
    int n = 0;
    uint64_t v = val;
    do { tmp[n++] = digits[v % base]; v /= base; } while (v != 0);
    while (n > 0) put(tmp[--n]);
    bool any = false;
    while (int bit = static_cast<unsigned char>(*desc++)) {
        bool set = (val >> (bit - 1)) & 1;
        if (set) { put(any ? ',' : '<'); any = true; }
        for (; static_cast<unsigned char>(*desc) > 32; ++desc)
            if (set) put(*desc);
    }
    if (any) put('>');
    if (size > 0) buf[o] = 0;
    return buf;
}

// ---- signals and the idle loop
[[gnu::weak]] void proc_signal(proc*, int, int) {}
extern "C" {
[[gnu::weak]] int idle_zero_enable = 1;
}

// ---- the system security level (sysctl kern.securelevel)
[[gnu::weak]] int securelevel;

// ---- buffer cache and mbuf sizing (until they exist: no buffers, the default clusters)
[[gnu::weak]] int nbuf;
[[gnu::weak]] int bufpages;
[[gnu::weak]] int nmbclusters = 1024;
