// The PCI bus: the records a "pci" bus and each PCI driver receive, enumeration of the
// functions of a bus, base address registers, capability lists and the device search that
// drivers use to find a companion chip.
//
// Rules:
// - Enumeration and attachment run during the single-threaded start-up.
// - Configuration registers change only through pci_conf_write; a BAR's save, all-ones,
//   read-back and restore run as one sequence at IPL_CLOCK, so that no handler sees a BAR
//   holding all ones.
// - Everything read from configuration space is the device's word, not a promise: sizes,
//   header types and capability pointers are checked before they are used.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "arch/i386/pci-host/pci_machdep.h"
#include "core/subr_autoconf.h"

struct bus_dma_tag;

// Bus flags.
enum : uint32_t {
    PCI_FLAGS_IO_ENABLED = 0x01,
    PCI_FLAGS_MEM_ENABLED = 0x02,
    PCI_FLAGS_MRL_OKAY = 0x04,             // memory read line
    PCI_FLAGS_MRM_OKAY = 0x08,             // memory read multiple
    PCI_FLAGS_MWI_OKAY = 0x10,             // memory write and invalidate
};

// What a "pci" bus receives; its first field is the bus name, like every root-bus child's.
struct pci_bus_attach_args {
    const char* pba_busname;               // "pci"
    bus_space_tag pba_iot;
    bus_space_tag pba_memt;
    bus_dma_tag* pba_dmat;
    pci_chipset_tag pba_pc;
    uint32_t pba_flags;
    int pba_bus;
    pci_tag* pba_bridgetag;                // the PCI-PCI bridge above, or null
    int pba_intrswiz;                      // read only with a bridge tag
    pci_tag pba_intrtag;
};

// What each PCI driver receives; fields in this order.
struct pci_attach_args {
    bus_space_tag pa_iot;
    bus_space_tag pa_memt;
    bus_dma_tag* pa_dmat;
    pci_chipset_tag pa_pc;
    uint32_t pa_flags;                     // the bus flags, reduced per function
    int pa_bus;
    int pa_device;
    int pa_function;
    pci_tag pa_tag;
    uint32_t pa_id;                        // vendor bits 0-15, product 16-31
    uint32_t pa_class;                     // revision 0-7, interface 8-15, subclass 16-23, class 24-31
    uint32_t pa_intrswiz;                  // accumulated through bridges
    pci_tag pa_intrtag;                    // the function whose pin is routed
    uint8_t pa_intrpin;                    // swizzled, 0 none, 1-4 = A-D
    uint8_t pa_intrline;
    uint8_t pa_rawintrpin;
};
static_assert(offsetof(pci_attach_args, pa_tag) == 32 && offsetof(pci_attach_args, pa_intrpin) == 52);

struct pci_softc {
    device sc_dev;
    bus_space_tag sc_iot;
    bus_space_tag sc_memt;
    bus_dma_tag* sc_dmat;
    pci_chipset_tag sc_pc;
    int sc_bus;
    int sc_maxndevs;
    pci_tag* sc_bridgetag;
    int sc_intrswiz;
    pci_tag sc_intrtag;
    uint32_t sc_flags;
};

struct pci_quirkdata {
    uint16_t vendor;
    uint16_t product;
    uint32_t quirks;
};
enum : uint32_t { PCI_QUIRK_MULTIFUNCTION = 0x1 };

// Configuration registers and fields.
constexpr int PCI_ID_REG = 0x00, PCI_COMMAND_STATUS_REG = 0x04, PCI_CLASS_REG = 0x08,
              PCI_BHLC_REG = 0x0c, PCI_MAPREG_START = 0x10, PCI_MAPREG_END = 0x28,
              PCI_SUBSYS_ID_REG = 0x2c, PCI_CAPLISTPTR_REG = 0x34, PCI_CARDBUS_CAPLISTPTR_REG = 0x14,
              PCI_INTERRUPT_REG = 0x3c, PCI_BRIDGE_BUS_REG = 0x18;
constexpr uint32_t PCI_COMMAND_IO_ENABLE = 0x1, PCI_COMMAND_MEM_ENABLE = 0x2;
constexpr uint32_t PCI_STATUS_CAPLIST_SUPPORT = 1u << 20;
constexpr uint32_t pci_vendor(uint32_t id) { return id & 0xffff; }
constexpr uint32_t pci_product(uint32_t id) { return id >> 16; }
constexpr uint32_t pci_class(uint32_t c) { return c >> 24; }
constexpr uint32_t pci_subclass(uint32_t c) { return (c >> 16) & 0xff; }
constexpr uint32_t pci_interface(uint32_t c) { return (c >> 8) & 0xff; }
constexpr uint32_t pci_revision(uint32_t c) { return c & 0xff; }
constexpr uint32_t pci_hdrtype_type(uint32_t bhlc) { return (bhlc >> 16) & 0x7f; }
constexpr bool pci_hdrtype_multifn(uint32_t bhlc) { return (bhlc >> 23) & 1; }
constexpr uint32_t pci_cachelinesz(uint32_t bhlc) { return bhlc & 0xff; }
constexpr uint32_t pci_interrupt_pin(uint32_t r) { return (r >> 8) & 0xff; }
constexpr uint32_t pci_interrupt_line(uint32_t r) { return r & 0xff; }
constexpr uint32_t PCI_CLASS_BRIDGE = 0x06, PCI_SUBCLASS_BRIDGE_HOST = 0x00,
                   PCI_SUBCLASS_BRIDGE_ISA = 0x01, PCI_SUBCLASS_BRIDGE_PCI = 0x04;
constexpr uint32_t PCI_CAP_PWRMGMT = 0x01, PCI_CAP_AGP = 0x02;
// The power-management capability's control/status word, at the capability's offset + 4:
// the power state in bits 0-1 (0 = D0).
constexpr int PCI_PMCSR = 4;
constexpr uint32_t PCI_PMCSR_STATE_MASK = 0x3;
constexpr uint32_t PCI_COMMAND_MASTER_ENABLE = 0x4, PCI_COMMAND_INVALIDATE_ENABLE = 0x10;

// BAR types (the low bits of a BAR).
enum : int {
    PCI_MAPREG_TYPE_MEM = 0,
    PCI_MAPREG_TYPE_IO = 1,
    PCI_MAPREG_MEM_TYPE_32BIT = 0,
    PCI_MAPREG_MEM_TYPE_32BIT_1M = 2,
    PCI_MAPREG_MEM_TYPE_64BIT = 4,
    PCI_MAPREG_MEM_TYPE_RESERVED = 6,
};

constexpr bool pci_is_class(const pci_attach_args* pa, uint32_t class_code, uint32_t subclass) {
    return pci_class(pa->pa_class) == class_code && pci_subclass(pa->pa_class) == subclass;
}

using pci_match_fn = int (*)(pci_attach_args* pa);

extern const cfattach pci_ca;
extern cfdriver pci_cd;
// When set, the bus's print routine dumps every function's configuration space.
extern int pci_config_dump_enabled;

int pci_match(device* parent, cfdata* cf, void* aux);
void pci_attach(device* parent, device* self, void* aux);
int pci_print(void* aux, const char* parent_name);
int pci_submatch(device* parent, cfdata* cf, void* aux);
// The record of a "pci" bus behind a bridge function: the function's tags and chipset, the
// given flags and bus number, no bridge tag.
pci_bus_attach_args pci_bridge_bus_args(const pci_attach_args* pa, uint32_t flags, int bus);
int pci_enumerate_bus(pci_softc* sc, pci_match_fn match, pci_attach_args* pap);
int pci_probe_device(pci_softc* sc, pci_tag tag, pci_match_fn match, pci_attach_args* pap);
// Over every attached "pci" bus in unit order: 1 and the first match's record, else 0.
int pci_device_search(pci_match_fn match, pci_attach_args* pap);
int pci_capability_search(pci_chipset_tag pc, pci_tag tag, int capid, int* offsetp,
                          uint32_t* valuep);
const pci_quirkdata* pci_quirk_lookup(uint32_t vendor, uint32_t product);

// Base address registers (configuration offsets 0x10-0x24). The find routines answer 0 or 1
// (failure, with the reason printed); each out pointer may be null.
int pci_bar_type(pci_chipset_tag pc, pci_tag tag, int reg);
int pci_io_find(pci_chipset_tag pc, pci_tag tag, int reg, int type, bus_addr_t* basep,
                bus_size_t* sizep, int* flagsp);
int pci_mem_find(pci_chipset_tag pc, pci_tag tag, int reg, int type, bus_addr_t* basep,
                 bus_size_t* sizep, int* flagsp);
int pci_bar_info(pci_chipset_tag pc, pci_tag tag, int reg, int type, bus_addr_t* basep,
                 bus_size_t* sizep, int* flagsp);
int pci_bar_map(pci_attach_args* pa, int reg, int type, int busflags, bus_space_tag* tagp,
                bus_space_handle* handlep, bus_addr_t* basep, bus_size_t* sizep);

// Descriptions (pci_subr.cc).
const char* pci_vendor_name(uint32_t vendor);
// Writes the description into buf (256 bytes): "vendor 0x%04x product 0x%04x" and, with
// showclass, the class in parentheses.
void pci_device_info(uint32_t id, uint32_t class_reg, int showclass, char* buf, size_t size = 256);
using pci_dump_fn = void (*)(pci_chipset_tag pc, pci_tag tag, const uint32_t* regs);
void pci_config_dump(pci_chipset_tag pc, pci_tag tag, pci_dump_fn dev_dump);
