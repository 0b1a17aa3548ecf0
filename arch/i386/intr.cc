// Priority masks, handler chains of the sixteen ISA lines, and the pending-source loop.
//
// Rules:
// - The level masks are recomputed from the chains whenever a handler is added or removed.
// - Chains are changed with the placeholder handler standing in while the masks are
//   recomputed, so an interrupt arriving meanwhile finds a consistent chain.
// - The line entries, their resume and recurse stubs and interrupt_return are in vector.S.
#include "arch/i386/intr.h"

#include "arch/i386/cpufunc.h"
#include "arch/i386/isa/icu.h"
#include "core/kprintf.h"

// Every source is blocked until the masks are computed and the clock starts.
volatile uint32_t cpl = 0xffffffffu;
volatile uint32_t pending_interrupts;
uint32_t level_masks[NIPL] = {
    0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu,
    0xffffffffu, 0xffffffffu, 0xc0000000u, 0x80000000u, 0,
};
uint32_t line_masks[ICU_LEN];
intr_handler* line_handlers[ICU_LEN];
int line_types[ICU_LEN];
uint32_t line_levels[ICU_LEN];
volatile uint32_t icu_mask_image = 0xffff;
uint32_t intr_counters[2 * ICU_LEN];
uint32_t intr_vm_count;
const char* const intr_counter_names[2 * ICU_LEN] = {
    "irq0", "irq1", "irq2", "irq3", "irq4", "irq5", "irq6", "irq7",
    "irq8", "irq9", "irq10", "irq11", "irq12", "irq13", "irq14", "irq15",
    "stray0", "stray1", "stray2", "stray3", "stray4", "stray5", "stray6", "stray7",
    "stray8", "stray9", "stray10", "stray11", "stray12", "stray13", "stray14", "stray15",
};

namespace {

int isa_fakeintr(void*) { return 0; }

// Stands in for a handler being established while the masks are recomputed.
intr_handler placeholder_handler = {isa_fakeintr, nullptr, 0, nullptr, 0, 0};

// Handler records. Drivers establish a handful of handlers at configuration time; a fixed
// table keeps establishment usable before the memory allocator is running.
constexpr int INTR_HANDLER_RECORDS = 64;
intr_handler handler_records[INTR_HANDLER_RECORDS];
intr_handler* handler_free;
bool handler_records_ready;

intr_handler* handler_record_get() {
    if (!handler_records_ready) {
        for (int i = INTR_HANDLER_RECORDS - 1; i >= 0; --i) {
            handler_records[i].ih_next = handler_free;
            handler_free = &handler_records[i];
        }
        handler_records_ready = true;
    }
    intr_handler* ih = handler_free;
    if (ih != nullptr) handler_free = ih->ih_next;
    return ih;
}

void handler_record_put(intr_handler* ih) {
    ih->ih_fun = nullptr;
    ih->ih_next = handler_free;
    handler_free = ih;
}

int stray_count;

}  // namespace

// Clears bit `bit` of pending_interrupts with one instruction; true when it was set.
static inline bool pending_test_and_clear(int bit) {
#ifdef MIRAST_HOSTED
    uint32_t b = 1u << bit;
    bool was = pending_interrupts & b;
    pending_interrupts = pending_interrupts & ~b;
    return was;
#else
    bool was;
    __asm__ volatile("btrl %2, %0" : "+m"(pending_interrupts), "=@ccc"(was) : "r"(bit) : "memory");
    return was;
#endif
}

// Any level. The reference mask is cpl at entry; each source's recurse entry runs it and
// comes back with cpl as it was.
extern "C" void spl_lower_run_pending() {
    const uint32_t ref = cpl;
    for (;;) {
        uint32_t ready = pending_interrupts & ~ref;
        if (ready == 0) return;
        int bit = __builtin_ctz(ready);
        if (pending_test_and_clear(bit)) recurse_table[bit]();
    }
}

void intr_calculatemasks() {
    uint32_t in_use = 0;
    for (int irq = 0; irq < ICU_LEN; ++irq) {
        uint32_t levels = 0;
        for (intr_handler* ih = line_handlers[irq]; ih != nullptr; ih = ih->ih_next)
            levels |= 1u << ih->ih_level;
        line_levels[irq] = levels;
        if (levels != 0) in_use |= 1u << irq;
    }
    uint32_t free_lines = ~in_use & 0xffffu;
    for (int level = 0; level < NIPL; ++level) {
        uint32_t m = free_lines;
        for (int irq = 0; irq < ICU_LEN; ++irq)
            if (line_levels[irq] & (1u << level)) m |= 1u << irq;
        level_masks[level] = m;
    }
    level_masks[IPL_NONE] = 0;
    level_masks[IPL_SOFTCLOCK] = SIR_CLOCK_BIT;
    level_masks[IPL_SOFTNET] = SIR_NET_BIT | SIR_CLOCK_BIT;
    level_masks[IPL_BIO] |= SIR_NET_BIT | SIR_CLOCK_BIT;
    level_masks[IPL_NET] |= level_masks[IPL_BIO];
    level_masks[IPL_SOFTSERIAL] = level_masks[IPL_NET] | SIR_SERIAL_BIT;
    level_masks[3] |= level_masks[4];
    level_masks[2] |= level_masks[3];
    level_masks[1] |= level_masks[2];
    level_masks[0] |= level_masks[1];

    for (int irq = 0; irq < ICU_LEN; ++irq) {
        uint32_t m = (1u << irq) | CPL_IN_HW_HANDLER;
        for (intr_handler* ih = line_handlers[irq]; ih != nullptr; ih = ih->ih_next)
            m |= level_masks[ih->ih_level];
        line_masks[irq] = m;
    }

    if (in_use & 0xff00u) in_use |= 1u << IRQ_SLAVE;
    icu_mask_image = ~in_use & 0xffffu;
}

// Any level; may be called with interrupts enabled.
intr_handler* isa_intr_establish(void*, int irq, int type, int level, int (*fun)(void*), void* arg) {
    intr_handler* ih = handler_record_get();
    if (ih == nullptr) panic("isa_intr_establish: can't malloc handler info");
    if (irq < 0 || irq >= ICU_LEN || irq == IRQ_SLAVE || type == IST_NONE)
        panic("intr_establish: bogus irq or type");

    switch (line_types[irq]) {
    case IST_NONE:
        line_types[irq] = type;
        break;
    case IST_EDGE:
    case IST_LEVEL:
        if (line_types[irq] == type) break;
        [[fallthrough]];
    case IST_PULSE:
        handler_record_put(ih);
        return nullptr;
    }

    intr_handler** tail = &line_handlers[irq];
    while (*tail != nullptr) tail = &(*tail)->ih_next;
    placeholder_handler.ih_level = level;
    placeholder_handler.ih_irq = irq;
    placeholder_handler.ih_next = nullptr;
    *tail = &placeholder_handler;
    intr_calculatemasks();

    ih->ih_fun = fun;
    ih->ih_arg = arg;
    ih->ih_count = 0;
    ih->ih_next = nullptr;
    ih->ih_level = level;
    ih->ih_irq = irq;
    *tail = ih;
    icu_write_masks();
    return ih;
}

void intr_disestablish(void*, intr_handler* ih) {
    int irq = ih->ih_irq;
    if (irq < 0 || irq >= ICU_LEN || irq == IRQ_SLAVE) panic("intr_disestablish: bogus irq");
    intr_handler** p = &line_handlers[irq];
    while (*p != nullptr && *p != ih) p = &(*p)->ih_next;
    if (*p == nullptr) panic("intr_disestablish: handler not registered");
    *p = ih->ih_next;
    handler_record_put(ih);
    intr_calculatemasks();
    icu_write_masks();
    if (line_handlers[irq] == nullptr) line_types[irq] = IST_NONE;
}

int intr_alloc(void*, uint32_t mask, int type, int* irq) {
    if (type == IST_NONE) panic("intr_alloc: bogus type");
    mask &= 0xceb8u;                       // lines 3, 4, 5, 7, 9, 10, 11, 14, 15
    int best = -1, best_count = 0;
    for (int i = 0; i < ICU_LEN; ++i) {
        if (!(mask & (1u << i))) continue;
        if (line_types[i] == IST_NONE) {
            *irq = i;
            return 0;
        }
        if ((line_types[i] == IST_EDGE || line_types[i] == IST_LEVEL) && line_types[i] == type) {
            int n = 0;
            for (intr_handler* ih = line_handlers[i]; ih != nullptr; ih = ih->ih_next) ++n;
            if (best < 0 || n < best_count) {
                best = i;
                best_count = n;
            }
        }
    }
    if (best < 0) return 1;
    *irq = best;
    return 0;
}

void* isa_intr_event_counter(void*, int) { return nullptr; }

// Called from the line entry with the line's mask raised and interrupts enabled.
extern "C" void isa_stray_intr(int irq) {
    ++intr_counters[ICU_LEN + (irq & (ICU_LEN - 1))];
    if (stray_count < 5) {
        ++stray_count;
        log(3, "stray interrupt %d%s\n", irq, stray_count >= 5 ? "; stopped logging" : "");
    }
}

int isa_nmi_report() {
    uint8_t p61 = inb(0x61);
    uint8_t p70 = inb(0x70);
    log(2, "NMI port 61 %x, port 70 %x\n", p61, p70);
    return 0;
}
