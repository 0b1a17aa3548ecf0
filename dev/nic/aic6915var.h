// The sf driver core for the Adaptec AIC-6915: its record and the routines of attach, register
// access (direct or through the indirect window), MII access, init, the filter, statistics
// and the data path (aic6915.cc). A bus front end maps the registers, sets the I/O-mapped
// flag, establishes sf_intr and calls sf_attach.
//
// Rules:
// - Every entry point after attach runs at IPL_NET (the interface hooks, the interrupt; the
//   tick and the ioctl raise to it); the record and the rings are guarded by that level.
// - Every index the chip writes (completion producers, descriptor indexes in completions) is
//   the device's word: one beyond its ring is not followed.
// - The transmit producer index is the driver's own; the chip's register is only written.
// - Every wait on the chip and every interrupt loop is bounded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "core/callout.h"
#include "core/subr_autoconf.h"
#include "dev/mii/miivar.h"
#include "dev/nic/aic6915reg.h"
#include "net/if_ether.h"
#include "net/mbuf.h"

struct hook_entry;
struct intr_handler;

struct sf_control_data {
    sf_txdesc0 scd_txdescs[SF_NTXDESC];
    uint32_t scd_txcomp[SF_NTCD];
    uint32_t scd_rxbufdescs[SF_NRXDESC];
    sf_rcd_full scd_rxcomp[SF_NRCD];
};
static_assert(size_is<sf_control_data, 0xd400>() && offsetof(sf_control_data, scd_txcomp) == 0x8000 &&
              offsetof(sf_control_data, scd_rxbufdescs) == 0x9000 && offsetof(sf_control_data, scd_rxcomp) == 0x9400);
constexpr uint32_t SF_CDTXDOFF(int x) { return offsetof(sf_control_data, scd_txdescs) + 128u * x; }
constexpr uint32_t SF_CDTXCOFF(int x) { return offsetof(sf_control_data, scd_txcomp) + 4u * x; }
constexpr uint32_t SF_CDRXDOFF(int x) { return offsetof(sf_control_data, scd_rxbufdescs) + 4u * x; }
constexpr uint32_t SF_CDRXCOFF(int x) { return offsetof(sf_control_data, scd_rxcomp) + 16u * x; }

struct sf_descsoft {
    mbuf* ds_mbuf;
    bus_dmamap_t ds_dmamap;
};

struct sf_softc {                          // fields in this order
    device sc_dev;
    bus_space_tag sc_st;
    bus_space_handle sc_sh;                // the base window
    bus_space_handle sc_sh_func;           // the functional window
    bus_dma_tag* sc_dmat;
    ethercom sc_ethercom;
    hook_entry* sc_sdhook;
    int sc_iomapped;                       // 1: general registers through the indirect window
    mii_data sc_mii;
    callout sc_mii_callout;
    bus_dmamap_t sc_cddmamap;
    sf_descsoft sc_txsoft[SF_NTXDESC];     // maps of 2048 bytes, 15 segments
    sf_descsoft sc_rxsoft[SF_NRXDESC];     // maps of 2048 bytes, one segment
    sf_control_data* sc_control_data;
    int sc_txpending;
    uint32_t sc_InterruptEn;
    uint32_t sc_TransmitFrameCSR;
    uint32_t sc_TxDescQueueCtrl;
    int sc_txthresh;                       // units of 16 bytes, 10 to 255
    uint32_t sc_MacConfig1;
    uint32_t sc_RxAddressFilteringCtl;
    intr_handler* sc_ih;
    // The driver's own transmit producer index, 0-255.
    int sc_txprod;
    // Kept for the release of a failed attach.
    bus_dma_segment sc_cdseg;
    int sc_cdnseg;
    bool sc_attached;
};

inline ifnet* sf_ifp(sf_softc* sc) { return &sc->sc_ethercom.ec_if; }
inline uint32_t SF_CDADDR(const sf_softc* sc, uint32_t off) { return sc->sc_cddmamap->dm_segs[0].ds_addr + off; }

// ---- Registers.
uint32_t sf_reg_read(sf_softc* sc, uint32_t reg);
void sf_reg_write(sf_softc* sc, uint32_t reg, uint32_t val);
inline uint32_t sf_funcreg_read(sf_softc* sc, uint32_t reg) { return bus_space_read_4(sc->sc_st, sc->sc_sh_func, reg); }
inline void sf_funcreg_write(sf_softc* sc, uint32_t reg, uint32_t val) {
    bus_space_write_4(sc->sc_st, sc->sc_sh_func, reg, val);
}

// ---- Attach, MII, filter and statistics. Autoconfiguration unless said otherwise.
void sf_attach(sf_softc* sc);
void sf_reset(sf_softc* sc);
void sf_macreset(sf_softc* sc);
uint8_t sf_read_eeprom(sf_softc* sc, int offset);
int sf_mii_readreg(device* self, int phy, int reg);
void sf_mii_writereg(device* self, int phy, int reg, int val);
void sf_mii_statchg(device* self);
int sf_mediachange(ifnet* ifp);
void sf_mediastatus(ifnet* ifp, ifmediareq* req);
void sf_tick(void* arg);
void sf_shutdown(void* arg);
void sf_stats_update(sf_softc* sc);
void sf_set_filter(sf_softc* sc);
void sf_set_filter_perfect(sf_softc* sc, int slot, const uint8_t* enaddr);
void sf_set_filter_hash(sf_softc* sc, const uint8_t* enaddr);

// ---- Init and the data path. IPL_NET.
[[nodiscard]] int sf_init(ifnet* ifp);
void sf_stop(ifnet* ifp, int disable);
[[nodiscard]] int sf_ioctl(ifnet* ifp, uint32_t cmd, void* data);
void sf_start(ifnet* ifp);
void sf_watchdog(ifnet* ifp);
int sf_intr(void* arg);
void sf_txintr(sf_softc* sc);
void sf_rxintr(sf_softc* sc);
[[nodiscard]] int sf_add_rxbuf(sf_softc* sc, int idx);
void sf_rxdrain(sf_softc* sc);
