// The wi driver: 802.11 cards on the Intersil Prism and Lucent WaveLAN/IEEE MACs with Lucent,
// Intersil or Symbol firmware, offered as Ethernet interfaces. The card exchanges 802.11
// frames with the host: the driver wraps outgoing Ethernet frames in data frames with an
// LLC/SNAP header and strips it on receipt. Records are translated between the firmware
// families on their way to and from the card; the driver keeps its own copy of every setting.
//
// The PCI front end maps the registers, sets sc_enabled and the hooks, establishes wi_intr
// at IPL_NET and calls wi_attach.
//
// Rules:
// - Every card access runs at IPL_NET (the callouts raise it themselves) and busy-waits a
//   bounded number of polls; nothing here sleeps.
// - Lengths from the card (records, frames, information events, scan entries) are checked
//   against the buffers they fill before anything is copied.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/callout.h"
#include "core/subr_autoconf.h"
#include "dev/nic/wireg.h"
#include "include/net/if_ether.h"
#include "net/if_media.h"

struct intr_handler;
struct ifmediareq;

struct wi_softc {                          // fields in this order
    device sc_dev;
    ethercom sc_ethercom;
    ifnet* sc_ifp;
    intr_handler* sc_ih;
    int (*sc_enable)(wi_softc*);           // set by the front end
    void (*sc_disable)(wi_softc*);
    int sc_attached;
    int sc_enabled;
    int sc_firmware_type;                  // WI_LUCENT, WI_INTERSIL, WI_SYMBOL
    uint32_t sc_pri_firmware_ver;
    uint32_t sc_sta_firmware_ver;
    int sc_pci;                            // register offsets doubled
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    callout wi_inquire_ch;                 // statistics, every 60 s
    callout wi_scan_ch;                    // waiting for scan results, every second
    uint8_t sc_macaddr[6];
    ifmedia sc_media;
    uint16_t wi_tx_data_id;
    uint16_t wi_tx_mgmt_id;
    int wi_if_flags;                       // the flags at the last flags request
    uint16_t wi_ptype, wi_portnum, wi_max_data_len, wi_rts_thresh, wi_ap_density;
    uint16_t wi_tx_rate;                   // Lucent numbering: 1, 2, 5, 11, 3 automatic
    uint16_t wi_create_ibss, wi_channel, wi_pm_enabled, wi_mor_enabled, wi_max_sleep;
    uint16_t wi_authtype, wi_roaming;
    wi_name wi_node_name, wi_net_name, wi_ibss_name;
    uint8_t wi_txbuf[WI_TX_MAX + 2];       // a frame being sent, and two bytes beyond
    int wi_has_wep, wi_use_wep, wi_tx_key;
    wi_ltv_keys wi_keys;
    uint32_t wi_stats[WI_NCOUNTERS];
    wi_apinfo wi_aps[WI_MAX_APS];
    int wi_naps;
    int wi_scanning;
    wi_ltv_gen sc_ltv;                     // scratch: requests and names
};

inline ifnet* wi_ifp(wi_softc* sc) { return &sc->sc_ethercom.ec_if; }

// A card register, at twice its offset on native chips.
inline uint16_t wi_read_reg(const wi_softc* sc, uint32_t r) {
    return bus_space_read_2(sc->sc_iot, sc->sc_ioh, sc->sc_pci ? r * 2 : r);
}
inline void wi_write_reg(const wi_softc* sc, uint32_t r, uint16_t v) {
    bus_space_write_2(sc->sc_iot, sc->sc_ioh, sc->sc_pci ? r * 2 : r, v);
}

// A small record on the stack, read or written through the generic routines, which touch
// only the words its length names.
template <int N>
struct wi_ltv_small {
    uint16_t wi_len;
    uint16_t wi_type;
    uint16_t wi_val[N];
    wi_ltv_gen* gen() { return reinterpret_cast<wi_ltv_gen*>(this); }
};

// ---- Card access (IPL_NET).
[[nodiscard]] int wi_cmd(wi_softc* sc, uint16_t cmd, uint16_t val);   // 0, 5 or 60
void wi_reset(wi_softc* sc);
[[nodiscard]] int wi_seek(wi_softc* sc, uint16_t id, int off, uint32_t chan);   // 0, 5 or 60
[[nodiscard]] int wi_read_data(wi_softc* sc, uint16_t id, int off, void* buf, int len);    // 0 or 5
[[nodiscard]] int wi_write_data(wi_softc* sc, uint16_t id, int off, const void* buf, int len);
// `ltv->wi_len` is the capacity in words going in. 0, 5, 22 or 28.
[[nodiscard]] int wi_read_record(wi_softc* sc, wi_ltv_gen* ltv);
[[nodiscard]] int wi_write_record(wi_softc* sc, const wi_ltv_gen* ltv);
[[nodiscard]] int wi_alloc_nicmem(wi_softc* sc, int len, uint16_t* id);   // 0, 5, 12 or 60
void wi_get_id(wi_softc* sc);
// One-word record of `type`; its write's result.
[[nodiscard]] int wi_write_val(wi_softc* sc, uint16_t type, uint16_t val);
void wi_ssid_to_record(wi_ltv_gen* ltv, const wi_name* name);
[[nodiscard]] int wi_write_ssid(wi_softc* sc, uint16_t type, wi_ltv_gen* ltv, const wi_name* name);
[[nodiscard]] int wi_set_ssid(wi_name* name, const uint8_t* bytes, int len);   // 0 or 22

// Card identification table, searched in order.
struct wi_card_ident {
    uint16_t card_id;
    const char* card_name;
    int firm_type;
};
extern const wi_card_ident wi_card_idents[];
extern const int wi_card_idents_count;

// ---- The interface.
[[nodiscard]] int wi_attach(wi_softc* sc);   // 0, or 1 without a station address
int wi_detach(wi_softc* sc);
int wi_activate(wi_softc* sc, int act);
void wi_shutdown(wi_softc* sc);
void wi_power(wi_softc* sc, int why);
int wi_intr(void* arg);
int wi_init(ifnet* ifp);
void wi_stop(ifnet* ifp, int disable);
void wi_start(ifnet* ifp);
void wi_watchdog(ifnet* ifp);
int wi_ioctl(ifnet* ifp, uint32_t cmd, void* data);
int wi_mediachange(ifnet* ifp);
void wi_mediastatus(ifnet* ifp, ifmediareq* req);
[[nodiscard]] int wi_sync_media(wi_softc* sc, int ptype, int rate);   // 0 or 22
void wi_setmulti(wi_softc* sc);
void wi_inquire(void* arg);
void wi_wait_scan(void* arg);
void wi_receive(wi_softc* sc);
void wi_tx_done(wi_softc* sc, uint16_t events);
void wi_info_event(wi_softc* sc);

// ---- Settings and requests.
[[nodiscard]] int wi_set_default(wi_softc* sc, const wi_ltv_gen* ltv);
[[nodiscard]] int wi_get_default(wi_softc* sc, wi_ltv_gen* ltv);
[[nodiscard]] int wi_send_mgmt(wi_softc* sc, const uint8_t* frame, int len);   // 0, 5 or 22

// ---- PCI front end.
struct wi_pci_softc {
    wi_softc psc_wi;
    int psc_ih;                            // the PCI interrupt handle, kept for the enable hook
    void* psc_pc;                          // the chipset of the attach arguments, kept
    void* psc_powerhook;
    int psc_bridged;
};
extern const cfattach wi_pci_ca;
extern cfdriver wi_cd;
int wi_pci_match(device* parent, cfdata* cf, void* aux);
void wi_pci_attach(device* parent, device* self, void* aux);
void wi_pci_reset(wi_softc* sc);
