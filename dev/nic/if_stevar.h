// The ste driver: the PCI driver of the Sundance ST-201 10/100 Ethernet chip and boards built
// on it. Its record, product table and routines, all in if_ste.cc.
//
// Rules:
// - Every entry point runs at IPL_NET (the interface hooks, the interrupt; the tick and
//   ioctl raise it); the record and the lists are guarded by that level.
// - A received length is the device's word: checked against the buffer before use.
// - Every wait on the chip is a bounded poll that ends with a message naming the device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "bus/pci/pcivar.h"
#include "core/callout.h"
#include "core/subr_autoconf.h"
#include "dev/mii/miivar.h"
#include "dev/nic/if_stereg.h"
#include "net/if_ether.h"

struct hook_entry;
struct intr_handler;

struct ste_product {                       // a null name ends the table
    uint16_t ste_vendor;
    uint16_t ste_product;
    const char* ste_name;
};
extern const ste_product ste_products[];

constexpr int STE_NTXDESC = 256, STE_NRXDESC = 128;
constexpr int STE_NEXTTX(int x) { return (x + 1) & (STE_NTXDESC - 1); }
constexpr int STE_NEXTRX(int x) { return (x + 1) & (STE_NRXDESC - 1); }

struct ste_control_data {
    ste_tfd scd_txdescs[STE_NTXDESC];
    ste_rfd scd_rxdescs[STE_NRXDESC];
};
static_assert(size_is<ste_control_data, 0x9000>() && offsetof(ste_control_data, scd_rxdescs) == 0x8800);

struct ste_slot {                          // a transmit or receive buffer
    mbuf* ds_mbuf;
    bus_dmamap_t ds_dmamap;                // transmit: 2048 bytes in 16 segments; receive: 1 segment
};

struct ste_softc {                         // fields in this order
    device sc_dev;
    bus_space_tag sc_st;
    bus_space_handle sc_sh;
    bus_size_t sc_sz;
    bus_dma_tag* sc_dmat;
    ethercom sc_ethercom;
    hook_entry* sc_sdhook;
    intr_handler* sc_ih;
    mii_data sc_mii;
    callout sc_tick_ch;

    bus_dmamap_t sc_cddmamap;
    bus_dma_segment sc_cdseg;
    int sc_cdnseg;
    ste_slot sc_txsoft[STE_NTXDESC];
    ste_slot sc_rxsoft[STE_NRXDESC];
    ste_control_data* sc_control_data;

    int sc_txpending;                      // descriptors handed to the chip and not reclaimed
    int sc_txdirty;                        // the oldest of them
    int sc_txlast;                         // the last descriptor written
    int sc_rxptr;                          // next receive descriptor

    uint32_t sc_txthresh;                  // transmit start threshold, bytes
    uint32_t sc_DmaCtrl;                   // shadows
    uint16_t sc_IntEnable;
    uint16_t sc_MacCtrl0;
    uint8_t sc_ReceiveMode;
};

inline ifnet* ste_ifp(ste_softc* sc) { return &sc->sc_ethercom.ec_if; }

// Small received frames are copied into a fresh mbuf and the cluster stays when set.
extern int ste_copy_small;

extern const cfattach ste_ca;
extern cfdriver ste_cd;
const ste_product* ste_lookup(const pci_attach_args* pa);
int ste_match(device* parent, cfdata* cf, void* aux);
void ste_attach(device* parent, device* self, void* aux);
void ste_reset(ste_softc* sc);
void ste_dmahalt_wait(ste_softc* sc);
void ste_read_eeprom(ste_softc* sc, int word, uint16_t* data);
int ste_eeprom_wait(ste_softc* sc);
int ste_mii_readreg(device* self, int phy, int reg);
void ste_mii_writereg(device* self, int phy, int reg, int val);
void ste_mii_statchg(device* self);
int ste_mediachange(ifnet* ifp);
void ste_mediastatus(ifnet* ifp, ifmediareq* req);
void ste_set_filter(ste_softc* sc);
void ste_stats_update(ste_softc* sc);
void ste_tick(void* arg);
void ste_shutdown(void* arg);
[[nodiscard]] int ste_ioctl(ifnet* ifp, uint32_t cmd, void* data);
void ste_watchdog(ifnet* ifp);
[[nodiscard]] int ste_init(ifnet* ifp);
void ste_stop(ifnet* ifp, int disable);
void ste_start(ifnet* ifp);
int ste_intr(void* arg);
void ste_txintr(ste_softc* sc);
void ste_rxintr(ste_softc* sc);
[[nodiscard]] int ste_add_rxbuf(ste_softc* sc, int idx);
void ste_rxdrain(ste_softc* sc);

// Polls of the reset, EEPROM and DMA-halt bits before the chip is given up on.
constexpr int STE_POLLS = 1000;
