// The vr driver: the PCI driver of the VIA Rhine 10/100 Mb/s chips. Its record, the product
// table and the routines of attach, media, init, the filter and the data path (if_vr.cc).
//
// Rules:
// - Every entry point runs at IPL_NET (the interface hooks, the interrupt; the tick and the
//   ioctl raise to it); the record and the rings are guarded by that level.
// - What the chip writes into a descriptor is the device's word, not a promise: a received
//   length is checked before it becomes an mbuf's.
// - Every wait on the chip and every interrupt loop is bounded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "bus/pci/pcivar.h"
#include "core/callout.h"
#include "core/subr_autoconf.h"
#include "dev/mii/miivar.h"
#include "dev/nic/if_vrreg.h"
#include "net/if_ether.h"
#include "net/mbuf.h"

struct hook_entry;
struct intr_handler;

struct vr_product {                        // a row of the product table; no name ends it
    uint16_t vr_vid;
    uint16_t vr_did;
    const char* vr_name;
};
extern const vr_product vr_products[];

// The control data: one 2048-byte DMA block, transmit descriptors first.
struct vr_control_data {
    vr_desc vcd_txdescs[VR_NTXDESC];
    vr_desc vcd_rxdescs[VR_NRXDESC];
};
static_assert(size_is<vr_control_data, 2048>() && offsetof(vr_control_data, vcd_rxdescs) == 0x400);
constexpr uint32_t VR_CDTXOFF(int x) { return offsetof(vr_control_data, vcd_txdescs) + 16u * x; }
constexpr uint32_t VR_CDRXOFF(int x) { return offsetof(vr_control_data, vcd_rxdescs) + 16u * x; }
constexpr int VR_NEXTTX(int x) { return (x + 1) & (VR_NTXDESC - 1); }
constexpr int VR_NEXTRX(int x) { return (x + 1) & (VR_NRXDESC - 1); }

struct vr_descsoft {                       // one transmit job or receive slot
    mbuf* ds_mbuf;                         // null: none
    bus_dmamap_t ds_dmamap;                // 2048 bytes, one segment
};

struct vr_softc {                          // fields in this order
    device vr_dev;
    intr_handler* vr_ih;
    hook_entry* vr_ats;                    // the shutdown hook
    bus_space_tag vr_bst;
    bus_space_handle vr_bsh;
    bus_dma_tag* vr_dmat;
    ethercom vr_ec;
    uint8_t vr_enaddr[ETHER_ADDR_LEN];
    mii_data vr_mii;
    callout vr_tick_ch;
    bus_dmamap_t vr_cddmamap;
    vr_descsoft vr_txsoft[VR_NTXDESC];
    vr_descsoft vr_rxsoft[VR_NRXDESC];
    vr_control_data* vr_cdata;
    int vr_txpending;                      // descriptors in use
    int vr_txdirty;                        // oldest in use
    int vr_txlast;                         // last queued
    int vr_rxptr;                          // next receive descriptor
    // Kept for the release of a failed attach.
    bus_dma_segment vr_cdseg;
    int vr_cdnseg;
    bus_size_t vr_regsize;
};

inline ifnet* vr_ifp(vr_softc* sc) { return &sc->vr_ec.ec_if; }
inline uint32_t VR_CDADDR(const vr_softc* sc, uint32_t off) { return sc->vr_cddmamap->dm_segs[0].ds_addr + off; }

// Tunable shared by every unit: nonzero copies frames of 216 bytes or less into a header mbuf.
extern int vr_copy_small;

// ---- Attach, media and filter. Autoconfiguration.
extern const cfattach vr_ca;
extern cfdriver vr_cd;
const vr_product* vr_lookup(const pci_attach_args* pa);
int vr_match(device* parent, cfdata* cf, void* aux);
void vr_attach(device* parent, device* self, void* aux);
void vr_reset(vr_softc* sc);
int vr_mii_readreg(device* self, int phy, int reg);
void vr_mii_writereg(device* self, int phy, int reg, int val);
void vr_mii_statchg(device* self);
int vr_mediachange(ifnet* ifp);
void vr_mediastatus(ifnet* ifp, ifmediareq* req);
void vr_tick(void* arg);
void vr_shutdown(void* arg);
void vr_setmulti(vr_softc* sc);

// ---- Init, stop and the data path. IPL_NET.
[[nodiscard]] int vr_init(ifnet* ifp);
void vr_stop(ifnet* ifp, int disable);
[[nodiscard]] int vr_ioctl(ifnet* ifp, uint32_t cmd, void* data);
void vr_start(ifnet* ifp);
void vr_watchdog(ifnet* ifp);
int vr_intr(void* arg);
void vr_txeof(vr_softc* sc);
void vr_rxeof(vr_softc* sc);
void vr_rxeoc(vr_softc* sc);
[[nodiscard]] int vr_add_rxbuf(vr_softc* sc, int i);
void vr_rxdrain(vr_softc* sc);
