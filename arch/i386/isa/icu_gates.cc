// The line gates: vectors 32-47 point at the line entries of vector.S.
#include "arch/i386/intr.h"
#include "arch/i386/segments.h"

// Once, from init386, interrupts off.
void isa_icu_init() {
    for (int irq = 0; irq < ICU_LEN; ++irq)
        idt_set_gate(ICU_OFFSET + irq, line_entry_table[irq], SDT_SYS386IGT, SEL_KPL);
    icu_program();
}
