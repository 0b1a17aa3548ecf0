// The epic driver core for the SMC 83C170 and 83C175: its record and the routines of attach,
// the EEPROM, the MII engine, media, init, the filter and the data path (smc83c170.cc). A bus
// front end fills the register tag and handle, the DMA tag and the board flags, establishes
// the interrupt and calls epic_attach.
//
// Rules:
// - Every entry point after attach runs at IPL_NET (the interface hooks, the interrupt; the
//   tick and the ioctl raise to it); the record and the rings are guarded by that level.
// - What the chip writes into a descriptor is the device's word: a received length is checked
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
#include "dev/nic/smc83c170reg.h"
#include "net/if_ether.h"
#include "net/mbuf.h"

struct hook_entry;

// The control data: the three areas of the chip's layout, then zeros that pad a short frame.
struct epic_control_data {
    epic_txdesc ecd_txdescs[EPIC_NTXDESC];
    epic_rxdesc ecd_rxdescs[EPIC_NRXDESC];
    epic_fraglist ecd_txfrags[EPIC_NTXDESC];
    uint8_t ecd_txpad[64];                 // never written after init
};
static_assert(offsetof(epic_control_data, ecd_rxdescs) == 0x800 && offsetof(epic_control_data, ecd_txfrags) == 0xc00 &&
              offsetof(epic_control_data, ecd_txpad) == 0x4e00 && size_is<epic_control_data, 0x4e40>());
constexpr uint32_t EPIC_CDTXOFF(int x) { return offsetof(epic_control_data, ecd_txdescs) + 16u * x; }
constexpr uint32_t EPIC_CDRXOFF(int x) { return offsetof(epic_control_data, ecd_rxdescs) + 16u * x; }
constexpr uint32_t EPIC_CDFLOFF(int x) { return offsetof(epic_control_data, ecd_txfrags) + 132u * x; }
constexpr uint32_t EPIC_CDPADOFF = offsetof(epic_control_data, ecd_txpad);
constexpr int EPIC_NEXTTX(int x) { return (x + 1) & (EPIC_NTXDESC - 1); }
constexpr int EPIC_NEXTRX(int x) { return (x + 1) & (EPIC_NRXDESC - 1); }

struct epic_descsoft {
    mbuf* ds_mbuf;
    bus_dmamap_t ds_dmamap;
};

// Board flags.
enum : int { EPIC_HAS_BNC = 0x1, EPIC_HAS_MII_FIBER = 0x2, EPIC_DUPLEXLED_ON_694 = 0x4 };

struct epic_softc {                        // fields in this order
    device sc_dev;
    bus_space_tag sc_st;
    bus_space_handle sc_sh;
    bus_dma_tag* sc_dmat;
    ethercom sc_ethercom;
    hook_entry* sc_sdhook;
    int sc_hwflags;                        // EPIC_HAS_*
    mii_data sc_mii;
    callout sc_mii_callout;
    bus_dmamap_t sc_cddmamap;
    epic_descsoft sc_txsoft[EPIC_NTXDESC];   // maps of 2048 bytes, 16 segments
    epic_descsoft sc_rxsoft[EPIC_NRXDESC];   // maps of 2048 bytes, one segment
    epic_control_data* sc_control_data;
    int sc_txpending;
    int sc_txdirty;
    int sc_txlast;
    int sc_rxptr;
    int sc_serinst;                        // the BNC medium's instance; -1: none
    // Kept for the release of a failed attach.
    bus_dma_segment sc_cdseg;
    int sc_cdnseg;
    bool sc_attached;
};

inline ifnet* epic_ifp(epic_softc* sc) { return &sc->sc_ethercom.ec_if; }
inline uint32_t EPIC_CDADDR(const epic_softc* sc, uint32_t off) { return sc->sc_cddmamap->dm_segs[0].ds_addr + off; }

// Tunable shared by every unit: nonzero copies frames of 216 bytes or less into a header mbuf.
extern int epic_copy_small;

// ---- Attach, EEPROM, PHYs and media. Autoconfiguration unless said otherwise.
void epic_attach(epic_softc* sc);
void epic_reset(epic_softc* sc);
// Reads `count` words from `word` on; false when the EEPROM never got ready (the words not
// read are 0).
bool epic_read_eeprom(epic_softc* sc, int word, int count, uint16_t* data);
int epic_mii_readreg(device* self, int phy, int reg);
void epic_mii_writereg(device* self, int phy, int reg, int val);
void epic_mii_statchg(device* self);
int epic_mediachange(ifnet* ifp);
void epic_mediastatus(ifnet* ifp, ifmediareq* req);
void epic_tick(void* arg);
void epic_shutdown(void* arg);
void epic_set_mchash(epic_softc* sc);

// ---- Init and the data path. IPL_NET.
[[nodiscard]] int epic_init(ifnet* ifp);
void epic_stop(ifnet* ifp, int disable);
void epic_start(ifnet* ifp);
void epic_watchdog(ifnet* ifp);
[[nodiscard]] int epic_ioctl(ifnet* ifp, uint32_t cmd, void* data);
int epic_intr(void* arg);
[[nodiscard]] int epic_add_rxbuf(epic_softc* sc, int idx);
void epic_rxdrain(epic_softc* sc);
