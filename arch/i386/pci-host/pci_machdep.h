// PCI configuration space on this machine: which configuration mechanism the chipset offers,
// configuration tags, register access through ports 0xcf8-0xcff, and the routing of PCI
// interrupt pins to ISA interrupt lines.
//
// Rules:
// - pci_mode is settled once, by the first pci_mode_detect (the root bus calls it), and
//   never changes afterwards.
// - Every register access runs its port sequence at IPL_CLOCK, so that no interrupt handler
//   can come between the address and the data port.
#pragma once

#include <cstdint>

struct device;
struct intr_handler;
struct pci_attach_args;
struct pci_bus_attach_args;

using pci_chipset_tag = void*;             // always null on this machine
using pci_tag = uint32_t;
using pci_intr_handle = int;               // an ISA line 1-15, never 2

// The mechanism in use: -1 not yet determined, 0 none, 1 or 2.
extern int pci_mode;

// Configuration ports.
constexpr uint16_t PCI_MODE1_ADDRESS_REG = 0xcf8, PCI_MODE1_DATA_REG = 0xcfc;
constexpr uint16_t PCI_MODE2_ENABLE_REG = 0xcf8, PCI_MODE2_FORWARD_REG = 0xcfa;
constexpr uint32_t PCI_MODE1_ENABLE = 0x80000000u;

// Mechanism 1 tag: enable bit 31, bus 16-23, device 11-15, function 8-10.
constexpr pci_tag pci_mode1_tag(uint32_t bus, uint32_t dev, uint32_t func) {
    return PCI_MODE1_ENABLE | (bus << 16) | (dev << 11) | (func << 8);
}
// Mechanism 2 tag: port base 0xc000 + device * 256 (bits 0-15), enable-register value
// 0xf0 | function << 1 (bits 16-23), forward-register value = bus (bits 24-31).
constexpr pci_tag pci_mode2_tag(uint32_t bus, uint32_t dev, uint32_t func) {
    return (0xc000u | (dev << 8)) | ((0xf0u | (func << 1)) << 16) | (bus << 24);
}
static_assert(pci_mode1_tag(0, 0, 0) == 0x80000000u && pci_mode1_tag(1, 31, 7) == 0x8001ff00u);
static_assert(pci_mode2_tag(3, 15, 7) == 0x03fecf00u);

pci_tag pci_make_tag(pci_chipset_tag pc, int bus, int dev, int func);
// Each out pointer may be null.
void pci_decompose_tag(pci_chipset_tag pc, pci_tag tag, int* bp, int* dp, int* fp);
uint32_t pci_conf_read(pci_chipset_tag pc, pci_tag tag, int reg);
void pci_conf_write(pci_chipset_tag pc, pci_tag tag, int reg, uint32_t value);
// The mechanism the chipset answers to: 0, 1 or 2; the first call decides it for good.
int pci_mode_detect();
// 16 devices per bus under mechanism 2, else 32.
int pci_bus_maxdevs(pci_chipset_tag pc, int bus);
// For bus 0: ": configuration mode %d".
void pci_attach_hook(device* parent, device* self, pci_bus_attach_args* pba);
// The space flags of bus 0: I/O only behind a host bridge whose memory access is broken.
uint32_t pci_bus_flags();

// Interrupts. pci_intr_map: 0 and the line, or 1 and -1.
[[nodiscard]] int pci_intr_map(pci_attach_args* pa, pci_intr_handle* ihp);
// "irq %d" in one buffer that the next call overwrites.
const char* pci_intr_string(pci_chipset_tag pc, pci_intr_handle ih);
intr_handler* pci_intr_establish(pci_chipset_tag pc, pci_intr_handle ih, int level,
                                 int (*fun)(void*), void* arg);
void pci_intr_disestablish(pci_chipset_tag pc, intr_handler* cookie);
// The event counter of a handle's line; this machine keeps none per PCI handle.
void* pci_intr_evcnt(pci_chipset_tag pc, pci_intr_handle ih);
