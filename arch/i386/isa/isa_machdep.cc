// The ISA chipset record and the ISA bus attach hook; see isa_machdep.h.
#include "arch/i386/isa/isa_machdep.h"

#include "arch/i386/mainbus.h"
#include "core/kprintf.h"

isa_chipset i386_isa_chipset;
int isa_has_been_seen;

void isa_attach_hook(device*, device*, isabus_attach_args* iba) {
    if (isa_has_been_seen) panic("isaattach: ISA bus already seen!");
    isa_has_been_seen = 1;
    iba->iba_ic = &i386_isa_chipset;
}
