// Machine start-up: init386 (console, memory, message buffer, descriptor tables) and
// cpu_startup (the banner, processor and memory lines).
//
// Rules:
// - init386 runs once, on process 0's stack, with interrupts off and only the bootstrap
//   mappings of the entry code; it ends with interrupts enabled and every source blocked
//   by the all-ones priority mask.
// - cpu_startup runs once from main after the VM system has started.
#include "arch/i386/machdep.h"

#include "arch/i386/autoconf.h"
#include "arch/i386/bootinfo.h"
#include "arch/i386/clock.h"
#include "arch/i386/dumpsys.h"
#include "arch/i386/bus_space.h"
#include "arch/i386/cpufunc.h"
#include "arch/i386/gdt.h"
#include "arch/i386/identcpu.h"
#include "arch/i386/intr.h"
#include "arch/i386/mem_layout.h"
#include "arch/i386/npx.h"
#include "arch/i386/pcb.h"
#include "arch/i386/pmap.h"
#include "arch/i386/segments.h"
#include "arch/i386/softintr.h"
#include "arch/i386/trap.h"
#include "arch/i386/trap_md.h"
#include "core/allocsys.h"
#include "core/autoconf.h"
#include "core/format_bytes.h"
#include "core/hooks.h"
#include "core/extent.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/test_hooks.h"
#include "core/types.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/mount.h"
#include "vm/uvm_km.h"
#include "vm/uvm_map.h"
#include "vm/uvm_page.h"
#include "dev/console/bringup_cons.h"
#include "dev/console/cons.h"
#include "arch/i386/bus_space.h"
#include "core/init_main.h"

// The mbuf cluster count (the mbuf code's; a stand-in until it is built), which sizes mb_map.
extern int nmbclusters;

mem_cluster mem_clusters[MEM_CLUSTER_MAX];
int mem_cluster_count;
uint32_t physmem;
uint32_t avail_start, avail_end;
uint32_t msgbuf_paddr, msgbuf_vaddr;
uint32_t buffer_space;

gate_descriptor* idt;
segment_descriptor* gdt;
segment_descriptor* ldt;
uint32_t idt_alias;

namespace {

// The descriptor page when the physical map provides none: kernel data, no read-only alias.
alignas(4096) uint8_t descriptor_page_store[4096];

constexpr uint32_t PROT_RW = 0x3, PROT_R = 0x1;

bool iomem_reserve(uint64_t start, uint64_t end) {
    if (iomem_ex == nullptr) return true;
    return extent_alloc_region(iomem_ex, static_cast<unsigned long>(start),
                               static_cast<unsigned long>(end - start), EX_NOWAIT) == 0;
}

// Finds the RAM clusters and records them; returns the layout for load_memory.
mem_layout size_memory() {
    mem_layout ml{};
    ml.reserve = iomem_reserve;
    auto* mm = static_cast<const btinfo_memmap*>(bootinfo_lookup(BTINFO_MEMMAP));
    if (mm != nullptr && mm->num > 0) mem_layout_from_map(ml, mm);
    if (ml.count == 0) mem_layout_from_bios(ml, bios_base_memory, bios_extended_memory);
    for (int i = 0; i < ml.count; ++i) mem_clusters[i] = ml.clusters[i];
    mem_cluster_count = ml.count;
    physmem = ml.physmem;
    avail_end = static_cast<uint32_t>(ml.avail_end);
    return ml;
}

// Hands the clusters to the VM system, less the message buffer taken from the top.
void load_memory(const mem_layout& ml, uint32_t first_avail) {
    mem_segments segs;
    mem_segments_build(ml, avail_start, first_avail, segs);
    uint64_t end = avail_end;
    mem_msgbuf_carve(segs, end, &msgbuf_paddr);
    avail_end = static_cast<uint32_t>(end);
    for (int i = 0; i < segs.count; ++i) {
        const mem_segment& s = segs.seg[i];
        uvm_page_physload(s.start, s.end, s.start, s.end, s.free_list);
    }
}

// Maps the message buffer where the physical map keeps its window, or by hand just past
// the ISA hole window while there is no physical map, and adopts its contents.
void msgbuf_map() {
    bool by_hand = pmap_msgbuf_va == 0;
    uint32_t va = by_hand ? isa_hole_va + (ISA_HOLE_END - ISA_HOLE_START) : pmap_msgbuf_va;
    for (uint32_t off = 0; off < MSGBUF_SIZE; off += PAGE_SIZE) {
        if (by_hand) {
            *vtopte(va + off) = (msgbuf_paddr + off) | 0x3;
            invlpg(va + off);
        } else {
            pmap_kernel_enter(va + off, msgbuf_paddr + off, PROT_RW);
        }
    }
    msgbuf_vaddr = va;
    msgbuf_init(reinterpret_cast<void*>(msgbuf_vaddr), MSGBUF_SIZE);
}

void descriptor_page_map() {
    uint32_t page;
    if (pmap_idt_va != 0) {
        pmap_kernel_enter(pmap_idt_va, pmap_idt_pa, PROT_RW);
        pmap_kernel_enter(pmap_idt_alias_va, pmap_idt_pa, PROT_R);
        page = pmap_idt_va;
        idt_alias = pmap_idt_alias_va;
    } else {
        page = reinterpret_cast<uint32_t>(descriptor_page_store);
        idt_alias = page;
    }
    idt = reinterpret_cast<gate_descriptor*>(page + IDT_OFFSET);
    gdt = reinterpret_cast<segment_descriptor*>(page + GDT_OFFSET);
    ldt = reinterpret_cast<segment_descriptor*>(page + LDT_OFFSET);
}

void build_descriptors() {
    memset(idt, 0, 256 * sizeof(gate_descriptor));
    memset(gdt, 0, NGDT * sizeof(segment_descriptor));
    memset(ldt, 0, NLDT * sizeof(segment_descriptor));
    constexpr uint32_t user_pages = (USER_SPACE_END >> PAGE_SHIFT) - 1;   // 0xbfbfd
    i386_set_segment(&gdt[GCODE_SEL], 0, 0xfffff, SDT_MEMERA, SEL_KPL, 1, 1);
    i386_set_segment(&gdt[GDATA_SEL], 0, 0xfffff, SDT_MEMRWA, SEL_KPL, 1, 1);
    i386_set_segment(&gdt[GLDT_SEL], reinterpret_cast<uint32_t>(ldt), NLDT * 8 - 1, SDT_SYSLDT,
                     SEL_KPL, 0, 0);
    i386_set_segment(&gdt[GUCODE_SEL], 0, user_pages, SDT_MEMERA, SEL_UPL, 1, 1);
    i386_set_segment(&gdt[GUDATA_SEL], 0, user_pages, SDT_MEMRWA, SEL_UPL, 1, 1);

    if (syscall_lcall_entry != nullptr)
        i386_set_gate(reinterpret_cast<gate_descriptor*>(&ldt[LSYS5CALLS_SEL]),
                      reinterpret_cast<void (*)()>(syscall_lcall_entry), 1, SDT_SYS386CGT, SEL_UPL);
    ldt[LUCODE_SEL] = gdt[GUCODE_SEL];
    ldt[LUDATA_SEL] = gdt[GUDATA_SEL];
    ldt[LBSDICALLS_SEL] = ldt[LSYS5CALLS_SEL];
    ldt[LSOL26CALLS_SEL] = ldt[LSYS5CALLS_SEL];

    for (int v = 0; v < 32; ++v)
        idt_set_gate(v, trap_entry_table[v], v == IDT_VEC_PAGE_FAULT ? SDT_SYS386IGT : SDT_SYS386TGT,
                     v == 3 || v == 4 ? SEL_UPL : SEL_KPL);
    if (syscall_int80_entry != nullptr)
        idt_set_gate(0x80, reinterpret_cast<void (*)()>(syscall_int80_entry), SDT_SYS386TGT, SEL_UPL);
}

void load_descriptors() {
    region_descriptor r;
    i386_set_region(&r, reinterpret_cast<uint32_t>(gdt), NGDT * 8 - 1);
    load_gdt(&r);
    i386_set_region(&r, idt_alias, 256 * 8 - 1);
    __asm__ volatile("lidt %0" : : "m"(r));
}

}  // namespace

void i386_set_gate(gate_descriptor* gd, void (*handler)(), int args, int type, int dpl) {
    uint32_t off = reinterpret_cast<uint32_t>(handler);
    gd->b[0] = static_cast<uint8_t>(off);
    gd->b[1] = static_cast<uint8_t>(off >> 8);
    gd->b[2] = static_cast<uint8_t>(GSEL_KCODE_SEL);
    gd->b[3] = static_cast<uint8_t>(GSEL_KCODE_SEL >> 8);
    gd->b[4] = static_cast<uint8_t>(args & 0x1f);
    gd->b[5] = static_cast<uint8_t>((type & 0x1f) | (dpl & 3) << 5 | DESC_PRESENT);
    gd->b[6] = static_cast<uint8_t>(off >> 16);
    gd->b[7] = static_cast<uint8_t>(off >> 24);
}

void i386_set_region(region_descriptor* rd, uint32_t base, uint32_t limit) {
    rd->limit = static_cast<uint16_t>(limit);
    rd->base = base;
}

void i386_set_segment(segment_descriptor* sd, uint32_t base, uint32_t limit, int type, int dpl,
                      int def32, int gran) {
    sd->b[0] = static_cast<uint8_t>(limit);
    sd->b[1] = static_cast<uint8_t>(limit >> 8);
    sd->b[2] = static_cast<uint8_t>(base);
    sd->b[3] = static_cast<uint8_t>(base >> 8);
    sd->b[4] = static_cast<uint8_t>(base >> 16);
    sd->b[5] = static_cast<uint8_t>((type & 0x1f) | (dpl & 3) << 5 | DESC_PRESENT);
    sd->b[6] = static_cast<uint8_t>(((limit >> 16) & 0xf) | (def32 ? DESC_DB32 : 0) |
                                    (gran ? DESC_GRAN4K : 0));
    sd->b[7] = static_cast<uint8_t>(base >> 24);
}

void idt_set_gate(int vec, void (*fn)(), int type, int dpl) {
    i386_set_gate(&idt[vec], fn, 0, type, dpl);
}

void init386(uint32_t first_avail) {
    proc0.p_addr = reinterpret_cast<uint8_t*>(proc0_uarea);
    current_pcb = reinterpret_cast<pcb*>(proc0_uarea);

    i386_bus_space_init();
    console_init();
    uvm_setpagesize();
    uvmexp.page_colors = 2;
    avail_start = PAGE_SIZE;

    pmap_bootstrap(isa_hole_va + (ISA_HOLE_END - ISA_HOLE_START));

    load_memory(size_memory(), first_avail);
    msgbuf_map();

    descriptor_page_map();
    build_descriptors();
    load_descriptors();

    isa_icu_init();
    softintr_init();

    cpl = 0xffffffffu;
    enable_intr();

    if (physmem < 512) {
        printf("warning: too little memory available; have %lu bytes, want %lu bytes\n"
               "running in degraded mode\npress a key to confirm\n\n",
               static_cast<unsigned long>(physmem) * PAGE_SIZE, 0x200000ul);
        cngetc();
    }

    identifycpu(&cpu_info_store);
}

// Gives process 0 its TSS and the default LDT; runs once from configure, in process
// context (the GDT code may sleep).
void proc0_tss_ldt_init() {
    gdt_init();
    pcb* pcb = proc_pcb(&proc0);
    current_pcb = pcb;
    pcb->pcb_flags = 0;
    pcb->pcb_tss.tss_iobase = static_cast<uint16_t>(offsetof(struct pcb, pcb_iomap));
    memset(pcb->pcb_iomap, 0xff, sizeof pcb->pcb_iomap);
    pcb->pcb_iomap_end = 0xff;
    uint16_t ldt_sel = gsel(GLDT_SEL, SEL_KPL);
    pmap_kernel()->pm_ldt_sel = ldt_sel;
    pcb->pcb_tss.tss_ldt = ldt_sel;
    pcb->pcb_cr0 = rcr0();
    pcb->pcb_tss.tss_ss0 = GSEL_KDATA_SEL;
    pcb->pcb_tss.tss_esp0 = reinterpret_cast<uint32_t>(proc0.p_addr) + UAREA_ESP0;
    gdt_tss_alloc(&proc0);
    uint16_t tss_sel = static_cast<uint16_t>(proc0.p_md.md_tss_sel);
    __asm__ volatile("ltr %0; lldt %1" : : "r"(tss_sel), "r"(ldt_sel) : "memory");
    proc0.p_md.md_regs = reinterpret_cast<trap_frame*>(pcb->pcb_tss.tss_esp0 - TRAP_FRAME_AREA);
}

namespace {
// The build system passes who built the kernel, where, and for a reproducible build the date.
#ifndef MIRAST_BUILD_WHO
#define MIRAST_BUILD_WHO "builder@localhost:."
#endif
#ifndef MIRAST_BUILD_DATE
#define MIRAST_BUILD_DATE __DATE__ " " __TIME__
#endif

void print_assoc(int ways) {
    switch (ways) {
    case 1: printf("direct-mapped"); break;
    case 0: printf("disabled"); break;
    case -1: printf("fully associative"); break;
    default: printf("%d-way", ways); break;
    }
}

uint32_t way_size(const cpu_cache_desc& c) {
    if (c.cai_associativity == 0) return 0;
    if (c.cai_associativity == 1 || c.cai_associativity == -1) return c.cai_totalsize;
    return c.cai_totalsize / static_cast<uint32_t>(c.cai_associativity);
}

void print_caches(cpu_record* ci) {
    const cpu_cache_desc& ic = ci->ci_cinfo[CAI_ICACHE];
    const cpu_cache_desc& dc = ci->ci_cinfo[CAI_DCACHE];
    const cpu_cache_desc& l2 = ci->ci_cinfo[CAI_L2CACHE];
    char buf[7];
    if (ic.cai_totalsize != 0 || dc.cai_totalsize != 0) {
        printf("cpu0:");
        if (ic.cai_totalsize != 0) {
            format_bytes(buf, sizeof buf, ic.cai_totalsize);
            printf(" I-cache %s %db/line ", buf, static_cast<int>(ic.cai_linesize));
            print_assoc(ic.cai_associativity);
        }
        if (dc.cai_totalsize != 0) {
            format_bytes(buf, sizeof buf, dc.cai_totalsize);
            printf("%sD-cache %s %db/line ", ic.cai_totalsize != 0 ? ", " : "", buf,
                   static_cast<int>(dc.cai_linesize));
            print_assoc(dc.cai_associativity);
        }
        printf("\n");
    }
    if (l2.cai_totalsize != 0) {
        format_bytes(buf, sizeof buf, l2.cai_totalsize);
        printf("cpu0: L2 cache %s %db/line ", buf, static_cast<int>(l2.cai_linesize));
        print_assoc(l2.cai_associativity);
        printf("\n");
    }
    uint32_t largest = way_size(ic);
    if (way_size(dc) > largest) largest = way_size(dc);
    if (way_size(l2) > largest) largest = way_size(l2);
    if (largest != 0) uvm_page_recolor(static_cast<int>(largest / PAGE_SIZE));
}

constexpr char features1[] =
    "\20\1FPU\2VME\3DE\4PSE\5TSC\6MSR\7PAE\10MCE\11CX8\12APIC\13B10\14SEP\15MTRR";
constexpr char features2[] =
    "\20\16PGE\17MCA\20CMOV\21FGPAT\22PSE36\23PN\24CFLUSH\25B20\26DS\27ACPI\30MMX";
constexpr char features3[] = "\20\31FXSR\32SSE\33SSE2\34SS\35HTT\36TM\37B30\40B31";
}  // namespace

const char version[] = "Mirast 0.1 (GENERIC) #0: " MIRAST_BUILD_DATE "\n    " MIRAST_BUILD_WHO "\n";

void cpu_startup() {
    printf("%s", version);

    printf("cpu0: %s", cpu_model);
    if (uint64_t f = cpu_tsc_freq; f != 0)
        printf(", %qd.%02qd MHz", (f + 4999) / 1000000, ((f + 4999) / 10000) % 100);
    printf("\n");

    cpu_record* ci = &cpu_info_store;
    if (ci->ci_info != nullptr) ci->ci_info(0);
    print_caches(ci);

    char buf[160];
    if (cpu_feature & 0x1fffu) {
        bitmask_snprintf(cpu_feature, features1, buf, sizeof buf);
        printf("cpu0: features %s\n", buf);
    }
    if (cpu_feature & 0x00ffe000u) {
        bitmask_snprintf(cpu_feature, features2, buf, sizeof buf);
        printf("cpu0: features %s\n", buf);
    }
    if (cpu_feature & 0xff000000u) {
        bitmask_snprintf(cpu_feature, features3, buf, sizeof buf);
        printf("cpu0: features %s\n", buf);
    }
    if (cpuid_level > 2 && (cpu_feature & CPUID_PN))
        printf("cpu0: serial number %04X-%04X-%04X-%04X-%04X-%04X\n", cpu_serial[0] >> 16,
               cpu_serial[0] & 0xffff, cpu_serial[1] >> 16, cpu_serial[1] & 0xffff,
               cpu_serial[2] >> 16, cpu_serial[2] & 0xffff);

    char mbuf[9];
    format_bytes(mbuf, sizeof mbuf, static_cast<uint64_t>(physmem) * PAGE_SIZE);
    printf("total memory = %s\n", mbuf);

    // The tables allocsys sizes (the buffer headers), then the buffers' address space.
    vsize_t tables = static_cast<vsize_t>(allocsys(0, nullptr));
    vaddr_t tables_va = uvm_km_alloc1(kernel_map, page_round(tables), true);
    if (tables_va == 0) panic("startup: no room for tables");
    if (allocsys(tables_va, nullptr) - tables_va != tables) panic("startup: table size inconsistency");
    buffer_space = uvm_km_valloc(kernel_map, static_cast<vsize_t>(nbuf) * MAXBSIZE);
    if (buffer_space == 0) panic("cpu_startup: cannot allocate VM for buffers");
    buffers = reinterpret_cast<char*>(buffer_space);
    if (bufpages / nbuf > 15) bufpages = nbuf * 16;

    // The submaps after the buffer space.
    vaddr_t minaddr = 0, maxaddr = 0;
    exec_map = uvm_km_suballoc(kernel_map, &minaddr, &maxaddr, 0x400000, VM_MAP_PAGEABLE, false, nullptr);
    phys_map = uvm_km_suballoc(kernel_map, &minaddr, &maxaddr, 1228800, 0, false, nullptr);
    mb_map = uvm_km_suballoc(kernel_map, &minaddr, &maxaddr, static_cast<vsize_t>(nmbclusters) * 2048,
                             VM_MAP_INTRSAFE, false, nullptr);

    format_bytes(mbuf, sizeof mbuf, static_cast<uint64_t>(uvmexp.free_pages - bufpages) * PAGE_SIZE);
    printf("avail memory = %s\n", mbuf);
    format_bytes(mbuf, sizeof mbuf, static_cast<uint64_t>(bufpages) * PAGE_SIZE);
    printf("using %d buffers containing %s of memory\n", nbuf, mbuf);

    i386_bus_space_malloc_ready();
}

void cpu_alloc_buffer_pages() {
    for (int i = 0; i < nbuf; ++i) {
        vaddr_t va = buffer_space + static_cast<vaddr_t>(i) * MAXBSIZE;
        for (int n = buf_initial_pages(i); n > 0; --n, va += PAGE_SIZE) {
            vm_page* pg = uvm_pagealloc_strat(nullptr, 0, nullptr, 0, UVM_PGA_STRAT_FALLBACK,
                                              VM_FREELIST_FIRST16);
            if (pg == nullptr) panic("cpu_startup: not enough memory for buffer cache");
            pmap_kernel_enter(va, pg->phys_addr, VM_PROT_READ | VM_PROT_WRITE);
        }
    }
    bufinit();
}

int cpu_reset_delay = 2000;

void cpu_reboot(int howto, char*) {
    // The test image ends the emulator run here (its hook returns when a self-test wants
    // the whole path below).
    if (const test_hooks* h = test_hooks_linked(); h && h->halt) h->halt();
    static bool synced;
    if (cold) {
        howto |= RB_HALT;
    } else {
        boot_flags = static_cast<uint32_t>(howto);
        // Only once: a sync that failed the first time is not tried again.
        if (!(howto & RB_NOSYNC) && !synced) {
            synced = true;
            vfs_shutdown();
            clock_save_time();
        }
        (void)spl_raise(IPL_CLOCK);        // from here on only the polled disk and console paths
        if ((howto & (RB_DUMP | RB_HALT)) == RB_DUMP) cpu_dump_memory();
    }
    shutdownhooks_run();
    if (howto & RB_HALT) {
        printf("\n");
        printf("The operating system has halted.\n");
        printf("Please press any key to reboot.\n\n");
        cnpollc(1);
        (void)cngetc();
        cnpollc(0);
    }
    printf("rebooting...\n");
    if (cpu_reset_delay > 0) delay(static_cast<uint32_t>(cpu_reset_delay) * 1000);
    cpu_hard_reset();
}

void cpu_hard_reset() {
    disable_intr();
    // Pulse the reset line through the keyboard controller, twice.
    outb(0x64, 0xfe);
    delay(100000);
    outb(0x64, 0xfe);
    delay(100000);
    // Still here: with no usable descriptor table a fault cannot be delivered, and the
    // processor resets itself.
    memset(idt, 0, 2048);
    asm volatile("xorl %%ecx, %%ecx; divl %%ecx" ::: "eax", "ecx", "edx", "cc");
    for (;;) cpu_halt();
}
