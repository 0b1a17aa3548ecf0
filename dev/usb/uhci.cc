// The uhci controller's set-up and the fixed skeleton of its schedule, reset, start and
// stop, power events, the descriptor and queue-head pools and the bus methods; see
// uhcivar.h.
//
// The skeleton built once at start: every frame list entry i points at virtual frame
// i mod 128, whose isochronous descriptor chain leads to its interrupt queue heads, then to
// the low-speed control list, the full-speed control list, the bulk list and the last queue
// head. The last queue head loops back to the full-speed control list while bulk queue
// heads are linked (bandwidth reclamation) and terminates otherwise.
//
// Rules:
// - Pools only grow, 128 slots at a time, and never give DMA memory back: a descriptor can
//   be taken at interrupt time without the bus-DMA layer once its pool has grown.
// - A failed uhci_init leaves nothing registered that points at the controller (hooks,
//   interrupt enables); what it allocated from the pools stays in them.
#include "dev/usb/uhcivar.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/subr_autoconf.h"
#include "dev/usb/usb_mem.h"
#include "dev/usb/usbdi.h"
#include "sys/errno.h"

namespace {
usbd_status uhci_allocm(usb_bus* bus, usb_dma* dma, uint32_t size) {
    uhci_softc* sc = uhci_bus2sc(bus);
    // Fill the descriptor pool now, so that a transfer of this size will not need new DMA
    // memory when its chain is built at interrupt time.
    uint32_t n = size / 8;
    if (n > 16) {
        uhci_soft_td* chain = nullptr;
        for (uint32_t i = 0; i < n; ++i) {
            uhci_soft_td* std = uhci_alloc_std(sc);
            if (std == nullptr) break;
            std->link.std = chain;
            chain = std;
        }
        uhci_free_std_chain(sc, chain, nullptr);
    }
    return usb_allocmem(bus, size, 0, dma);
}

void uhci_freem(usb_bus* bus, usb_dma* dma) { usb_freemem(bus, dma); }

usb_xfer* uhci_allocx(usb_bus* bus) {
    uhci_softc* sc = uhci_bus2sc(bus);
    usb_xfer* x = sc->sc_free_xfers.first;
    if (x != nullptr) {
        usbd_xfer_expect(x, USBD_XFER_FREE, "uhci_allocx");
        decltype(sc->sc_free_xfers)::remove(x);
    } else {
        x = static_cast<usb_xfer*>(malloc(sizeof(uhci_xfer), M_USB, M_NOWAIT));
        if (x == nullptr) return nullptr;
    }
    memset(x, 0, sizeof(uhci_xfer));
    uhci_xfer_of(x)->iinfo.sc = sc;
    uhci_xfer_of(x)->iinfo.xfer = x;
    return x;
}

void uhci_freex(usb_bus* bus, usb_xfer* x) {
    usbd_xfer_expect(x, USBD_XFER_IDLE, "uhci_freex");
    x->state = USBD_XFER_FREE;
    uhci_bus2sc(bus)->sc_free_xfers.insert_head(x);
}
}  // namespace

constinit const usb_bus_methods uhci_bus_methods = {
    .open_pipe = uhci_open,
    .soft_intr = uhci_softintr,
    .do_poll = uhci_poll,
    .allocm = uhci_allocm,
    .freem = uhci_freem,
    .allocx = uhci_allocx,
    .freex = uhci_freex,
};

void uhci_globalreset(uhci_softc* sc) {
    UHCICMD(sc, UHCI_CMD_GRESET);
    usb_delay_ms(&sc->sc_bus, 100);
    UHCICMD(sc, 0);
}

void uhci_reset(uhci_softc* sc) {
    UHCICMD(sc, UHCI_CMD_HCRESET);
    int n;
    for (n = 0; n < 100 && (UREAD2(sc, UHCI_CMD) & UHCI_CMD_HCRESET); ++n) usb_delay_ms(&sc->sc_bus, 1);
    if (n >= 100) printf("%s: controller did not reset\n", sc->sc_bus.bdev.dev_name);
}

usbd_status uhci_run(uhci_softc* sc, int run) {
    spl_guard s(IPL_BIO);
    uint16_t cmd = UREAD2(sc, UHCI_CMD);
    if (run) cmd |= UHCI_CMD_RS;
    else cmd &= ~UHCI_CMD_RS;
    UHCICMD(sc, cmd);
    for (int n = 0; n < 10; ++n) {
        bool halted = UREAD2(sc, UHCI_STS) & UHCI_STS_HCH;
        if (run == !halted) return USBD_NORMAL_COMPLETION;
        usb_delay_ms(&sc->sc_bus, 1);
    }
    printf("%s: cannot %s\n", sc->sc_bus.bdev.dev_name, run ? "start" : "stop");
    return USBD_IOERROR;
}

usbd_status uhci_init(uhci_softc* sc) {
    UWRITE2(sc, UHCI_INTR, 0);
    uhci_globalreset(sc);
    uhci_reset(sc);

    usbd_status err = usb_allocmem(&sc->sc_bus, UHCI_FRAMELIST_COUNT * sizeof(uint32_t), UHCI_FRAMELIST_ALIGN,
                                   &sc->sc_dma);
    if (err != USBD_NORMAL_COMPLETION) return err;
    undo free_frames([&] { usb_freemem(&sc->sc_bus, &sc->sc_dma); });
    sc->sc_pframes = static_cast<uint32_t*>(usb_kernaddr(&sc->sc_dma));
    UWRITE2(sc, UHCI_FRNUM, 0);
    UWRITE4(sc, UHCI_FLBASEADDR, usb_dmaaddr(&sc->sc_dma));

    // The schedule's end: a queue head over an inactive descriptor.
    uhci_soft_td* std = uhci_alloc_std(sc);
    uhci_soft_qh* lsqh = uhci_alloc_sqh(sc);
    if (std == nullptr || lsqh == nullptr) return USBD_NOMEM;
    std->link.std = nullptr;
    std->td = {UHCI_PTR_T, 0, 0, 0};
    lsqh->hlink = nullptr;
    lsqh->qh.qh_hlink = UHCI_PTR_T;
    lsqh->elink = std;
    lsqh->qh.qh_elink = std->physaddr;
    sc->sc_last_qh = lsqh;

    // The three lists, each starting at an empty queue head: bulk, then full-speed control
    // before it, then low-speed control before that.
    uhci_soft_qh* prev = lsqh;
    uhci_soft_qh** starts[] = {&sc->sc_bulk_start, &sc->sc_hctl_start, &sc->sc_lctl_start};
    uhci_soft_qh** ends[] = {&sc->sc_bulk_end, &sc->sc_hctl_end, &sc->sc_lctl_end};
    for (int i = 0; i < 3; ++i) {
        uhci_soft_qh* sqh = uhci_alloc_sqh(sc);
        if (sqh == nullptr) return USBD_NOMEM;
        sqh->hlink = prev;
        sqh->qh.qh_hlink = prev->physaddr | UHCI_PTR_QH;
        sqh->elink = nullptr;
        sqh->qh.qh_elink = UHCI_PTR_T;
        *starts[i] = *ends[i] = sqh;
        prev = sqh;
    }

    // The virtual frames: an inactive isochronous descriptor leading to the frame's own
    // (empty) interrupt queue head, which leads to the low-speed control list.
    for (int i = 0; i < UHCI_VFRAMELIST_COUNT; ++i) {
        std = uhci_alloc_std(sc);
        uhci_soft_qh* sqh = uhci_alloc_sqh(sc);
        if (std == nullptr || sqh == nullptr) {
            if (std != nullptr) uhci_free_std(sc, std);
            if (sqh != nullptr) uhci_free_sqh(sc, sqh);
            return USBD_NOMEM;
        }
        std->link.sqh = sqh;
        std->td = {sqh->physaddr | UHCI_PTR_QH, UHCI_TD_IOS, 0, 0};
        sqh->hlink = sc->sc_lctl_start;
        sqh->qh.qh_hlink = sc->sc_lctl_start->physaddr | UHCI_PTR_QH;
        sqh->elink = nullptr;
        sqh->qh.qh_elink = UHCI_PTR_T;
        sqh->pos = i;
        uhci_vframe& vf = sc->sc_vframes[i];
        vf.htd = vf.etd = std;
        vf.hqh = vf.eqh = sqh;
        vf.bandwidth = 0;
        for (int j = i; j < UHCI_FRAMELIST_COUNT; j += UHCI_VFRAMELIST_COUNT) sc->sc_pframes[j] = std->physaddr;
    }

    sc->sc_intrhead.init();
    sc->sc_free_xfers.init();
    callout_init(&sc->sc_poll_handle);

    sc->sc_bus.methods = &uhci_bus_methods;
    sc->sc_bus.pipe_size = sizeof(uhci_pipe);
    sc->sc_suspend = PWR_RESUME;
    sc->sc_powerhook = powerhook_establish(uhci_power, sc);
    sc->sc_shutdownhook = shutdownhook_establish(uhci_shutdown, sc);

    UWRITE2(sc, UHCI_INTR, UHCI_INTR_ALL);
    UHCICMD(sc, UHCI_CMD_MAXP);
    err = uhci_run(sc, 1);
    if (err != USBD_NORMAL_COMPLETION) {
        // The front end gives the controller up: nothing may call into it any more.
        UWRITE2(sc, UHCI_INTR, 0);
        if (sc->sc_powerhook != nullptr) powerhook_disestablish(sc->sc_powerhook);
        if (sc->sc_shutdownhook != nullptr) shutdownhook_disestablish(sc->sc_shutdownhook);
        sc->sc_powerhook = nullptr;
        sc->sc_shutdownhook = nullptr;
        return err;
    }
    free_frames.keep();
    return USBD_NORMAL_COMPLETION;
}

int uhci_activate(device* self, int act) {
    auto* sc = reinterpret_cast<uhci_softc*>(self);
    if (act == DVACT_ACTIVATE) return EOPNOTSUPP;
    if (act == DVACT_DEACTIVATE && sc->sc_child != nullptr) return config_deactivate(sc->sc_child);
    return 0;
}

int uhci_detach(uhci_softc* sc, int flags) {
    if (sc->sc_child != nullptr) {
        int rv = config_detach(sc->sc_child, flags);
        if (rv != 0) return rv;
        sc->sc_child = nullptr;
    }
    if (sc->sc_powerhook != nullptr) powerhook_disestablish(sc->sc_powerhook);
    if (sc->sc_shutdownhook != nullptr) shutdownhook_disestablish(sc->sc_shutdownhook);
    sc->sc_powerhook = nullptr;
    sc->sc_shutdownhook = nullptr;
    while (usb_xfer* x = sc->sc_free_xfers.first) {
        decltype(sc->sc_free_xfers)::remove(x);
        free(x, M_USB);
    }
    return 0;
}

void uhci_shutdown(void* v) { (void)uhci_run(static_cast<uhci_softc*>(v), 0); }

// A suspend stops the schedule and the root hub's poll and puts the bus into global
// suspend; a resume restores the registers a suspend may lose and starts again. The bus is
// polled meanwhile, so that the delays busy-wait. Suspend and resume signalling run with the
// run bit clear, whatever the command register held when the event came.
void uhci_power(int why, void* v) {
    auto* sc = static_cast<uhci_softc*>(v);
    spl_guard s(IPL_BIO);
    uint16_t cmd = UREAD2(sc, UHCI_CMD);
    switch (why) {
    case PWR_SUSPEND:
    case PWR_STANDBY:
        if (sc->sc_intr_xfer != nullptr) callout_stop(&sc->sc_poll_handle);
        sc->sc_bus.use_polling++;
        (void)uhci_run(sc, 0);
        sc->sc_saved_frnum = UREAD2(sc, UHCI_FRNUM);
        sc->sc_saved_sof = UREAD1(sc, UHCI_SOF);
        UWRITE2(sc, UHCI_INTR, 0);
        // The schedule stays stopped in suspend: the command read above still has run set.
        UHCICMD(sc, (cmd & ~UHCI_CMD_RS) | UHCI_CMD_EGSM);
        usb_delay_ms(&sc->sc_bus, 50);
        sc->sc_suspend = why;
        sc->sc_bus.use_polling--;
        break;
    case PWR_RESUME:
        sc->sc_bus.use_polling++;
        sc->sc_suspend = why;
        if (cmd & UHCI_CMD_RS) (void)uhci_run(sc, 0);   // firmware started it: stop first
        UWRITE4(sc, UHCI_FLBASEADDR, usb_dmaaddr(&sc->sc_dma));
        UWRITE2(sc, UHCI_FRNUM, sc->sc_saved_frnum);
        UWRITE1(sc, UHCI_SOF, sc->sc_saved_sof);
        // Resume signalling with the schedule stopped; uhci_run starts it afterwards.
        cmd &= ~UHCI_CMD_RS;
        UHCICMD(sc, cmd | UHCI_CMD_FGR);
        usb_delay_ms(&sc->sc_bus, 250);
        UHCICMD(sc, cmd & ~UHCI_CMD_EGSM);
        UWRITE2(sc, UHCI_INTR, UHCI_INTR_ALL);
        (void)uhci_run(sc, 1);
        usb_delay_ms(&sc->sc_bus, 50);
        sc->sc_bus.use_polling--;
        if (sc->sc_intr_xfer != nullptr) callout_reset(&sc->sc_poll_handle, sc->sc_ival, uhci_poll_hub, sc->sc_intr_xfer);
        break;
    default:                               // software suspend, standby and resume
        break;
    }
}

// ---- pools

namespace {
// Adds a block of descriptors to the free list. At IPL_USB.
bool uhci_grow_stds(uhci_softc* sc) {
    usb_dma dma;
    if (usb_allocmem(&sc->sc_bus, UHCI_STD_SIZE * UHCI_STD_CHUNK, UHCI_TD_ALIGN, &dma) != USBD_NORMAL_COMPLETION)
        return false;
    for (int i = 0; i < UHCI_STD_CHUNK; ++i) {
        uint32_t offs = i * UHCI_STD_SIZE;
        auto* std = static_cast<uhci_soft_td*>(usb_kernaddr(&dma, offs));
        std->physaddr = usb_dmaaddr(&dma, offs);
        std->link.std = sc->sc_freetds;
        sc->sc_freetds = std;
    }
    return true;
}
}  // namespace

uhci_soft_td* uhci_alloc_std(uhci_softc* sc) {
    spl_guard s(IPL_USB);
    if (sc->sc_freetds == nullptr && !uhci_grow_stds(sc)) return nullptr;
    uhci_soft_td* std = sc->sc_freetds;
    sc->sc_freetds = std->link.std;
    memset(&std->td, 0, sizeof std->td);
    return std;
}

// One level change for the whole run: a 64 KiB bulk transfer takes a thousand descriptors,
// and on a slow processor their one-by-one allocation costs more than the data phase.
uhci_soft_td* uhci_alloc_std_run(uhci_softc* sc, uint32_t n) {
    spl_guard s(IPL_USB);
    uhci_soft_td* run = nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        if (sc->sc_freetds == nullptr && !uhci_grow_stds(sc)) {
            uhci_free_std_chain(sc, run, nullptr);
            return nullptr;
        }
        uhci_soft_td* std = sc->sc_freetds;
        sc->sc_freetds = std->link.std;
        std->link.std = run;
        run = std;
    }
    return run;
}

void uhci_free_std(uhci_softc* sc, uhci_soft_td* std) {
    spl_guard s(IPL_USB);
    std->link.std = sc->sc_freetds;
    sc->sc_freetds = std;
}

// The chain goes back to the free list whole: a walk to its last descriptor, one splice.
void uhci_free_std_chain(uhci_softc* sc, uhci_soft_td* std, uhci_soft_td* stdend) {
    if (std == stdend || std == nullptr) return;
    spl_guard s(IPL_USB);
    uhci_soft_td* last = std;
    while (last->link.std != stdend && last->link.std != nullptr) last = last->link.std;
    last->link.std = sc->sc_freetds;
    sc->sc_freetds = std;
}

uhci_soft_qh* uhci_alloc_sqh(uhci_softc* sc) {
    spl_guard s(IPL_USB);
    if (sc->sc_freeqhs == nullptr) {
        usb_dma dma;
        if (usb_allocmem(&sc->sc_bus, UHCI_SQH_SIZE * UHCI_SQH_CHUNK, UHCI_QH_ALIGN, &dma) != USBD_NORMAL_COMPLETION)
            return nullptr;
        for (int i = 0; i < UHCI_SQH_CHUNK; ++i) {
            uint32_t offs = i * UHCI_SQH_SIZE;
            auto* sqh = static_cast<uhci_soft_qh*>(usb_kernaddr(&dma, offs));
            sqh->physaddr = usb_dmaaddr(&dma, offs);
            sqh->hlink = sc->sc_freeqhs;
            sc->sc_freeqhs = sqh;
        }
    }
    uhci_soft_qh* sqh = sc->sc_freeqhs;
    sc->sc_freeqhs = sqh->hlink;
    memset(&sqh->qh, 0, sizeof sqh->qh);
    return sqh;
}

void uhci_free_sqh(uhci_softc* sc, uhci_soft_qh* sqh) {
    spl_guard s(IPL_USB);
    sqh->hlink = sc->sc_freeqhs;
    sc->sc_freeqhs = sqh;
}
