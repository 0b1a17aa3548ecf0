// The tr driver: IBM-compatible Token-Ring adapters (the IBM ISA adapters and the 3Com
// 3C319 TokenLink Velocity). The adapter shows an 8 KB window holding its control area
// (ACA) and identification PROM (AIP), a block of shared RAM, and a few I/O ports. All
// work goes through four mailboxes in shared RAM: the SRB (host commands), the SSB
// (their completions), the ARB (the adapter's requests) and the ASB (the host's answers).
// Adapters that offer it run in fast-path transmit mode: the host fills transmit buffers
// in shared RAM itself.
//
// Rules:
// - Everything runs at IPL_NET: the interrupt handler, the start hooks, ioctls and the
//   recovery callouts. tr_sleep only from process context (ioctl, media change, close).
// - Every shared-RAM address and length the adapter hands over (mailbox addresses, ARB and
//   SSB fields, receive links and counts, the fast-path lists and marks) is checked against
//   the shared-RAM size before it is used. A bad receive chain is answered 0x20 (the adapter
//   frees its buffers) and counted as an input error; a bad transmit structure
//   re-initialises the adapter. Chain walks are bounded by the buffer count.
// - Multi-byte quantities in the control area and shared RAM are big-endian.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/callout.h"
#include "core/subr_autoconf.h"
#include "dev/nic/elink.h"
#include "net/if_media.h"
#include "net/if_var.h"

struct hook_entry;
struct intr_handler;
struct mbuf;

// ---- The adapter control area (offsets from the ACA). Writing a register's offset plus
// TR_ACA_RESET ANDs its byte with the value, plus TR_ACA_SET ORs it in.
enum : uint32_t {
    TR_RRR_EVEN = 0x00, TR_RRR_ODD = 0x01, TR_WRBR = 0x02, TR_WWCR = 0x06,
    TR_ISRP_EVEN = 0x08, TR_ISRP_ODD = 0x09, TR_ISRA_ODD = 0x0b,
    TR_ACA_RESET = 0x20, TR_ACA_SET = 0x40,
};
constexpr uint32_t TR_ACA_OFFSET = 0x1e00;
constexpr uint32_t TR_MMIO_SIZE = 8192;
constexpr uint32_t TR_PIO_SIZE = 4;

// ISRP even: interrupt enable, the error conditions.
constexpr uint8_t TR_ISRP_IE = 0x40, TR_ISRP_ERRORS = 0x1c;
// ISRP odd, adapter to host.
constexpr uint8_t TR_INT_CHECK = 0x40, TR_INT_SRB = 0x20, TR_INT_ASB_FREE = 0x10, TR_INT_ARB = 0x08,
                  TR_INT_SSB = 0x04, TR_INT_FASTXMIT = 0x02;
// ISRA odd, host to adapter.
constexpr uint8_t TR_CMD_SRB = 0x20, TR_CMD_ASB = 0x10, TR_CMD_ARB_FREE = 0x02, TR_CMD_SSB_FREE = 0x01,
                  TR_CMD_FASTXMIT = 0x40;

// PIO ports.
enum : uint32_t { TR_PIO_SWITCH = 0, TR_PIO_RESET = 1, TR_PIO_RELEASE = 2, TR_PIO_REARM = 3 };

// The identification PROM, at window offsets.
enum : uint32_t {
    TR_AIP_ADDR = 0x1f00, TR_AIP_ID = 0x1f30, TR_AIP_TYPE = 0x1fa0, TR_AIP_RATES = 0x1fa2,
    TR_AIP_SRAM_TOP = 0x1fa6, TR_AIP_MAX4 = 0x1faa, TR_AIP_MAX16 = 0x1fac, TR_AIP_MEDIA = 0x1fb6,
    TR_AIP_DEFMEDIA = 0x1fb8, TR_AIP_IRQSET = 0x1fba,
};

// Mailbox commands (byte 0; byte 2 is the return code).
enum : uint8_t {
    TR_OPEN = 0x03, TR_CLOSE = 0x04, TR_READ_LOG = 0x08, TR_FASTXMIT = 0x0a, TR_XMIT_UI = 0x0d,
    TR_XMIT_XID = 0x0e, TR_XMIT_TEST = 0x11, TR_CFG_FASTPATH = 0x12, TR_OPEN_SAP = 0x15,
    TR_SET_SPEED = 0x21, TR_INIT_DONE = 0x80, TR_REC_DATA = 0x81, TR_XMIT_REQ = 0x82, TR_DLC_STATUS = 0x83,
    TR_RING_STATUS = 0x84,
};
constexpr uint8_t TR_INIT_16MB = 0x01, TR_INIT_FAST = 0x20;
// Mailbox sizes: what the host reads and writes of each.
constexpr uint32_t TR_SRB_LEN = 60, TR_SSB_LEN = 8, TR_ARB_LEN = 12, TR_ASB_LEN = 10;
// Fast-path transmit buffers: a header 16 bytes before the address lists name, the link at
// +0, the data length at +4 and 514 data bytes from +6.
constexpr int TR_FP_DATA = 514, TR_FP_HDR = 16, TR_FP_BUF = TR_FP_DATA + 6;
// Fast-path transmit control block: buffer count, free-list head, host mark, adapter mark.
constexpr uint32_t TR_FPCB_COUNT = 0, TR_FPCB_FREE = 2, TR_FPCB_HOSTMARK = 4, TR_FPCB_ADAPTERMARK = 10,
                   TR_FPCB_LEN = 12;
constexpr int TR_MARK_POLLS = 100;         // reads of the adapter mark before giving up for this pass
constexpr int TR_INT_PASSES = 64;          // events served per interrupt at most

struct tr_softc {                          // fields in this order
    device sc_dev;
    intr_handler* sc_ih;
    ifnet sc_if;
    ifmedia sc_media;
    uint8_t sc_xmit_correlator;            // fast path: 0-127
    int sc_xmit_buffers;                   // fast path: free transmit buffers
    int sc_minbuf;                         // buffers a frame may need
    int sc_nbuf;                           // fast path: transmit buffers; else receive buffers to open with
    uint16_t sc_txca;                      // fast-path transmit control block
    bus_space_tag sc_piot, sc_memt;
    bus_space_handle sc_pioh, sc_sramh, sc_mmioh;
    callout sc_reopen_ch, sc_reinit_ch;
    int (*sc_mediachange)(tr_softc* sc);
    void (*sc_mediastatus)(tr_softc* sc, ifmediareq* req);
    struct {
        uint16_t current, next;            // buffers; next 0 = none
        uint16_t data;                     // the next byte to copy
        uint16_t left;                     // bytes left in the current buffer
        int walked;                        // buffers entered so far
    } sc_rbuf;
    uint32_t sc_aca;
    uint16_t sc_ssb, sc_arb, sc_srb, sc_asb;
    uint32_t sc_srambase;
    uint32_t sc_mapsize, sc_memsize;
    uint32_t sc_memreserved;
    int sc_maxmtu4, sc_maxmtu16;           // largest frames at 4 and 16 Mbit/s
    int sc_maxmtu;
    uint8_t sc_init_status;
    int sc_sleep;                          // the sleep channel
    uint16_t sc_exsap_station;
    hook_entry* sc_sdhook;
    int (*sc_enable)(tr_softc* sc);
    void (*sc_disable)(tr_softc* sc);
    int sc_enabled;
};

inline ifnet* tr_ifp(tr_softc* sc) { return &sc->sc_if; }

extern cfdriver tr_cd;
extern const cfattach tr_isa_ca, tr_isapnp_ca;

// The front ends.
int tr_isa_probe(device* parent, cfdata* cf, void* aux);
void tr_isa_attach(device* parent, device* self, void* aux);
int tr_isapnp_match(device* parent, cfdata* cf, void* aux);
void tr_isapnp_attach(device* parent, device* self, void* aux);

// The 3C319 cards the ID-port scans found, kept for the life of the system, and the ISA
// buses already scanned.
struct trtcm_card {
    int bus, iobase, irq;
    uint32_t sram, sramsize;
    uint16_t product;                      // EEPROM word 3, bytes swapped
    bool available, pnp_mode;
};
constexpr int TRTCM_MAX_CARDS = 20;
extern trtcm_card trtcm_cards[TRTCM_MAX_CARDS];
extern int trtcm_ncards;
extern elink_bus_list trtcm_buses;

// The core, called by the front ends in this order; each 0 or 1.
int tr_reset(tr_softc* sc);
int tr_config(tr_softc* sc);
int tr_attach(tr_softc* sc);
int tr_int(void* arg);
void tr_init(tr_softc* sc);
void tr_stop(tr_softc* sc);
void tr_sleep(tr_softc* sc);
int tr_enable(tr_softc* sc);
void tr_disable(tr_softc* sc);
int tr_set_ringspeed(tr_softc* sc, int speed);
void tr_opensap(tr_softc* sc, uint8_t sap);
// A transmit structure or open answer naming something outside shared RAM: the interface
// goes down and the adapter is reset, configured and opened again from a callout.
void tr_bad_structure(tr_softc* sc, const char* what, uint32_t value);
void tr_reopen(void* arg);
void tr_reinit(void* arg);
void tr_shutdown(void* arg);
int tr_ioctl(ifnet* ifp, uint32_t cmd, void* data);
void tr_watchdog(ifnet* ifp);
int tr_ifmedia_change(ifnet* ifp);
void tr_ifmedia_status(ifnet* ifp, ifmediareq* req);
int tr_mediachange(tr_softc* sc);
void tr_mediastatus(tr_softc* sc, ifmediareq* req);
// The frame paths.
void tr_start(ifnet* ifp);
void tr_oldstart(ifnet* ifp);
void tr_xint(tr_softc* sc);
void tr_oldxint(tr_softc* sc);
void tr_rint(tr_softc* sc);
mbuf* tr_get(tr_softc* sc, int len, ifnet* ifp);
// Copies `count` bytes of the receive chain from the cursor; false when the chain ends
// first or leads outside shared RAM.
[[nodiscard]] bool tr_bcopy(tr_softc* sc, uint8_t* dest, int count);
int tr_mbcopy(tr_softc* sc, uint32_t dhb, mbuf* m);

// Shared-RAM and control-area access.
inline uint8_t tr_sram_read_1(const tr_softc* sc, uint32_t a) { return bus_space_read_1(sc->sc_memt, sc->sc_sramh, a); }
inline uint16_t tr_sram_read_2(const tr_softc* sc, uint32_t a) {
    return static_cast<uint16_t>(tr_sram_read_1(sc, a) << 8 | tr_sram_read_1(sc, a + 1));
}
inline void tr_sram_write_1(const tr_softc* sc, uint32_t a, uint8_t v) { bus_space_write_1(sc->sc_memt, sc->sc_sramh, a, v); }
inline void tr_sram_write_2(const tr_softc* sc, uint32_t a, uint16_t v) {
    tr_sram_write_1(sc, a, static_cast<uint8_t>(v >> 8));
    tr_sram_write_1(sc, a + 1, static_cast<uint8_t>(v));
}
// Whether `len` bytes from `a` lie in shared RAM.
inline bool tr_sram_ok(const tr_softc* sc, uint32_t a, uint32_t len) { return a < sc->sc_memsize && len <= sc->sc_memsize - a; }
inline uint8_t tr_aca_read(const tr_softc* sc, uint32_t r) { return bus_space_read_1(sc->sc_memt, sc->sc_mmioh, sc->sc_aca + r); }
inline uint16_t tr_aca_read_2(const tr_softc* sc, uint32_t r) {
    return static_cast<uint16_t>(tr_aca_read(sc, r) << 8 | tr_aca_read(sc, r + 1));
}
inline void tr_aca_write(const tr_softc* sc, uint32_t r, uint8_t v) { bus_space_write_1(sc->sc_memt, sc->sc_mmioh, sc->sc_aca + r, v); }
inline void tr_aca_and(const tr_softc* sc, uint32_t r, uint8_t v) { tr_aca_write(sc, r + TR_ACA_RESET, v); }
inline void tr_aca_or(const tr_softc* sc, uint32_t r, uint8_t v) { tr_aca_write(sc, r + TR_ACA_SET, v); }
inline uint8_t tr_aip_read(const tr_softc* sc, uint32_t off) { return bus_space_read_1(sc->sc_memt, sc->sc_mmioh, off); }
