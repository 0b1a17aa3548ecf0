// The Cypress 82C693's index/data register pair at ports 0x22 and 0x23; see pci_bridges.h.
#include "arch/i386/intr.h"
#include "arch/i386/pci-host/pci_bridges.h"
#include "core/kprintf.h"

namespace {
// Filled by the first successful cy82c693_init and shared by later callers; until then
// cyh_initialized is 0.
cy82c693_handle cyhc;
constexpr bus_size_t CYHC_INDEX = 0, CYHC_DATA = 1;
}  // namespace

const cy82c693_handle* cy82c693_init(bus_space_tag t) {
    spl_guard s(IPL_CLOCK);
    // A second call maps nothing again; one handle cannot describe two tags, so a different tag
    // panics.
    if (cyhc.cyh_initialized) {
        if (t != cyhc.cyh_tag) panic("cy82c693_init");
        return &cyhc;
    }
    bus_space_handle h;
    // A failed mapping leaves cyh_initialized at 0, so a later call tries again.
    if (i386_memio_map(t, 0x22, 2, 0, &h) != 0) return nullptr;
    cyhc.cyh_tag = t;
    cyhc.cyh_handle = h;
    cyhc.cyh_initialized = 1;
    return &cyhc;
}

uint8_t cy82c693_read(const cy82c693_handle* cyh, int reg) {
    spl_guard s(IPL_CLOCK);
    if (!cyh->cyh_initialized) panic("cy82c693_read");
    // Only the low eight bits of reg select a register: 0x1a2 selects 0xa2.
    bus_space_write_1(cyh->cyh_tag, cyh->cyh_handle, CYHC_INDEX, static_cast<uint8_t>(reg));
    return bus_space_read_1(cyh->cyh_tag, cyh->cyh_handle, CYHC_DATA);
}

void cy82c693_write(const cy82c693_handle* cyh, int reg, uint8_t value) {
    spl_guard s(IPL_CLOCK);
    if (!cyh->cyh_initialized) panic("cy82c693_write");
    bus_space_write_1(cyh->cyh_tag, cyh->cyh_handle, CYHC_INDEX, static_cast<uint8_t>(reg));
    bus_space_write_1(cyh->cyh_tag, cyh->cyh_handle, CYHC_DATA, value);
}
