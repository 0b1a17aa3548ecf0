// cue: USB 1.1 Ethernet adapters without MII. The chip takes vendor requests for its
// registers, its static memory (where the 512-bit multicast filter lives), its station
// address and a reset; frames travel behind a 2-byte length both ways.
//
// Rules:
// - Register access sleeps: process context (the statistics tick, the stop after a failed
//   send and the watchdog's abort are "usbtask" tasks). While dying it does nothing.
// - Every register request is counted in cue_refcnt; detach waits until none is in
//   progress, so a task asleep in one never resumes on a freed record.
// - Completions run in the USB soft interrupt and raise to IPL_NET for the interface.
#include "dev/usb/if_cuereg.h"

#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/sleep.h"
#include "core/lib/libkern.h"
#include "core/subr_autoconf.h"
#include "dev/usb/usbdi_util.h"
#include "net/mbuf.h"
#include "sys/errno.h"

namespace {

// Vendor and product id pairs, which cue_match hands to usbe_match with the row count and row
// size.
constinit const usb_devno cue_devs[] = {
    {0x0423, 0x000a},
    {0x0423, 0x000c},
    {0x08d1, 0x0001},
};
// Pins each row to the bare 4-byte pair and the table to three rows, so adding an adapter means
// changing the 3 here too.
static_assert(sizeof cue_devs[0] == 4 && sizeof cue_devs / sizeof cue_devs[0] == 3);

constexpr int CUE_TX_TIMEOUT_MS = 10000;
// Passed to usbe_start; at 5 s it is half the 10 s timeout that each transfer carries.
constexpr int CUE_WATCHDOG_S = 5;

cue_softc* cue_of(ifnet* ifp) { return static_cast<cue_softc*>(ifp->if_softc); }
ifnet* cue_ifp(cue_softc* sc) { return &sc->cue_ec.ec_if; }
const char* cue_name(cue_softc* sc) { return sc->cue_dev.dev_name; }

// ---- requests. Process context.

usbd_status cue_request(cue_softc* sc, uint8_t type, uint8_t cmd, uint16_t value, uint16_t index, void* buf,
                        uint16_t len) {
    assert_may_sleep();
    usb_device_request req;
    usb_fill_request(&req, type, cmd, value, index, len);
    // The count brackets the sleep. With one request in flight it is 1, detach lowers it to 0 and
    // waits, and the decrement below then gives -1 and wakes detach. Without a detach the count
    // comes back to 0 or more and nobody is woken.
    ++sc->cue_refcnt;
    usbd_status err = usbd_do_request(sc->cue_udev, &req, buf);
    if (--sc->cue_refcnt < 0) usb_detach_wakeup(&sc->cue_dev);
    return err;
}

// Precondition: len is 1 or 2, since v holds two bytes. A dying device and a failed request both
// read as 0, so callers can't tell either from a register that holds 0.
uint32_t cue_csr_read(cue_softc* sc, uint16_t reg, uint16_t len) {
    if (sc->cue_dying) return 0;
    uint8_t v[2] = {0, 0};
    if (cue_request(sc, UT_READ_VENDOR_DEVICE, CUE_CMD_READREG, 0, reg, v, len) != USBD_NORMAL_COMPLETION) return 0;
    // The chip sends the low byte first: bytes 0x34, 0x12 become 0x1234.
    return len == 1 ? v[0] : static_cast<uint32_t>(v[0] | v[1] << 8);
}
uint8_t cue_csr_read_1(cue_softc* sc, uint16_t reg) { return static_cast<uint8_t>(cue_csr_read(sc, reg, 1)); }
uint16_t cue_csr_read_2(cue_softc* sc, uint16_t reg) { return static_cast<uint16_t>(cue_csr_read(sc, reg, 2)); }

// The value travels in the request's own value field, so there is no data stage. On a dying device
// the write is skipped and still reports 0, which lets teardown run through.
int cue_csr_write_1(cue_softc* sc, uint16_t reg, uint8_t value) {
    if (sc->cue_dying) return 0;
    return cue_request(sc, UT_WRITE_VENDOR_DEVICE, CUE_CMD_WRITEREG, value, reg, nullptr, 0) == USBD_NORMAL_COMPLETION
               ? 0
               : -1;
}

int cue_mem(cue_softc* sc, uint8_t cmd, uint16_t addr, void* buf, uint16_t len) {
    if (sc->cue_dying) return 0;
    // The direction follows from the command: CUE_CMD_READSRAM fills buf, and any other command
    // sends len bytes out of it.
    uint8_t type = cmd == CUE_CMD_READSRAM ? UT_READ_VENDOR_DEVICE : UT_WRITE_VENDOR_DEVICE;
    return cue_request(sc, type, cmd, 0, addr, buf, len) == USBD_NORMAL_COMPLETION ? 0 : -1;
}

// Unlike the register accessors this doesn't test cue_dying. The caller's buffer must hold
// ETHER_ADDR_LEN bytes.
int cue_getmac(cue_softc* sc, uint8_t* buf) {
    if (cue_request(sc, UT_READ_VENDOR_DEVICE, CUE_CMD_GET_MACADDR, 0, 0, buf, ETHER_ADDR_LEN) !=
        USBD_NORMAL_COMPLETION) {
        printf("%s: read MAC address failed\n", cue_name(sc));
        return -1;
    }
    return 0;
}

void cue_reset(cue_softc* sc) {
    if (sc->cue_dying) return;
    if (cue_request(sc, UT_WRITE_VENDOR_DEVICE, CUE_CMD_RESET, 0, 0, nullptr, 0) != USBD_NORMAL_COMPLETION)
        printf("%s: reset failed\n", cue_name(sc));
    // The pause follows a failed reset as well, because the failure is only reported and callers
    // carry on.
    usbd_delay_ms(sc->cue_udev, 1);
}

// Rebuilds the whole filter from the interface flags and the multicast list, then writes it to the
// chip in one request. The copy in cue_mctab is scratch for that write, so calling this again is
// harmless.
void cue_setmulti(cue_softc* sc) {
    ifnet* ifp = cue_ifp(sc);
    bool all = (if_flags_of(ifp) & IFF_PROMISC) != 0;
    // An entry whose low and high addresses differ is a range, which can't be hashed as one
    // address, so a single such entry opens the filter completely. In promiscuous mode the list
    // isn't walked at all.
    for (ether_multi* enm = sc->cue_ec.ec_multiaddrs.first; !all && enm != nullptr; enm = ether_multi_list::next(enm))
        all = memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0;
    if (all) {
        if_flags_set(ifp, IFF_ALLMULTI);
        memset(sc->cue_mctab, 0xff, sizeof sc->cue_mctab);
    } else {
        memset(sc->cue_mctab, 0, sizeof sc->cue_mctab);
        auto set = [sc](const uint8_t* a) {
            // The low 9 bits of the CRC pick one of 512 bits: the upper six give the byte, the
            // lower three the bit. For example h = 267 sets bit 3 of byte 33.
            uint32_t h = ether_crc32_le(a, ETHER_ADDR_LEN) & 0x1ff;
            sc->cue_mctab[h >> 3] = static_cast<uint8_t>(sc->cue_mctab[h >> 3] | 1u << (h & 7));
        };
        for (ether_multi* enm = sc->cue_ec.ec_multiaddrs.first; enm != nullptr; enm = ether_multi_list::next(enm))
            set(enm->enm_addrlo);
        if_flags_clear(ifp, IFF_ALLMULTI);
        // The table was cleared above, so broadcast needs its own bit, hashed like a multicast
        // address.
        if (if_flags_of(ifp) & IFF_BROADCAST) set(etherbroadcastaddr);
    }
    (void)cue_mem(sc, CUE_CMD_WRITESRAM, CUE_MCAST_TABLE_ADDR, sc->cue_mctab, CUE_MCAST_TABLE_LEN);
}

// ---- the data path

void cue_rxeof(usb_xfer* xfer, void* priv, usbd_status status);

// There is one receive chain, so reception goes on only as long as each completion queues it
// again.
void cue_rx_start(cue_softc* sc) { usbe_rx_start(&sc->cue_rx_chain, sc->cue_ep[CUE_ENDPT_RX], cue_rxeof); }

void cue_rxeof(usb_xfer* xfer, void* priv, usbd_status status) {
    auto* c = static_cast<cue_chain*>(priv);
    auto* sc = static_cast<cue_softc*>(c->sc);
    ifnet* ifp = cue_ifp(sc);
    // Returning here without queueing the chain again is what ends reception on a stopped or dying
    // interface.
    if (sc->cue_dying || !(if_flags_of(ifp) & IFF_RUNNING)) return;
    switch (usbe_rx_status(cue_name(sc), "rx", &sc->cue_rx_errs, &sc->cue_rx_notice, sc->cue_ep[CUE_ENDPT_RX],
                           status)) {
    case usbe_rx::end: return;
    case usbe_rx::again: cue_rx_start(sc); return;
    case usbe_rx::data: break;
    }
    uint32_t total;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &total, nullptr);
    // Bounds the copy below by the chain's buffer, whatever count the transfer reports.
    if (total > USBE_BUFSZ) total = USBE_BUFSZ;
    // Without its whole prefix a transfer holds no length to trust.
    uint32_t len = total >= 2 ? static_cast<uint32_t>(c->buf[0] | c->buf[1] << 8) : 0;
    // total is unsigned, so the short case is tested before total - 2 could wrap. With total = 102
    // the prefix may claim at most 100 bytes; 101 is counted as an input error. A smaller claim is
    // accepted and the bytes after it are ignored.
    if (total < 2 || len < USBE_MIN_FRAMELEN || len > total - 2) {
        ++ifp->if_data.ifi_ierrors;
    } else {
        memcpy(mtod<uint8_t>(c->m), c->buf + 2, len);
        usbe_rx_deliver(cue_name(sc), ifp, c, static_cast<int>(len), USBE_RX_ALIGN);
    }
    // Reached after bad frames too, so one malformed transfer doesn't stop reception.
    cue_rx_start(sc);
}

void cue_txeof(usb_xfer*, void* priv, usbd_status status) {
    auto* c = static_cast<cue_chain*>(priv);
    auto* sc = static_cast<cue_softc*>(c->sc);
    if (sc->cue_dying) return;
    usbe_txeof(cue_name(sc), cue_ifp(sc), c, sc->cue_ep[CUE_ENDPT_TX], status);
}

// USBD_NO_COPY fits because cue_send has already built the frame in the chain's own buffer.
constexpr usbe_txparams cue_tx = {USBD_NO_COPY, CUE_TX_TIMEOUT_MS, cue_txeof, "%s: cue_send error=%s\n"};

// Flattens the mbuf chain behind its length prefix in the single transmit buffer. The length isn't
// checked here: cue_start gives usbe_start the limit CUE_TX_MAXFRAME.
int cue_send(void* arg, mbuf* m) {
    auto* sc = static_cast<cue_softc*>(arg);
    cue_chain* c = &sc->cue_tx_chain;
    int len = m->m_pkthdr.len;
    // Low byte first: a 1514-byte frame (0x05ea) starts with ea 05 and goes out as a 1516-byte
    // transfer.
    c->buf[0] = static_cast<uint8_t>(len);
    c->buf[1] = static_cast<uint8_t>(len >> 8);
    m_copydata(m, 0, len, c->buf + 2);
    int error = usbe_send(cue_name(sc), sc->cue_udev, c, m, sc->cue_ep[CUE_ENDPT_TX], static_cast<uint32_t>(len + 2),
                          cue_tx, &sc->cue_stop_task);
    if (error == 0) ++sc->cue_tx_cnt;
    return error;
}

void cue_start(ifnet* ifp) {
    cue_softc* sc = cue_of(ifp);
    // IFF_OACTIVE holds further frames back while the only transmit buffer is in use; a second one
    // would overwrite it.
    if (sc->cue_dying || (if_flags_of(ifp) & IFF_OACTIVE)) return;
    usbe_start(ifp, CUE_TX_MAXFRAME, cue_send, CUE_WATCHDOG_S);
}

// The pipes and chains an init opened and made, given back by a stop or a failed init.
void cue_release(cue_softc* sc) {
    // The pipes go by address so that their slots can be updated; cue_init tests the receive slot
    // for null before opening. The interrupt slot is passed too, though cue_open_pipes opens only
    // the bulk pair.
    usbe_release(cue_name(sc), &sc->cue_ep[CUE_ENDPT_RX], &sc->cue_ep[CUE_ENDPT_TX], &sc->cue_ep[CUE_ENDPT_INTR],
                 &sc->cue_rx_chain, &sc->cue_tx_chain);
}

int cue_open_pipes(cue_softc* sc) {
    if (usbe_open_bulk_pipes(cue_name(sc), sc->cue_iface, sc->cue_ed[CUE_ENDPT_RX], sc->cue_ed[CUE_ENDPT_TX],
                             &sc->cue_ep[CUE_ENDPT_RX], &sc->cue_ep[CUE_ENDPT_TX]) != 0)
        return EIO;
    // Queues the first receive, so the receive chain must already be set up when this function is
    // called.
    cue_rx_start(sc);
    return 0;
}

void cue_tick(void* arg);

void cue_init(cue_softc* sc) {
    ifnet* ifp = cue_ifp(sc);
    // A second init on a running interface does nothing; a restart has to go through cue_stop
    // first.
    if (sc->cue_dying || (if_flags_of(ifp) & IFF_RUNNING)) return;
    spl_guard s(IPL_NET);
    cue_reset(sc);
    (void)cue_csr_write_1(sc, CUE_TX_BUFCNT, 0x0b);
    const auto* eaddr = reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl));
    // The address registers run downwards: byte 0 goes to CUE_PAR0 and byte 5 to CUE_PAR0 - 5.
    for (int i = 0; i < ETHER_ADDR_LEN; ++i) (void)cue_csr_write_1(sc, static_cast<uint16_t>(CUE_PAR0 - i), eaddr[i]);
    (void)cue_csr_write_1(sc, CUE_ETHCTL,
                          (if_flags_of(ifp) & IFF_PROMISC) ? CUE_ETHCTL_NORMAL | CUE_ETHCTL_PROMISC : CUE_ETHCTL_NORMAL);
    if (usbe_chain_init(sc->cue_udev, &sc->cue_tx_chain, sc, false, 0, cue_name(sc)) != 0 ||
        usbe_chain_init(sc->cue_udev, &sc->cue_rx_chain, sc, true, USBE_RX_ALIGN, cue_name(sc)) != 0) {
        // Also gives back the transmit chain when only the receive chain failed.
        cue_release(sc);
        return;
    }
    cue_setmulti(sc);
    (void)cue_csr_write_1(sc, CUE_TX_FLOWTHRESH, 1);
    (void)cue_csr_write_1(sc, CUE_RX_BUFPKTS, 1);
    (void)cue_csr_write_1(sc, CUE_TX_BUFCNT, 0x09);
    (void)cue_csr_write_1(sc, CUE_LEDCTL, 8);
    // Comes after the chains because opening the pipes starts a receive at once.
    if (sc->cue_ep[CUE_ENDPT_RX] == nullptr && cue_open_pipes(sc) != 0) {
        cue_release(sc);
        return;
    }
    // The first receive is already queued, and cue_rxeof drops the chain for good if it finds this
    // flag clear. The raised level keeps completions out until the flag is set.
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    callout_reset(&sc->cue_stat_ch, hz, cue_tick, sc);
}

// Serves ifconfig down, the failed-send task and detach. On a dying device the register write and
// the reset fall through, but the callout, pipes and chains are still given back.
void cue_stop(cue_softc* sc) {
    ifnet* ifp = cue_ifp(sc);
    spl_guard s(IPL_NET);
    // Disarms the interface watchdog, so it can't fire for a transmission that is about to be
    // dropped.
    ifp->if_timer = 0;
    (void)cue_csr_write_1(sc, CUE_ETHCTL, 0);
    cue_reset(sc);
    callout_stop(&sc->cue_stat_ch);
    cue_release(sc);
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
}

void cue_stop_task(void* arg) { cue_stop(static_cast<cue_softc*>(arg)); }

void cue_tick(void* arg) {
    auto* sc = static_cast<cue_softc*>(arg);
    if (sc->cue_dying) return;
    // A callout can't sleep and the counter reads do, so the work moves to the task thread.
    usb_add_task(sc->cue_udev, &sc->cue_tick_task);
}

// The chip's counters, gathered once a second after each init (nothing re-arms the tick).
void cue_tick_task(void* arg) {
    auto* sc = static_cast<cue_softc*>(arg);
    if (sc->cue_dying) return;
    ifnet* ifp = cue_ifp(sc);
    uint64_t coll = cue_csr_read_2(sc, CUE_TX_SINGLECOLL);
    coll += cue_csr_read_2(sc, CUE_TX_MULTICOLL);
    coll += cue_csr_read_2(sc, CUE_TX_EXCESSCOLL);
    // Used only as yes or no: a reading of 7 adds one input error.
    bool rxerr = cue_csr_read_2(sc, CUE_RX_FRAMEERR) != 0;
    // The reads above sleep, so the device may have gone meanwhile; the interface counters are
    // then left alone.
    if (sc->cue_dying) return;
    ifp->if_data.ifi_collisions += coll;
    if (rxerr) ++ifp->if_data.ifi_ierrors;
}

void cue_watchdog_task(void* arg) {
    auto* sc = static_cast<cue_softc*>(arg);
    // Tested again because the device may have gone between the queueing and this run.
    if (sc->cue_dying) return;
    usbe_watchdog_recover(cue_ifp(sc), sc->cue_ep[CUE_ENDPT_TX], &sc->cue_tx_chain);
}

// Soft-clock level (the interface timer): the transfer is aborted from the task thread.
void cue_watchdog(ifnet* ifp) {
    cue_softc* sc = cue_of(ifp);
    if (sc->cue_dying) return;
    ++ifp->if_data.ifi_oerrors;
    printf("%s: watchdog timeout\n", cue_name(sc));
    usb_add_task(sc->cue_udev, &sc->cue_watchdog_task);
}

// The shared ioctl helper passes the record as an opaque pointer; these wrappers restore its type.
void cue_init_op(void* sc) { cue_init(static_cast<cue_softc*>(sc)); }
void cue_stop_op(void* sc) { cue_stop(static_cast<cue_softc*>(sc)); }
void cue_setmulti_op(void* sc) { cue_setmulti(static_cast<cue_softc*>(sc)); }
void cue_promisc(void* arg, bool on) {
    auto* sc = static_cast<cue_softc*>(arg);
    // Read, change, write, so that the register's other bits keep their values.
    uint8_t ctl = cue_csr_read_1(sc, CUE_ETHCTL);
    (void)cue_csr_write_1(sc, CUE_ETHCTL, static_cast<uint8_t>(on ? ctl | CUE_ETHCTL_PROMISC : ctl & ~CUE_ETHCTL_PROMISC));
    // Promiscuous mode also needs the all-ones filter. cue_setmulti looks at IFF_PROMISC and not
    // at the on argument, so the flag must already agree with it.
    cue_setmulti(sc);
}
constexpr usbe_ioctl_ops cue_ioctl_ops = {.init = cue_init_op, .stop = cue_stop_op, .promisc = cue_promisc,
                                          .setmulti = cue_setmulti_op, .init_on_new_filter = false};

// Process context.
int cue_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    cue_softc* sc = cue_of(ifp);
    if (sc->cue_dying) return EIO;
    return usbe_ioctl(ifp, cmd, data, &sc->cue_if_flags, cue_ioctl_ops);
}

}  // namespace

cfdriver cue_cd = {nullptr, "cue", DV_IFNET, 0};
constinit const cfattach cue_ca = {
    .ca_devsize = sizeof(cue_softc), .ca_match = cue_match, .ca_attach = cue_attach,
    .ca_detach = cue_detach, .ca_activate = cue_activate,
};

int cue_match(device*, cfdata*, void* aux) {
    return usbe_match(static_cast<usb_attach_arg*>(aux), cue_devs, sizeof cue_devs / sizeof cue_devs[0],
                      sizeof cue_devs[0]);
}

// Autoconfiguration context.
void cue_attach(device*, device* self, void* aux) {
    // Valid only while the device is the first member of cue_softc; ca_devsize makes
    // autoconfiguration allocate the whole record.
    auto* sc = reinterpret_cast<cue_softc*>(self);
    auto* uaa = static_cast<usb_attach_arg*>(aux);
    const char* name = cue_name(sc);
    usb_device* dev = uaa->device;
    usbe_print_devinfo(name, dev);
    if (usbd_set_config_no(dev, 1, 0) != USBD_NORMAL_COMPLETION) {
        printf("%s: setting config no failed\n", name);
        return;
    }
    sc->cue_udev = dev;
    sc->cue_vendor = static_cast<uint16_t>(uaa->vendor);
    sc->cue_product = static_cast<uint16_t>(uaa->product);
    usb_init_task(&sc->cue_tick_task, cue_tick_task, sc);
    usb_init_task(&sc->cue_stop_task, cue_stop_task, sc);
    usb_init_task(&sc->cue_watchdog_task, cue_watchdog_task, sc);
    if (usbd_device2interface_handle(dev, 0, &sc->cue_iface) != USBD_NORMAL_COMPLETION) {
        printf("%s: getting interface handle failed\n", name);
        return;
    }
    // Fills cue_ed, which cue_open_pipes reads later. Returning here, like the failures above,
    // leaves cue_attached unset.
    if (!usbe_find_endpoints(sc->cue_iface, name, "%s: couldn't get ep %d\n", sc->cue_ed)) return;

    uint8_t eaddr[ETHER_ADDR_LEN] = {};
    (void)cue_getmac(sc, eaddr);
    spl_guard s(IPL_NET);
    printf("%s: Ethernet address %s\n", name, ether_sprintf(eaddr));
    ifnet* ifp = cue_ifp(sc);
    usbe_ifnet_setup(ifp, sc, name, cue_ioctl, cue_start, cue_watchdog);
    if_attach(ifp);
    ether_ifattach(ifp, eaddr);
    callout_init(&sc->cue_stat_ch);
    // Set only once the interface is fully attached, since detach uses it to decide whether there
    // is an interface to take down.
    sc->cue_attached = 1;
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, dev, &sc->cue_dev);
}

int cue_detach(device* self, int) {
    auto* sc = reinterpret_cast<cue_softc*>(self);
    ifnet* ifp = cue_ifp(sc);
    // The callout goes first because its handler queues the tick task, which could otherwise be
    // queued again after its removal.
    callout_stop(&sc->cue_stat_ch);
    usb_rem_task(sc->cue_udev, &sc->cue_tick_task);
    usb_rem_task(sc->cue_udev, &sc->cue_stop_task);
    usb_rem_task(sc->cue_udev, &sc->cue_watchdog_task);
    if (sc->cue_attached) {
        spl_guard s(IPL_USB);
        // A task asleep in a register request resumes on this record: it ends first.
        if (--sc->cue_refcnt >= 0) usb_detach_wait(&sc->cue_dev);
        // Runs before the interface is detached, since cue_stop still changes its timer and flags.
        if (if_flags_of(ifp) & IFF_RUNNING) cue_stop(sc);
        ether_ifdetach(ifp);
        if_detach(ifp);
        sc->cue_attached = 0;
    }
    if (sc->cue_udev != nullptr) usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->cue_udev, &sc->cue_dev);
    return 0;
}

int cue_activate(device* self, int act) {
    auto* sc = reinterpret_cast<cue_softc*>(self);
    // cue_dying goes by address so that the helper can set the flag which the register accessors,
    // completions and start routine test.
    return usbe_activate(cue_ifp(sc), &sc->cue_dying, act);
}
