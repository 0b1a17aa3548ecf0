// The PCI front end of the tlp driver: the products, the revision promotions, waking the
// chip, the address ROM or serial ROM, the station address and media switch by chip type,
// board quirks keyed by the station address's first three bytes, and multi-port boards whose
// ports share one ROM and one interrupt line.
#pragma once

#include <cstdint>

#include "bus/pci/pcivar.h"
#include "core/lib/queue.h"
#include "dev/nic/tulipvar.h"

struct intr_handler;

// Flags of a port.
enum : int {
    TULIP_PCI_SHAREDINTR = 0x1,            // the board's ports share one interrupt
    TULIP_PCI_SLAVEINTR = 0x2,             // this port uses another port's interrupt
    TULIP_PCI_SHAREDROM = 0x4,             // the board's ports share one ROM
    TULIP_PCI_SLAVEROM = 0x8,              // this port uses another port's ROM copy
};

struct tlp_pci_softc {
    tlp_softc sc_tulip;                    // first
    intr_handler* sc_ih;                   // established by interrupt masters only
    pci_chipset_tag sc_pc;
    pci_tag sc_pcitag;
    int sc_flags;                          // TULIP_PCI_*
    list_link<tlp_pci_softc> sc_intrq;     // on the master's list
    list_head<tlp_pci_softc, &tlp_pci_softc::sc_intrq> sc_intrslaves;   // ports this interrupt serves
    tlp_pci_softc* sc_master;              // whose ROM and interrupt this port uses
};

struct tlp_pci_product {                   // a row whose chip has no name ends the table
    uint32_t tpp_vendor;
    uint32_t tpp_product;
    uint32_t tpp_chip;                     // tlp_chip
};
extern const tlp_pci_product tlp_pci_products[];

struct tlp_pci_quirks {                    // a null routine ends a table
    void (*tpq_func)(tlp_pci_softc* psc, const uint8_t* enaddr);
    uint8_t tpq_oui[3];
};
extern const tlp_pci_quirks tlp_pci_21040_quirks[];
extern const tlp_pci_quirks tlp_pci_21041_quirks[];
extern const tlp_pci_quirks tlp_pci_21140_quirks[];
extern const tlp_pci_quirks tlp_pci_21142_quirks[];

extern const cfattach tlp_pci_ca;
extern cfdriver tlp_cd;

const tlp_pci_product* tlp_pci_lookup(const pci_attach_args* pa);
int tlp_pci_match(device* parent, cfdata* cf, void* aux);
void tlp_pci_attach(device* parent, device* self, void* aux);
int tlp_pci_shared_intr(void* arg);
void tlp_pci_check_slaved(tlp_pci_softc* psc, int shared, int slave);
void tlp_pci_get_quirks(tlp_pci_softc* psc, const uint8_t* enaddr, const tlp_pci_quirks* tpq);

// Board quirks.
void tlp_pci_dec_quirks(tlp_pci_softc* psc, const uint8_t* enaddr);
void tlp_pci_znyx_21040_quirks(tlp_pci_softc* psc, const uint8_t* enaddr);
void tlp_pci_smc_21040_quirks(tlp_pci_softc* psc, const uint8_t* enaddr);
void tlp_pci_cogent_21040_quirks(tlp_pci_softc* psc, const uint8_t* enaddr);
void tlp_pci_accton_21040_quirks(tlp_pci_softc* psc, const uint8_t* enaddr);
void tlp_pci_asante_21140_quirks(tlp_pci_softc* psc, const uint8_t* enaddr);
void tlp_pci_smc_21140_quirks(tlp_pci_softc* psc, const uint8_t* enaddr);
void tlp_pci_adaptec_quirks(tlp_pci_softc* psc, const uint8_t* enaddr);
void tlp_pci_oui_0010e0_quirks(tlp_pci_softc* psc, const uint8_t* enaddr);
void tlp_pci_oui_0040bc_quirks(tlp_pci_softc* psc, const uint8_t* enaddr);
void tlp_pci_oui_001057_quirks(tlp_pci_softc* psc, const uint8_t* enaddr);
void tlp_pci_asante_21140_reset(tlp_softc* sc);

// Board media switches (general-purpose-port media).
void tlp_smc9332dst_tmsw_init(tlp_softc* sc);
void tlp_cogent_em1x0_tmsw_init(tlp_softc* sc);
extern const tlp_media_switch tlp_smc9332dst_mediasw;
extern const tlp_media_switch tlp_cogent_em1x0_mediasw;
