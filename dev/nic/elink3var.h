// The ep driver: the 3Com Etherlink III register model shared by the ISA 3C509, the TCM5051
// Plug-and-Play card and the PCI 3c59x and 3c90x cards. A bus front end finds the card, maps
// its 16-byte register window, fills in the bus type, flags and enabled flag, establishes
// ep_intr at IPL_NET and calls ep_config with the chip family.
//
// The core (elink3.cc) holds attach, the EEPROM, the media lists, selection and status, the
// bit-banged MII glue, init, stop, reset, the ioctl, the watchdog and the shutdown hook; the
// data path (elink3_data.cc) the FIFO copies, start, receive, the transmit-status and FIFO
// checks, the mbuf reserve and the interrupt.
//
// Rules:
// - Window 1 is the operating window: every routine that selects another window selects
//   window 1 again before it returns to the data path. Code at IPL_NET owns the window.
// - One frame's FIFO transfer (the length preamble to the last byte, or a frame read and
//   its discard) runs at IPL_CLOCK, so that nothing else reaches the card in between; no
//   allocation happens there.
// - Every wait on the card is bounded; the interrupt loop serves a bounded number of status
//   passes, so a card that reads all ones is not served forever.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/callout.h"
#include "core/subr_autoconf.h"
#include "dev/mii/miivar.h"
#include "dev/mii/mii_bitbang.h"
#include "dev/nic/elink.h"
#include "dev/nic/elink3_attach.h"
#include "dev/nic/elink3reg.h"
#include "net/if_ether.h"
#include "net/mbuf.h"

struct hook_entry;
struct intr_handler;

constexpr int EP_MAX_MBS = 8;              // the receive mbuf reserve

// State flags.
enum : int { EP_ATTACHED = 0x1 };

struct ep_softc {                          // fields in this order
    device sc_dev;
    intr_handler* sc_ih;                   // set by the front end
    ethercom sc_ethercom;
    mii_data sc_mii;                       // holds the media list
    callout sc_mii_callout;                // the one-second PHY tick
    callout sc_mbuf_callout;               // the reserve's refill
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    int sc_state;                          // EP_ATTACHED, set last by ep_config
    mbuf* mb[EP_MAX_MBS];                  // the receive reserve, a ring
    int next_mb;                           // the next one taken
    int last_mb;                           // the last one filled
    int tx_start_thresh;                   // bytes sent before the card starts a frame
    int tx_succ_ok;                        // frames sent since the last underrun, modulo 128
    uint32_t ep_flags;                     // ELINK_FLAGS_MII
    uint16_t ep_chipset;                   // ELINK_CHIPSET_*
    uint8_t bustype;                       // ELINK_BUS_*
    int ep_pktlenshift;                    // 0, or 2 when FIFO lengths count 4-byte units
    hook_entry* sd_hook;
    int (*enable)(ep_softc*);              // the front end's hooks; no front end sets them
    void (*disable)(ep_softc*);
    int enabled;                           // set by every front end before ep_config
};

inline ifnet* ep_ifp(ep_softc* sc) { return &sc->sc_ethercom.ec_if; }
inline uint16_t ep_read_2(const ep_softc* sc, uint32_t r) { return bus_space_read_2(sc->sc_iot, sc->sc_ioh, r); }
inline uint8_t ep_read_1(const ep_softc* sc, uint32_t r) { return bus_space_read_1(sc->sc_iot, sc->sc_ioh, r); }
inline void ep_write_2(const ep_softc* sc, uint32_t r, uint16_t v) { bus_space_write_2(sc->sc_iot, sc->sc_ioh, r, v); }
inline void ep_write_1(const ep_softc* sc, uint32_t r, uint8_t v) { bus_space_write_1(sc->sc_iot, sc->sc_ioh, r, v); }
inline void ep_command(const ep_softc* sc, uint16_t cmd) { ep_write_2(sc, EP_COMMAND, cmd); }
inline void GO_WINDOW(const ep_softc* sc, int w) { ep_command(sc, static_cast<uint16_t>(WINDOW_SELECT | w)); }
// Window-1 offsets: family 4 keeps them 0x10 higher.
inline uint32_t ep_w1_reg(const ep_softc* sc, uint32_t r) {
    return sc->ep_chipset == ELINK_CHIPSET_CORKSCREW ? r + EP_W1_CORK_OFFSET : r;
}

// A media table row; an all-zero row ends it.
struct ep_media {
    uint16_t epm_mpbit;                    // configuration-control or reset-option bit
    const char* epm_name;
    uint32_t epm_ifmedia;
    int epm_epmedia;                       // port or transceiver code
};
extern const ep_media ep_media_3c509[];
extern const ep_media ep_media_options[];
extern const mii_bitbang_ops ep_mii_bitbang_ops;

// ---- The core. Autoconfiguration or IPL_NET.
// 0 attached, 1 when the transmit-threshold self-test failed (nothing attached).
[[nodiscard]] int ep_config(ep_softc* sc, uint16_t chipset, const uint8_t* enaddr);
uint16_t ep_eeprom_read(ep_softc* sc, int word);
int ep_init(ifnet* ifp);
void ep_stop(ifnet* ifp, int disable);
void ep_reset(ep_softc* sc);
int ep_ioctl(ifnet* ifp, uint32_t cmd, void* data);
void ep_watchdog(ifnet* ifp);
void ep_shutdown(void* arg);
int ep_mediachange(ifnet* ifp);
void ep_mediastatus(ifnet* ifp, ifmediareq* req);
int epsetmedia(ep_softc* sc);
int ep_mii_readreg(device* self, int phy, int reg);
void ep_mii_writereg(device* self, int phy, int reg, int value);
void ep_mii_statchg(device* self);
void ep_tick(void* arg);
// Not installed in an attachment record.
int ep_activate(device* self, int act);
int ep_detach(device* self, int flags);
// The command and discard waits.
void ep_finish_reset(const ep_softc* sc);
void ep_discard_rxtop(const ep_softc* sc);
constexpr int EP_BUSY_POLLS = 10000;       // command wait, 10 us apart
constexpr int EP_DISCARD_SPINS = 8000;     // discard wait, before the command wait

// ---- The data path. IPL_NET.
void epstart(ifnet* ifp);
int ep_intr(void* arg);
void ep_receive(ep_softc* sc);
mbuf* ep_fetch_packet(ep_softc* sc, int len);
void ep_tx_status(ep_softc* sc);
int ep_fifo_check(ep_softc* sc);
void ep_mbuf_fill(void* arg);
void ep_mbuf_release(ep_softc* sc);
constexpr int EP_INTR_PASSES = 64;         // status passes one interrupt serves

// ---- The front ends (their attachments are in elink3_attach.h).
int ep_isa_probe(device* parent, cfdata* cf, void* aux);
void ep_isa_attach(device* parent, device* self, void* aux);
int ep_isapnp_match(device* parent, cfdata* cf, void* aux);
void ep_isapnp_attach(device* parent, device* self, void* aux);
int ep_pci_match(device* parent, cfdata* cf, void* aux);
void ep_pci_attach(device* parent, device* self, void* aux);

// The ISA cards the ID-port scan found, over every bus.
constexpr int EP_MAX_ISA_CARDS = 20;
struct ep_isa_card {
    int bus;                               // the ISA bus's unit number
    int iobase;
    int irq;                               // 2 recorded as 9
    uint8_t available;
    int product;
};
extern ep_isa_card ep_isa_cards[EP_MAX_ISA_CARDS];
extern int ep_isa_ncards;
// Buses whose ID port the probe has scanned.
extern elink_bus_list ep_isa_buses;
void ep_isa_addcard(int bus, int iobase, int irq, int product);
uint16_t ep_read_eeprom_word(bus_space_tag iot, bus_space_handle ioh, int word);

struct ep_pci_product {                    // a null name ends the table
    uint16_t epp_prodid;
    uint16_t epp_chipset;
    uint32_t epp_flags;
    const char* epp_name;
};
extern const ep_pci_product ep_pci_products[];
