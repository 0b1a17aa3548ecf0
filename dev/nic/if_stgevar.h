// The stge driver: the PCI driver of the Sundance/Tamarack TC9021 gigabit Ethernet chip with
// a copper or fibre PHY on a bit-banged MII, and IPv4/TCP/UDP checksum offload. Its record,
// product table and routines, all in if_stge.cc.
//
// Rules:
// - Every entry point runs at IPL_NET (the interface hooks, the interrupt; the tick and
//   ioctl raise it); the record and the rings are guarded by that level.
// - What the chip writes into a receive descriptor is checked against the buffers given:
//   lengths, and how long a frame's chain may grow.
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
#include "dev/nic/if_stgereg.h"
#include "net/if_ether.h"

struct hook_entry;
struct intr_handler;

struct stge_product {                      // a null name ends the table
    uint16_t stge_vendor;
    uint16_t stge_product;
    const char* stge_name;
};
extern const stge_product stge_products[];

constexpr int STGE_NTXDESC = 256, STGE_NRXDESC = 256;
constexpr int STGE_NEXTTX(int x) { return (x + 1) & (STGE_NTXDESC - 1); }
constexpr int STGE_NEXTRX(int x) { return (x + 1) & (STGE_NRXDESC - 1); }
constexpr uint32_t STGE_MAXTXDMA = 9018;   // the largest frame a transmit map takes

struct stge_control_data {
    stge_tfd scd_txdescs[STGE_NTXDESC];
    stge_rfd scd_rxdescs[STGE_NRXDESC];
};
static_assert(size_is<stge_control_data, 0x8800>() && offsetof(stge_control_data, scd_rxdescs) == 0x7000);

struct stge_slot {
    mbuf* ds_mbuf;
    bus_dmamap_t ds_dmamap;                // transmit: 9018 bytes in 12 segments; receive: 1 segment
};

struct stge_softc {                        // fields in this order
    device sc_dev;
    bus_space_tag sc_st;
    bus_space_handle sc_sh;
    bus_size_t sc_sz;
    bus_dma_tag* sc_dmat;
    ethercom sc_ethercom;
    hook_entry* sc_sdhook;
    int sc_rev;
    intr_handler* sc_ih;
    mii_data sc_mii;
    callout sc_tick_ch;

    bus_dmamap_t sc_cddmamap;
    bus_dma_segment sc_cdseg;
    int sc_cdnseg;
    stge_slot sc_txsoft[STGE_NTXDESC];
    stge_slot sc_rxsoft[STGE_NRXDESC];
    stge_control_data* sc_control_data;

    int sc_txpending;
    int sc_txdirty;
    int sc_txlast;
    int sc_rxptr;
    int sc_rxdiscard;
    int sc_rxlen;                          // bytes of the buffers before the last
    mbuf* sc_rxhead;
    mbuf* sc_rxtail;
    mbuf** sc_rxtailp;

    uint32_t sc_txthresh;                  // 32-byte units
    int sc_usefiber;                       // the wide reset
    uint32_t sc_DMACtrl;                   // shadows
    uint32_t sc_MACCtrl;
    uint16_t sc_IntEnable;
    uint8_t sc_ReceiveMode;
    uint8_t sc_PhyCtrl;                    // bits kept from attach
};

inline ifnet* stge_ifp(stge_softc* sc) { return &sc->sc_ethercom.ec_if; }

extern int stge_copy_small;

extern const cfattach stge_ca;
extern cfdriver stge_cd;
const stge_product* stge_lookup(const pci_attach_args* pa);
int stge_match(device* parent, cfdata* cf, void* aux);
void stge_attach(device* parent, device* self, void* aux);
void stge_reset(stge_softc* sc);
void stge_dma_wait(stge_softc* sc);
int stge_mii_readreg(device* self, int phy, int reg);
void stge_mii_writereg(device* self, int phy, int reg, int val);
void stge_mii_statchg(device* self);
int stge_mediachange(ifnet* ifp);
void stge_mediastatus(ifnet* ifp, ifmediareq* req);
void stge_set_filter(stge_softc* sc);
void stge_stats_update(stge_softc* sc);
void stge_tick(void* arg);
void stge_shutdown(void* arg);
[[nodiscard]] int stge_ioctl(ifnet* ifp, uint32_t cmd, void* data);
void stge_watchdog(ifnet* ifp);
[[nodiscard]] int stge_init(ifnet* ifp);
void stge_stop(ifnet* ifp, int disable);
void stge_start(ifnet* ifp);
int stge_intr(void* arg);
void stge_txintr(stge_softc* sc);
void stge_rxintr(stge_softc* sc);
[[nodiscard]] int stge_add_rxbuf(stge_softc* sc, int idx);
void stge_rxdrain(stge_softc* sc);
// The largest frame the chip is set to accept (register 0x84): the MTU, header and check
// sequence, and a tag with the VLAN-MTU capability enabled.
uint32_t stge_max_frame(stge_softc* sc);

constexpr int STGE_POLLS = 1000;
