// PCI multi-port communication cards: serial ("com") and parallel ("lpt") ports behind the
// BARs of one PCI function, found through a compiled-in table of known cards; each port is
// offered to the port drivers with its own bus-space subregion and the card's interrupt.
//
// Rules:
// - Start-up only. The interrupt is not established here: the handle goes to the ports.
#pragma once

#include <cstdint>

#include "bus/pci/pcivar.h"

constexpr int PUC_MAX_PORTS = 8;
constexpr int PUC_NBARS = 6;

enum : int { PUC_PORT_TYPE_NONE = 0, PUC_PORT_TYPE_COM = 1, PUC_PORT_TYPE_LPT = 2 };

// Port flags of serial ports: the UART clock in the low 24 bits.
constexpr uint32_t PUC_FLAGS_COM_1X = 0x0f1c2000;   // 1843200 Hz
constexpr uint32_t PUC_FLAGS_COM_4X = 0x0f708000;   // 7372800 Hz
constexpr uint32_t PUC_FLAGS_COM_8X = 0x0fe10000;   // 14745600 Hz
static_assert((PUC_FLAGS_COM_1X & 0xffffff) == 1843200 && (PUC_FLAGS_COM_4X & 0xffffff) == 7372800 &&
              (PUC_FLAGS_COM_8X & 0xffffff) == 14745600);

struct puc_port_desc {
    int type;                              // PUC_PORT_TYPE_*, 0 ends the list
    int bar;                               // configuration offset 0x10-0x24
    uint32_t offset;                       // of the port inside the BAR
    uint32_t flags;                        // handed to the port driver unchanged
};

struct puc_device_description {
    const char* name;
    uint32_t rval[4];                      // vendor, product, subsystem vendor, subsystem product
    uint32_t rmask[4];
    puc_port_desc ports[PUC_MAX_PORTS];
};

struct puc_attach_args {
    int port;                              // 0-7
    int type;
    uint32_t flags;
    pci_chipset_tag pc;
    pci_intr_handle intrhandle;
    bus_addr_t a;                          // the BAR's base (without the port's offset)
    bus_space_tag t;
    bus_space_handle h;                    // the port's subregion
};

struct puc_bar {
    int mapped;
    bus_addr_t a;
    bus_size_t s;
    bus_space_tag t;
    bus_space_handle h;
};

struct puc_softc {
    device sc_dev;
    const puc_device_description* sc_desc;
    puc_bar sc_bar_mappings[PUC_NBARS];
    device* sc_ports[PUC_MAX_PORTS];
};

// The known cards, ended by an entry with a null name.
extern const puc_device_description puc_devices[];
extern const cfattach puc_ca;

int puc_match(device* parent, cfdata* cf, void* aux);
void puc_attach(device* parent, device* self, void* aux);
const puc_device_description* puc_find_description(uint32_t vend, uint32_t prod, uint32_t svend,
                                                   uint32_t sprod);
const char* puc_port_type_name(int type);
int puc_print(void* aux, const char* parent_name);
int puc_submatch(device* parent, cfdata* cf, void* aux);
