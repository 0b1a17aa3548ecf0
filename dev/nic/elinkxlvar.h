// The ex driver core for the 3Com 3c90x chips: the record a bus front end fills, the native
// media table and the routines of attach, media, the EEPROM, the management port, init, the
// download chain, the upload list, the interrupt, statistics and the filter (elinkxl.cc).
//
// Rules:
// - Every entry point after attach runs at IPL_NET (the interface hooks, the interrupt; the
//   tick, the ioctl and the power hook raise to it); the record and both lists are guarded by
//   that level.
// - One download chain at most is in flight; from the list pointer write to the download-
//   complete interrupt it is the chip's.
// - What the chip writes into an upload descriptor is the device's word: a length is checked
//   against the buffer before it becomes an mbuf's.
// - Every wait on the chip and every interrupt loop is bounded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "core/callout.h"
#include "core/subr_autoconf.h"
#include "dev/mii/miivar.h"
#include "dev/nic/elinkxlreg.h"
#include "net/if_ether.h"
#include "net/mbuf.h"

struct hook_entry;
struct intr_handler;
struct powerhook;

struct ex_media {                          // a row of the native media table; no name ends it
    int exm_mpbit;                         // the media-options bit
    const char* exm_name;
    uint32_t exm_ifmedia;
    uint32_t exm_epmedia;                  // the transceiver code
};
extern const ex_media ex_native_media[];

struct ex_rxdesc {
    ex_rxdesc* rx_next;
    mbuf* rx_mbhead;
    bus_dmamap_t rx_dmamap;
    ex_upd* rx_upd;
};

struct ex_txdesc {
    ex_txdesc* tx_next;
    mbuf* tx_mbhead;
    bus_dmamap_t tx_dmamap;
    ex_dpd* tx_dpd;
};

enum : int { EX_FLAGS_ATTACHED = 0x4000 };

struct ex_softc {                          // fields in this order
    device sc_dev;
    intr_handler* sc_ih;
    ethercom sc_ethercom;
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    bus_dma_tag* sc_dmat;
    bus_dmamap_t sc_dpd_dmamap;
    bus_dmamap_t sc_upd_dmamap;
    ex_upd* sc_upd;
    ex_dpd* sc_dpd;
    bus_dmamap_t sc_tx_dmamaps[EX_NDPD];   // 2048 bytes in up to 32 segments
    bus_dmamap_t sc_rx_dmamaps[EX_NUPD];   // 2048 bytes, one segment
    ex_rxdesc sc_rxdescs[EX_NUPD];
    ex_txdesc sc_txdescs[EX_NDPD];
    ex_rxdesc* rx_head;
    ex_rxdesc* rx_tail;
    ex_txdesc* tx_head;                    // the chain in flight
    ex_txdesc* tx_tail;
    ex_txdesc* tx_free;
    ex_txdesc* tx_ftail;
    int tx_start_thresh;                   // bytes; grows on early underruns
    int tx_succ_ok;                        // transmissions since the last underrun
    mii_data ex_mii;
    callout ex_mii_callout;
    int ex_conf;                           // EX_CONF_*
    int ex_flags;                          // EX_FLAGS_ATTACHED
    int (*enable)(ex_softc* sc);
    void (*disable)(ex_softc* sc);
    void (*power)(ex_softc* sc, int why);
    int enabled;
    void (*intr_ack)(ex_softc* sc);
    hook_entry* sc_sdhook;
    powerhook* sc_powerhook;
    bus_dma_segment sc_useg;
    int sc_urseg;
    bus_dma_segment sc_dseg;
    int sc_drseg;
};

inline ifnet* ex_ifp(ex_softc* sc) { return &sc->sc_ethercom.ec_if; }
constexpr uint32_t EX_DPD_BLOCK = sizeof(ex_dpd) * EX_NDPD;
constexpr uint32_t EX_UPD_BLOCK = sizeof(ex_upd) * EX_NUPD;
static_assert(EX_DPD_BLOCK == 67584 && EX_UPD_BLOCK == 2048);
inline uint32_t DPD_DMADDR(const ex_softc* sc, const ex_txdesc* t) {
    return sc->sc_dpd_dmamap->dm_segs[0].ds_addr + uint32_t(reinterpret_cast<const char*>(t->tx_dpd) - reinterpret_cast<const char*>(sc->sc_dpd));
}
inline uint32_t UPD_DMADDR(const ex_softc* sc, const ex_rxdesc* r) {
    return sc->sc_upd_dmamap->dm_segs[0].ds_addr + uint32_t(reinterpret_cast<const char*>(r->rx_upd) - reinterpret_cast<const char*>(sc->sc_upd));
}

// ---- Attach, media, EEPROM and management port. Autoconfiguration unless said otherwise.
void ex_config(ex_softc* sc);
void ex_probe_native_media(ex_softc* sc);
void ex_set_media(ex_softc* sc);
int ex_mediachange(ifnet* ifp);
void ex_mediastatus(ifnet* ifp, ifmediareq* req);
uint16_t ex_eeprom_read(ex_softc* sc, int offset);
int ex_eeprom_wait(ex_softc* sc);
int ex_mii_readreg(device* self, int phy, int reg);
void ex_mii_writereg(device* self, int phy, int reg, int val);
void ex_mii_statchg(device* self);
uint32_t ex_mgmt_read_bits(device* self);
void ex_mgmt_write_bits(device* self, uint32_t val);
[[nodiscard]] int ex_enable(ex_softc* sc);
void ex_disable(ex_softc* sc);
void ex_power(int why, void* arg);
void ex_shutdown(void* arg);
int ex_activate(device* self, int act);
int ex_detach(ex_softc* sc);

// ---- Init and the data path. IPL_NET.
[[nodiscard]] int ex_init(ifnet* ifp);
void ex_chip_reset(ex_softc* sc);
void ex_start(ifnet* ifp);
int ex_intr(void* arg);
// Pops the transmit status stack; true when an entry re-initialised the chip.
bool ex_tx_status(ex_softc* sc);
void ex_read_stats(ex_softc* sc);
void ex_print_stats(ex_softc* sc);
void ex_tick(void* arg);
void ex_stop(ifnet* ifp, int disable);
void ex_watchdog(ifnet* ifp);
[[nodiscard]] int ex_ioctl(ifnet* ifp, uint32_t cmd, void* data);
void ex_set_filter(ex_softc* sc);
int ex_add_rxbuf(ex_softc* sc, ex_rxdesc* rxd);
void ex_tx_list_init(ex_softc* sc);
// The upload list's clusters, freed (detach and the tests' teardown).
void ex_rxdrain(ex_softc* sc);
