// Machine start-up of the bring-up kernel: console, descriptor tables enough to report a
// fault, and the message buffer at the top of physical memory.
//
// Rules:
// - init386 runs once, on process 0's stack, with interrupts off and only the bootstrap
//   mappings of the entry code.
#include "arch/i386/machdep.h"

#include "arch/i386/bootinfo.h"
#include "arch/i386/cpufunc.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "arch/i386/segments.h"
#include "dev/console/bringup_cons.h"

#ifdef MIRAST_TEST
#include "tests/kernel/ktest.h"
#endif

namespace {

struct segment_descriptor { uint32_t lo, hi; };
struct gate_descriptor { uint32_t lo, hi; };
struct [[gnu::packed]] region_descriptor { uint16_t limit; uint32_t base; };

// Flat 4 GB segment: base 0, limit 0xfffff pages, present, ring 0.
constexpr segment_descriptor flat_segment(uint32_t type) {
    return {0x0000ffffu, 0x00cf0000u | (type << 8) | 0x8000u};
}

alignas(8) segment_descriptor early_gdt[3] = {
    {0, 0},
    flat_segment(0x1a),                    // 0x08 kernel code, execute/read
    flat_segment(0x12),                    // 0x10 kernel data, read/write
};
alignas(8) gate_descriptor early_idt[256];

constexpr uint16_t GSEL_KCODE = 0x08;
constexpr uint16_t GSEL_KDATA = 0x10;

}  // namespace

extern "C" const uint32_t early_vectors[32];

// The registers early_trap_common pushed: pushal, then vector and error code, then what the
// processor pushed.
struct early_frame {
    uint32_t edi, esi, ebp, esp, ebx, edx, ecx, eax;
    uint32_t vector, err;
    uint32_t eip, cs, eflags;
};

extern "C" [[noreturn]] void early_trap(early_frame* f) {
    printf("fatal trap %u: err 0x%x eip 0x%x cs 0x%x eflags 0x%x cr2 0x%x\n", f->vector, f->err,
           f->eip, f->cs, f->eflags, rcr2());
    panic("trap");
}

static void load_early_descriptors() {
    region_descriptor gdtr{sizeof early_gdt - 1, reinterpret_cast<uint32_t>(early_gdt)};
    __asm__ volatile(
        "lgdt %0\n\t"
        "movw %w1, %%ax\n\t"
        "movw %%ax, %%ds\n\t"
        "movw %%ax, %%es\n\t"
        "movw %%ax, %%ss\n\t"
        "pushl %2\n\t"
        "pushl $1f\n\t"
        "lret\n"
        "1:"
        : : "m"(gdtr), "r"(static_cast<uint32_t>(GSEL_KDATA)), "i"(GSEL_KCODE) : "eax", "memory");
    for (int i = 0; i < 32; ++i)
        idt_set_gate(i, reinterpret_cast<void (*)()>(early_vectors[i]), SDT_SYS386IGT, SEL_KPL);
    region_descriptor idtr{sizeof early_idt - 1, reinterpret_cast<uint32_t>(early_idt)};
    __asm__ volatile("lidt %0" : : "m"(idtr));
}

void idt_set_gate(int vec, void (*fn)(), int type, int dpl) {
    uint32_t off = reinterpret_cast<uint32_t>(fn);
    early_idt[vec].lo = (static_cast<uint32_t>(GSEL_KCODE) << 16) | (off & 0xffff);
    early_idt[vec].hi = (off & 0xffff0000u) | 0x8000u | (static_cast<uint32_t>(dpl) << 13) |
                        (static_cast<uint32_t>(type) << 8);
}

// console_init: the boot console record (or the built-in one) must name "pc".
static void console_init() {
    static bool done;
    if (done) return;
    done = true;
    static const btinfo_console builtin{{0, 0}, "pc", 0, 0};
    auto* rec = static_cast<const btinfo_console*>(bootinfo_lookup(BTINFO_CONSOLE));
    if (rec == nullptr) rec = &builtin;
    bringup_cons_attach();
    if (strncmp(rec->devname, "pc", sizeof rec->devname) != 0)
        panic("invalid console device %s", rec->devname);
}

// The end of the highest usable RAM below 4 GB, from the memory map or the BIOS sizes.
static uint32_t top_of_memory() {
    uint64_t top = 0;
    if (auto* mm = static_cast<const btinfo_memmap*>(bootinfo_lookup(BTINFO_MEMMAP))) {
        for (uint32_t i = 0; i < mm->num; ++i) {
            const bi_memmap_entry& e = mm->entry[i];
            if (e.type != BIM_MEMORY || e.addr >= 0x100000000ull) continue;
            uint64_t end = e.addr + e.size;
            if (end > 0x100000000ull) end = 0x100000000ull;
            if (end > top) top = end;
        }
    }
    if (top == 0) top = 0x100000ull + static_cast<uint64_t>(bios_extended_memory) * 1024;
    return static_cast<uint32_t>(page_trunc(static_cast<uint32_t>(top > 0xfffff000ull ? 0xfffff000ull : top)));
}

// Maps the message buffer's pages at the first free kernel virtual addresses after the ISA
// hole window; the bootstrap page tables still have room there.
static void msgbuf_setup() {
    uint32_t pa = top_of_memory() - MSGBUF_SIZE;
    uint32_t va = isa_hole_va + (ISA_HOLE_END - ISA_HOLE_START);
    for (uint32_t off = 0; off < MSGBUF_SIZE; off += PAGE_SIZE) {
        *vtopte(va + off) = (pa + off) | 0x3;
        invlpg(va + off);
    }
    msgbuf_init(reinterpret_cast<void*>(va), MSGBUF_SIZE);
}

void init386(uint32_t) {
    load_early_descriptors();
    console_init();
    msgbuf_setup();
}

void cpu_reboot(int howto, char*) {
    (void)howto;
    printf("halted\n");
#ifdef MIRAST_TEST
    test_exit(panic_message ? 3 : 0);
#endif
    for (;;) {
        disable_intr();
        cpu_halt();
    }
}
