// The fxp driver core: the bus-independent part of the driver of the Intel i8255x 10/100
// Ethernet chips (82557, 82558, 82559, 82550, 82562). A front end maps the registers, fills
// the record's bus fields and hooks, establishes fxp_intr and calls fxp_attach.
//
// The core's files: i82557.cc (attach, EEPROM, media, power, initialisation and the set-up
// commands), i82557_data.cc (transmit ring, receive chain, interrupt, tick, watchdog, stop,
// ioctl).
//
// Rules:
// - Every entry point runs at IPL_NET or raises to it; attach and the EEPROM routines run
//   during autoconfiguration.
// - The command blocks are issued one at a time and polled for a bounded time; the transmit
//   ring is the chip's from resume until a block's complete bit is seen.
// - Everything the chip writes (counts, status words) is the device's word, not a promise:
//   a frame length is clamped to the cluster before use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "core/callout.h"
#include "core/subr_autoconf.h"
#include "dev/mii/miivar.h"
#include "dev/nic/i82557reg.h"
#include "net/if_ether.h"
#include "net/mbuf.h"

struct softintr_handler;

struct hook_entry;
struct intr_handler;
struct powerhook;

constexpr int FXP_NTXCB = 256;             // transmit blocks on the ring
constexpr int FXP_NRFABUFS = 128;          // receive clusters on the chain
constexpr int FXP_TXCB_MASK = FXP_NTXCB - 1;
constexpr int FXP_NEXTTX(int x) { return (x + 1) & FXP_TXCB_MASK; }

// The control data: one DMA block, in this order.
struct fxp_control_data {
    fxp_cb_tx fcd_txcbs[FXP_NTXCB];
    fxp_cb_config fcd_configcb;
    fxp_cb_ias fcd_iascb;
    fxp_cb_mcs fcd_mcscb;
    fxp_cb_ucode fcd_ucode;
    fxp_stats fcd_stats;
};
static_assert(size_is<fxp_control_data, 0x9570>() && offsetof(fxp_control_data, fcd_configcb) == 0x9000 &&
              offsetof(fxp_control_data, fcd_iascb) == 0x9028 && offsetof(fxp_control_data, fcd_mcscb) == 0x9038 &&
              offsetof(fxp_control_data, fcd_ucode) == 0x9224 && offsetof(fxp_control_data, fcd_stats) == 0x952c);
constexpr uint32_t FXP_CDTXOFF(int x) { return offsetof(fxp_control_data, fcd_txcbs) + sizeof(fxp_cb_tx) * x; }
constexpr uint32_t FXP_CDCONFIGOFF = offsetof(fxp_control_data, fcd_configcb);
constexpr uint32_t FXP_CDIASOFF = offsetof(fxp_control_data, fcd_iascb);
constexpr uint32_t FXP_CDMCSOFF = offsetof(fxp_control_data, fcd_mcscb);
constexpr uint32_t FXP_CDUCODEOFF = offsetof(fxp_control_data, fcd_ucode);
constexpr uint32_t FXP_CDSTATSOFF = offsetof(fxp_control_data, fcd_stats);

struct fxp_txsoft {
    mbuf* txs_mbuf;                        // the packet of the block, or null
    bus_dmamap_t txs_dmamap;               // 2048 bytes, FXP_NTXSEG segments
};

// Flags of the record.
enum : int {
    FXPF_MII = 0x01,                       // an MII PHY is used
    FXPF_ATTACHED = 0x02,
    FXPF_WANTINIT = 0x04,                  // re-initialise once the transmit ring drains
    FXPF_HAS_RESUME_BUG = 0x08,            // check the EEPROM's dynamic standby at attach
    FXPF_MWI = 0x10,                       // memory write and invalidate allowed
    FXPF_DISABLE_STANDBY = 0x20,
    FXPF_DISABLE_MWI = 0x40,
    FXPF_EXT_TXCB = 0x80,                  // extended transmit blocks (revision 4 and later)
    FXPF_UCODE_LOADED = 0x100,
};

struct fxp_softc {                         // fields in this order
    device sc_dev;
    bus_space_tag sc_st;
    bus_space_handle sc_sh;
    bus_dma_tag* sc_dmat;
    ethercom sc_ethercom;
    hook_entry* sc_sdhook;
    intr_handler* sc_ih;                   // set by the front end
    powerhook* sc_powerhook;
    mii_data sc_mii;
    callout sc_callout;
    bus_dmamap_t sc_dmamap;                // the control data
    fxp_txsoft sc_txsoft[FXP_NTXCB];
    int sc_rfa_size;                       // 16
    ifqueue sc_rxq;                        // the clusters the chip owns, head first
    bus_dmamap_t sc_rxmaps[FXP_NRFABUFS];  // a stack of free receive maps
    int sc_rxfree;                         // maps taken from the stack
    int sc_rxidle;                         // ticks without a received frame
    fxp_control_data* sc_control_data;
    bus_dma_segment sc_cdseg;
    int sc_cdnseg;
    int sc_rev;                            // chip revision, set by the front end
    int sc_flags;                          // FXPF_*
    int sc_int_delay;                      // values last loaded into the microcode
    int sc_bundle_max;
    int sc_txpending;                      // blocks handed to the chip
    int sc_txdirty;                        // the oldest of them
    int sc_txlast;                         // the newest
    int phy_primary_device;                // PHY type from the EEPROM
    int sc_enabled;
    int (*sc_enable)(fxp_softc*);          // the front end's power hooks, or null
    void (*sc_disable)(fxp_softc*);
    int sc_eeprom_size;                    // address bits

    softintr_handler* sc_txsih;            // the resume's soft interrupt; none: fxp_start resumes
    int sc_txkick;                         // blocks were added that no resume has handed over
};

inline ifnet* fxp_ifp(fxp_softc* sc) { return &sc->sc_ethercom.ec_if; }
inline uint8_t CSR_READ_1(const fxp_softc* sc, uint32_t r) { return bus_space_read_1(sc->sc_st, sc->sc_sh, r); }
inline uint16_t CSR_READ_2(const fxp_softc* sc, uint32_t r) { return bus_space_read_2(sc->sc_st, sc->sc_sh, r); }
inline uint32_t CSR_READ_4(const fxp_softc* sc, uint32_t r) { return bus_space_read_4(sc->sc_st, sc->sc_sh, r); }
inline void CSR_WRITE_1(const fxp_softc* sc, uint32_t r, uint8_t v) { bus_space_write_1(sc->sc_st, sc->sc_sh, r, v); }
inline void CSR_WRITE_2(const fxp_softc* sc, uint32_t r, uint16_t v) { bus_space_write_2(sc->sc_st, sc->sc_sh, r, v); }
inline void CSR_WRITE_4(const fxp_softc* sc, uint32_t r, uint32_t v) { bus_space_write_4(sc->sc_st, sc->sc_sh, r, v); }
// The bus address of a byte of the control data.
inline uint32_t FXP_CDADDR(const fxp_softc* sc, uint32_t off) { return sc->sc_dmamap->dm_segs[0].ds_addr + off; }
inline void FXP_CDSYNC(fxp_softc* sc, uint32_t off, uint32_t len, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_dmamap, off, len, ops);
}

// A receive cluster on the chain keeps its DMA map in its packet header's interface field
// until its frame is handed up.
inline bus_dmamap_t fxp_rxmap(const mbuf* m) { return reinterpret_cast<bus_dmamap_t>(m->m_pkthdr.rcvif); }
inline void fxp_set_rxmap(mbuf* m, bus_dmamap_t map) { m->m_pkthdr.rcvif = reinterpret_cast<ifnet*>(map); }
inline fxp_rfa* fxp_rfa_of(const mbuf* m) {
    return reinterpret_cast<fxp_rfa*>(m->m_ext.ext_buf + RFA_ALIGNMENT_FUDGE);
}
inline uint32_t fxp_rfa_busaddr(const mbuf* m) { return fxp_rxmap(m)->dm_segs[0].ds_addr + RFA_ALIGNMENT_FUDGE; }

// Tunables shared by every unit.
extern int fxp_tx_threshold;               // 64, in units of 8 bytes; raised on underruns
extern int fxp_rx_copy_short;              // 0: hand clusters up; else copy frames of 216 bytes or less
extern int fxp_ucode_int_delay;            // 1000 us
extern int fxp_ucode_bundle_max;           // 6 frames

// A receive-microcode row; a null image ends the table. An image of no bytes stands for one
// the chip maker did not supply.
struct fxp_ucode_entry {
    uint32_t revision;
    const uint32_t* ucode;
    uint32_t length;                       // bytes
    uint16_t int_delay_offset;             // word index of the delay value; 0 none
    uint16_t bundle_max_offset;            // word index of the bundle maximum; 0 none
};
static_assert(size_is<fxp_ucode_entry, 16>());
extern const fxp_ucode_entry fxp_ucode_table[];
// The table fxp_load_ucode looks in (fxp_ucode_table unless a test substitutes one).
extern const fxp_ucode_entry* fxp_ucodes;

// ---- i82557.cc.
void fxp_attach(fxp_softc* sc);
[[nodiscard]] int fxp_enable(fxp_softc* sc);
void fxp_disable(fxp_softc* sc);
void fxp_shutdown(void* arg);
void fxp_power(int why, void* arg);
// Not installed in the autoconfiguration attachment: a front end that can lose its device
// calls them.
int fxp_activate(device* self, int act);
int fxp_detach(device* self, int flags);
void fxp_command_wait(fxp_softc* sc);
void fxp_read_station_info(fxp_softc* sc, uint8_t* enaddr);
void fxp_eeprom_autosize(fxp_softc* sc);
void fxp_eeprom_send_bits(fxp_softc* sc, uint32_t data, int len);
void fxp_eeprom_read_words(fxp_softc* sc, uint16_t* data, int offset, int words);
void fxp_eeprom_write_words(fxp_softc* sc, const uint16_t* data, int offset, int words);
void fxp_eeprom_fix_checksum(fxp_softc* sc);
void fxp_mii_initmedia(fxp_softc* sc);
void fxp_80c24_initmedia(fxp_softc* sc);
int fxp_mdi_read(device* self, int phy, int reg);
void fxp_mdi_write(device* self, int phy, int reg, int value);
void fxp_mii_statchg(device* self);
int fxp_mii_mediachange(ifnet* ifp);
void fxp_mii_mediastatus(ifnet* ifp, ifmediareq* req);
int fxp_80c24_mediachange(ifnet* ifp);
void fxp_80c24_mediastatus(ifnet* ifp, ifmediareq* req);
[[nodiscard]] int fxp_init(ifnet* ifp);
void fxp_multicast_setup(fxp_softc* sc);
void fxp_load_ucode(fxp_softc* sc);

// ---- i82557_data.cc. IPL_NET.
void fxp_start(ifnet* ifp);
int fxp_intr(void* arg);
void fxp_tx_complete(fxp_softc* sc);
// The transmit resume's soft interrupt (arg: the softc): hands the blocks fxp_start added to
// the chip with one resume command, when the unit is active and running.
void fxp_txkick(void* arg);
void fxp_rx_process(fxp_softc* sc);
[[nodiscard]] int fxp_add_rfabuf(fxp_softc* sc, bus_dmamap_t rxmap, int unload);
void fxp_rx_release_all(fxp_softc* sc);
void fxp_tick(void* arg);
void fxp_watchdog(ifnet* ifp);
void fxp_stop(ifnet* ifp, int disable);
[[nodiscard]] int fxp_ioctl(ifnet* ifp, uint32_t cmd, void* data);
