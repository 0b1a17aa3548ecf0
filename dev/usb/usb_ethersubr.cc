// The shared pieces of the USB Ethernet drivers; see usb_ethersubr.h.
#include "dev/usb/usb_ethersubr.h"

#include "core/kprintf.h"
#include "core/malloc.h"
#include "core/sleep.h"
#include "core/lib/libkern.h"
#include "core/time.h"
#include "core/subr_autoconf.h"
#include "dev/mii/miivar.h"
#include "inet/if_inarp.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "net/bpf.h"
#include "net/if_var.h"
#include "net/mbuf.h"
#include "sys/errno.h"

int usbe_match(const usb_attach_arg* uaa, const usb_devno* table, unsigned n, unsigned size) {
    if (uaa->iface != nullptr) return UMATCH_NONE;
    return usb_match_device(table, n, size, static_cast<uint16_t>(uaa->vendor), static_cast<uint16_t>(uaa->product)) !=
                   nullptr
               ? UMATCH_VENDOR_PRODUCT
               : UMATCH_NONE;
}

int usbe_activate(ifnet* ifp, int* dying, int act) {
    switch (act) {
    case DVACT_ACTIVATE: return EOPNOTSUPP;
    case DVACT_DEACTIVATE:
        // Only state is changed here; pipes and chains are left as they are.
        if_deactivate(ifp);
        *dying = 1;
        return 0;
    default: return 0;
    }
}

void usbe_print_devinfo(const char* name, usb_device* dev) {
    printf("\n");
    // Flags without M_NOWAIT let the allocation wait for memory, so this needs a context that may
    // sleep. usbd_devinfo is given no length and relies on the buffer having USB_DEVINFO_SIZE
    // bytes.
    auto* devinfo = static_cast<char*>(malloc(USB_DEVINFO_SIZE, M_TEMP, 0));
    usbd_devinfo(dev, 0, devinfo);
    printf("%s: %s\n", name, devinfo);
    free(devinfo, M_TEMP);
}

// When several endpoints fit one slot, the last one wins. Addresses are stored with their
// direction bit, so bulk-in endpoint 1 is kept as 0x81. Slots may already be written when a later
// descriptor is missing and the result is false.
bool usbe_find_endpoints(usb_interface* iface, const char* name, const char* fmt, int ed[3]) {
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(iface);
    for (int i = 0; i < id->bNumEndpoints; ++i) {
        const usb_endpoint_descriptor* e = usbd_interface2endpoint_descriptor(iface, static_cast<uint8_t>(i));
        if (e == nullptr) {
            printf(fmt, name, i);
            return false;
        }
        int type = ue_get_xfertype(e->bmAttributes);
        bool in = ue_is_in(e->bEndpointAddress);
        if (in && type == UE_BULK) ed[0] = e->bEndpointAddress;
        else if (!in && type == UE_BULK) ed[1] = e->bEndpointAddress;
        else if (in && type == UE_INTERRUPT) ed[2] = e->bEndpointAddress;
    }
    return true;
}

void usbe_ifnet_setup(ifnet* ifp, void* sc, const char* name, int (*ioctl)(ifnet*, uint32_t, void*),
                      void (*start)(ifnet*), void (*watchdog)(ifnet*)) {
    // usbe_start and usbe_ioctl fetch this pointer again and pass it to the driver's callbacks.
    ifp->if_softc = sc;
    ifp->if_data.ifi_mtu = ETHERMTU;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    ifp->if_ioctl = ioctl;
    ifp->if_start = start;
    ifp->if_watchdog = watchdog;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    strlcpy(ifp->if_xname, name, sizeof ifp->if_xname);
}

void usbe_mii_attach(device* self, mii_data* mii, ifnet* ifp, int (*change)(ifnet*),
                     void (*status)(ifnet*, ifmediareq*)) {
    mii->mii_ifp = ifp;
    mii->mii_flags = MII_PHYF_AUTOSLEEP;
    // The media list has to exist before the bus is probed, since attaching PHYs add their media
    // to it.
    ifmedia_init(&mii->mii_media, 0, change, status);
    mii_attach(self, mii, static_cast<int>(0xffffffff), -1, -1, 0);
    if (mii->mii_phys.first == nullptr) {
        // Without a PHY the list is empty, and ifmedia_set can only choose an entry that was
        // added.
        ifmedia_add(&mii->mii_media, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(&mii->mii_media, IFM_ETHER | IFM_NONE);
    } else {
        ifmedia_set(&mii->mii_media, IFM_ETHER | IFM_AUTO);
    }
}

// The chain is written only at the end, so on failure c->m keeps what it held; usbe_rx_deliver
// depends on that. A reused mbuf must already have a cluster, because its data pointer is
// recomputed from the cluster's start.
int usbe_newbuf(const char* name, usbe_chain* c, mbuf* m, int align) {
    mbuf* m_new = m;
    if (m_new == nullptr) {
        m_new = m_gethdr(M_DONTWAIT, MT_DATA);
        if (m_new != nullptr) {
            MCLGET(m_new, M_DONTWAIT);
            // MCLGET returns nothing; a missing M_EXT flag is how its failure shows.
            if (!(m_new->m_flags & M_EXT)) {
                m_freem(m_new);
                m_new = nullptr;
            }
        }
        if (m_new == nullptr) {
            printf("%s: no memory for rx list -- packet dropped!\n", name);
            return ENOBUFS;
        }
    }
    m_new->m_len = m_new->m_pkthdr.len = MCLBYTES;
    // With align 2 the 14-byte Ethernet header ends at offset 16, a multiple of four.
    m_new->m_data = m_new->m_ext.ext_buf + align;
    c->m = m_new;
    return 0;
}

// The record must be zeroed before its first use, because usbe_chain_free acts on any pointer it
// finds.
int usbe_chain_init(usb_device* udev, usbe_chain* c, void* sc, bool rx, int align, const char* name) {
    // Whatever an earlier init left behind goes first: every chain starts clean.
    usbe_chain_free(c);
    c->sc = sc;
    c->idx = 0;
    const char* msg = rx ? "%s: rx list init failed\n" : "%s: tx list init failed\n";
    if (rx && usbe_newbuf(name, c, nullptr, align) != 0) {
        printf(msg, name);
        return ENOBUFS;
    }
    c->xfer = usbd_alloc_xfer(udev);
    if (c->xfer != nullptr) c->buf = static_cast<uint8_t*>(usbd_alloc_buffer(c->xfer, USBE_BUFSZ));
    // One test catches both failures: buf was cleared above and stays null if there is no transfer
    // or no buffer. The free also returns a receive chain's cluster.
    if (c->buf == nullptr) {
        usbe_chain_free(c);
        printf(msg, name);
        return ENOBUFS;
    }
    return 0;
}

// The transfer must no longer be in flight. Each pointer is cleared, so freeing an empty chain
// does nothing.
void usbe_chain_free(usbe_chain* c) {
    if (c->m != nullptr) {
        m_freem(c->m);
        c->m = nullptr;
    }
    if (c->xfer != nullptr) {
        (void)usbd_free_xfer(c->xfer);
        c->xfer = nullptr;
    }
    c->buf = nullptr;
}

void usbe_release(const char* name, usb_pipe** rx, usb_pipe** tx, usb_pipe** intr, usbe_chain* rxc,
                  usbe_chain* txc) {
    // Pipes go first: closing them ends the transfers that still use the chains' buffers.
    usbe_close_pipe(name, "rx", rx);
    usbe_close_pipe(name, "tx", tx);
    if (intr != nullptr) usbe_close_pipe(name, "intr", intr);
    usbe_chain_free(rxc);
    usbe_chain_free(txc);
}

// Failures are printed but do not stop the teardown, and the pointer is cleared regardless, so a
// second call returns at once.
void usbe_close_pipe(const char* name, const char* which, usb_pipe** pipe) {
    if (*pipe == nullptr) return;
    usbd_status err = usbd_abort_pipe(*pipe);
    if (err != USBD_NORMAL_COMPLETION) printf("%s: abort %s pipe failed: %s\n", name, which, usbd_errstr(err));
    err = usbd_close_pipe(*pipe);
    if (err != USBD_NORMAL_COMPLETION) printf("%s: close %s pipe failed: %s\n", name, which, usbd_errstr(err));
    *pipe = nullptr;
}

usbe_rx usbe_rx_status(const char* name, const char* which, uint32_t* count, timeval* last, usb_pipe* pipe,
                       usbd_status status) {
    if (status == USBD_NORMAL_COMPLETION) return usbe_rx::data;
    // These come from a pipe being aborted; resubmitting would work against the teardown.
    if (status == USBD_NOT_STARTED || status == USBD_CANCELLED) return usbe_rx::end;
    ++*count;
    // The count covers the errors since the last message: after a printed 1, four suppressed
    // errors and a fifth that may print give "5 usb errors". A stall is cleared each time, printed
    // or not.
    if (usbd_ratecheck(last)) {
        printf("%s: %u usb errors on %s: %s\n", name, *count, which, usbd_errstr(status));
        *count = 0;
    }
    if (status == USBD_STALLED) (void)usbd_clear_endpoint_stall(pipe);
    return usbe_rx::again;
}

// The driver has already copied the frame into the chain's mbuf and checked len. A frame dropped
// for want of a cluster is counted both as a packet and as an input error.
void usbe_rx_deliver(const char* name, ifnet* ifp, usbe_chain* c, int len, int align) {
    mbuf* m = c->m;
    ++ifp->if_data.ifi_ipackets;
    m->m_pkthdr.len = m->m_len = len;
    m->m_pkthdr.rcvif = ifp;
    spl_guard s(IPL_NET);
    // The chain keeps its cluster when no fresh one can be had: this frame is lost.
    if (usbe_newbuf(name, c, nullptr, align) != 0) {
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    // Tapped before the input hook, which takes over the mbuf.
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    ifp->if_input(ifp, m);
}

void usbe_txeof(const char* name, ifnet* ifp, usbe_chain* c, usb_pipe* txpipe, usbd_status status) {
    spl_guard s(IPL_NET);
    ifp->if_timer = 0;
    if_flags_clear(ifp, IFF_OACTIVE);
    // The frame stays in the chain here; usbe_watchdog_recover or usbe_chain_free releases it.
    // Output is not restarted either, as the pipe may be about to close.
    if (status == USBD_NOT_STARTED || status == USBD_CANCELLED) return;
    // The frame is done with either way: the next send reuses the chain.
    if (c->m != nullptr) {
        m_freem(c->m);
        c->m = nullptr;
    }
    if (status != USBD_NORMAL_COMPLETION) {
        // After a time-out the pipe stays idle until the next submission: output resumes
        // with the next frame the stack hands over.
        ++ifp->if_data.ifi_oerrors;
        printf("%s: usb error on tx: %s\n", name, usbd_errstr(status));
        if (status == USBD_STALLED) (void)usbd_clear_endpoint_stall(txpipe);
        return;
    }
    ++ifp->if_data.ifi_opackets;
    // One frame is in flight at a time, so this call is what keeps a filled queue moving.
    if (ifp->if_snd.ifq_head != nullptr) ifp->if_start(ifp);
}

int usbe_send(const char* name, usb_device* udev, usbe_chain* c, mbuf* m, usb_pipe* txpipe, uint32_t len,
              const usbe_txparams& tp, usb_task* stop) {
    // Stored before the submission so that the completion finds the frame to free.
    c->m = m;
    usbd_setup_xfer(c->xfer, txpipe, c, c->buf, len, tp.flags, tp.timeout_ms, tp.done);
    usbd_status err = usbd_transfer(c->xfer);
    if (err == USBD_IN_PROGRESS) return 0;
    // After a failed start the frame still belongs to the send queue. Left in the chain, it would
    // be freed by usbe_chain_free while still queued.
    c->m = nullptr;
    printf(tp.error_fmt, name, usbd_errstr(err));
    usb_add_task(udev, stop);
    return EIO;
}

// Sends at most one frame per call. The frame is dequeued only after send succeeds, and from then
// on the chain owns it. The completion must not run before this function returns: it would free
// the mbuf still to be tapped and clear the timer and flag set at the end.
void usbe_start(ifnet* ifp, int most, int (*send)(void* sc, mbuf* m), int watchdog_s) {
    while (usbe_drop_oversize(ifp, most)) {
    }
    mbuf* m = ifp->if_snd.ifq_head;
    if (m == nullptr) return;
    if (send(ifp->if_softc, m) != 0) {
        if_flags_set(ifp, IFF_OACTIVE);
        return;
    }
    (void)IF_DEQUEUE(&ifp->if_snd);
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    if_flags_set(ifp, IFF_OACTIVE);
    ifp->if_timer = static_cast<int16_t>(watchdog_s);
}

// A failed open leaves its pointer null, so a later usbe_release passes over it. When the second
// open fails, the first pipe is closed again.
int usbe_open_bulk_pipes(const char* name, usb_interface* iface, int rx_addr, int tx_addr, usb_pipe** rx,
                         usb_pipe** tx) {
    usbd_status err = usbd_open_pipe(iface, static_cast<uint8_t>(rx_addr), USBD_EXCLUSIVE_USE, rx);
    if (err != USBD_NORMAL_COMPLETION) {
        printf("%s: open rx pipe failed: %s\n", name, usbd_errstr(err));
        *rx = nullptr;
        return EIO;
    }
    err = usbd_open_pipe(iface, static_cast<uint8_t>(tx_addr), USBD_EXCLUSIVE_USE, tx);
    if (err != USBD_NORMAL_COMPLETION) {
        printf("%s: open tx pipe failed: %s\n", name, usbd_errstr(err));
        *tx = nullptr;
        usbe_close_pipe(name, "rx", rx);
        return EIO;
    }
    return 0;
}

void usbe_rx_start(usbe_chain* c, usb_pipe* rxpipe, usbd_callback done) {
    // With USBD_NO_COPY the data stays in c->buf, and the completion, which gets the chain as its
    // argument, takes the frame from there.
    usbd_setup_xfer(c->xfer, rxpipe, c, c->buf, USBE_BUFSZ, USBD_SHORT_XFER_OK | USBD_NO_COPY, USBD_NO_TIMEOUT, done);
    (void)usbd_transfer(c->xfer);
}

bool usbe_drop_oversize(ifnet* ifp, int most) {
    mbuf* m = ifp->if_snd.ifq_head;
    // The length is that of the whole packet, not of its first mbuf. With most at 1536, a frame of
    // 1536 bytes passes and one of 1537 is dropped. Left at the head, it would block everything
    // queued behind it.
    if (m == nullptr || m->m_pkthdr.len <= most) return false;
    m_freem(IF_DEQUEUE(&ifp->if_snd));
    ++ifp->if_data.ifi_oerrors;
    return true;
}

void usbe_watchdog_recover(ifnet* ifp, usb_pipe* txpipe, usbe_chain* c) {
    assert_may_sleep();
    // The abort may sleep, so it precedes the raise to IPL_NET. It also has to precede the free:
    // afterwards no completion can still release the same frame.
    if (txpipe != nullptr) (void)usbd_abort_pipe(txpipe);
    spl_guard s(IPL_NET);
    if (c->m != nullptr) {
        m_freem(c->m);
        c->m = nullptr;
    }
    if ((if_flags_of(ifp) & IFF_RUNNING) && ifp->if_snd.ifq_head != nullptr) ifp->if_start(ifp);
}

void usbe_mii_tick(ifnet* ifp, mii_data* mii, int* link) {
    spl_guard s(IPL_NET);
    mii_periodic_tick(mii);
    // An established link is not polled again; this function raises the flag but does not lower
    // it. usbe_ifmedia_change does, which makes the next ticks poll anew.
    if (*link) return;
    mii_poll_status(mii);
    // An active status alone is not enough: the medium must also have resolved to something other
    // than none.
    if ((mii->mii_media_status & IFM_ACTIVE) && ifm_subtype(mii->mii_media_active) != IFM_NONE) {
        *link = 1;
        if (ifp->if_snd.ifq_head != nullptr) ifp->if_start(ifp);
    }
}

int usbe_ifmedia_change(mii_data* mii, int* link) {
    *link = 0;
    // The PHY list is walked only when at least one instance has been attached.
    if (mii->mii_instance != 0)
        for (mii_softc* p = mii->mii_phys.first; p != nullptr; p = mii_phys_head::next(p)) (void)mii_phy_reset_wait(p);
    return mii_media_change(mii);
}

int usbe_ioctl(ifnet* ifp, uint32_t cmd, void* data, int* seen, const usbe_ioctl_ops& ops) {
    void* sc = ifp->if_softc;
    auto* ifr = static_cast<ifreq*>(data);
    spl_guard s(IPL_NET);
    switch (cmd) {
    case SIOCSIFADDR: {
        auto* ifa = static_cast<ifaddr*>(data);
        // The interface is marked up before init runs; ARP is started only for an IPv4 address.
        if_flags_set(ifp, IFF_UP);
        ops.init(sc);
        if (ifa->ifa_addr->sa_family == AF_INET) arp_ifinit(ifp, ifa);
        return 0;
    }
    case SIOCSIFMTU:
        // The requested MTU arrives in the request's metric field: 1500 is accepted, 1501 is
        // refused.
        if (ifr->ifru_metric > ETHERMTU) return EINVAL;
        ifp->if_data.ifi_mtu = static_cast<uint64_t>(ifr->ifru_metric);
        return 0;
    case SIOCSIFFLAGS: {
        const int flags = if_flags_of(ifp);
        // The promiscuous bit is compared with the flags remembered from the last call, so a
        // running chip is touched only when that bit changed. Up and not running leads to init,
        // down and running to stop.
        const bool running = flags & IFF_RUNNING, promisc = flags & IFF_PROMISC, was = *seen & IFF_PROMISC;
        if (flags & IFF_UP) {
            if (running && promisc != was) ops.promisc(sc, promisc);
            else if (!running) ops.init(sc);
        } else if (running) {
            ops.stop(sc);
        }
        *seen = if_flags_of(ifp);
        return 0;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI: {
        // The group joins the interface's list first: the filter is built from that list.
        ethercom* ec = ifp_to_ethercom(ifp);
        // ENETRESET says that the set of addresses to filter has changed. Other errors are not
        // passed on, and the filter is written in every case.
        int error = cmd == SIOCADDMULTI ? ether_addmulti(ifr, ec) : ether_delmulti(ifr, ec);
        if (error == ENETRESET && ops.init_on_new_filter) ops.init(sc);
        ops.setmulti(sc);
        return 0;
    }
    default: return EINVAL;
    }
}
