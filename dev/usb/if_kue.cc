// kue: USB 1.1 Ethernet adapters that come up without their operating firmware. A cold
// adapter (release other than 0x0202) is sent the code, fixup and trigger segments, its
// descriptor is read again and configuration 1 selected again; the running firmware then
// takes simple vendor commands and moves frames behind a 2-byte length, each transfer
// padded with 1 to 64 bytes to a multiple of 64.
//
// Rules:
// - Attach (with the download) and the ioctls run in process context and may sleep; the
//   stop after a failed send and the watchdog's abort run as "usbtask" tasks, because a
//   completion (the soft interrupt) cannot abort pipes.
// - Completions run in the USB soft interrupt and raise to IPL_NET for the interface.
// - The multicast buffer holds as many addresses as the descriptor allows; more go to
//   all-multicast, never past its end.
#include "dev/usb/if_kuereg.h"

#include "core/kprintf.h"
#include "core/sleep.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/subr_autoconf.h"
#include "dev/usb/usbdi_util.h"
#include "net/mbuf.h"
#include "sys/errno.h"

namespace {

constinit const usb_devno kue_devs[] = {
    {0x0506, 0x03e8}, {0x0506, 0x11f8}, {0x07b8, 0x4000}, {0x06e1, 0x0008}, {0x06e1, 0x0009}, {0x03e8, 0x0008},
    {0x10bd, 0x1427}, {0x0557, 0x2002}, {0x0557, 0x4000}, {0x07aa, 0x0001}, {0x2001, 0x4000}, {0x1645, 0x0005},
    {0x1645, 0x0008}, {0x1645, 0x8005}, {0x04bb, 0x0901}, {0x087d, 0x5704}, {0x0951, 0x0008}, {0x05e9, 0x0008},
    {0x05e9, 0x0009}, {0x066b, 0x2202}, {0x1342, 0x0204}, {0x0846, 0x1001}, {0x0846, 0x1002}, {0x0565, 0x0002},
    {0x0565, 0x0005}, {0x0565, 0x0003}, {0x085a, 0x0008}, {0x085a, 0x0009}, {0x095a, 0x3003}, {0x13d2, 0x0400},
    {0x0707, 0x0100},
};
static_assert(sizeof kue_devs[0] == 4 && sizeof kue_devs / sizeof kue_devs[0] == 31);

constexpr int KUE_TX_TIMEOUT_MS = 5000;
constexpr int KUE_WATCHDOG_S = 6;
constexpr uint16_t KUE_URB_SIZE = 64;

kue_softc* kue_of(ifnet* ifp) { return static_cast<kue_softc*>(ifp->if_softc); }
ifnet* kue_ifp(kue_softc* sc) { return &sc->kue_ec.ec_if; }
const char* kue_name(kue_softc* sc) { return sc->kue_dev.dev_name; }

// ---- commands. Process context.

usbd_status kue_setword(kue_softc* sc, uint8_t cmd, uint16_t word) {
    assert_may_sleep();
    usb_device_request req;
    usb_fill_request(&req, UT_WRITE_VENDOR_DEVICE, cmd, word, 0, 0);
    return usbd_do_request(sc->kue_udev, &req, nullptr);
}

usbd_status kue_ctl(kue_softc* sc, int rw, uint8_t cmd, uint16_t val, void* data, uint16_t len) {
    assert_may_sleep();
    usb_device_request req;
    usb_fill_request(&req, rw == KUE_CTL_WRITE ? UT_WRITE_VENDOR_DEVICE : UT_READ_VENDOR_DEVICE, cmd, val, 0, len);
    return usbd_do_request(sc->kue_udev, &req, data);
}

int kue_reset(kue_softc* sc) {
    if (usbd_set_config_no(sc->kue_udev, 1, 0) != USBD_NORMAL_COMPLETION) printf("%s: reset failed\n", kue_name(sc));
    usbd_delay_ms(sc->kue_udev, 10);
    return 0;
}

int kue_load_fw(kue_softc* sc) {
    const char* name = kue_name(sc);
    usb_device_descriptor dd;
    if (usbd_get_device_desc(sc->kue_udev, &dd) != USBD_NORMAL_COMPLETION) return EIO;
    if (usb_getw(dd.bcdDevice) == KUE_WARM_REV) {
        printf("%s: warm boot, no firmware download\n", name);
        return 0;
    }
    printf("%s: cold boot, downloading firmware\n", name);
    const kue_firmware* fw = kue_firmware_image;
    if (fw == nullptr || fw->code_len == 0 || fw->fixup_len == 0 || fw->trigger_len == 0) {
        printf("%s: no firmware in this kernel, cannot download\n", name);
        return EIO;
    }
    struct segment { const uint8_t* data; uint16_t len; const char* msg; };
    const segment segs[] = {
        {fw->code, fw->code_len, "%s: failed to load code segment: %s\n"},
        {fw->fixup, fw->fixup_len, "%s: failed to load fixup segment: %s\n"},
        {fw->trigger, fw->trigger_len, "%s: failed to load trigger segment: %s\n"},
    };
    for (const segment& s : segs) {
        usbd_status err = kue_ctl(sc, KUE_CTL_WRITE, KUE_CMD_SEND_SCAN, 0, const_cast<uint8_t*>(s.data), s.len);
        if (err != USBD_NORMAL_COMPLETION) {
            printf(s.msg, name, usbd_errstr(err));
            return EIO;
        }
    }
    usbd_delay_ms(sc->kue_udev, 10);
    (void)usbd_reload_device_desc(sc->kue_udev);
    (void)kue_reset(sc);
    return 0;
}

void kue_setmulti(kue_softc* sc) {
    ifnet* ifp = kue_ifp(sc);
    const int most = usb_getw(sc->kue_desc.kue_mcastfilt) & KUE_MCFILTCNT_MASK;
    if (!(if_flags_of(ifp) & IFF_PROMISC)) {
        sc->kue_rxfilt &= static_cast<uint16_t>(~KUE_RXFILT_ALLMULTI);
        int n = 0;
        bool all = false;
        for (ether_multi* enm = sc->kue_ec.ec_multiaddrs.first; enm != nullptr; enm = ether_multi_list::next(enm)) {
            // A range cannot be listed, nor more addresses than the buffer holds.
            if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0 || n >= most) {
                all = true;
                break;
            }
            memcpy(sc->kue_mcfilters + ETHER_ADDR_LEN * n, enm->enm_addrlo, ETHER_ADDR_LEN);
            ++n;
        }
        if (!all) {
            if_flags_clear(ifp, IFF_ALLMULTI);
            sc->kue_rxfilt |= KUE_RXFILT_MULTICAST;
            (void)kue_ctl(sc, KUE_CTL_WRITE, KUE_CMD_SET_MCAST_FILTERS, static_cast<uint16_t>(n), sc->kue_mcfilters,
                          static_cast<uint16_t>(ETHER_ADDR_LEN * n));
            (void)kue_setword(sc, KUE_CMD_SET_PKT_FILTER, sc->kue_rxfilt);
            return;
        }
    }
    if_flags_set(ifp, IFF_ALLMULTI);
    sc->kue_rxfilt |= KUE_RXFILT_ALLMULTI;
    sc->kue_rxfilt &= static_cast<uint16_t>(~KUE_RXFILT_MULTICAST);
    (void)kue_setword(sc, KUE_CMD_SET_PKT_FILTER, sc->kue_rxfilt);
}

// ---- the data path

void kue_rxeof(usb_xfer* xfer, void* priv, usbd_status status);

void kue_rx_start(kue_softc* sc) { usbe_rx_start(&sc->kue_rx_chain, sc->kue_ep[KUE_ENDPT_RX], kue_rxeof); }

void kue_rxeof(usb_xfer* xfer, void* priv, usbd_status status) {
    auto* c = static_cast<kue_chain*>(priv);
    auto* sc = static_cast<kue_softc*>(c->sc);
    ifnet* ifp = kue_ifp(sc);
    if (sc->kue_dying || !(if_flags_of(ifp) & IFF_RUNNING)) return;
    switch (usbe_rx_status(kue_name(sc), "rx", &sc->kue_rx_errs, &sc->kue_rx_notice, sc->kue_ep[KUE_ENDPT_RX],
                           status)) {
    case usbe_rx::end: return;
    case usbe_rx::again: kue_rx_start(sc); return;
    case usbe_rx::data: break;
    }
    uint32_t total;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &total, nullptr);
    if (total > USBE_BUFSZ) total = USBE_BUFSZ;
    // The firmware sends transfers of a byte now and then: nothing in them.
    if (total >= 2) {
        uint32_t len = static_cast<uint32_t>(c->buf[0] | c->buf[1] << 8);
        if (len < USBE_MIN_FRAMELEN || len > total - 2) {
            ++ifp->if_data.ifi_ierrors;
        } else {
            memcpy(mtod<uint8_t>(c->m), c->buf + 2, len);
            usbe_rx_deliver(kue_name(sc), ifp, c, static_cast<int>(len), USBE_RX_ALIGN);
        }
    }
    kue_rx_start(sc);
}

void kue_txeof(usb_xfer*, void* priv, usbd_status status) {
    auto* c = static_cast<kue_chain*>(priv);
    auto* sc = static_cast<kue_softc*>(c->sc);
    if (sc->kue_dying) return;
    usbe_txeof(kue_name(sc), kue_ifp(sc), c, sc->kue_ep[KUE_ENDPT_TX], status);
}

constexpr usbe_txparams kue_tx = {USBD_NO_COPY, KUE_TX_TIMEOUT_MS, kue_txeof, "%s: kue_send error=%s\n"};

int kue_send(void* arg, mbuf* m) {
    auto* sc = static_cast<kue_softc*>(arg);
    kue_chain* c = &sc->kue_tx_chain;
    int len = m->m_pkthdr.len;
    c->buf[0] = static_cast<uint8_t>(len);
    c->buf[1] = static_cast<uint8_t>(len >> 8);
    m_copydata(m, 0, len, c->buf + 2);
    int total = ((len + 2) & ~63) + 64;
    // The padding goes on the wire: zeros, never an earlier frame's bytes.
    memset(c->buf + len + 2, 0, static_cast<size_t>(total - len - 2));
    int error = usbe_send(kue_name(sc), sc->kue_udev, c, m, sc->kue_ep[KUE_ENDPT_TX], static_cast<uint32_t>(total),
                          kue_tx, &sc->kue_stop_task);
    if (error == 0) ++sc->kue_tx_cnt;
    return error;
}

void kue_start(ifnet* ifp) {
    kue_softc* sc = kue_of(ifp);
    if (sc->kue_dying || (if_flags_of(ifp) & IFF_OACTIVE)) return;
    usbe_start(ifp, KUE_TX_MAXFRAME, kue_send, KUE_WATCHDOG_S);
}

// The pipes and chains an init opened and made, given back by a stop or a failed init.
void kue_release(kue_softc* sc) {
    usbe_release(kue_name(sc), &sc->kue_ep[KUE_ENDPT_RX], &sc->kue_ep[KUE_ENDPT_TX], &sc->kue_ep[KUE_ENDPT_INTR],
                 &sc->kue_rx_chain, &sc->kue_tx_chain);
}

int kue_open_pipes(kue_softc* sc) {
    if (usbe_open_bulk_pipes(kue_name(sc), sc->kue_iface, sc->kue_ed[KUE_ENDPT_RX], sc->kue_ed[KUE_ENDPT_TX],
                             &sc->kue_ep[KUE_ENDPT_RX], &sc->kue_ep[KUE_ENDPT_TX]) != 0)
        return EIO;
    kue_rx_start(sc);
    return 0;
}

void kue_init(kue_softc* sc) {
    ifnet* ifp = kue_ifp(sc);
    if (if_flags_of(ifp) & IFF_RUNNING) return;
    spl_guard s(IPL_NET);
    (void)kue_ctl(sc, KUE_CTL_WRITE, KUE_CMD_SET_MAC, 0, LLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
    sc->kue_rxfilt = KUE_RXFILT_UNICAST | KUE_RXFILT_BROADCAST;
    if (if_flags_of(ifp) & IFF_PROMISC) sc->kue_rxfilt |= KUE_RXFILT_PROMISC;
    (void)kue_setword(sc, KUE_CMD_SET_PKT_FILTER, sc->kue_rxfilt);
    (void)kue_setword(sc, KUE_CMD_SET_URB_SIZE, KUE_URB_SIZE);
    // Frames start 2 bytes into the cluster, as for the other drivers: the IP header behind
    // the Ethernet header must sit on a word for the stack.
    if (usbe_chain_init(sc->kue_udev, &sc->kue_tx_chain, sc, false, 0, kue_name(sc)) != 0 ||
        usbe_chain_init(sc->kue_udev, &sc->kue_rx_chain, sc, true, USBE_RX_ALIGN, kue_name(sc)) != 0) {
        kue_release(sc);
        return;
    }
    kue_setmulti(sc);
    if (sc->kue_ep[KUE_ENDPT_RX] == nullptr && kue_open_pipes(sc) != 0) {
        kue_release(sc);
        return;
    }
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
}

void kue_stop(kue_softc* sc) {
    ifnet* ifp = kue_ifp(sc);
    spl_guard s(IPL_NET);
    ifp->if_timer = 0;
    kue_release(sc);
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
}

void kue_stop_task(void* arg) { kue_stop(static_cast<kue_softc*>(arg)); }

void kue_watchdog_task(void* arg) {
    auto* sc = static_cast<kue_softc*>(arg);
    if (sc->kue_dying) return;
    usbe_watchdog_recover(kue_ifp(sc), sc->kue_ep[KUE_ENDPT_TX], &sc->kue_tx_chain);
}

// Soft-clock level (the interface timer): the transfer is aborted from the task thread.
void kue_watchdog(ifnet* ifp) {
    kue_softc* sc = kue_of(ifp);
    if (sc->kue_dying) return;
    ++ifp->if_data.ifi_oerrors;
    printf("%s: watchdog timeout\n", kue_name(sc));
    usb_add_task(sc->kue_udev, &sc->kue_watchdog_task);
}

void kue_init_op(void* sc) { kue_init(static_cast<kue_softc*>(sc)); }
void kue_stop_op(void* sc) { kue_stop(static_cast<kue_softc*>(sc)); }
void kue_setmulti_op(void* sc) { kue_setmulti(static_cast<kue_softc*>(sc)); }
void kue_promisc(void* arg, bool on) {
    auto* sc = static_cast<kue_softc*>(arg);
    if (on) sc->kue_rxfilt |= KUE_RXFILT_PROMISC;
    else sc->kue_rxfilt &= static_cast<uint16_t>(~KUE_RXFILT_PROMISC);
    (void)kue_setword(sc, KUE_CMD_SET_PKT_FILTER, sc->kue_rxfilt);
}
constexpr usbe_ioctl_ops kue_ioctl_ops = {.init = kue_init_op, .stop = kue_stop_op, .promisc = kue_promisc,
                                          .setmulti = kue_setmulti_op, .init_on_new_filter = false};

// Process context.
int kue_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    kue_softc* sc = kue_of(ifp);
    if (sc->kue_dying) return EIO;
    return usbe_ioctl(ifp, cmd, data, &sc->kue_if_flags, kue_ioctl_ops);
}

}  // namespace

cfdriver kue_cd = {nullptr, "kue", DV_IFNET, 0};
constinit const cfattach kue_ca = {
    .ca_devsize = sizeof(kue_softc), .ca_match = kue_match, .ca_attach = kue_attach,
    .ca_detach = kue_detach, .ca_activate = kue_activate,
};

int kue_match(device*, cfdata*, void* aux) {
    return usbe_match(static_cast<usb_attach_arg*>(aux), kue_devs, sizeof kue_devs / sizeof kue_devs[0],
                      sizeof kue_devs[0]);
}

// Autoconfiguration context; the download may sleep.
void kue_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<kue_softc*>(self);
    auto* uaa = static_cast<usb_attach_arg*>(aux);
    const char* name = kue_name(sc);
    usb_device* dev = uaa->device;
    usbe_print_devinfo(name, dev);
    if (usbd_set_config_no(dev, 1, 0) != USBD_NORMAL_COMPLETION) {
        printf("%s: setting config no failed\n", name);
        return;
    }
    sc->kue_udev = dev;
    sc->kue_vendor = static_cast<uint16_t>(uaa->vendor);
    sc->kue_product = static_cast<uint16_t>(uaa->product);
    usb_init_task(&sc->kue_stop_task, kue_stop_task, sc);
    usb_init_task(&sc->kue_watchdog_task, kue_watchdog_task, sc);
    if (kue_load_fw(sc) != 0) {
        printf("%s: loading firmware failed\n", name);
        return;
    }
    if (usbd_device2interface_handle(dev, 0, &sc->kue_iface) != USBD_NORMAL_COMPLETION) {
        printf("%s: getting interface handle failed\n", name);
        return;
    }
    if (!usbe_find_endpoints(sc->kue_iface, name, "%s: couldn't get ep %d\n", sc->kue_ed)) return;
    if (sc->kue_ed[KUE_ENDPT_RX] == 0 || sc->kue_ed[KUE_ENDPT_TX] == 0) {
        printf("%s: missing endpoint\n", name);
        return;
    }
    if (kue_ctl(sc, KUE_CTL_READ, KUE_CMD_GET_ETHER_DESCRIPTOR, 0, &sc->kue_desc, sizeof sc->kue_desc) !=
        USBD_NORMAL_COMPLETION) {
        printf("%s: could not read Ethernet descriptor\n", name);
        return;
    }
    const uint32_t entries = usb_getw(sc->kue_desc.kue_mcastfilt) & KUE_MCFILTCNT_MASK;
    if (entries != 0) {
        sc->kue_mcfilters = static_cast<uint8_t*>(
            malloc(ETHER_ADDR_LEN * entries, M_USB_DEVICE, M_NOWAIT | M_CANFAIL));
        if (sc->kue_mcfilters == nullptr) {
            printf("%s: no memory for multicast filter buffer\n", name);
            return;
        }
    }

    spl_guard s(IPL_NET);
    printf("%s: Ethernet address %s\n", name, ether_sprintf(sc->kue_desc.kue_macaddr));
    ifnet* ifp = kue_ifp(sc);
    usbe_ifnet_setup(ifp, sc, name, kue_ioctl, kue_start, kue_watchdog);
    if_attach(ifp);
    ether_ifattach(ifp, sc->kue_desc.kue_macaddr);
    sc->kue_attached = 1;
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, dev, &sc->kue_dev);
}

int kue_detach(device* self, int) {
    auto* sc = reinterpret_cast<kue_softc*>(self);
    ifnet* ifp = kue_ifp(sc);
    spl_guard s(IPL_USB);
    usb_rem_task(sc->kue_udev, &sc->kue_stop_task);
    usb_rem_task(sc->kue_udev, &sc->kue_watchdog_task);
    if (sc->kue_mcfilters != nullptr) {
        free(sc->kue_mcfilters, M_USB_DEVICE);
        sc->kue_mcfilters = nullptr;
    }
    if (sc->kue_attached) {
        if (if_flags_of(ifp) & IFF_RUNNING) kue_stop(sc);
        ether_ifdetach(ifp);
        if_detach(ifp);
        sc->kue_attached = 0;
    }
    return 0;
}

int kue_activate(device* self, int act) {
    auto* sc = reinterpret_cast<kue_softc*>(self);
    return usbe_activate(kue_ifp(sc), &sc->kue_dying, act);
}
