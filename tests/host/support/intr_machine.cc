// Hosted line entries: the steps of the kernel's per-line entry code, in C++.
#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include "arch/i386/intr.h"

// The soft-interrupt entries, referenced weakly: a test that never establishes a soft
// interrupt does not have to link the soft-interrupt code.
extern "C" {
// Plays an interrupt line's path from assertion to its handlers and back to the interrupted level.
// A raised line is masked and counted, then run at once or, when cpl blocks it, recorded in
// pending_interrupts; the return path replays recorded bits through resume_table as the level
// allows. The steps share the kernel's own globals, so their order matters. A weak entry that is
// not linked has a null address, which is why the soft wrappers test it before calling.
[[gnu::weak]] void softintr_run_serial();
[[gnu::weak]] void softintr_run_net();
[[gnu::weak]] void softintr_run_clock();
}


namespace {

void return_from_interrupt(uint32_t ppl);

// What a line entry does after it has masked, acknowledged and counted the line.
void line_run(int irq) {
    intr_frame f{};
    // Saved before cpl_or raises the level, since this is the value restored at the end.
    f.if_ppl = cpl;
    f.if_cs = 0x08;
    f.if_trapno = 3;
    cpl_or(line_masks[irq]);
    intr_handler* ih = line_handlers[irq];
    if (ih == nullptr) {
        isa_stray_intr(irq);
    } else {
        ++intr_counters[irq];
        for (; ih != nullptr; ih = ih->ih_next) {
            // The record is used again after the call, for its count and next link, so a handler
            // must not free its own record.
            ih->ih_fun(ih->ih_arg != nullptr ? ih->ih_arg : &f);
            ++ih->ih_count;
        }
    }
    // Unmasked only after the whole chain has run. For irq 4 this clears the 0x10 that line_entry
    // set.
    icu_mask_image = icu_mask_image & ~(1u << irq);
    icu_write_masks();
    return_from_interrupt(f.if_ppl);
}

void line_entry(int irq) {
    icu_mask_image = icu_mask_image | (1u << irq);
    icu_write_masks();
    // Counts blocked assertions too, whereas intr_counters moves only when handlers run.
    ++intr_vm_count;
    if (cpl & (1u << irq)) {
        // With cpl 0x10 and irq 4, bit 0x10 is recorded and the line stays masked until its resume
        // entry runs.
        pending_interrupts = pending_interrupts | (1u << irq);
        return;
    }
    line_run(irq);
}

// interrupt_return: restore the mask, then run what it allows, lowest bit first.
void return_from_interrupt(uint32_t ppl) {
    cpl = ppl;
    for (;;) {
        // Recomputed each round, because an entry may add or consume bits. With cpl 0 and pending
        // 0x12, bit 1 runs first, then bit 4.
        uint32_t ready = pending_interrupts & ~cpl;
        if (ready == 0) return;
        int bit = __builtin_ctz(ready);
        // Cleared before the call: the entry ends in this same function and would otherwise find
        // its own bit and run again without end.
        pending_interrupts = pending_interrupts & ~(1u << bit);
        resume_table[bit]();
    }
}

template <int N> void recurse() { line_entry(N); }
void soft_serial() { if (softintr_run_serial) softintr_run_serial(); }
void soft_net() { if (softintr_run_net) softintr_run_net(); }
void soft_clock() { if (softintr_run_clock) softintr_run_clock(); }
// Skips line_entry, as the line was already masked and counted when it was raised.
template <int N> void resume() { line_run(N); }
void nosource() {}

}  // namespace

extern "C" {
void (*const recurse_table[32])() = {
    recurse<0>, recurse<1>, recurse<2>, recurse<3>, recurse<4>, recurse<5>, recurse<6>, recurse<7>,
    recurse<8>, recurse<9>, recurse<10>, recurse<11>, recurse<12>, recurse<13>, recurse<14>, recurse<15>,
    nosource, nosource, nosource, nosource, nosource, nosource, nosource, nosource,
    nosource, nosource, nosource, nosource, nosource,
    soft_serial, soft_net, soft_clock,
};
// Indexed by bit number, so the soft entries sit at 29 to 31 and run after any ready hardware
// line.
void (*const resume_table[32])() = {
    resume<0>, resume<1>, resume<2>, resume<3>, resume<4>, resume<5>, resume<6>, resume<7>,
    resume<8>, resume<9>, resume<10>, resume<11>, resume<12>, resume<13>, resume<14>, resume<15>,
    nosource, nosource, nosource, nosource, nosource, nosource, nosource, nosource,
    nosource, nosource, nosource, nosource, nosource,
    soft_serial, soft_net, soft_clock,
};
}

namespace hosted {
void intr_raise_line(int irq) { line_entry(irq); }

uint16_t icu_written_mask() {
    // A half with no logged write reads as all masked. If the latest writes are 0xfb to 0x21 and
    // 0xff to 0xa1, the result is 0xfffb.
    uint16_t m = 0xffff;
    bool lo = false, hi = false;
    const auto& w = port_writes();
    for (auto it = w.rbegin(); it != w.rend() && !(lo && hi); ++it) {
        if (it->port == 0x21 && !lo) { m = (m & 0xff00) | (it->value & 0xff); lo = true; }
        if (it->port == 0xa1 && !hi) { m = (m & 0x00ff) | ((it->value & 0xff) << 8); hi = true; }
    }
    return m;
}
}  // namespace hosted

namespace hosted {
void intr_reset(uint32_t cpl_value) {
    for (int irq = 0; irq < ICU_LEN; ++irq)
        while (line_handlers[irq] != nullptr) intr_disestablish(nullptr, line_handlers[irq]);
    for (int irq = 0; irq < ICU_LEN; ++irq) line_types[irq] = IST_NONE;
    for (auto& c : intr_counters) c = 0;
    intr_calculatemasks();
    pending_interrupts = 0;
    // Assigned last, so the requested level stands whatever the calls above did to it.
    cpl = cpl_value;
}
}  // namespace hosted
