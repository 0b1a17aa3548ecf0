// OHCI interrupts, the done queue, completion, polling, timeouts and abort.
//
// The controller retires descriptors onto a done queue, newest first, whose head it writes
// into the communication area. The interrupt routine maps each address back to its
// descriptor through the hashes and appends the descriptors, oldest first, to the pending
// lists; the soft interrupt then counts lengths, ends transfers and restarts halted
// endpoints.
//
// Rules:
// - ohci_intr1 runs at IPL_BIO (or inside the polled waits); the pending lists change hands
//   at IPL_BIO. Everything else here runs at IPL_USB.
// - The done queue comes from the device: an address that names no live descriptor, or a
//   descriptor seen twice, ends the walk with a rate-limited message; nothing is followed
//   further.
// - Aborts of control, bulk and interrupt transfers sleep (process context) unless the bus is
//   polled, when they busy-wait; timeouts reach them through the "usbtask" thread.
#include "dev/usb/ohcivar.h"

#include "arch/i386/clock.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/proc.h"
#include "core/sleep.h"

namespace {

// Marks a descriptor on a pending done list (in its software flags).
constexpr uint16_t OHCI_ON_DONE = 0x8000;

// Frees a retired descriptor of `xfer`; the transfer's controller pointer moves to the next
// descriptor it still owns.
void ohci_retire_std(ohci_softc* sc, usb_xfer* xfer, ohci_soft_td* std) {
    if (xfer->hcpriv == std) {
        ohci_soft_td* n = std->nexttd;
        xfer->hcpriv = n != nullptr && n->xfer == xfer ? n : nullptr;
    }
    ohci_free_std(sc, std);
}

// Bytes a retired descriptor moved: its length less what the current pointer says is left,
// within [0, length] whatever the controller wrote.
uint32_t ohci_std_count(const ohci_soft_td* std) {
    int64_t len = std->len;
    if (std->td.td_cbp == 0) return static_cast<uint32_t>(len);
    int64_t left = static_cast<int64_t>(std->td.td_be) - static_cast<int64_t>(std->td.td_cbp) + 1;
    int64_t n = len - left;
    if (n < 0) n = 0;
    if (n > len) n = len;
    return static_cast<uint32_t>(n);
}

bool ohci_xfer_aborting(const usb_xfer* xfer) {
    return xfer->status == USBD_CANCELLED || xfer->status == USBD_TIMEOUT;
}

// The endpoint halted on `std`: the transfer's remaining descriptors go, and the endpoint
// restarts at the first one that is not the transfer's (clearing the halt and the toggle).
void ohci_halted(ohci_softc* sc, usb_xfer* xfer, ohci_soft_td* std, uint32_t cc) {
    ohci_pipe* opipe = ohci_xfer2pipe(xfer);
    ohci_soft_td* p = std;
    while (p != nullptr && p->xfer == xfer) {
        ohci_soft_td* n = p->nexttd;
        ohci_free_std(sc, p);
        p = n;
    }
    if (p != nullptr) opipe->sed->ed.ed_headp = p->physaddr;
    ohci_write(sc, OHCI_COMMAND_STATUS, OHCI_CLF);
    xfer->hcpriv = nullptr;
    xfer->status = cc == OHCI_CC_STALL ? USBD_STALLED : USBD_IOERROR;
    usb_transfer_complete(xfer);
}

void ohci_softintr_td(ohci_softc* sc, ohci_soft_td* std) {
    if (std->flags & OHCI_ORPHAN) {
        // The controller is done with it at last.
        ohci_free_std(sc, std);
        return;
    }
    usb_xfer* xfer = std->xfer;
    if (xfer == nullptr) return;           // a tail: the controller never retires one
    if (ohci_xfer_aborting(xfer)) {
        // The abort sleeps meanwhile; what the controller gave back is freed here, and the
        // abort walks from the next one. One out of order stays for the abort.
        if (xfer->hcpriv == std) ohci_retire_std(sc, xfer, std);
        return;
    }
    uint32_t cc = ohci_td_get_cc(std->td.td_flags);
    // The controller writes a condition into every descriptor it retires: one still "not
    // accessed" was never run (a stale or bogus done-queue entry) and says nothing of its
    // transfer, which the controller may be working on right now.
    if ((cc | 1) == OHCI_CC_NOT_ACCESSED) {
        if (usbd_ratecheck(&sc->sc_lost_ntc))
            printf("%s: descriptor 0x%08x on the done queue was never run\n", sc->sc_bus.bdev.dev_name,
                   std->physaddr);
        return;
    }
    // The timeout stops only when the transfer ends: a SETUP stage retired in time says
    // nothing of a data stage that never comes.
    if (cc != OHCI_CC_NO_ERROR) {
        callout_stop(&xfer->timeout_handle);
        ohci_halted(sc, xfer, std, cc);
        return;
    }
    if (std->flags & OHCI_ADD_LEN) {
        xfer->actlen += ohci_std_count(std);
        if (xfer->actlen > xfer->length) xfer->actlen = xfer->length;
    }
    bool done = std->flags & OHCI_CALL_DONE;
    ohci_retire_std(sc, xfer, std);
    if (done) {
        callout_stop(&xfer->timeout_handle);
        xfer->status = USBD_NORMAL_COMPLETION;
        usb_transfer_complete(xfer);
    }
}

void ohci_softintr_itd(ohci_soft_itd* sitd) {
    usb_xfer* xfer = sitd->xfer;
    if (xfer == nullptr || ohci_xfer_aborting(xfer)) return;
    ohci_pipe* opipe = ohci_xfer2pipe(xfer);
    uint32_t cc = ohci_td_get_cc(sitd->itd.itd_flags);
    if (cc != OHCI_CC_NO_ERROR) {
        // The rest of the transfer is taken off the endpoint with it.
        ohci_soft_itd* after = sitd;
        while (after != nullptr && after->xfer == xfer) after = after->nextitd;
        if (after != nullptr) opipe->sed->ed.ed_headp = after->physaddr;
        opipe->u.iso.inuse -= xfer->nframes;
        xfer->status = USBD_IOERROR;
        usb_transfer_complete(xfer);
    } else if (sitd->flags & OHCI_CALL_DONE) {
        opipe->u.iso.inuse -= xfer->nframes;
        xfer->status = USBD_NORMAL_COMPLETION;
        usb_transfer_complete(xfer);
    }
}

}  // namespace

int ohci_intr(void* arg) {
    auto* sc = static_cast<ohci_softc*>(arg);
    if (sc == nullptr || sc->sc_dying || sc->sc_bus.use_polling) return 0;
    return ohci_intr1(sc);
}

// At IPL_BIO.
int ohci_intr1(ohci_softc* sc) {
    if (sc->sc_hcca == nullptr) return 0;
    const char* name = sc->sc_bus.bdev.dev_name;
    uint32_t intrs = 0;
    uint32_t done = sc->sc_hcca->hcca_done_head;
    if (done != 0) {
        if (done & ~OHCI_DONE_INTRS) intrs = OHCI_WDH;
        if (done & OHCI_DONE_INTRS) intrs |= ohci_read(sc, OHCI_INTERRUPT_STATUS);
    } else {
        intrs = ohci_read(sc, OHCI_INTERRUPT_STATUS);
    }
    if (intrs == 0) return 0;
    intrs &= ~OHCI_MIE;
    ohci_write(sc, OHCI_INTERRUPT_STATUS, intrs);
    uint32_t eintrs = intrs & sc->sc_eintrs;
    if (eintrs == 0) return 0;

    sc->sc_bus.intr_context++;
    sc->sc_bus.no_intrs++;
    if (eintrs & OHCI_SO) {
        sc->sc_overrun_cnt++;
        if (usbd_ratecheck(&sc->sc_overrun_ntc)) {
            printf("%s: %u scheduling overruns\n", name, sc->sc_overrun_cnt);
            sc->sc_overrun_cnt = 0;
        }
        eintrs &= ~OHCI_SO;
    }
    if (eintrs & OHCI_WDH) {
        ohci_add_done(sc, done & ~OHCI_DONE_INTRS);
        sc->sc_hcca->hcca_done_head = 0;
        usb_schedsoftintr(&sc->sc_bus);
        eintrs &= ~OHCI_WDH;
    }
    if (eintrs & OHCI_RD) printf("%s: resume detect\n", name);
    if (eintrs & OHCI_UE) {
        printf("%s: unrecoverable error, controller halted\n", name);
        ohci_write(sc, OHCI_CONTROL, OHCI_HCFS_RESET);
    }
    if (eintrs & OHCI_RHSC) {
        ohci_rhsc(sc, sc->sc_intrxfer);
        // At most one report a second: the callout, or the hub clearing the change, turns
        // the interrupt on again.
        ohci_rhsc_able(sc, 0);
        callout_reset(&sc->sc_tmo_rhsc, hz, ohci_rhsc_enable, sc);
        eintrs &= ~OHCI_RHSC;
    }
    sc->sc_bus.intr_context--;

    if (eintrs != 0) {
        // Causes nothing here handles would come back at once: keep them off.
        ohci_write(sc, OHCI_INTERRUPT_DISABLE, eintrs);
        sc->sc_eintrs &= ~eintrs;
        printf("%s: blocking intrs 0x%x\n", name, eintrs);
    }
    return 1;
}

// At IPL_BIO: appends the done queue at `done`, oldest first, to the pending lists.
void ohci_add_done(ohci_softc* sc, uint32_t done) {
    ohci_soft_td* sdone = nullptr;
    ohci_soft_td* sdone_last = nullptr;
    ohci_soft_itd* sidone = nullptr;
    ohci_soft_itd* sidone_last = nullptr;
    while (done != 0) {
        if (ohci_soft_td* std = ohci_hash_find_td(sc, done); std != nullptr && !(std->flags & OHCI_ON_DONE)) {
            std->flags |= OHCI_ON_DONE;
            std->dnext = sdone;
            sdone = std;
            if (sdone_last == nullptr) sdone_last = std;
            done = std->td.td_nexttd;
            continue;
        }
        if (ohci_soft_itd* sitd = ohci_hash_find_itd(sc, done); sitd != nullptr && !(sitd->flags & OHCI_ON_DONE)) {
            sitd->flags |= OHCI_ON_DONE;
            sitd->dnext = sidone;
            sidone = sitd;
            if (sidone_last == nullptr) sidone_last = sitd;
            done = sitd->itd.itd_nextitd;
            continue;
        }
        // A descriptor an abort freed, one seen twice (a loop), or no descriptor at all.
        if (usbd_ratecheck(&sc->sc_lost_ntc))
            printf("%s: ohci_add_done: addr 0x%08x not found\n", sc->sc_bus.bdev.dev_name, done);
        break;
    }
    if (sdone != nullptr) {
        if (sc->sc_sdone == nullptr) sc->sc_sdone = sdone;
        else sc->sc_sdone_tail->dnext = sdone;
        sc->sc_sdone_tail = sdone_last;
    }
    if (sidone != nullptr) {
        if (sc->sc_sidone == nullptr) sc->sc_sidone = sidone;
        else sc->sc_sidone_tail->dnext = sidone;
        sc->sc_sidone_tail = sidone_last;
    }
}

// At IPL_USB: the bus's soft interrupt.
void ohci_softintr(void* bus) {
    ohci_softc* sc = ohci_bus2sc(static_cast<usb_bus*>(bus));
    spl_guard level(IPL_USB);              // also when a polled bus calls it directly
    sc->sc_bus.intr_context++;
    ohci_soft_td* sdone;
    ohci_soft_itd* sidone;
    {
        spl_guard s(IPL_BIO);
        sdone = sc->sc_sdone;
        sidone = sc->sc_sidone;
        sc->sc_sdone = sc->sc_sdone_tail = nullptr;
        sc->sc_sidone = sc->sc_sidone_tail = nullptr;
    }
    for (ohci_soft_td *std = sdone, *next; std != nullptr; std = next) {
        next = std->dnext;
        // One freed since it was queued (its transfer ended) is no longer retired.
        if (!(std->flags & OHCI_ON_DONE)) continue;
        std->flags &= ~OHCI_ON_DONE;
        ohci_softintr_td(sc, std);
    }
    for (ohci_soft_itd *sitd = sidone, *next; sitd != nullptr; sitd = next) {
        next = sitd->dnext;
        if (!(sitd->flags & OHCI_ON_DONE)) continue;
        sitd->flags &= ~OHCI_ON_DONE;
        ohci_softintr_itd(sitd);
    }
    if (sc->sc_softwake) {
        sc->sc_softwake = 0;
        wakeup(&sc->sc_softwake);
    }
    sc->sc_bus.intr_context--;
}

namespace {
// What the interrupt line would bring, taken by polling.
void ohci_poll_once(ohci_softc* sc) {
    if (!(ohci_read(sc, OHCI_INTERRUPT_STATUS) & sc->sc_eintrs)) return;
    spl_guard s(IPL_BIO);
    (void)ohci_intr1(sc);
}
}  // namespace

void ohci_poll(usb_bus* bus) { ohci_poll_once(ohci_bus2sc(bus)); }

// While polled: waits for the transfer up to its timeout; one still unfinished is then
// stopped like an abort and ends with TIMEOUT.
void ohci_waitintr(ohci_softc* sc, usb_xfer* xfer) {
    xfer->status = USBD_IN_PROGRESS;
    for (uint32_t t = 0; t <= xfer->timeout; ++t) {
        usb_delay_ms(&sc->sc_bus, 1);
        if (sc->sc_dying) break;
        ohci_poll_once(sc);
        if (xfer->status != USBD_IN_PROGRESS) return;
    }
    ohci_abort_xfer(xfer, USBD_TIMEOUT);
}

// Arms the next slice of the transfer's timeout.
void ohci_arm_timeout_slice(usb_xfer* xfer) {
    auto* ox = reinterpret_cast<ohci_xfer*>(xfer);
    uint32_t ms = ox->tmo_left < OHCI_TIMEOUT_SLICE ? ox->tmo_left : OHCI_TIMEOUT_SLICE;
    ox->tmo_left -= ms;
    uint64_t ticks = static_cast<uint64_t>(ms) * static_cast<uint64_t>(hz) / 1000;
    callout_reset(&xfer->timeout_handle, ticks == 0 ? 1 : static_cast<int>(ticks), ohci_timeout, xfer);
}

bool ohci_device_unplugged(ohci_softc* sc, const usb_device* dev) {
    if (dev == nullptr) return false;
    // The device on the root port: the one whose hub is the root hub.
    while (dev->myhub != nullptr && dev->myhub->myhub != nullptr) dev = dev->myhub;
    if (dev->myhub == nullptr || dev->powersrc == nullptr) return false;
    int port = dev->powersrc->portno;
    if (port < 1 || port > sc->sc_noport) return false;
    uint32_t ps = ohci_read(sc, ohci_rh_port_status(port));
    return !(ps & OHCI_PORT_CCS) || (ps & OHCI_PORT_CSC);
}

// Callout, at the soft-clock level: the abort sleeps, so it runs in the "usbtask" thread.
// Before the last slice it only looks at the device's port, and ends the wait early when
// the device has gone.
void ohci_timeout(void* arg) {
    auto* xfer = static_cast<usb_xfer*>(arg);
    if (reinterpret_cast<ohci_xfer*>(xfer)->tmo_left != 0 && !ohci_xfer2sc(xfer)->sc_dying) {
        spl_guard s(IPL_USB);
        if (xfer->state != USBD_XFER_ACTIVE) return;   // ended meanwhile: nothing to time out
        if (!ohci_device_unplugged(ohci_xfer2sc(xfer), xfer->pipe->device)) {
            ohci_arm_timeout_slice(xfer);
            return;
        }
    }
    if (ohci_xfer2sc(xfer)->sc_dying) {
        ohci_abort_xfer(xfer, USBD_TIMEOUT);
        return;
    }
    if (!xfer->abort_task.onqueue) usb_init_task(&xfer->abort_task, ohci_timeout_task, xfer);
    usb_add_task(xfer->pipe->device, &xfer->abort_task);
}

// The transfer may have ended between the task leaving the queue and running here: only a
// transfer still with the controller is aborted.
void ohci_timeout_task(void* arg) {
    auto* xfer = static_cast<usb_xfer*>(arg);
    spl_guard s(IPL_USB);
    if (xfer->state != USBD_XFER_ACTIVE) return;
    ohci_abort_xfer(xfer, USBD_TIMEOUT);
}

// Process context (or a polled bus): cancels a transfer and completes it with `status`.
void ohci_abort_xfer(usb_xfer* xfer, usbd_status status) {
    ohci_softc* sc = ohci_xfer2sc(xfer);
    ohci_pipe* opipe = ohci_xfer2pipe(xfer);
    ohci_soft_ed* sed = opipe->sed;
    usbd_xfer_expect_queued(xfer, "ohci_abort_xfer");

    if (sc->sc_dying) {
        // The controller runs no more: only the software part.
        spl_guard s(IPL_USB);
        xfer->status = status;
        callout_stop(&xfer->timeout_handle);
        usb_transfer_complete(xfer);
        return;
    }
    bool polled = sc->sc_bus.use_polling;
    uint16_t skipped_at = 0;
    if (!polled && (sc->sc_bus.intr_context != 0 || curproc == nullptr))
        panic("ohci_abort_xfer: not in process context\n");

    {
        spl_guard s(IPL_USB);
        xfer->status = status;             // completion now leaves its descriptors alone
        callout_stop(&xfer->timeout_handle);
        if (xfer->hcpriv == nullptr) {
            // Never started (queued behind another), or nothing of it left in the schedule.
            usb_transfer_complete(xfer);
            return;
        }
        xfer->state = USBD_XFER_ABORTING;
        sed->ed.ed_flags |= OHCI_ED_SKIP;
        skipped_at = ohci_frame(sc);
    }

    // Let the controller leave the endpoint (a frame that read it before the skip may still be
    // running), then let the soft interrupt take what it retired meanwhile.
    if (polled) {
        usb_delay_ms(&sc->sc_bus, 20);
        ohci_wait_frames(sc, skipped_at);
        ohci_poll_once(sc);
        ohci_softintr(&sc->sc_bus);
    } else {
        usb_delay_ms(&sc->sc_bus, 20);
        ohci_wait_frames(sc, skipped_at);
        spl_guard s(IPL_USB);
        sc->sc_softwake = 1;
        usb_schedsoftintr(&sc->sc_bus);
        while (sc->sc_softwake) (void)timed_sleep(&sc->sc_softwake, PZERO, "ohciab", 0, nullptr);
    }

    // The descriptors before the endpoint's head were retired by the controller; the ones the
    // soft interrupt has not seen yet are still on its done queue, which may be written back
    // frames from now (a descriptor that asks for no interrupt waits for one that does).
    // Those become orphans, freed when they come back; only the rest, which the skipped
    // endpoint no longer reaches once its head moves past them, are freed now.
    spl_guard s(IPL_USB);
    uint32_t head = sed->ed.ed_headp;
    bool hit = false;
    auto* p = static_cast<ohci_soft_td*>(xfer->hcpriv);
    while (p != nullptr && p->xfer == xfer) {
        if (p->physaddr == (head & OHCI_HEADMASK)) hit = true;
        ohci_soft_td* n = p->nexttd;
        if (hit) {
            ohci_free_std(sc, p);
        } else {
            p->xfer = nullptr;
            p->flags |= OHCI_ORPHAN;
        }
        p = n;
    }
    // The toggle carry stays: it is what the device expects next.
    if (hit && p != nullptr) sed->ed.ed_headp = p->physaddr | (head & OHCI_TOGGLECARRY);
    xfer->hcpriv = nullptr;
    sed->ed.ed_flags &= ~OHCI_ED_SKIP;
    usb_transfer_complete(xfer);
}

uint16_t ohci_frame(const ohci_softc* sc) {
    return *static_cast<const volatile uint16_t*>(&sc->sc_hcca->hcca_frame_number);
}

void ohci_wait_frames(ohci_softc* sc, uint16_t start, uint32_t current_reg, uint32_t edphys) {
    for (int i = 0; i < OHCI_SOF_WAITS && !sc->sc_dying; ++i) {
        // A controller not running its schedule touches no endpoint.
        if ((ohci_read(sc, OHCI_CONTROL) & OHCI_HCFS_MASK) != OHCI_HCFS_OPERATIONAL) return;
        uint16_t frames = static_cast<uint16_t>(ohci_frame(sc) - start);
        // A list the controller serves moves its current pointer past a skipped endpoint in
        // the next frame; one that still names it after a few frames is a register the
        // controller does not keep, and is not waited for further.
        bool left = current_reg == 0 || frames >= 8 || (ohci_read(sc, current_reg) & OHCI_HEADMASK) != edphys;
        if (frames >= 2 && left) return;
        usb_delay_ms(&sc->sc_bus, 1);
    }
}
