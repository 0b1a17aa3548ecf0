// The BIOS32 service directory; see bios32.h.
//
// Rules:
// - Start-up only, single-threaded; the BIOS area is read through the ISA hole window.
#include "arch/i386/bios32.h"

#include "arch/i386/machdep.h"
#include "arch/i386/segments.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"

bios32_far_ptr bios32_entry;

namespace {
bool entry_in_bios_area(uint32_t pa) { return pa - BIOS32_START <= BIOS32_ENTRY_LAST - BIOS32_START; }
}  // namespace

uint32_t bios32_find(const uint8_t* area) {
    for (uint32_t pa = BIOS32_START; pa < BIOS32_END; pa += 16) {
        const uint8_t* p = area + (pa - BIOS32_START);
        bios32_header h;
        memcpy(&h, p, sizeof h);
        if (memcmp(h.signature, "_32_", 4) != 0 || h.length != 1) continue;
        uint8_t sum = 0;
        for (int i = 0; i < 16; ++i) sum = static_cast<uint8_t>(sum + p[i]);
        if (sum != 0) continue;
        printf("BIOS32 rev. %d found at 0x%lx\n", h.revision, static_cast<unsigned long>(h.entry));
        if (!entry_in_bios_area(h.entry)) {
            printf("BIOS32 entry point outside allowable range\n");
            return 0;
        }
        return h.entry;
    }
    return 0;
}

void bios32_init() {
    uint32_t entry = bios32_find(reinterpret_cast<const uint8_t*>(isa_hole_addr(BIOS32_START)));
    if (entry != 0) bios32_entry = {static_cast<uint32_t>(isa_hole_addr(entry)), GSEL_KCODE_SEL};
}

int bios32_service(uint32_t service, bios32_far_ptr* entry_out, bios32_entry_info* info_out) {
    if (bios32_entry.offset == 0) return 0;
    bios32_regs r{service, 0, 0, 0};
    bios32_call(&bios32_entry, &r);
    if ((r.eax & 0xff) != 0) return 0;
    uint32_t entry = r.ebx + r.edx;
    if (!entry_in_bios_area(entry)) {
        printf("bios32: entry point for service %c%c%c%c is outside allowable range\n",
               static_cast<int>(service & 0xff), static_cast<int>((service >> 8) & 0xff),
               static_cast<int>((service >> 16) & 0xff), static_cast<int>(service >> 24));
        return 0;
    }
    *entry_out = {static_cast<uint32_t>(isa_hole_addr(entry)), GSEL_KCODE_SEL};
    *info_out = {r.ebx, r.ecx, entry};
    return 1;
}
