// The pcn driver: the PCI driver of the AMD PCnet-PCI chips (Am79c970 to Am79c975) used in
// 32-bit mode with 32-bit descriptors: the chip variants, the record, and the routines of
// attach, media, the initialization block, the rings and the data path (all in if_pcn.cc).
//
// Rules:
// - Every entry point runs at IPL_NET (the interface hooks, the interrupt; the tick and the
//   ioctl raise to it); the record and the rings are guarded by that level.
// - Every register access after the reset is 32 bits wide.
// - Everything the chip writes into a descriptor is the device's word, not a promise: a
//   byte count is checked against the buffer before it is used.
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
#include "dev/nic/if_pcnreg.h"
#include "net/if_ether.h"
#include "net/mbuf.h"

struct hook_entry;
struct intr_handler;
struct pcn_softc;

struct pcn_variant {                       // a row of the variant table; chip ID 0 ends it
    const char* pcv_desc;
    void (*pcv_mediainit)(pcn_softc* sc);
    int pcv_chipid;
};
static_assert(size_is<pcn_variant, 12>());
extern const pcn_variant pcn_variants[];

// The control data: one DMA block of 10,272 bytes.
struct pcn_control_data {
    pcn_desc pcd_txdescs[PCN_NTXDESC];
    pcn_desc pcd_rxdescs[PCN_NRXDESC];
    pcn_init_block pcd_initblock;
};
static_assert(size_is<pcn_control_data, 10272>() && offsetof(pcn_control_data, pcd_rxdescs) == 0x2000 &&
              offsetof(pcn_control_data, pcd_initblock) == 0x2800);
constexpr uint32_t PCN_CDTXOFF(int x) { return offsetof(pcn_control_data, pcd_txdescs) + 16u * x; }
constexpr uint32_t PCN_CDRXOFF(int x) { return offsetof(pcn_control_data, pcd_rxdescs) + 16u * x; }
constexpr uint32_t PCN_CDINITOFF = offsetof(pcn_control_data, pcd_initblock);
constexpr int PCN_NEXTTX(int x) { return (x + 1) & (PCN_NTXDESC - 1); }
constexpr int PCN_NEXTRX(int x) { return (x + 1) & (PCN_NRXDESC - 1); }
constexpr int PCN_NEXTTXS(int x) { return (x + 1) & (PCN_TXQUEUELEN - 1); }

struct pcn_txsoft {                        // one packet on the transmit ring
    mbuf* txs_mbuf;                        // null for a free job
    bus_dmamap_t txs_dmamap;               // 2048 bytes, PCN_NTXSEGS segments of 2048
    int txs_firstdesc;
    int txs_lastdesc;
};

struct pcn_rxsoft {                        // one receive buffer
    mbuf* rxs_mbuf;                        // a header mbuf with a cluster
    bus_dmamap_t rxs_dmamap;               // 2048 bytes, 1 segment
};

enum : int { PCN_F_HAS_MII = 0x1 };

struct pcn_softc {                         // fields in this order
    device sc_dev;
    bus_space_tag sc_st;
    bus_space_handle sc_sh;
    bus_dma_tag* sc_dmat;
    ethercom sc_ethercom;
    hook_entry* sc_sdhook;
    const pcn_variant* sc_variant;
    intr_handler* sc_ih;
    mii_data sc_mii;                       // holds the ifmedia record
    callout sc_tick_ch;
    bus_dmamap_t sc_cddmamap;              // the control data
    bus_dma_segment sc_cdseg;              // its memory (released in reverse at a failed attach)
    int sc_cdnseg;
    pcn_txsoft sc_txsoft[PCN_TXQUEUELEN];
    pcn_rxsoft sc_rxsoft[PCN_NRXDESC];
    pcn_control_data* sc_control_data;
    // The FIFO watermark texts by setting, each followed by the setting in use.
    const char* const* sc_rcvfw_desc;
    int sc_rcvfw;
    const char* const* sc_xmtsp_desc;
    int sc_xmtsp;
    const char* const* sc_xmtfw_desc;
    int sc_xmtfw;
    int sc_flags;                          // PCN_F_HAS_MII
    int sc_swstyle;                        // descriptor style, 2 or 3
    int sc_txfree;                         // free transmit descriptors
    int sc_txnext;                         // next free descriptor
    int sc_txsfree;                        // free jobs
    int sc_txsnext;                        // next free job
    int sc_txsdirty;                       // oldest unfinished job
    int sc_rxptr;                          // next receive descriptor
    uint32_t sc_csr5;                      // CSR5 as written at init
    uint32_t sc_mode;                      // the initialization block's mode word
    int sc_phyaddr;                        // the PHY answering; -1 until the first answers
};

inline ifnet* pcn_ifp(pcn_softc* sc) { return &sc->sc_ethercom.ec_if; }
inline uint32_t PCN_CDADDR(const pcn_softc* sc, uint32_t off) { return sc->sc_cddmamap->dm_segs[0].ds_addr + off; }

// Word 1 is the control word; the status word and the buffer address depend on the style.
inline uint32_t& pcn_desc_ctl(pcn_desc* d) { return d->d_word[1]; }
inline uint32_t& pcn_desc_status(const pcn_softc* sc, pcn_desc* d) { return d->d_word[sc->sc_swstyle == 3 ? 0 : 2]; }
inline uint32_t& pcn_desc_addr(const pcn_softc* sc, pcn_desc* d) { return d->d_word[sc->sc_swstyle == 3 ? 2 : 0]; }

// Register access (32-bit, after the reset).
uint32_t pcn_csr_read(pcn_softc* sc, uint32_t reg);
void pcn_csr_write(pcn_softc* sc, uint32_t reg, uint32_t val);
uint32_t pcn_bcr_read(pcn_softc* sc, uint32_t reg);
void pcn_bcr_write(pcn_softc* sc, uint32_t reg, uint32_t val);

// Tunable shared by every unit: 0 hands clusters up; else frames of 214 bytes or less are
// copied into a small mbuf.
extern int pcn_copy_small;

// ---- Attach and media. Autoconfiguration.
extern const cfattach pcn_ca;
extern cfdriver pcn_cd;
int pcn_match(device* parent, cfdata* cf, void* aux);
void pcn_attach(device* parent, device* self, void* aux);
const pcn_variant* pcn_lookup_variant(uint32_t chipid);
void pcn_reset(pcn_softc* sc);
void pcn_79c970_mediainit(pcn_softc* sc);
int pcn_79c970_mediachange(ifnet* ifp);
void pcn_79c970_mediastatus(ifnet* ifp, ifmediareq* req);
void pcn_79c971_mediainit(pcn_softc* sc);
int pcn_79c971_mediachange(ifnet* ifp);
void pcn_79c971_mediastatus(ifnet* ifp, ifmediareq* req);
int pcn_mii_readreg(device* self, int phy, int reg);
void pcn_mii_writereg(device* self, int phy, int reg, int val);
void pcn_mii_statchg(device* self);
void pcn_tick(void* arg);
void pcn_shutdown(void* arg);

// ---- Init, rings and the data path. IPL_NET.
[[nodiscard]] int pcn_init(ifnet* ifp);
void pcn_stop(ifnet* ifp, int disable);
void pcn_start(ifnet* ifp);
void pcn_watchdog(ifnet* ifp);
[[nodiscard]] int pcn_ioctl(ifnet* ifp, uint32_t cmd, void* data);
int pcn_intr(void* arg);
void pcn_txintr(pcn_softc* sc);
int pcn_rxintr(pcn_softc* sc);
[[nodiscard]] int pcn_add_rxbuf(pcn_softc* sc, int idx);
void pcn_rxdrain(pcn_softc* sc);
void pcn_set_filter(pcn_softc* sc);
void pcn_spnd(pcn_softc* sc);
