// The OHCI controller's set-up: taking it over from the firmware, the schedule skeleton (the
// communication area, the 63-node interrupt tree and the list heads), suspend and resume,
// the descriptor pools with the hash that maps done-queue addresses back to descriptors, and
// the bus methods.
//
// Rules:
// - ohci_init runs once during autoconfiguration; a failure gives back what it took.
// - ohci_power runs at IPL_BIO with the bus polled for its duration.
// - The pools only grow: a block of DMA memory cut into slots is never returned, so that
//   allocation at interrupt time costs a list removal once the pool has grown.
#include "dev/usb/ohcivar.h"

#include "arch/i386/clock.h"
#include "core/hooks.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/usb/usb_mem.h"

namespace {

usb_xfer* ohci_allocx(usb_bus* bus) {
    ohci_softc* sc = ohci_bus2sc(bus);
    usb_xfer* xfer = sc->sc_free_xfers.first;
    if (xfer != nullptr) {
        usbd_xfer_expect(xfer, USBD_XFER_FREE, "ohci_allocx");
        sc->sc_free_xfers.remove(xfer);
    } else {
        xfer = static_cast<usb_xfer*>(malloc(sizeof(ohci_xfer), M_USB, M_NOWAIT | M_CANFAIL));
        if (xfer == nullptr) return nullptr;
    }
    memset(xfer, 0, sizeof(ohci_xfer));
    return xfer;
}

void ohci_freex(usb_bus* bus, usb_xfer* xfer) {
    usbd_xfer_expect(xfer, USBD_XFER_IDLE, "ohci_freex");
    xfer->state = USBD_XFER_FREE;
    ohci_bus2sc(bus)->sc_free_xfers.insert_head(xfer);
}

usbd_status ohci_allocm(usb_bus* bus, usb_dma* dma, uint32_t size) { return usb_allocmem(bus, size, 0, dma); }

void ohci_freem(usb_bus* bus, usb_dma* dma) { usb_freemem(bus, dma); }

// Gives back what ohci_init took, in reverse.
void ohci_free_skeleton(ohci_softc* sc) {
    for (auto*& sed : sc->sc_eds)
        if (sed != nullptr) {
            ohci_free_sed(sc, sed);
            sed = nullptr;
        }
    for (ohci_soft_ed** h : {&sc->sc_isoc_head, &sc->sc_bulk_head, &sc->sc_ctrl_head})
        if (*h != nullptr) {
            ohci_free_sed(sc, *h);
            *h = nullptr;
        }
    if (sc->sc_hcca != nullptr) {
        usb_freemem(&sc->sc_bus, &sc->sc_hccadma);
        sc->sc_hcca = nullptr;
    }
}

// Points the controller at the communication area and the two list heads.
void ohci_load_schedule(ohci_softc* sc) {
    ohci_write(sc, OHCI_HCCA, usb_dmaaddr(&sc->sc_hccadma));
    ohci_write(sc, OHCI_CONTROL_HEAD_ED, sc->sc_ctrl_head->physaddr);
    ohci_write(sc, OHCI_BULK_HEAD_ED, sc->sc_bulk_head->physaddr);
}

}  // namespace

constinit const usb_bus_methods ohci_bus_methods = {
    .open_pipe = ohci_open,
    .soft_intr = ohci_softintr,
    .do_poll = ohci_poll,
    .allocm = ohci_allocm,
    .freem = ohci_freem,
    .allocx = ohci_allocx,
    .freex = ohci_freex,
};

// ---- pools and hashes

namespace {

// Grows a pool by one block of DMA memory cut into `n` slots of `slot` bytes, each knowing
// its device address, all put on the free list through `Link`.
template <class T, T* T::*Link>
bool ohci_pool_grow(ohci_softc* sc, T*& freelist, uint32_t slot, uint32_t n, uint32_t align) {
    usb_dma dma;
    if (usb_allocmem(&sc->sc_bus, slot * n, align, &dma) != USBD_NORMAL_COMPLETION) return false;
    for (uint32_t i = 0; i < n; ++i) {
        auto* e = static_cast<T*>(usb_kernaddr(&dma, i * slot));
        e->physaddr = usb_dmaaddr(&dma, i * slot);
        e->*Link = freelist;
        freelist = e;
    }
    return true;
}

// The done-queue hashes: buckets by device address, newest first.
template <class T>
void ohci_hash_add(T** table, T* e) {
    T*& head = table[ohci_hash(e->physaddr)];
    e->hnext = head;
    head = e;
}

template <class T>
void ohci_hash_rem(T** table, T* e) {
    for (T** p = &table[ohci_hash(e->physaddr)]; *p != nullptr; p = &(*p)->hnext)
        if (*p == e) {
            *p = e->hnext;
            return;
        }
}

template <class T>
T* ohci_hash_find(T* const* table, uint32_t a) {
    for (T* e = table[ohci_hash(a)]; e != nullptr; e = e->hnext)
        if (e->physaddr == a) return e;
    return nullptr;
}

}  // namespace

ohci_soft_ed* ohci_alloc_sed(ohci_softc* sc) {
    if (sc->sc_freeeds == nullptr &&
        !ohci_pool_grow<ohci_soft_ed, &ohci_soft_ed::next>(sc, sc->sc_freeeds, OHCI_SED_SIZE, OHCI_SED_CHUNK,
                                                           OHCI_ED_ALIGN))
        return nullptr;
    ohci_soft_ed* sed = sc->sc_freeeds;
    sc->sc_freeeds = sed->next;
    memset(&sed->ed, 0, sizeof sed->ed);
    sed->next = nullptr;
    return sed;
}

void ohci_free_sed(ohci_softc* sc, ohci_soft_ed* sed) {
    sed->next = sc->sc_freeeds;
    sc->sc_freeeds = sed;
}

// At IPL_USB.
ohci_soft_td* ohci_alloc_std(ohci_softc* sc) {
    spl_guard s(IPL_USB);
    if (sc->sc_freetds == nullptr) {
        if (!ohci_pool_grow<ohci_soft_td, &ohci_soft_td::nexttd>(sc, sc->sc_freetds, OHCI_STD_SIZE, OHCI_STD_CHUNK,
                                                                 OHCI_TD_ALIGN))
            return nullptr;
        sc->sc_ntds += OHCI_STD_CHUNK;
    }
    ohci_soft_td* std = sc->sc_freetds;
    sc->sc_freetds = std->nexttd;
    memset(&std->td, 0, sizeof std->td);
    std->nexttd = nullptr;
    std->dnext = nullptr;
    std->xfer = nullptr;
    std->len = 0;
    std->flags = 0;
    ohci_hash_add_td(sc, std);
    return std;
}

// At IPL_USB. A freed descriptor has no owner, so a stale reference to it is skipped.
void ohci_free_std(ohci_softc* sc, ohci_soft_td* std) {
    spl_guard s(IPL_USB);
    ohci_hash_rem_td(sc, std);
    std->xfer = nullptr;
    std->nexttd = sc->sc_freetds;
    sc->sc_freetds = std;
}

// At IPL_USB.
ohci_soft_itd* ohci_alloc_sitd(ohci_softc* sc) {
    spl_guard s(IPL_USB);
    if (sc->sc_freeitds == nullptr) {
        if (!ohci_pool_grow<ohci_soft_itd, &ohci_soft_itd::nextitd>(sc, sc->sc_freeitds, OHCI_SITD_SIZE,
                                                                    OHCI_SITD_CHUNK, OHCI_ITD_ALIGN))
            return nullptr;
        sc->sc_nitds += OHCI_SITD_CHUNK;
    }
    ohci_soft_itd* sitd = sc->sc_freeitds;
    sc->sc_freeitds = sitd->nextitd;
    memset(&sitd->itd, 0, sizeof sitd->itd);
    sitd->nextitd = nullptr;
    sitd->dnext = nullptr;
    sitd->xfer = nullptr;
    sitd->flags = 0;
    ohci_hash_add_itd(sc, sitd);
    return sitd;
}

// At IPL_USB.
void ohci_free_sitd(ohci_softc* sc, ohci_soft_itd* sitd) {
    spl_guard s(IPL_USB);
    ohci_hash_rem_itd(sc, sitd);
    sitd->xfer = nullptr;
    sitd->nextitd = sc->sc_freeitds;
    sc->sc_freeitds = sitd;
}

void ohci_hash_add_td(ohci_softc* sc, ohci_soft_td* std) { ohci_hash_add(sc->sc_hash_tds, std); }
void ohci_hash_rem_td(ohci_softc* sc, ohci_soft_td* std) { ohci_hash_rem(sc->sc_hash_tds, std); }
ohci_soft_td* ohci_hash_find_td(ohci_softc* sc, uint32_t a) { return ohci_hash_find(sc->sc_hash_tds, a); }
void ohci_hash_add_itd(ohci_softc* sc, ohci_soft_itd* sitd) { ohci_hash_add(sc->sc_hash_itds, sitd); }
void ohci_hash_rem_itd(ohci_softc* sc, ohci_soft_itd* sitd) { ohci_hash_rem(sc->sc_hash_itds, sitd); }
ohci_soft_itd* ohci_hash_find_itd(ohci_softc* sc, uint32_t a) { return ohci_hash_find(sc->sc_hash_itds, a); }

// ---- initialisation

// During autoconfiguration.
usbd_status ohci_init(ohci_softc* sc) {
    const char* name = sc->sc_bus.bdev.dev_name;
    printf("%s:", name);
    uint32_t rev = ohci_read(sc, OHCI_REVISION);
    printf(" OHCI version %u.%u%s\n", ohci_rev_hi(rev), ohci_rev_lo(rev),
           (rev & OHCI_REV_LEGACY) ? ", legacy support" : "");
    if (ohci_rev_hi(rev) != 1 || ohci_rev_lo(rev) != 0) {
        printf("%s: unsupported OHCI revision\n", name);
        sc->sc_bus.usbrev = USBREV_UNKNOWN;
        return USBD_INVAL;
    }
    sc->sc_bus.usbrev = USBREV_1_0;

    for (auto& b : sc->sc_hash_tds) b = nullptr;
    for (auto& b : sc->sc_hash_itds) b = nullptr;
    sc->sc_free_xfers.init();

    if (usb_allocmem(&sc->sc_bus, OHCI_HCCA_SIZE, OHCI_HCCA_ALIGN, &sc->sc_hccadma) != USBD_NORMAL_COMPLETION)
        return USBD_NOMEM;
    sc->sc_hcca = static_cast<ohci_hcca*>(usb_kernaddr(&sc->sc_hccadma));
    memset(sc->sc_hcca, 0, OHCI_HCCA_SIZE);
    undo release([&] { ohci_free_skeleton(sc); });

    sc->sc_eintrs = OHCI_NORMAL_INTRS;

    for (ohci_soft_ed** h : {&sc->sc_ctrl_head, &sc->sc_bulk_head, &sc->sc_isoc_head}) {
        *h = ohci_alloc_sed(sc);
        if (*h == nullptr) return USBD_NOMEM;
        (*h)->ed.ed_flags = OHCI_ED_SKIP;
    }

    // The tree: leaves 31..62 hang under the interrupt table, every node links to its parent,
    // and the root runs into the isochronous list.
    for (int i = 0; i < OHCI_NO_EDS; ++i) {
        ohci_soft_ed* sed = ohci_alloc_sed(sc);
        if (sed == nullptr) return USBD_NOMEM;
        sc->sc_eds[i] = sed;
        sed->ed.ed_flags = OHCI_ED_SKIP;
        ohci_soft_ed* psed = i == 0 ? sc->sc_isoc_head : sc->sc_eds[(i - 1) / 2];
        sed->next = psed;
        sed->ed.ed_nexted = psed->physaddr;
    }
    for (int i = 0; i < OHCI_NO_INTRS; ++i)
        sc->sc_hcca->hcca_interrupt_table[ohci_revbits5(i)] = sc->sc_eds[OHCI_NO_EDS - OHCI_NO_INTRS + i]->physaddr;

    // Take the controller from the firmware.
    uint32_t ctl = ohci_read(sc, OHCI_CONTROL);
    if (ctl & OHCI_IR) {
        ohci_write(sc, OHCI_COMMAND_STATUS, OHCI_OCR);
        for (int i = 0; i < 100 && (ctl & OHCI_IR); ++i) {
            usb_delay_ms(&sc->sc_bus, 1);
            ctl = ohci_read(sc, OHCI_CONTROL);
        }
        if (ctl & OHCI_IR) {
            printf("%s: SMM does not respond, resetting\n", name);
            ohci_write(sc, OHCI_CONTROL, OHCI_HCFS_RESET);
            usb_delay_ms(&sc->sc_bus, 100);
        }
    } else {
        usb_delay_ms(&sc->sc_bus, 100);
    }

    ohci_write(sc, OHCI_CONTROL, OHCI_HCFS_RESET);
    usb_delay_ms(&sc->sc_bus, 100);

    uint32_t ival = ohci_get_ival(ohci_read(sc, OHCI_FM_INTERVAL));
    ohci_write(sc, OHCI_COMMAND_STATUS, OHCI_HCR);
    bool reset = false;
    for (int i = 0; i < 10 && !reset; ++i) {
        delay(10);
        reset = !(ohci_read(sc, OHCI_COMMAND_STATUS) & OHCI_HCR);
    }
    if (!reset) {
        printf("%s: reset timeout\n", name);
        return USBD_IOERROR;
    }

    // The controller is suspended now and must be made operational within 2 ms.
    ohci_load_schedule(sc);
    ohci_write(sc, OHCI_INTERRUPT_DISABLE, OHCI_ALL_INTRS);
    ohci_write(sc, OHCI_INTERRUPT_ENABLE, sc->sc_eintrs | OHCI_MIE);
    ctl = ohci_read(sc, OHCI_CONTROL);
    ctl &= ~(OHCI_CBSR_MASK | OHCI_PLE | OHCI_IE | OHCI_CLE | OHCI_BLE | OHCI_HCFS_MASK | OHCI_IR);
    ctl |= OHCI_PLE | OHCI_IE | OHCI_CLE | OHCI_BLE | OHCI_RATIO_1_4 | OHCI_HCFS_OPERATIONAL;
    ohci_write(sc, OHCI_CONTROL, ctl);

    uint32_t fm = (ohci_read(sc, OHCI_FM_INTERVAL) & OHCI_FIT) ^ OHCI_FIT;
    fm |= ohci_fsmps(ival) | ival;
    ohci_write(sc, OHCI_FM_INTERVAL, fm);
    ohci_write(sc, OHCI_PERIODIC_START, ohci_periodic(ival));

    // Power the ports: over-current protection off while the power comes up.
    uint32_t desca = ohci_read(sc, OHCI_RH_DESCRIPTOR_A);
    ohci_write(sc, OHCI_RH_DESCRIPTOR_A, desca | OHCI_NOCP);
    ohci_write(sc, OHCI_RH_STATUS, OHCI_LPSC);
    usb_delay_ms(&sc->sc_bus, 5);
    ohci_write(sc, OHCI_RH_DESCRIPTOR_A, desca);
    usb_delay_ms(&sc->sc_bus, 5);
    // The port registers and the hub descriptor's removable bits name at most 15 ports; a
    // larger count would reach past the register window.
    sc->sc_noport = static_cast<int>(ohci_get_ndp(ohci_read(sc, OHCI_RH_DESCRIPTOR_A)));
    if (sc->sc_noport > OHCI_MAX_PORTS) sc->sc_noport = OHCI_MAX_PORTS;

    sc->sc_bus.methods = &ohci_bus_methods;
    sc->sc_bus.pipe_size = sizeof(ohci_pipe);
    sc->sc_control = sc->sc_intre = 0;
    sc->sc_powerhook = powerhook_establish(ohci_power, sc);
    sc->sc_shutdownhook = shutdownhook_establish(ohci_shutdown, sc);
    callout_init(&sc->sc_tmo_rhsc);
    release.keep();
    return USBD_NORMAL_COMPLETION;
}

// At IPL_BIO (raised here): a power event of the system.
void ohci_power(int why, void* arg) {
    auto* sc = static_cast<ohci_softc*>(arg);
    spl_guard s(IPL_BIO);
    switch (why) {
    case PWR_SUSPEND:
    case PWR_STANDBY: {
        sc->sc_bus.use_polling++;
        uint32_t ctl = ohci_read(sc, OHCI_CONTROL) & ~OHCI_HCFS_MASK;
        if (sc->sc_control == 0) {
            sc->sc_control = ctl;
            sc->sc_intre = ohci_read(sc, OHCI_INTERRUPT_ENABLE);
        }
        ohci_write(sc, OHCI_CONTROL, ctl | OHCI_HCFS_SUSPEND);
        usb_delay_ms(&sc->sc_bus, 50);
        sc->sc_bus.use_polling--;
        break;
    }
    case PWR_RESUME: {
        sc->sc_bus.use_polling++;
        ohci_load_schedule(sc);
        if (sc->sc_intre != 0)
            ohci_write(sc, OHCI_INTERRUPT_ENABLE, sc->sc_intre & (OHCI_ALL_INTRS | OHCI_MIE));
        uint32_t ctl = sc->sc_control != 0 ? sc->sc_control : ohci_read(sc, OHCI_CONTROL);
        ohci_write(sc, OHCI_CONTROL, ctl | OHCI_HCFS_RESUME);
        usb_delay_ms(&sc->sc_bus, 250);
        ohci_write(sc, OHCI_CONTROL, (ctl & ~OHCI_HCFS_MASK) | OHCI_HCFS_OPERATIONAL);
        usb_delay_ms(&sc->sc_bus, 50);
        sc->sc_control = sc->sc_intre = 0;
        sc->sc_bus.use_polling--;
        break;
    }
    default:
        break;
    }
}

void ohci_shutdown(void* arg) { ohci_write(static_cast<ohci_softc*>(arg), OHCI_CONTROL, OHCI_HCFS_RESET); }

int ohci_activate(device* self, int act) {
    auto* sc = reinterpret_cast<ohci_softc*>(self);
    if (act == DVACT_ACTIVATE) return 45;
    int rv = 0;
    if (sc->sc_child != nullptr) rv = config_deactivate(sc->sc_child);
    sc->sc_dying = 1;
    return rv;
}

// Process context.
int ohci_detach(ohci_softc* sc, int flags) {
    if (sc->sc_child != nullptr) {
        int rv = config_detach(sc->sc_child, flags);
        if (rv != 0) return rv;
        sc->sc_child = nullptr;
    }
    callout_stop(&sc->sc_tmo_rhsc);
    if (sc->sc_powerhook != nullptr) powerhook_disestablish(sc->sc_powerhook);
    if (sc->sc_shutdownhook != nullptr) shutdownhook_disestablish(sc->sc_shutdownhook);
    sc->sc_powerhook = nullptr;
    sc->sc_shutdownhook = nullptr;
    usb_delay_ms(&sc->sc_bus, 300);   // let the controller finish with the schedule
    return 0;
}
