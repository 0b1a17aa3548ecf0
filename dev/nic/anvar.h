// The an driver: Aironet 802.11 direct-sequence adapters (PCI and ISA Plug-and-Play cards),
// offered as Ethernet interfaces. The card does the 802.11 work itself; the driver moves
// 802.3 frames between mbufs and card buffers, loads the configuration, name, key and LEAP
// records, follows the association state and offers 802.11 media words.
//
// A front end stores the register window's tag and handle, sets sc_enabled and calls
// an_attach; it establishes an_intr at IPL_NET.
//
// Rules:
// - Every card access (commands, access paths, records) runs at IPL_NET or inside an_intr,
//   one sequence at a time; the scratch record buffer sc_buf is shared under that level.
// - an_wait_ready sleeps, so it is called only from attach, init and ioctl context.
// - Waits on the card are bounded (AN_TIMEOUT polls); every record length from the card is
//   checked against the buffer before anything is copied.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/callout.h"
#include "core/subr_autoconf.h"
#include "dev/nic/anreg.h"
#include "include/net/if_ether.h"
#include "net/if_media.h"

struct intr_handler;
struct ifmediareq;

struct an_wepkey {
    uint8_t an_key[AN_KEY_MAX];
    int an_keylen;                         // -1: no key
};

struct an_tx_ring {
    uint16_t an_tx_fids[AN_TX_RING_CNT];   // the card buffers
    uint16_t an_tx_ring[AN_TX_RING_CNT];   // the buffer while the card owns it, else 0
    int an_tx_prod;                        // next slot to fill
    int an_tx_cons;                        // slot whose completion comes next
};

struct an_softc {                          // fields in this order
    device sc_dev;
    ethercom sc_ec;
    void (*sc_enable)(an_softc*);          // null: no front end of this system powers the card
    void (*sc_disable)(an_softc*);
    int sc_enabled;                        // powered and usable
    ifmedia sc_media;
    bus_space_handle sc_bh;
    bus_space_tag sc_bt;
    an_rec<AN_LEN_GENCONFIG> sc_config;
    an_rec<AN_LEN_CAPABILITIES> sc_caps;
    an_rec<AN_LEN_SSIDLIST> sc_ssidlist;
    an_rec<AN_LEN_APLIST> sc_aplist;
    an_wepkey sc_wepkeys[4];               // the temporary keys
    int sc_tx_key;                         // temporary transmit key index, -1 none
    int sc_perskeylen[4];                  // permanent key lengths, as the card last told
    int sc_tx_perskey;                     // permanent transmit key index
    int sc_tx_rate;                        // 500 kb/s units, 0 automatic; kept, not applied
    an_tx_ring sc_txd;
    an_rec<AN_LEN_STATUS> sc_status;
    uint8_t sc_associated;
    callout sc_stat_ch;                    // the one-second status poll
    an_rid_buf sc_buf;                     // scratch: requests and key loading
    intr_handler* sc_ih;
};

inline ifnet* an_ifp(an_softc* sc) { return &sc->sc_ec.ec_if; }

// ---- Card access.
// IPL_NET. 0, 5 (the card reported an error) or 60 (no completion).
[[nodiscard]] int an_cmd(an_softc* sc, uint16_t cmd, uint16_t val);
// May sleep: the no-operation command, waited for up to three seconds.
void an_wait_ready(an_softc* sc);
void an_reset(an_softc* sc);
// IPL_NET. `datareg` is AN_DATA0 or AN_DATA1. 0 or 60.
[[nodiscard]] int an_seek_bap(an_softc* sc, uint16_t id, uint16_t off, uint32_t datareg);
// IPL_NET. Offset -1 continues where the path stands. 0 or 5.
[[nodiscard]] int an_read_bap(an_softc* sc, uint16_t id, int off, void* buf, int len);
[[nodiscard]] int an_write_bap(an_softc* sc, uint16_t id, int off, const void* buf, int len);
// IPL_NET. `rec` begins with {length, identifier}; for a read the length is the buffer's
// capacity going in and the card's record length coming out. 0, 5, 22 or 28.
[[nodiscard]] int an_read_rid(an_softc* sc, void* rec);
[[nodiscard]] int an_write_rid(an_softc* sc, const void* rec);
// IPL_NET. A zeroed card buffer of `len` bytes. 0, 5, 12 or 60.
[[nodiscard]] int an_alloc_nicmem(an_softc* sc, int len, uint16_t* id);

// ---- The interface.
// Autoconfiguration context, after the front end set the window and sc_enabled. 0 or 5.
[[nodiscard]] int an_attach(an_softc* sc);
int an_detach(an_softc* sc);
int an_activate(an_softc* sc, int act);
void an_power(int why, an_softc* sc);
void an_shutdown(an_softc* sc);
int an_intr(void* arg);
int an_init(ifnet* ifp);
void an_stop(ifnet* ifp, int disable);
void an_start(ifnet* ifp);
void an_watchdog(ifnet* ifp);
int an_ioctl(ifnet* ifp, uint32_t cmd, void* data);
int an_mediachange(ifnet* ifp);
void an_mediastatus(ifnet* ifp, ifmediareq* req);
void an_stats_update(void* arg);
void an_tx_done(an_softc* sc, uint16_t events);
void an_receive(an_softc* sc);

// ---- Configuration requests.
// Raw-record write of sc_buf: 0, 52 (re-init needed), 6, 5 or 22.
[[nodiscard]] int an_set_record(an_softc* sc);
// The four keys of `keys` (lengths 0-13 are loaded) and, when txkey >= 0, the transmit-key
// selector, as records `rid`. The last write's result.
[[nodiscard]] int an_load_wep_keys(an_softc* sc, uint16_t rid, const an_wepkey* keys, int txkey);

// ---- Front ends.
extern const cfattach an_pci_ca, an_isapnp_ca;
extern cfdriver an_cd;
int an_pci_match(device* parent, cfdata* cf, void* aux);
void an_pci_attach(device* parent, device* self, void* aux);
int an_isapnp_match(device* parent, cfdata* cf, void* aux);
void an_isapnp_attach(device* parent, device* self, void* aux);
