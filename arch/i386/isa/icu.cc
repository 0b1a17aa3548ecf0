// Programming of the two 8259A controllers and their mask registers.
#include "arch/i386/isa/icu.h"

#include "arch/i386/cpufunc.h"
#include "arch/i386/intr.h"

// Interrupts off. Leaves every line masked at both controllers.
void icu_program() {
    outb(IO_ICU1, ICW1_INIT);
    outb(IO_ICU1 + 1, ICU_OFFSET);         // vectors 32-39
    outb(IO_ICU1 + 1, 1u << IRQ_SLAVE);    // slave on line 2
    outb(IO_ICU1 + 1, ICW4_8086);
    outb(IO_ICU1 + 1, 0xff);
    outb(IO_ICU1, OCW3_SPECIAL_MASK);
    outb(IO_ICU1, OCW3_READ_IRR);

    outb(IO_ICU2, ICW1_INIT);
    outb(IO_ICU2 + 1, ICU_OFFSET + 8);     // vectors 40-47
    outb(IO_ICU2 + 1, IRQ_SLAVE);          // slave identity
    outb(IO_ICU2 + 1, ICW4_8086);
    outb(IO_ICU2 + 1, 0xff);
    outb(IO_ICU2, OCW3_SPECIAL_MASK);
    outb(IO_ICU2, OCW3_READ_IRR);
}

// Any level. The two bytes are written with interrupts off so that a line entry cannot
// interleave its own mask write.
void icu_write_masks() {
    uint32_t ef = read_eflags();
    disable_intr();
    uint32_t m = icu_mask_image;
    outb(IO_ICU1 + 1, static_cast<uint8_t>(m));
    outb(IO_ICU2 + 1, static_cast<uint8_t>(m >> 8));
    write_eflags(ef);
}
