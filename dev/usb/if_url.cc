// url: USB 1.1 Ethernet adapters on the RTL8150L. Every register lives in one address space
// reached with the vendor "memory" request; the internal PHY's registers are presented to
// the MII layer as PHY 0. Frames travel raw: out padded to 60 bytes, in with a 4-byte
// receive header behind them. The interface uses the common Ethernet ioctls.
//
// Rules:
// - Register access sleeps: process context (the tick, the stop after a failed send and
//   the watchdog's abort are "usbtask" tasks). While dying it does nothing and reads 0.
// - Every USB request the driver makes is counted in sc_refcnt; detach waits until none is
//   in progress.
// - Completions run in the USB soft interrupt and raise to IPL_NET for the interface.
#include "dev/usb/if_urlreg.h"

#include "core/kprintf.h"
#include "core/sleep.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/subr_autoconf.h"
#include "dev/usb/usbdi_util.h"
#include "net/if_media.h"
#include "net/mbuf.h"
#include "sys/errno.h"

namespace {

constinit const url_type url_devs[] = {
    {{0x0411, 0x0012}, 0},
    {{0x0bda, 0x8150}, 0},
};
static_assert(sizeof url_devs[0] == 6 && sizeof url_devs / sizeof url_devs[0] == 2);

constexpr int URL_TX_TIMEOUT_MS = 1000;
constexpr int URL_WATCHDOG_S = 5;
constexpr int URL_RESET_POLLS = 1000;      // 10 us apart

url_softc* url_of(ifnet* ifp) { return static_cast<url_softc*>(ifp->if_softc); }
ifnet* url_ifp(url_softc* sc) { return &sc->sc_ec.ec_if; }
const char* url_name(url_softc* sc) { return sc->sc_dev.dev_name; }

// ---- registers. Process context.

void url_ref(url_softc* sc) { ++sc->sc_refcnt; }
void url_unref(url_softc* sc) {
    if (--sc->sc_refcnt < 0) usb_detach_wakeup(&sc->sc_dev);
}

usbd_status url_mem(url_softc* sc, int cmd, uint16_t offset, void* buf, uint16_t len) {
    assert_may_sleep();
    if (sc == nullptr || sc->sc_dying) return USBD_NORMAL_COMPLETION;
    usb_device_request req;
    usb_fill_request(&req, cmd == URL_READ ? UT_READ_VENDOR_DEVICE : UT_WRITE_VENDOR_DEVICE, URL_UR_MEM, offset, 0,
                     len);
    url_ref(sc);
    usbd_status err = usbd_do_request(sc->sc_udev, &req, buf);
    url_unref(sc);
    return err;
}

uint32_t url_csr_read(url_softc* sc, uint16_t reg, uint16_t len) {
    if (sc->sc_dying) return 0;
    uint8_t v[2] = {0, 0};
    if (url_mem(sc, URL_READ, reg, v, len) != USBD_NORMAL_COMPLETION) return 0;
    return len == 1 ? v[0] : static_cast<uint32_t>(v[0] | v[1] << 8);
}
uint8_t url_csr_read_1(url_softc* sc, uint16_t reg) { return static_cast<uint8_t>(url_csr_read(sc, reg, 1)); }
uint16_t url_csr_read_2(url_softc* sc, uint16_t reg) { return static_cast<uint16_t>(url_csr_read(sc, reg, 2)); }

int url_csr_write(url_softc* sc, uint16_t reg, uint32_t value, uint16_t len) {
    if (sc->sc_dying) return 0;
    uint8_t v[4];
    for (int i = 0; i < 4; ++i) v[i] = static_cast<uint8_t>(value >> (8 * i));
    return url_mem(sc, URL_WRITE, reg, v, len) == USBD_NORMAL_COMPLETION ? 0 : -1;
}
int url_csr_write_1(url_softc* sc, uint16_t reg, uint8_t v) { return url_csr_write(sc, reg, v, 1); }
int url_csr_write_2(url_softc* sc, uint16_t reg, uint16_t v) { return url_csr_write(sc, reg, v, 2); }
int url_csr_write_4(url_softc* sc, uint16_t reg, uint32_t v) { return url_csr_write(sc, reg, v, 4); }

void url_setbit_1(url_softc* sc, uint16_t reg, uint8_t bits) {
    (void)url_csr_write_1(sc, reg, static_cast<uint8_t>(url_csr_read_1(sc, reg) | bits));
}
void url_setbit_2(url_softc* sc, uint16_t reg, uint16_t bits) {
    (void)url_csr_write_2(sc, reg, static_cast<uint16_t>(url_csr_read_2(sc, reg) | bits));
}
void url_clrbit_2(url_softc* sc, uint16_t reg, uint16_t bits) {
    (void)url_csr_write_2(sc, reg, static_cast<uint16_t>(url_csr_read_2(sc, reg) & ~bits));
}

void url_reset(url_softc* sc) {
    if (sc->sc_dying) return;
    url_setbit_1(sc, URL_CR, URL_CR_SOFT_RST);
    for (int i = 0; i < URL_RESET_POLLS; ++i) {
        if (!(url_csr_read_1(sc, URL_CR) & URL_CR_SOFT_RST)) break;
        delay(10);
    }
    delay(10000);
}

// ---- the internal PHY as PHY 0

void url_lock_mii(url_softc* sc) {
    url_ref(sc);
    (void)lockmgr(&sc->sc_mii_lock, LK_EXCLUSIVE, nullptr);
}
void url_unlock_mii(url_softc* sc) {
    (void)lockmgr(&sc->sc_mii_lock, LK_RELEASE, nullptr);
    url_unref(sc);
}

// The chip register of a PHY register: 0 none (reads 0, writes ignored), -1 no such register.
int url_phy_reg(int reg) {
    switch (reg) {
    case MII_BMCR: return URL_BMCR;
    case MII_BMSR: return URL_BMSR;
    case MII_PHYIDR1:
    case MII_PHYIDR2: return 0;
    case MII_ANAR: return URL_ANAR;
    case MII_ANLPAR: return URL_ANLP;
    case MII_URLPHY_MSR: return URL_MSR;
    default: return -1;
    }
}

int url_int_miibus_readreg(device* dev, int phy, int reg) {
    auto* sc = reinterpret_cast<url_softc*>(dev);
    if (sc->sc_dying || phy != 0) return 0;
    int at = url_phy_reg(reg);
    if (at <= 0) {
        if (at < 0) printf("%s: %s: bad register %04x\n", url_name(sc), "url_int_miibus_readreg", reg);
        return 0;
    }
    url_lock_mii(sc);
    int v = at == URL_MSR ? url_csr_read_1(sc, URL_MSR) : url_csr_read_2(sc, static_cast<uint16_t>(at));
    url_unlock_mii(sc);
    return v;
}

void url_int_miibus_writereg(device* dev, int phy, int reg, int value) {
    auto* sc = reinterpret_cast<url_softc*>(dev);
    if (sc->sc_dying || phy != 0) return;
    int at = url_phy_reg(reg);
    if (at <= 0) {
        if (at < 0) printf("%s: %s: bad register %04x\n", url_name(sc), "url_int_miibus_writereg", reg);
        return;
    }
    url_lock_mii(sc);
    if (at == URL_MSR) (void)url_csr_write_1(sc, URL_MSR, static_cast<uint8_t>(value));
    else (void)url_csr_write_2(sc, static_cast<uint16_t>(at), static_cast<uint16_t>(value));
    url_unlock_mii(sc);
}

void url_miibus_statchg(device*) {}

void url_setmulti(url_softc* sc) {
    if (sc->sc_dying) return;
    ifnet* ifp = url_ifp(sc);
    uint16_t rcr = url_csr_read_2(sc, URL_RCR);
    if (if_flags_of(ifp) & IFF_PROMISC) {
        (void)url_csr_write_2(sc, URL_RCR, rcr | URL_RCR_AAP | URL_RCR_AM);
        return;
    }
    bool all = (if_flags_of(ifp) & IFF_ALLMULTI) != 0;
    uint32_t hashes[2] = {0, 0};
    int mcnt = 0;
    for (ether_multi* enm = sc->sc_ec.ec_multiaddrs.first; !all && enm != nullptr; enm = ether_multi_list::next(enm)) {
        if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
            all = true;
            break;
        }
        uint32_t h = ether_crc32_be(enm->enm_addrlo, ETHER_ADDR_LEN) >> 26;
        hashes[h >> 5] |= 1u << (h & 31);
        ++mcnt;
    }
    if (all) {
        if_flags_set(ifp, IFF_ALLMULTI);
        rcr = static_cast<uint16_t>((rcr | URL_RCR_AM) & ~URL_RCR_AAP);
        (void)url_csr_write_2(sc, URL_RCR, rcr);
        return;
    }
    if_flags_clear(ifp, IFF_ALLMULTI);
    rcr = static_cast<uint16_t>(rcr & ~(URL_RCR_AAP | URL_RCR_AM));
    if (mcnt != 0) rcr |= URL_RCR_AM_HASH;
    else rcr = static_cast<uint16_t>(rcr & ~URL_RCR_AM_HASH);
    (void)url_csr_write_4(sc, URL_MAR0, hashes[0]);
    (void)url_csr_write_4(sc, URL_MAR4, hashes[1]);
    (void)url_csr_write_2(sc, URL_RCR, rcr);
}

// ---- the data path

void url_rxeof(usb_xfer* xfer, void* priv, usbd_status status);

void url_rx_start(url_softc* sc) {
    url_ref(sc);
    usbe_rx_start(&sc->sc_rx_chain, sc->sc_pipe_rx, url_rxeof);
    url_unref(sc);
}

void url_rxeof(usb_xfer* xfer, void* priv, usbd_status status) {
    auto* c = static_cast<url_chain*>(priv);
    auto* sc = static_cast<url_softc*>(c->sc);
    ifnet* ifp = url_ifp(sc);
    if (sc->sc_dying) return;
    switch (usbe_rx_status(url_name(sc), "rx", &sc->sc_rx_errs, &sc->sc_rx_notice, sc->sc_pipe_rx, status)) {
    case usbe_rx::end: return;
    case usbe_rx::again: url_rx_start(sc); return;
    case usbe_rx::data: break;
    }
    uint32_t total;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &total, nullptr);
    if (total > USBE_BUFSZ) total = USBE_BUFSZ;
    const uint8_t* hdr = c->buf + total - 4;
    if (total <= 4 || !((hdr[0] | hdr[1] << 8) & URL_RXHDR_VALID)) {
        ++ifp->if_data.ifi_ierrors;
    } else {
        memcpy(mtod<uint8_t>(c->m), c->buf, total - 4);
        usbe_rx_deliver(url_name(sc), ifp, c, static_cast<int>(total - 4), USBE_RX_ALIGN);
    }
    url_rx_start(sc);
}

void url_txeof(usb_xfer*, void* priv, usbd_status status) {
    auto* c = static_cast<url_chain*>(priv);
    auto* sc = static_cast<url_softc*>(c->sc);
    if (sc->sc_dying) return;
    usbe_txeof(url_name(sc), url_ifp(sc), c, sc->sc_pipe_tx, status);
}

constexpr usbe_txparams url_tx = {USBD_FORCE_SHORT_XFER | USBD_NO_COPY, URL_TX_TIMEOUT_MS, url_txeof,
                                   "%s: url_send error=%s\n"};

int url_send(void* arg, mbuf* m) {
    auto* sc = static_cast<url_softc*>(arg);
    url_chain* c = &sc->sc_tx_chain;
    int len = m->m_pkthdr.len;
    m_copydata(m, 0, len, c->buf);
    // The padding of a short frame goes on the wire: zeros, never an earlier frame's bytes.
    len = ether_pad_frame(c->buf, len);
    url_ref(sc);
    int error = usbe_send(url_name(sc), sc->sc_udev, c, m, sc->sc_pipe_tx, static_cast<uint32_t>(len), url_tx,
                          &sc->sc_stop_task);
    url_unref(sc);
    if (error == 0) ++sc->sc_tx_cnt;
    return error;
}

void url_start(ifnet* ifp) {
    url_softc* sc = url_of(ifp);
    if (sc->sc_dying || !sc->sc_link || (if_flags_of(ifp) & IFF_OACTIVE)) return;
    usbe_start(ifp, URL_TX_MAXFRAME, url_send, URL_WATCHDOG_S);
}

// The pipes and chains an init opened and made, given back by a stop or a failed init.
void url_release(url_softc* sc) {
    usbe_release(url_name(sc), &sc->sc_pipe_rx, &sc->sc_pipe_tx, nullptr, &sc->sc_rx_chain, &sc->sc_tx_chain);
}

int url_openpipes(url_softc* sc) {
    if (sc->sc_dying) return EIO;
    url_ref(sc);
    int error = usbe_open_bulk_pipes(url_name(sc), sc->sc_ctl_iface, sc->sc_bulkin_no, sc->sc_bulkout_no,
                                     &sc->sc_pipe_rx, &sc->sc_pipe_tx);
    url_unref(sc);
    if (error == 0) url_rx_start(sc);
    return error;
}

void url_stop(ifnet* ifp, int disable);
void url_tick(void* arg);

int url_init(ifnet* ifp) {
    url_softc* sc = url_of(ifp);
    if (sc->sc_dying) return EIO;
    spl_guard s(IPL_NET);
    url_stop(ifp, 1);
    const char* name = url_name(sc);
    uint8_t eaddr[ETHER_ADDR_LEN];
    memcpy(eaddr, LLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
    (void)url_mem(sc, URL_WRITE, URL_IDR0, eaddr, ETHER_ADDR_LEN);
    (void)url_csr_write_1(sc, URL_TCR, static_cast<uint8_t>(url_csr_read_1(sc, URL_TCR) & URL_TCR_INIT_MASK));
    url_setbit_2(sc, URL_RCR, URL_RCR_INIT);
    if (if_flags_of(ifp) & IFF_BROADCAST) url_setbit_2(sc, URL_RCR, URL_RCR_AB);
    else url_clrbit_2(sc, URL_RCR, URL_RCR_AB);
    if (if_flags_of(ifp) & IFF_PROMISC) url_setbit_2(sc, URL_RCR, URL_RCR_AAP | URL_RCR_AM);
    else url_clrbit_2(sc, URL_RCR, URL_RCR_AAP | URL_RCR_AM);
    if (usbe_chain_init(sc->sc_udev, &sc->sc_tx_chain, sc, false, 0, name) != 0 ||
        usbe_chain_init(sc->sc_udev, &sc->sc_rx_chain, sc, true, USBE_RX_ALIGN, name) != 0) {
        url_release(sc);
        return EIO;
    }
    url_setmulti(sc);
    url_setbit_1(sc, URL_CR, URL_CR_TE | URL_CR_RE);
    (void)mii_media_change(&sc->sc_mii);
    if ((sc->sc_pipe_rx == nullptr || sc->sc_pipe_tx == nullptr) && url_openpipes(sc) != 0) {
        url_release(sc);
        return EIO;
    }
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    callout_reset(&sc->sc_stat_ch, hz, url_tick, sc);
    return 0;
}

void url_stop(ifnet* ifp, int) {
    url_softc* sc = url_of(ifp);
    spl_guard s(IPL_NET);
    ifp->if_timer = 0;
    url_reset(sc);
    callout_stop(&sc->sc_stat_ch);
    url_release(sc);
    sc->sc_link = 0;
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
}

void url_stop_task(void* arg) {
    auto* sc = static_cast<url_softc*>(arg);
    url_stop(url_ifp(sc), 1);
}

void url_tick(void* arg) {
    auto* sc = static_cast<url_softc*>(arg);
    if (sc->sc_dying) return;
    usb_add_task(sc->sc_udev, &sc->sc_tick_task);
}

void url_tick_task(void* arg) {
    auto* sc = static_cast<url_softc*>(arg);
    if (sc->sc_dying) return;
    usbe_mii_tick(url_ifp(sc), &sc->sc_mii, &sc->sc_link);
    // A detach may have begun while this task slept in a register request.
    if (!sc->sc_dying) callout_reset(&sc->sc_stat_ch, hz, url_tick, sc);
}

void url_watchdog_task(void* arg) {
    auto* sc = static_cast<url_softc*>(arg);
    if (sc->sc_dying) return;
    url_ref(sc);
    usbe_watchdog_recover(url_ifp(sc), sc->sc_pipe_tx, &sc->sc_tx_chain);
    url_unref(sc);
}

// Soft-clock level (the interface timer): the transfer is aborted from the task thread.
void url_watchdog(ifnet* ifp) {
    url_softc* sc = url_of(ifp);
    if (sc->sc_dying) return;
    ++ifp->if_data.ifi_oerrors;
    printf("%s: watchdog timeout\n", url_name(sc));
    usb_add_task(sc->sc_udev, &sc->sc_watchdog_task);
}

int url_ifmedia_change(ifnet* ifp) {
    url_softc* sc = url_of(ifp);
    if (sc->sc_dying) return 0;
    return usbe_ifmedia_change(&sc->sc_mii, &sc->sc_link);
}

void url_ifmedia_status(ifnet* ifp, ifmediareq* ifmr) {
    url_softc* sc = url_of(ifp);
    if (sc->sc_dying) return;
    if (!(if_flags_of(ifp) & IFF_RUNNING)) {
        ifmr->ifm_active = static_cast<int>(IFM_ETHER | IFM_NONE);
        ifmr->ifm_status = 0;
        return;
    }
    mii_data* mii = &sc->sc_mii;
    mii_poll_status(mii);
    ifmr->ifm_active = static_cast<int>(mii->mii_media_active);
    ifmr->ifm_status = static_cast<int>(mii->mii_media_status);
}

// Process context.
int url_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    url_softc* sc = url_of(ifp);
    if (sc->sc_dying) return EIO;
    spl_guard s(IPL_NET);
    if (cmd == SIOCSIFMEDIA || cmd == SIOCGIFMEDIA)
        return ifmedia_ioctl(ifp, static_cast<ifreq*>(data), &sc->sc_mii.mii_media, cmd);
    int error = ether_ioctl(ifp, cmd, data);
    if (error == ENETRESET) {
        url_setmulti(sc);
        error = 0;
    }
    return error;
}

const url_type* url_lookup(uint16_t vendor, uint16_t product) {
    return reinterpret_cast<const url_type*>(
        usb_match_device(&url_devs[0].url_dev, sizeof url_devs / sizeof url_devs[0], sizeof url_devs[0], vendor, product));
}

}  // namespace

cfdriver url_cd = {nullptr, "url", DV_IFNET, 0};
constinit const cfattach url_ca = {
    .ca_devsize = sizeof(url_softc), .ca_match = url_match, .ca_attach = url_attach,
    .ca_detach = url_detach, .ca_activate = url_activate,
};

int url_match(device*, cfdata*, void* aux) {
    return usbe_match(static_cast<usb_attach_arg*>(aux), &url_devs[0].url_dev, sizeof url_devs / sizeof url_devs[0],
                      sizeof url_devs[0]);
}

// Autoconfiguration context. A failure leaves the device dying: nothing touches it again.
void url_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<url_softc*>(self);
    auto* uaa = static_cast<usb_attach_arg*>(aux);
    const char* name = url_name(sc);
    usb_device* dev = uaa->device;
    usbe_print_devinfo(name, dev);
    sc->sc_udev = dev;
    if (usbd_set_config_no(dev, 1, 0) != USBD_NORMAL_COMPLETION) {
        printf("%s: setting config no failed\n", name);
        sc->sc_dying = 1;
        return;
    }
    usb_init_task(&sc->sc_tick_task, url_tick_task, sc);
    usb_init_task(&sc->sc_stop_task, url_stop_task, sc);
    usb_init_task(&sc->sc_watchdog_task, url_watchdog_task, sc);
    lock_init(&sc->sc_mii_lock, 22, "urlmii", 0, 0);

    usb_interface* iface;
    usbd_status err = usbd_device2interface_handle(dev, 0, &iface);
    if (err != USBD_NORMAL_COMPLETION) {
        printf("%s: failed to get interface, err=%s\n", name, usbd_errstr(err));
        sc->sc_dying = 1;
        return;
    }
    sc->sc_ctl_iface = iface;
    sc->sc_flags = url_lookup(static_cast<uint16_t>(uaa->vendor), static_cast<uint16_t>(uaa->product))->url_flags;
    int ed[3] = {-1, -1, -1};
    if (!usbe_find_endpoints(iface, name, "%s: couldn't get endpoint %d\n", ed)) {
        sc->sc_dying = 1;
        return;
    }
    sc->sc_bulkin_no = ed[0];
    sc->sc_bulkout_no = ed[1];
    sc->sc_intrin_no = ed[2];
    if (sc->sc_bulkin_no == -1 || sc->sc_bulkout_no == -1 || sc->sc_intrin_no == -1) {
        printf("%s: missing endpoint\n", name);
        sc->sc_dying = 1;
        return;
    }

    spl_guard s(IPL_NET);
    url_reset(sc);
    uint8_t eaddr[ETHER_ADDR_LEN] = {};
    if (url_mem(sc, URL_READ, URL_IDR0, eaddr, ETHER_ADDR_LEN) != USBD_NORMAL_COMPLETION) {
        printf("%s: read MAC address failed\n", name);
        sc->sc_dying = 1;
        return;
    }
    printf("%s: Ethernet address %s\n", name, ether_sprintf(eaddr));

    ifnet* ifp = url_ifp(sc);
    usbe_ifnet_setup(ifp, sc, name, url_ioctl, url_start, url_watchdog);
    ifp->if_init = url_init;
    ifp->if_stop = url_stop;
    mii_data* mii = &sc->sc_mii;
    mii->mii_readreg = url_int_miibus_readreg;
    mii->mii_writereg = url_int_miibus_writereg;
    mii->mii_statchg = url_miibus_statchg;
    usbe_mii_attach(self, mii, ifp, url_ifmedia_change, url_ifmedia_status);
    if_attach(ifp);
    ether_ifattach(ifp, eaddr);
    callout_init(&sc->sc_stat_ch);
    sc->sc_attached = 1;
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, dev, &sc->sc_dev);
}

int url_detach(device* self, int) {
    auto* sc = reinterpret_cast<url_softc*>(self);
    if (!sc->sc_attached) return 0;
    ifnet* ifp = url_ifp(sc);
    callout_stop(&sc->sc_stat_ch);
    usb_rem_task(sc->sc_udev, &sc->sc_tick_task);
    usb_rem_task(sc->sc_udev, &sc->sc_stop_task);
    usb_rem_task(sc->sc_udev, &sc->sc_watchdog_task);
    {
        spl_guard s(IPL_USB);
        if (--sc->sc_refcnt >= 0) usb_detach_wait(&sc->sc_dev);
        // The task that was asleep may have armed the callout before it saw the flag.
        callout_stop(&sc->sc_stat_ch);
        if (if_flags_of(ifp) & IFF_RUNNING) url_stop(ifp, 1);
        mii_detach(&sc->sc_mii, -1, -1);
        ifmedia_delete_instance(&sc->sc_mii.mii_media, IFM_INST_ANY);
        ether_ifdetach(ifp);
        if_detach(ifp);
        sc->sc_attached = 0;
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, &sc->sc_dev);
    return 0;
}

int url_activate(device* self, int act) {
    auto* sc = reinterpret_cast<url_softc*>(self);
    return usbe_activate(url_ifp(sc), &sc->sc_dying, act);
}
