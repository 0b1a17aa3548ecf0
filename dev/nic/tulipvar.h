// The tlp driver core: the bus-independent part of the driver of the DEC 21x4x Ethernet
// chips and of the clones built on their registers and descriptors (Lite-On, Macronix,
// Winbond, Davicom, ADMtek; names for ASIX and Xircom). A front end identifies the chip,
// maps the registers, reads the serial ROM, picks the media switch, fills the record's bus
// fields and hooks, establishes tlp_intr and calls tlp_attach.
//
// The core's files: tulip.cc (chip table, attach, reset, init, stop, power, ioctl),
// tulip_data.cc (transmit ring, receive ring, interrupt, idle, watchdog), tulip_filter.cc
// (setup frames and hash registers), tulip_srom.cc (reading and checking the serial ROM),
// tulip_media.cc (media framework, PHY access, SIA and general-purpose media),
// tulip_isv.cc (media of ISV serial ROMs), tulip_nway.cc (the two built-in NWay engines)
// and tulip_family.cc (media set-up of the clone families).
//
// Rules:
// - Every entry point runs at IPL_NET or raises to it; attach and the ROM routines run
//   during autoconfiguration.
// - A transmit descriptor is the chip's while its owned bit is set; a batch becomes visible
//   only when the owned bit of its first descriptor is set, last of all.
// - Chip waits are bounded polls that end with a message naming the device.
// - The serial ROM copy is data from the board: every read of it is bounded by the copy's
//   size, and what lies beyond is treated as absent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "core/callout.h"
#include "core/lib/queue.h"
#include "core/subr_autoconf.h"
#include "dev/mii/mii_bitbang.h"
#include "dev/mii/miivar.h"
#include "dev/nic/tulipreg.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "net/mbuf.h"

struct hook_entry;
struct powerhook;
struct tlp_softc;

// Chip types; tlp_chip_names is indexed by them.
enum tlp_chip : uint32_t {
    TULIP_CHIP_INVALID = 0,
    TULIP_CHIP_DE425 = 1,
    TULIP_CHIP_21040 = 2,
    TULIP_CHIP_21041 = 3,
    TULIP_CHIP_21140 = 4,
    TULIP_CHIP_21140A = 5,
    TULIP_CHIP_21142 = 6,
    TULIP_CHIP_21143 = 7,
    TULIP_CHIP_82C168 = 8,
    TULIP_CHIP_82C169 = 9,
    TULIP_CHIP_82C115 = 10,
    TULIP_CHIP_MX98713 = 11,
    TULIP_CHIP_MX98713A = 12,
    TULIP_CHIP_MX98715 = 13,
    TULIP_CHIP_MX98715A = 14,
    TULIP_CHIP_MX98715AEC_X = 15,
    TULIP_CHIP_MX98725 = 16,
    TULIP_CHIP_WB89C840F = 17,
    TULIP_CHIP_DM9102 = 18,
    TULIP_CHIP_DM9102A = 19,
    TULIP_CHIP_AL981 = 20,
    TULIP_CHIP_AN983 = 21,
    TULIP_CHIP_AN985 = 22,
    TULIP_CHIP_AX88140 = 23,
    TULIP_CHIP_AX88141 = 24,
    TULIP_CHIP_X3201_3 = 25,
};
constexpr int TULIP_NCHIPS = 26;
extern const char* const tlp_chip_names[TULIP_NCHIPS];

constexpr bool tlp_is_davicom(uint32_t c) { return c == TULIP_CHIP_DM9102 || c == TULIP_CHIP_DM9102A; }
constexpr bool tlp_is_admtek(uint32_t c) { return c >= TULIP_CHIP_AL981 && c <= TULIP_CHIP_AN985; }
constexpr bool tlp_is_pnic(uint32_t c) { return c == TULIP_CHIP_82C168 || c == TULIP_CHIP_82C169; }
constexpr bool tlp_is_2114x_sia(uint32_t c) { return c == TULIP_CHIP_21142 || c == TULIP_CHIP_21143; }
// The Macronix parts that copy the 21142's SIA and NWay registers, and the 82C115.
constexpr bool tlp_is_pmac_sia(uint32_t c) {
    return c == TULIP_CHIP_82C115 || (c >= TULIP_CHIP_MX98713A && c <= TULIP_CHIP_MX98725);
}
// Chips whose leaves carry a general-purpose direction byte.
constexpr bool tlp_has_gpdir(uint32_t c) {
    return c == TULIP_CHIP_21140 || c == TULIP_CHIP_21140A || c == TULIP_CHIP_MX98713 || c == TULIP_CHIP_AX88140 ||
           c == TULIP_CHIP_AX88141;
}

// A transmit-threshold table row; a null name ends the table.
struct tlp_txthresh_tab {
    uint32_t txth_opmode;                  // CSR6 bits
    const char* txth_name;
};
extern const tlp_txthresh_tab tlp_10_txthresh_tab[];
extern const tlp_txthresh_tab tlp_10_100_txthresh_tab[];
extern const tlp_txthresh_tab tlp_dm9102_txthresh_tab[];

// Flags of the record.
enum : uint32_t {
    TULIPF_WANT_SETUP = 0x0001,            // a new setup frame is wanted
    TULIPF_DOING_SETUP = 0x0002,           // a setup frame is in flight
    TULIPF_HAS_MII = 0x0004,               // an MII PHY is attached
    TULIPF_IC_FS = 0x0008,                 // interrupt on the first descriptor of the last packet too
    TULIPF_MRL = 0x0010,                   // the bus allows memory read line
    TULIPF_MRM = 0x0020,                   // read multiple
    TULIPF_MWI = 0x0040,                   // write and invalidate
    TULIPF_LINK_UP = 0x0100,
    TULIPF_LINK_VALID = 0x0200,            // the medium has a link test
    TULIPF_DOINGAUTO = 0x0400,             // Lite-On negotiation in progress
    TULIPF_ATTACHED = 0x0800,
    TULIPF_ENABLED = 0x1000,
    TULIPF_BLE = 0x2000,                   // big-endian buffers
    TULIPF_DBO = 0x4000,                   // big-endian descriptors
};

// A transmit job: one packet (or a setup frame) on the ring.
struct tlp_txjob {
    mbuf* txs_mbuf;                        // null for a setup frame
    bus_dmamap_t txs_dmamap;               // 2048 bytes, sc_ntxsegs segments
    int txs_firstdesc;
    int txs_lastdesc;
    int txs_ndescs;
    list_link<tlp_txjob> txs_q;            // on the free or the dirty queue
};
using tlp_jobq = tailq_head<tlp_txjob, &tlp_txjob::txs_q>;

struct tlp_rxslot {
    mbuf* rxs_mbuf;                        // with a cluster, or null when empty
    bus_dmamap_t rxs_dmamap;               // 2048 bytes, one segment
};

// A medium's own operations and settings: the auxiliary pointer of its ifmedia_entry.
struct tlp_media_entry {                   // 68 bytes, fields in this order
    int tm_type;                           // ROM block type it came from (0 without a ROM)
    const char* tm_name;
    void (*tm_get)(tlp_softc* sc, ifmediareq* req);
    int (*tm_set)(tlp_softc* sc);
    int tm_phyno;                          // MII entries
    int tm_gp_length;                      // general-purpose sequence: length, ROM offset
    int tm_gp_offset;
    int tm_reset_length;                   // reset sequence: length, ROM offset
    int tm_reset_offset;
    uint32_t tm_opmode;                    // CSR6 port, speed and duplex bits
    uint32_t tm_gpctl;                     // general-purpose control and data
    uint32_t tm_gpdata;
    uint32_t tm_actmask;                   // link test on the general-purpose pins
    uint32_t tm_actdata;
    uint32_t tm_siaconn;                   // CSR13, CSR14, CSR15
    uint32_t tm_siatxrx;
    uint32_t tm_siagen;
};
static_assert(size_is<tlp_media_entry, 68>() && offsetof(tlp_media_entry, tm_opmode) == 36);

// A media switch: three operations in this order.
struct tlp_media_switch {
    void (*tmsw_init)(tlp_softc* sc);
    void (*tmsw_get)(tlp_softc* sc, ifmediareq* req);
    int (*tmsw_set)(tlp_softc* sc);
};

// The longest board name, with its terminator.
constexpr int TULIP_BOARD_NAME_SIZE = 18;

struct tlp_softc {                         // fields in this order; zeroed at allocation
    device sc_dev;
    bus_space_tag sc_st;
    bus_space_handle sc_sh;
    bus_dma_tag* sc_dmat;
    ethercom sc_ethercom;
    hook_entry* sc_sdhook;
    powerhook* sc_powerhook;
    uint8_t* sc_srom;                      // the serial ROM copy, owned by the record
    int sc_srom_addrbits;                  // the copy holds 2 << addrbits bytes
    const tlp_media_switch* sc_mediasw;
    const mii_bitbang_ops* sc_bitbang_ops;
    int sc_nway_ticks;
    ifmedia_entry* sc_nway_active;         // the Lite-On engine's current medium
    callout sc_nway_callout;
    uint32_t sc_chip;                      // tlp_chip
    int sc_rev;                            // major bits 4-7, minor bits 0-3
    uint32_t sc_flags;                     // TULIPF_*
    char sc_name[TULIP_BOARD_NAME_SIZE];   // board name, empty when unknown
    int sc_cacheline;                      // longwords
    int sc_maxburst;                       // longwords
    int sc_devno;                          // bus device number
    mii_data sc_mii;                       // its ifmedia is the interface's media list
    const tlp_txthresh_tab* sc_txth;
    int sc_txthresh;                       // current row
    uint8_t sc_gp_dir;                     // general-purpose port direction (21140 family)
    uint32_t sc_srom_mediatypes;           // one bit per ROM block type seen
    int sc_tlp_minst;                      // the instance of every non-MII medium; -1 none yet
    void (*sc_reset)(tlp_softc* sc);       // after every chip reset
    void (*sc_preinit)(tlp_softc* sc);     // by tlp_init, before the reset
    void (*sc_filter_setup)(tlp_softc* sc);   // always set
    void (*sc_statchg)(device* self);      // always set; also the MII layer's
    void (*sc_tick)(void* arg);            // the tick callout's function, or null
    callout sc_tick_callout;
    int (*sc_enable)(tlp_softc* sc);       // the front end's power hooks, or null
    void (*sc_disable)(tlp_softc* sc);
    void (*sc_power)(tlp_softc* sc, int why);
    int sc_regshift;
    uint32_t sc_busmode;                   // shadows of write-only registers, and masks
    uint32_t sc_opmode;
    uint32_t sc_inten;
    uint32_t sc_rxint_mask;
    uint32_t sc_txint_mask;
    uint32_t sc_filtmode;                  // TDCTL_Tx_FT_*
    bus_dma_segment sc_cdseg;
    int sc_cdnseg;
    bus_dmamap_t sc_cddmamap;
    tlp_txjob sc_txsoft[TULIP_TXQUEUELEN];
    tlp_rxslot sc_rxsoft[TULIP_NRXDESC];
    tlp_control_data* sc_control_data;
    int sc_txfree;                         // free transmit descriptors
    int sc_txnext;                         // next transmit descriptor
    int sc_ntxsegs;                        // segments per job
    uint32_t sc_tdctl_ch;                  // TDCTL_CH or 0
    uint32_t sc_tdctl_er;                  // TDCTL_ER or 0
    uint32_t sc_setup_fsls;                // extra control bits of setup descriptors
    tlp_jobq sc_txfreeq;
    tlp_jobq sc_txdirtyq;
    int sc_rxptr;                          // next receive descriptor to examine
};

inline ifnet* tlp_ifp(tlp_softc* sc) { return &sc->sc_ethercom.ec_if; }
inline tlp_softc* tlp_of(ifnet* ifp) { return static_cast<tlp_softc*>(ifp->if_softc); }
inline tlp_softc* tlp_of(device* self) { return reinterpret_cast<tlp_softc*>(self); }
inline bool tlp_is_enabled(const tlp_softc* sc) { return (sc->sc_flags & TULIPF_ENABLED) != 0; }
inline bool tlp_dev_active(const tlp_softc* sc) { return (sc->sc_dev.dev_flags & DVF_ACTIVE) != 0; }

// Register access: CSRn at n << shift; the ADMtek registers at plain offsets.
inline uint32_t TULIP_READ(const tlp_softc* sc, uint32_t reg) {
    return bus_space_read_4(sc->sc_st, sc->sc_sh, reg << sc->sc_regshift);
}
inline void TULIP_WRITE(const tlp_softc* sc, uint32_t reg, uint32_t v) {
    bus_space_write_4(sc->sc_st, sc->sc_sh, reg << sc->sc_regshift, v);
}
inline uint32_t TULIP_READ_RAW(const tlp_softc* sc, uint32_t off) { return bus_space_read_4(sc->sc_st, sc->sc_sh, off); }
inline void TULIP_WRITE_RAW(const tlp_softc* sc, uint32_t off, uint32_t v) { bus_space_write_4(sc->sc_st, sc->sc_sh, off, v); }

// Control data.
inline uint32_t TULIP_CDADDR(const tlp_softc* sc, uint32_t off) { return sc->sc_cddmamap->dm_segs[0].ds_addr + off; }
inline uint32_t TULIP_CDTXADDR(const tlp_softc* sc, int x) { return TULIP_CDADDR(sc, TULIP_CDTXOFF(x)); }
inline uint32_t TULIP_CDRXADDR(const tlp_softc* sc, int x) { return TULIP_CDADDR(sc, TULIP_CDRXOFF(x)); }
inline uint32_t TULIP_CDSPADDR(const tlp_softc* sc) { return TULIP_CDADDR(sc, TULIP_CDSPOFF); }
void TULIP_CDTXSYNC(tlp_softc* sc, int x, int n, int ops);   // wraps at the ring's end
void TULIP_CDRXSYNC(tlp_softc* sc, int x, int ops);
void TULIP_CDSPSYNC(tlp_softc* sc, int ops);

// ---- The serial ROM copy, bounded.
inline uint32_t tlp_srom_size(const tlp_softc* sc) {
    return sc->sc_srom != nullptr ? 2u << sc->sc_srom_addrbits : 0;
}
// Whether bytes [off, off + len) lie inside the copy.
inline bool tlp_srom_has(const tlp_softc* sc, uint32_t off, uint32_t len) {
    uint32_t size = tlp_srom_size(sc);
    return off <= size && len <= size - off;
}
inline uint16_t tlp_srom_word(const uint8_t* rom, uint32_t off) {   // little-endian; the caller checked
    return static_cast<uint16_t>(rom[off] | rom[off + 1] << 8);
}

extern uint32_t tlp_srom_debug;            // nonzero: print the ROM's size and contents

// ---- tulip.cc.
void tlp_attach(tlp_softc* sc, const uint8_t* enaddr);
void tlp_reset(tlp_softc* sc);
[[nodiscard]] int tlp_init(ifnet* ifp);
void tlp_stop(ifnet* ifp, int disable);
[[nodiscard]] int tlp_enable(tlp_softc* sc);
void tlp_disable(tlp_softc* sc);
void tlp_shutdown(void* arg);
void tlp_power(int why, void* arg);
int tlp_activate(device* self, int act);
int tlp_detach(tlp_softc* sc);
[[nodiscard]] int tlp_ioctl(ifnet* ifp, uint32_t cmd, void* data);
void tlp_rxdrain(tlp_softc* sc);
// Pre-initialisation hooks.
void tlp_2114x_preinit(tlp_softc* sc);
void tlp_2114x_mii_preinit(tlp_softc* sc);
void tlp_pnic_preinit(tlp_softc* sc);
void tlp_dm9102_preinit(tlp_softc* sc);

// ---- tulip_data.cc. IPL_NET.
void tlp_start(ifnet* ifp);
int tlp_intr(void* arg);
void tlp_txintr(tlp_softc* sc);
void tlp_rxintr(tlp_softc* sc);
[[nodiscard]] int tlp_add_rxbuf(tlp_softc* sc, int idx);
void tlp_init_rxdesc(tlp_softc* sc, int idx);
void tlp_idle(tlp_softc* sc, uint32_t bits);
void tlp_watchdog(ifnet* ifp);

// ---- tulip_filter.cc. IPL_NET.
void tlp_filter_setup(tlp_softc* sc);
void tlp_winb_filter_setup(tlp_softc* sc);
void tlp_al981_filter_setup(tlp_softc* sc);

// ---- tulip_srom.cc. Autoconfiguration.
void tlp_srom_idle(tlp_softc* sc);
int tlp_srom_addrbits(tlp_softc* sc);
int tlp_read_srom(tlp_softc* sc);
int tlp_srom_crcok(const uint8_t* rom, uint32_t size);
int tlp_isv_srom(const uint8_t* rom, uint32_t size);
int tlp_isv_srom_enaddr(tlp_softc* sc, uint8_t* enaddr);
int tlp_parse_old_srom(tlp_softc* sc, uint8_t* enaddr);
// The index of this controller in an ISV ROM, or -1 (not ISV, none with this device
// number, or the table runs past the copy).
int tlp_isv_srom_controller(const tlp_softc* sc);

// ---- tulip_media.cc.
struct tlp_srom_to_ifmedia {               // a row of the ROM media table; a null name ends it
    uint8_t tsti_srom;                     // ROM media code
    uint32_t tsti_subtype;
    uint32_t tsti_options;
    const char* tsti_name;
    uint32_t tsti_opmode;
    uint32_t tsti_sia[3][3];               // CSR13-15 for the 21040, the 21041, the 21142
};
extern const tlp_srom_to_ifmedia tlp_srom_media[];
const tlp_srom_to_ifmedia* tlp_srom_media_lookup(uint8_t code);
void tlp_srom_media_info(tlp_softc* sc, const tlp_srom_to_ifmedia* tsti, tlp_media_entry* tm);
int tlp_get_minst(tlp_softc* sc);
void tlp_add_srom_media(tlp_softc* sc, int type, void (*get)(tlp_softc*, ifmediareq*), int (*set)(tlp_softc*),
                        const uint8_t* list, int cnt);
void tlp_print_media(tlp_softc* sc);
tlp_media_entry* tlp_media_entry_alloc();
void tlp_free_media(tlp_softc* sc);        // the entries and what they carry
inline tlp_media_entry* tlp_cur_media(const tlp_softc* sc) {
    const ifmedia_entry* ife = sc->sc_mii.mii_media.ifm_cur;
    return ife != nullptr ? static_cast<tlp_media_entry*>(ife->ifm_aux) : nullptr;
}
void tlp_mediastatus(ifnet* ifp, ifmediareq* req);
[[nodiscard]] int tlp_mediachange(ifnet* ifp);
void tlp_mii_getmedia(tlp_softc* sc, ifmediareq* req);
int tlp_mii_setmedia(tlp_softc* sc);
void tlp_mii_tick(void* arg);
// PHY access.
extern const mii_bitbang_ops tlp_sio_mii_bitbang_ops;
uint32_t tlp_sio_mii_bitbang_read(device* self);
void tlp_sio_mii_bitbang_write(device* self, uint32_t val);
int tlp_bitbang_mii_readreg(device* self, int phy, int reg);
void tlp_bitbang_mii_writereg(device* self, int phy, int reg, int val);
int tlp_csr20_mii_readreg(device* self, int phy, int reg);
void tlp_csr20_mii_writereg(device* self, int phy, int reg, int val);
int tlp_al981_mii_readreg(device* self, int phy, int reg);
void tlp_al981_mii_writereg(device* self, int phy, int reg, int val);
// Status-change hooks.
void tlp_mii_statchg(device* self);
void tlp_winb_mii_statchg(device* self);
void tlp_dm9102_mii_statchg(device* self);
// SIA media.
void tlp_sia_update_link(tlp_softc* sc);
void tlp_sia_get(tlp_softc* sc, ifmediareq* req);
int tlp_sia_set(tlp_softc* sc);
void tlp_sia_media(tlp_softc* sc, ifmedia_entry* ife);
void tlp_21040_tmsw_init(tlp_softc* sc);
void tlp_21040_tp_tmsw_init(tlp_softc* sc);
void tlp_21040_auibnc_tmsw_init(tlp_softc* sc);
void tlp_21041_tmsw_init(tlp_softc* sc);
// General-purpose port media.
void tlp_21140_gpio_update_link(tlp_softc* sc);
void tlp_21140_gpio_get(tlp_softc* sc, ifmediareq* req);
int tlp_21140_gpio_set(tlp_softc* sc);
// Post-reset hooks replaying ROM sequences.
void tlp_21140_reset(tlp_softc* sc);
void tlp_21142_reset(tlp_softc* sc);
// The sequences of one medium: bytes to CSR12 (21140), or words to CSR15's upper half (21142).
void tlp_21140_replay(tlp_softc* sc, const tlp_media_entry* tm);
void tlp_21142_replay(tlp_softc* sc, const tlp_media_entry* tm);
// Media switches.
extern const tlp_media_switch tlp_21040_mediasw;
extern const tlp_media_switch tlp_21040_tp_mediasw;
extern const tlp_media_switch tlp_21040_auibnc_mediasw;
extern const tlp_media_switch tlp_21041_mediasw;
extern const tlp_media_switch tlp_2114x_isv_mediasw;
extern const tlp_media_switch tlp_sio_mii_mediasw;
extern const tlp_media_switch tlp_pnic_mediasw;
extern const tlp_media_switch tlp_pmac_mediasw;
extern const tlp_media_switch tlp_pmac_mii_mediasw;
extern const tlp_media_switch tlp_al981_mediasw;
extern const tlp_media_switch tlp_an985_mediasw;
extern const tlp_media_switch tlp_dm9102_mediasw;

// ---- tulip_isv.cc.
void tlp_2114x_isv_tmsw_init(tlp_softc* sc);
void tlp_2114x_isv_tmsw_get(tlp_softc* sc, ifmediareq* req);
int tlp_2114x_isv_tmsw_set(tlp_softc* sc);
void tlp_pmac_check_sia(tlp_softc* sc);
// Adds the 21142/21143 engine's "auto" entry and makes its hooks the record's.
void tlp_2114x_nway_add_auto(tlp_softc* sc);

// ---- tulip_nway.cc.
int tlp_2114x_nway_service(tlp_softc* sc, int cmd);
void tlp_2114x_nway_auto(tlp_softc* sc);
void tlp_2114x_nway_status(tlp_softc* sc);
void tlp_2114x_nway_statchg(device* self);
void tlp_2114x_nway_tick(void* arg);
void tlp_2114x_nway_get(tlp_softc* sc, ifmediareq* req);
int tlp_2114x_nway_set(tlp_softc* sc);
void tlp_pnic_tmsw_get(tlp_softc* sc, ifmediareq* req);
int tlp_pnic_tmsw_set(tlp_softc* sc);
int tlp_pnic_nway_service(tlp_softc* sc, int cmd);
void tlp_pnic_nway_reset(tlp_softc* sc);
int tlp_pnic_nway_auto(tlp_softc* sc, int waitfor);
void tlp_pnic_nway_auto_timeout(void* arg);
void tlp_pnic_nway_acomp(tlp_softc* sc);
void tlp_pnic_nway_status(tlp_softc* sc);
void tlp_pnic_nway_statchg(device* self);
void tlp_pnic_nway_tick(void* arg);
void tlp_nway_activate(tlp_softc* sc, uint32_t media);

// ---- tulip_family.cc.
void tlp_sio_mii_tmsw_init(tlp_softc* sc);
void tlp_pnic_tmsw_init(tlp_softc* sc);
void tlp_pmac_tmsw_init(tlp_softc* sc);
void tlp_pmac_reset(tlp_softc* sc);
void tlp_al981_tmsw_init(tlp_softc* sc);
void tlp_an985_tmsw_init(tlp_softc* sc);
void tlp_dm9102_tmsw_init(tlp_softc* sc);
void tlp_gp_reset_pulse(tlp_softc* sc);
