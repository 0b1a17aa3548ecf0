// Self-tests of the machine start-up, the descriptor tables, trap recovery and the
// user-access routines: what only the real processor can show.
#include "arch/i386/cpufunc.h"
#include "arch/i386/gdt.h"
#include "arch/i386/intr.h"
#include "arch/i386/machdep.h"
#include "arch/i386/pcb.h"
#include "arch/i386/segments.h"
#include "arch/i386/trap.h"
#include "arch/i386/user_access.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "tests/kernel/ktest.h"

namespace {

// One user page mapped by hand at USER_VA (present, writable, user), and the page before
// the end of user space left unmapped.
constexpr uint32_t USER_VA = 0x00003000;
alignas(4096) uint32_t test_page_table[1024];
alignas(4096) uint8_t test_user_page[4096];

uint32_t kphys(const void* p) { return reinterpret_cast<uint32_t>(p) - KERNBASE; }

volatile uint32_t* page_directory() {
    return reinterpret_cast<volatile uint32_t*>(bootstrap_page_directory + KERNBASE);
}

void flush_tlb() { __asm__ volatile("movl %%cr3, %%eax; movl %%eax, %%cr3" ::: "eax", "memory"); }

void map_user_page() {
    memset(test_page_table, 0, sizeof test_page_table);
    test_page_table[USER_VA >> 12] = kphys(test_user_page) | 0x7;
    page_directory()[0] = kphys(test_page_table) | 0x7;
    flush_tlb();
}

void unmap_user_page() {
    page_directory()[0] = 0;
    flush_tlb();
}

uint8_t* user_ptr(uint32_t off) { return reinterpret_cast<uint8_t*>(USER_VA + off); }

}  // namespace

KTEST(copy_range_checks) {
    char buf[16];
    struct { uint32_t addr; uint32_t len; int want; } cases[] = {
        {USER_SPACE_END, 0, 0},               // empty copy at the limit
        {USER_SPACE_END, 1, EFAULT},          // one byte past it
        {USER_SPACE_END - 1, 2, EFAULT},      // straddles the limit
        {0xc0100000, 4, EFAULT},              // kernel source
        {0xffffff00, 0x200, EFAULT},          // wraps around 4 GB
        {0x00400000, 4, EFAULT},              // unmapped user page: recovered, no panic
    };
    for (auto& c : cases) {
        int got = copy_from_user(reinterpret_cast<const void*>(c.addr), buf, c.len);
        if (got != c.want) ktest_fail("copy_from_user(0x%x, %u) = %d, want %d", c.addr, c.len, got, c.want);
        got = copy_to_user(buf, reinterpret_cast<void*>(c.addr), c.len);
        if (got != c.want) ktest_fail("copy_to_user(0x%x, %u) = %d, want %d", c.addr, c.len, got, c.want);
    }
    KTEST_CHECK(current_pcb->pcb_onfault == 0);
    KTEST_CHECK(fetch_user_word(reinterpret_cast<const void*>(0x00400000)) == -1);
    KTEST_CHECK(fetch_user_short_intr(reinterpret_cast<const void*>(0x00400000)) == -1);
    KTEST_CHECK(store_user_byte(reinterpret_cast<void*>(0x00400000), 1) == -1);
    KTEST_CHECK(fetch_user_byte(reinterpret_cast<const void*>(USER_SPACE_END)) == -1);
    KTEST_CHECK(fetch_user_word(reinterpret_cast<const void*>(USER_SPACE_END - 3)) == -1);
    KTEST_CHECK(current_pcb->pcb_onfault == 0);
}

KTEST(copy_round_trip) {
    map_user_page();
    uint8_t src[64], dst[64];
    for (int i = 0; i < 64; ++i) src[i] = static_cast<uint8_t>(i * 7 + 1);
    // Every length 0-9 at every alignment: word part and byte tail both exercised.
    for (uint32_t off = 0; off < 4; ++off)
        for (uint32_t len = 0; len < 10; ++len) {
            memset(test_user_page, 0xee, 64);
            KTEST_CHECK(copy_to_user(src, user_ptr(off), len) == 0);
            for (uint32_t i = 0; i < 64; ++i) {
                uint8_t want = (i >= off && i < off + len) ? src[i - off] : 0xee;
                if (test_user_page[i] != want) ktest_fail("copy_to_user off %u len %u byte %u", off, len, i);
            }
            memset(dst, 0, sizeof dst);
            KTEST_CHECK(copy_from_user(user_ptr(off), dst, len) == 0);
            if (memcmp(dst, src, len) != 0 || dst[len] != 0) ktest_fail("copy_from_user off %u len %u", off, len);
        }
    // A copy running off the mapped page into the unmapped one fails with 14.
    KTEST_CHECK(copy_from_user(user_ptr(4090), dst, 10) == EFAULT);
    KTEST_CHECK(copy_to_user(src, user_ptr(4090), 10) == EFAULT);

    // Single words.
    KTEST_CHECK(store_user_word(user_ptr(8), static_cast<long>(0xffffffff)) == 0);
    KTEST_CHECK(fetch_user_word(user_ptr(8)) == -1);   // indistinguishable from a failure
    KTEST_CHECK(store_user_short(user_ptr(8), 0x1234) == 0);
    KTEST_CHECK(store_user_byte(user_ptr(10), 0xab) == 0);
    KTEST_CHECK(fetch_user_short(user_ptr(8)) == 0x1234);
    KTEST_CHECK(fetch_user_byte(user_ptr(10)) == 0xab);
    KTEST_CHECK(fetch_user_short_intr(user_ptr(8)) == 0x1234);
    KTEST_CHECK(store_user_short_intr(user_ptr(8), 0x5678) == 0 && fetch_user_word(user_ptr(8)) == static_cast<long>(0xffab5678));

    // Strings.
    char out[8];
    size_t done = 99;
    memcpy(test_user_page, "ab", 3);
    KTEST_CHECK(copy_string_from_user(user_ptr(0), out, 5, &done) == 0 && done == 3 && strcmp(out, "ab") == 0);
    KTEST_CHECK(copy_string_from_user(user_ptr(0), out, 2, &done) == ENAMETOOLONG && done == 2);
    KTEST_CHECK(copy_string_from_user(user_ptr(0), out, 0, &done) == ENAMETOOLONG && done == 0);
    // Addresses at or past the end of user space fail at once, with nothing copied.
    KTEST_CHECK(copy_string_from_user(reinterpret_cast<const void*>(USER_SPACE_END), out, 5, &done) == EFAULT && done == 0);
    KTEST_CHECK(copy_string_from_user(reinterpret_cast<const void*>(0xc0100000), out, 5, &done) == EFAULT && done == 0);
    KTEST_CHECK(copy_string_to_user("xy", reinterpret_cast<void*>(0xc0000000), 3, &done) == EFAULT && done == 0);
    // Runs off the mapped page: a fault, after the bytes that were there.
    memset(test_user_page + 4094, 'z', 2);
    KTEST_CHECK(copy_string_from_user(user_ptr(4094), out, 8, &done) == EFAULT && done == 2);
    KTEST_CHECK(copy_string_to_user("hello", user_ptr(100), 8, &done) == 0 && done == 6 &&
                memcmp(test_user_page + 100, "hello", 6) == 0);
    KTEST_CHECK(copy_string_to_user("hello", user_ptr(100), 3, &done) == ENAMETOOLONG && done == 3);
    KTEST_CHECK(copy_string_kernel("hello", out, 8, &done) == 0 && done == 6);
    KTEST_CHECK(copy_string_kernel("hello", out, 5, nullptr) == ENAMETOOLONG);

    // Overlapping kernel copy, destination above the source: downward.
    char ov[16];
    memcpy(ov, "0123456789abcde", 16);
    KTEST_CHECK(kernel_copy_checked(ov, ov + 1, 13) == 0);
    KTEST_CHECK(memcmp(ov, "00123456789abce", 16) == 0);
    memcpy(ov, "0123456789abcde", 16);
    KTEST_CHECK(kernel_copy_checked(ov + 1, ov, 13) == 0);
    KTEST_CHECK(memcmp(ov, "123456789abcdde", 16) == 0);
    // kernel_copy_checked keeps an outer recovery address.
    current_pcb->pcb_onfault = 0x1234;
    KTEST_CHECK(kernel_copy_checked(ov, ov + 8, 4) == 0);
    KTEST_CHECK(current_pcb->pcb_onfault == 0x1234);
    current_pcb->pcb_onfault = 0;
    KTEST_CHECK(kernel_copy_checked(reinterpret_cast<const void*>(0x00400000), ov, 4) == EFAULT);
    KTEST_CHECK(current_pcb->pcb_onfault == 0);
    unmap_user_page();
}

// An interrupt handler's fetch or store runs on top of whatever copy it interrupted: on
// success, on a fault and on a refused address the copy's recovery address is left as it was.
KTEST(intr_fetch_store_keep_the_interrupted_recovery) {
    map_user_page();
    const uint32_t interrupted = reinterpret_cast<uint32_t>(copy_fault);
    struct { const char* what; uint32_t addr; bool want_ok; } cases[] = {
        {"mapped", USER_VA + 8, true},
        {"unmapped", 0x00400000, false},
        {"past user space", USER_SPACE_END, false},
    };
    for (auto& c : cases) {
        auto* up = reinterpret_cast<void*>(c.addr);
        current_pcb->pcb_onfault = interrupted;
        int stored = store_user_short_intr(up, 0x4321);
        uint32_t after_store = current_pcb->pcb_onfault;
        int fetched = fetch_user_short_intr(up);
        uint32_t after_fetch = current_pcb->pcb_onfault;
        current_pcb->pcb_onfault = 0;
        if (after_store != interrupted || after_fetch != interrupted)
            ktest_fail("%s: recovery 0x%x after the store, 0x%x after the fetch", c.what, after_store,
                       after_fetch);
        if ((stored == 0) != c.want_ok || (fetched == 0x4321) != c.want_ok || (!c.want_ok && fetched != -1))
            ktest_fail("%s: store %d, fetch %d", c.what, stored, fetched);
    }
    unmap_user_page();
}

namespace {
constexpr uint32_t OUTER_FAULT_VA = 0x00400000, NESTED_FAULT_VA = 0x00800000;
volatile int nested_armed;
volatile int nested_result;

// A second handler on the clock line: once armed, it faults on another unmapped address.
int nested_fault_handler(void*) {
    if (nested_armed) {
        nested_armed = 0;
        nested_result = fetch_user_short_intr(reinterpret_cast<const void*>(NESTED_FAULT_VA));
    }
    return 1;
}

bool clock_line_pending() {
    outb(0x20, 0x0a);                      // OCW3: read the request register
    return inb(0x20) & 1;
}
}  // namespace

// A clock interrupt is pending when a kernel access faults; its handler faults too. The
// outer fault must still be resolved at its own address, not at the one the handler's
// fault left in CR2.
KTEST(page_fault_address_survives_a_nested_fault) {
    ktest_clock_start();
    // The clock's pulse line is not shared; the test shares it for the while.
    line_types[0] = IST_EDGE;
    intr_handler* ih = isa_intr_establish(nullptr, 0, IST_EDGE, IPL_CLOCK, nested_fault_handler, nullptr);
    KTEST_CHECK(ih != nullptr);
    if (ih == nullptr) return;
    nested_armed = 1;
    nested_result = 0;
    current_pcb->pcb_cr2 = 0;
    disable_intr();
    for (uint32_t spins = 0; !clock_line_pending(); ++spins)
        if (spins == 100000000) break;
    if (!clock_line_pending()) ktest_fail("the clock line never became pending");
    uint32_t result;
    // sti lets the pending interrupt in after the next instruction, which faults first.
    __asm__ volatile(
        "movl $1f, %[onfault]\n\t"
        "sti\n\t"
        "movl (%[va]), %%eax\n\t"
        "1:\n\t"
        "movl $0, %[onfault]\n\t"
        : "=&a"(result), [onfault] "+m"(current_pcb->pcb_onfault)
        : [va] "r"(OUTER_FAULT_VA)
        : "memory", "cc");
    enable_intr();
    intr_disestablish(nullptr, ih);
    line_types[0] = IST_PULSE;
    KTEST_CHECK(result == EFAULT);
    if (nested_armed) ktest_fail("the clock handler did not run");
    KTEST_CHECK(nested_result == -1);
    if (current_pcb->pcb_cr2 != OUTER_FAULT_VA)
        ktest_fail("outer fault resolved at 0x%x, want 0x%x", current_pcb->pcb_cr2, OUTER_FAULT_VA);
    KTEST_CHECK(current_pcb->pcb_onfault == 0);
}

KTEST(descriptor_tables) {
    region_descriptor idtr, gdtr;
    __asm__ volatile("sidt %0; sgdt %1" : "=m"(idtr), "=m"(gdtr));
    KTEST_CHECK(idtr.limit == 0x7ff && idtr.base == idt_alias);
    // configure has moved the table into its dynamic reservation, loaded with the full limit,
    // static slots first.
    KTEST_CHECK(gdtr.limit == 0xffff && gdtr.base == reinterpret_cast<uint32_t>(gdt) &&
                gdt == gdt_dynamic);
    for (int v = 0; v < 32; ++v) {
        const gate_descriptor& g = idt[v];
        int dpl = (g.b[5] >> 5) & 3;
        int type = v == IDT_VEC_PAGE_FAULT ? SDT_SYS386IGT : SDT_SYS386TGT;
        if ((g.b[5] & 0x1f) != type || !(g.b[5] & 0x80) || dpl != (v == 3 || v == 4 ? 3 : 0) ||
            gate_offset(g) != reinterpret_cast<uint32_t>(trap_entry_table[v]) || g.b[2] != 0x08)
            ktest_fail("IDT gate %d wrong", v);
    }
    KTEST_CHECK(segment_limit(gdt[GUCODE_SEL]) == 0xbfbfd && segment_type(gdt[GUCODE_SEL]) == SDT_MEMERA &&
                ((gdt[GUCODE_SEL].b[5] >> 5) & 3) == 3 && (gdt[GUCODE_SEL].b[6] & 0xc0) == 0xc0);
    KTEST_CHECK(segment_limit(gdt[GCODE_SEL]) == 0xfffff && segment_type(gdt[GDATA_SEL]) == SDT_MEMRWA);
    KTEST_CHECK(segment_type(gdt[GLDT_SEL]) == SDT_SYSLDT && segment_limit(gdt[GLDT_SEL]) == 0x87 &&
                segment_base(gdt[GLDT_SEL]) == reinterpret_cast<uint32_t>(ldt));
    KTEST_CHECK(memcmp(&ldt[LUCODE_SEL], &gdt[GUCODE_SEL], 8) == 0);
    KTEST_CHECK(memcmp(&ldt[LUDATA_SEL], &gdt[GUDATA_SEL], 8) == 0);
    uint16_t cs, ds, ss;
    __asm__ volatile("movw %%cs, %0; movw %%ds, %1; movw %%ss, %2" : "=r"(cs), "=r"(ds), "=r"(ss));
    KTEST_CHECK(cs == 0x08 && ds == 0x10 && ss == 0x10);
    // On a 486 or later supervisor writes honour page protection.
    uint32_t cr0;
    __asm__ volatile("movl %%cr0, %0" : "=r"(cr0));
    KTEST_CHECK(cr0 & 0x10000);
}

KTEST(divide_fault) {
    printf("dividing by zero\n");
    uint32_t q = 1, r = 0, zero = 0;
    __asm__ volatile("divl %2" : "+a"(q), "+d"(r) : "r"(zero));
    ktest_fail("divide did not trap");
}

KTEST(copy_386_write_checks) {
    // The 386 routines check each destination page's entry by hand; run them here too.
    map_user_page();
    auto saved_out = copyout_func;
    auto saved_str = copyoutstr_func;
    copyout_func = copy_to_user_386;
    copyoutstr_func = copy_string_to_user_386;
    store_check_386 = 1;
    const char msg[] = "386 path";
    size_t done = 99;
    KTEST_CHECK(copy_to_user(msg, user_ptr(8), sizeof msg) == 0 && memcmp(test_user_page + 8, msg, sizeof msg) == 0);
    KTEST_CHECK(copy_to_user(msg, user_ptr(4), 0) == 0);
    KTEST_CHECK(copy_string_to_user(msg, user_ptr(4090), sizeof msg, &done) == EFAULT && done == 6);
    KTEST_CHECK(store_user_word(user_ptr(0), 0x12345678) == 0 && fetch_user_word(user_ptr(0)) == 0x12345678);
    // A read-only page: the writes are refused before they are made.
    test_page_table[USER_VA >> 12] &= ~0x2u;
    flush_tlb();
    KTEST_CHECK(copy_to_user(msg, user_ptr(8), 4) == EFAULT);
    KTEST_CHECK(copy_string_to_user(msg, user_ptr(8), 4, &done) == EFAULT && done == 0);
    KTEST_CHECK(store_user_word(user_ptr(0), 1) == -1);
    KTEST_CHECK(store_user_short_intr(user_ptr(0), 1) == -1);
    KTEST_CHECK(fetch_user_word(user_ptr(0)) == 0x12345678);
    copyout_func = saved_out;
    copyoutstr_func = saved_str;
    store_check_386 = 0;
    KTEST_CHECK(current_pcb->pcb_onfault == 0);
    unmap_user_page();
}
