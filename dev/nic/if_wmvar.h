// The wm driver: the PCI driver of the Intel i8254x gigabit Ethernet chips (i82542, i82543,
// i82544, i82540, i82545, i82546), fibre (the chip's ten-bit interface) or copper (a GMII
// PHY behind the MII layer). Its record, product table and routines.
//
// The driver's files: if_wm.cc (product table, attach, EEPROM, reset, init, stop, ioctl and
// receive filter), if_wm_data.cc (transmit with checksum offload, receive, interrupt, tick,
// watchdog), if_wm_media.cc (fibre link handling and PHY access).
//
// Rules:
// - Every entry point runs at IPL_NET (the interface hooks, the interrupt, the tick raises
//   it); the record and the rings are guarded by that level.
// - Everything the chip writes into a descriptor is the device's word, not a promise:
//   lengths are checked against the buffer before they are used.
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
#include "dev/nic/if_wmreg.h"
#include "net/if_ether.h"

struct softintr_handler;

struct hook_entry;
struct intr_handler;

// Chip types, in order: a test for a type means that type or any later one.
enum : int {
    WM_T_82542_2_0 = 0,                    // i82542 of PCI revision 2
    WM_T_82542_2_1 = 1,                    // i82542 of PCI revision 3 or later
    WM_T_82543 = 2,
    WM_T_82544 = 3,
    WM_T_82540 = 4,
    WM_T_82545 = 5,
    WM_T_82546 = 6,
};

enum : int { WMP_F_1000X = 1, WMP_F_1000T = 2 };   // the product's media: fibre, copper

struct wm_product {                        // a null name ends the table
    uint16_t wmp_vendor;
    uint16_t wmp_product;
    const char* wmp_name;
    int wmp_type;                          // WM_T_*
    int wmp_flags;                         // WMP_F_*
};
extern const wm_product wm_products[];

// Ring and job sizes; indexes wrap with the masks.
constexpr int WM_NTXDESC = 256, WM_NRXDESC = 256, WM_TXQUEUELEN = 64;
constexpr int WM_NTXSEGS = 16;             // segments of one transmit map
constexpr uint32_t WM_MAXTXDMA = 9018;     // the largest frame a transmit map takes
constexpr int WM_IFQUEUELEN = 256;
constexpr int WM_NEXTTX(int x) { return (x + 1) & (WM_NTXDESC - 1); }
constexpr int WM_NEXTRX(int x) { return (x + 1) & (WM_NRXDESC - 1); }
constexpr int WM_NEXTTXS(int x) { return (x + 1) & (WM_TXQUEUELEN - 1); }
constexpr int WM_PREVRX(int x) { return (x - 1) & (WM_NRXDESC - 1); }
static_assert(WM_NEXTTX(255) == 0 && WM_NEXTTXS(63) == 0);

// The control data: one DMA-safe block, transmit descriptors first, receive descriptors at
// 0x1000.
struct wm_control_data {
    wiseman_txdesc wcd_txdescs[WM_NTXDESC];
    wiseman_rxdesc wcd_rxdescs[WM_NRXDESC];
};
static_assert(size_is<wm_control_data, 8192>() && offsetof(wm_control_data, wcd_rxdescs) == 0x1000);
constexpr uint32_t WM_CDTXOFF(int x) { return offsetof(wm_control_data, wcd_txdescs) + 16u * x; }
constexpr uint32_t WM_CDRXOFF(int x) { return offsetof(wm_control_data, wcd_rxdescs) + 16u * x; }

struct wm_tx_job {                         // one packet on the transmit ring
    mbuf* txs_mbuf;                        // the chain, or null for a free job
    bus_dmamap_t txs_dmamap;               // WM_MAXTXDMA bytes, WM_NTXSEGS segments of 2048
    int txs_firstdesc;
    int txs_lastdesc;
    int txs_ndesc;                         // descriptors used, a context descriptor included
};

struct wm_rx_slot {                        // one receive buffer
    mbuf* rxs_mbuf;                        // a header mbuf with a cluster
    bus_dmamap_t rxs_dmamap;               // 2048 bytes, 1 segment
};

enum : int {
    WM_F_HAS_MII = 0x1,                    // a GMII PHY through the mii_data
    WM_F_EEPROM_HANDSHAKE = 0x2,           // the EEPROM needs the request/grant handshake
};

struct wm_softc {                          // fields in this order
    device sc_dev;
    bus_space_tag sc_st;
    bus_space_handle sc_sh;
    bus_dma_tag* sc_dmat;
    ethercom sc_ethercom;

    hook_entry* sc_sdhook;
    int sc_type;                           // WM_T_*
    int sc_flags;                          // WM_F_*
    intr_handler* sc_ih;

    mii_data sc_mii;                       // holds the ifmedia record
    callout sc_tick_ch;

    bus_dmamap_t sc_cddmamap;              // the control data
    bus_dma_segment sc_cdseg;              // its memory (released in reverse at a failed attach)
    int sc_cdnseg;

    wm_tx_job sc_txsoft[WM_TXQUEUELEN];
    wm_rx_slot sc_rxsoft[WM_NRXDESC];

    wm_control_data* sc_control_data;
    uint32_t sc_tdt_reg;                   // offset of TDT

    int sc_txfree;                         // free transmit descriptors
    int sc_txnext;                         // next free descriptor
    int sc_txsfree;                        // free jobs
    int sc_txsnext;                        // next free job
    int sc_txsdirty;                       // oldest unfinished job

    uint32_t sc_txctx_ipcs;                // the checksum context last written; -1 none valid
    uint32_t sc_txctx_tucs;

    uint32_t sc_rdt_reg;                   // offset of RDT
    int sc_rxptr;                          // next receive descriptor
    int sc_rxdiscard;                      // dropping the rest of a frame
    int sc_rxlen;                          // bytes of the frame gathered so far
    mbuf* sc_rxhead;
    mbuf* sc_rxtail;
    mbuf** sc_rxtailp;

    uint32_t sc_ctrl;                      // register prototypes
    uint32_t sc_icr;
    uint32_t sc_tctl;
    uint32_t sc_rctl;
    uint32_t sc_txcw;
    uint32_t sc_tipg;

    int sc_tbi_linkup;                     // fibre: link up (0 or 1)
    int sc_tbi_anstate;                    // fibre: autonegotiation countdown

    int sc_mchash_type;                    // 0

    softintr_handler* sc_txsih;            // the transmit doorbell; none: wm_start rings it
};

// Register access through the front end's tag and handle.
inline uint32_t CSR_READ(const wm_softc* sc, uint32_t reg) { return bus_space_read_4(sc->sc_st, sc->sc_sh, reg); }
inline void CSR_WRITE(const wm_softc* sc, uint32_t reg, uint32_t v) { bus_space_write_4(sc->sc_st, sc->sc_sh, reg, v); }
inline ifnet* wm_ifp(wm_softc* sc) { return &sc->sc_ethercom.ec_if; }
// The bus address of a byte of the control data.
inline uint32_t WM_CDADDR(const wm_softc* sc, uint32_t off) { return sc->sc_cddmamap->dm_segs[0].ds_addr + off; }

// Syncs descriptors [x, x + n) of a ring, in two pieces when the range wraps.
void wm_cdtxsync(wm_softc* sc, int x, int n, int ops);
void wm_cdrxsync(wm_softc* sc, int x, int ops);
// Hands a receive slot's buffer to the chip again: descriptor address = buffer + 2, every
// other field 0, synced, its number written to RDT.
void wm_init_rxdesc(wm_softc* sc, int x);

// ---- Autoconfiguration and EEPROM (if_wm.cc).
extern const cfattach wm_ca;
extern cfdriver wm_cd;
const wm_product* wm_lookup(const pci_attach_args* pa);
int wm_match(device* parent, cfdata* cf, void* aux);
void wm_attach(device* parent, device* self, void* aux);
void wm_read_eeprom(wm_softc* sc, int word, int wordcnt, uint16_t* data);

// ---- Reset, init, stop, ioctl and receive filter (if_wm.cc). IPL_NET.
void wm_reset(wm_softc* sc);
[[nodiscard]] int wm_init(ifnet* ifp);
void wm_stop(ifnet* ifp, int disable);
void wm_shutdown(void* arg);
[[nodiscard]] int wm_ioctl(ifnet* ifp, uint32_t cmd, void* data);
void wm_set_filter(wm_softc* sc);
void wm_write_receive_address(wm_softc* sc, const uint8_t* enaddr, int idx);
uint32_t wm_multicast_hash(wm_softc* sc, const uint8_t* enaddr);

// ---- The packet path (if_wm_data.cc). IPL_NET.
void wm_start(ifnet* ifp);
void wm_watchdog(ifnet* ifp);
int wm_intr(void* arg);
void wm_txintr(wm_softc* sc);
void wm_rxintr(wm_softc* sc);
void wm_linkintr(wm_softc* sc, uint32_t icr);
// The transmit doorbell's soft interrupt (arg: the softc): writes TDT when the interface runs.
void wm_txkick(void* arg);
void wm_tick(void* arg);
[[nodiscard]] int wm_tx_cksum(wm_softc* sc, wm_tx_job* txs, uint32_t* cmdp, uint32_t* fieldsp);
[[nodiscard]] int wm_add_rxbuf(wm_softc* sc, int idx);
void wm_rxdrain(wm_softc* sc);

// ---- Media (if_wm_media.cc).
void wm_tbi_mediainit(wm_softc* sc);
void wm_tbi_mediastatus(ifnet* ifp, ifmediareq* ifmr);
int wm_tbi_mediachange(ifnet* ifp);
void wm_tbi_check_link(wm_softc* sc);
void wm_tbi_update_link_led(wm_softc* sc);
// Sets the collision distance of the TCTL prototype for the duplex and writes TCTL.
void wm_set_collision_distance(wm_softc* sc, bool full_duplex);
void wm_gmii_mediainit(wm_softc* sc);
void wm_gmii_mediastatus(ifnet* ifp, ifmediareq* ifmr);
int wm_gmii_mediachange(ifnet* ifp);
void wm_gmii_phy_reset(wm_softc* sc);
void wm_gmii_statchg(device* self);
int wm_gmii_bitbang_readreg(device* self, int phy, int reg);
void wm_gmii_bitbang_writereg(device* self, int phy, int reg, int val);
int wm_gmii_mdic_readreg(device* self, int phy, int reg);
void wm_gmii_mdic_writereg(device* self, int phy, int reg, int val);
void wm_i82543_mii_send(wm_softc* sc, uint32_t data, int nbits);
uint32_t wm_i82543_mii_receive(wm_softc* sc);
