// uhci interrupts and completion: the controller says only that something finished, so
// the soft interrupt inspects the descriptors of every active transfer; with polled
// operation, timeouts run as tasks of the "usbtask" thread, and aborts. See uhcivar.h.
//
// Rules:
// - uhci_intr runs at IPL_BIO and only acknowledges and schedules the soft interrupt;
//   completion runs at IPL_USB, in the soft interrupt or, while the bus is polled, inside
//   uhci_intr1 itself.
// - A transfer whose status is CANCELLED or TIMEOUT belongs to its abort: completion checks
//   leave it alone.
// - Aborting a started transfer sleeps (the controller must be seen to have let go of its
//   descriptors), so it runs in process context; a transfer that never reached the schedule,
//   or one on a dying controller, is completed at once in software.
// - Lengths taken from descriptors are never trusted beyond what the descriptor asked for,
//   nor beyond the transfer's length.
#include "dev/usb/uhcivar.h"

#include "arch/i386/clock.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "dev/usb/usbdi.h"

namespace {
// A transfer's descriptors, first to last along the software links.
template <class F>
void for_each_std(uhci_intr_info* ii, F f) {
    for (uhci_soft_td* std = ii->stdstart; std != nullptr; std = std->link.std) {
        f(std);
        if (std == ii->stdend) break;
    }
}

uint32_t uhci_ticks(uint32_t ms) { return static_cast<uint32_t>(static_cast<uint64_t>(ms) * hz / 1000); }
}  // namespace

void uhci_activate_xfer(uhci_softc* sc, uhci_intr_info* ii, bool timeout) {
    spl_assert(IPL_USB);
    if (uhci_intr_list::linked(ii)) sc->sc_intrhead.remove(ii);   // started again: once on the list
    sc->sc_intrhead.insert_head(ii);
    usb_xfer* xfer = ii->xfer;
    if (timeout && xfer->timeout != 0 && !sc->sc_bus.use_polling)
        callout_reset(&xfer->timeout_handle, static_cast<int>(uhci_ticks(xfer->timeout)), uhci_timeout, ii);
}

void uhci_del_intr_info(uhci_intr_info* ii) {
    spl_assert(IPL_USB);
    if (uhci_intr_list::linked(ii)) ii->sc->sc_intrhead.remove(ii);
}

// At IPL_BIO.
int uhci_intr(void* arg) {
    auto* sc = static_cast<uhci_softc*>(arg);
    if (sc->sc_dying || sc->sc_bus.use_polling) return 0;
    return uhci_intr1(sc);
}

int uhci_intr1(uhci_softc* sc) {
    const char* name = sc->sc_bus.bdev.dev_name;
    uint16_t status = UREAD2(sc, UHCI_STS) & UHCI_STS_ALLINTRS;
    if (status == 0) return 0;             // not ours
    if (sc->sc_suspend != PWR_RESUME) {
        printf("%s: interrupt while not operating ignored\n", name);
        UWRITE2(sc, UHCI_STS, status);
        return 0;
    }
    uint16_t ack = status & (UHCI_STS_USBINT | UHCI_STS_USBEI | UHCI_STS_RD);
    if (status & UHCI_STS_HSE) {
        ack |= UHCI_STS_HSE;
        printf("%s: host system error\n", name);
    }
    if (status & UHCI_STS_HCPE) {
        ack |= UHCI_STS_HCPE;
        printf("%s: host controller process error\n", name);
    }
    if (status & UHCI_STS_HCH) {           // not acknowledged: the controller stays halted
        if (!sc->sc_dying) printf("%s: host controller halted\n", name);
        sc->sc_dying = 1;
    }
    if (ack == 0) return 0;
    UWRITE2(sc, UHCI_STS, ack);
    sc->sc_bus.no_intrs++;
    usb_schedsoftintr(&sc->sc_bus);
    return 1;
}

// At IPL_USB. A check may complete its transfer, whose callback may start it (or another
// transfer) again: the walk goes on from the record after it while that stays on the list,
// and starts over from the head when it does not.
void uhci_softintr(void* v) {
    auto* sc = uhci_bus2sc(static_cast<usb_bus*>(v));
    spl_guard s(IPL_USB);
    sc->sc_bus.intr_context++;
    uhci_intr_info* ii = sc->sc_intrhead.first;
    for (int budget = 4096; ii != nullptr && budget > 0; --budget) {
        uhci_intr_info* next = uhci_intr_list::next(ii);
        uhci_check_intr(sc, ii);
        if (next != nullptr && !uhci_intr_list::linked(next)) next = sc->sc_intrhead.first;
        ii = next;
    }
    if (sc->sc_softwake) {
        sc->sc_softwake = 0;
        wakeup(&sc->sc_softwake);
    }
    sc->sc_bus.intr_context--;
}

void uhci_poll(usb_bus* bus) {
    uhci_softc* sc = uhci_bus2sc(bus);
    if (UREAD2(sc, UHCI_STS) & UHCI_STS_USBINT) (void)uhci_intr1(sc);
}

// A transfer is finished when its last descriptor is inactive, or when the controller
// stopped at an earlier one: it stalled or failed (the queue does not advance past an
// error), or a short packet ended it.
void uhci_check_intr(uhci_softc*, uhci_intr_info* ii) {
    spl_assert(IPL_USB);
    usb_xfer* xfer = ii->xfer;
    if (xfer->status == USBD_CANCELLED || xfer->status == USBD_TIMEOUT) return;
    if (ii->stdstart == nullptr) return;
    uhci_soft_td* lstd = ii->stdend;
    if (lstd->td.td_status & UHCI_TD_ACTIVE) {
        uhci_soft_td* std;
        for (std = ii->stdstart; std != lstd && std != nullptr; std = std->link.std) {
            uint32_t status = std->td.td_status;
            if (status & UHCI_TD_ACTIVE) return;
            if (status & UHCI_TD_ERROR) break;
            if ((status & UHCI_TD_SPD) && uhci_td_get_actlen(status) < uhci_td_get_maxlen(std->td.td_token)) break;
        }
        if (std == lstd || std == nullptr) return;
    }
    callout_stop(&xfer->timeout_handle);
    uhci_idone(ii);
}

void uhci_idone(uhci_intr_info* ii) {
    spl_assert(IPL_USB);
    usb_xfer* xfer = ii->xfer;
    uhci_pipe* upipe = uhci_pipe_of(xfer->pipe);

    if (xfer->nframes != 0) {
        uint32_t actlen = 0;
        int n = uhci_xfer_of(xfer)->curframe;
        for (int i = 0; i < xfer->nframes; ++i) {
            const uhci_td& td = upipe->u.iso.stds[n]->td;
            uint32_t len = uhci_td_get_actlen(td.td_status);
            uint32_t maxlen = uhci_td_get_maxlen(td.td_token);
            if (len > maxlen) len = maxlen;
            xfer->frlengths[i] = static_cast<uint16_t>(len);
            actlen += len;
            if (++n >= UHCI_VFRAMELIST_COUNT) n = 0;
        }
        upipe->u.iso.inuse -= xfer->nframes < upipe->u.iso.inuse ? xfer->nframes : upipe->u.iso.inuse;
        xfer->actlen = actlen;
        xfer->status = USBD_NORMAL_COMPLETION;
        usb_transfer_complete(xfer);
        return;
    }

    uint32_t actlen = 0, status = 0;
    uhci_soft_td* std;
    for (std = ii->stdstart; std != nullptr; std = std->link.std) {
        uint32_t nstatus = std->td.td_status;
        if (nstatus & UHCI_TD_ACTIVE) break;
        status = nstatus;
        uint32_t token = std->td.td_token;
        if (uhci_td_get_pid(token) != UHCI_TD_PID_SETUP) {
            uint32_t len = uhci_td_get_actlen(nstatus), maxlen = uhci_td_get_maxlen(token);
            actlen += len < maxlen ? len : maxlen;
        }
        if (std == ii->stdend) {
            std = nullptr;
            break;
        }
    }
    // The controller did not use the descriptor it stopped at: its toggle comes next.
    if (std != nullptr) upipe->nexttoggle = static_cast<int>(uhci_td_get_dt(std->td.td_token));

    status &= UHCI_TD_ERROR;
    xfer->actlen = actlen < xfer->length ? actlen : xfer->length;
    if (status == 0) xfer->status = USBD_NORMAL_COMPLETION;
    else if (status == UHCI_TD_STALLED) xfer->status = USBD_STALLED;
    else xfer->status = USBD_IOERROR;
    usb_transfer_complete(xfer);
}

// Polled completion, inside a start method: the controller is asked once a millisecond for
// the transfer's timeout. A transfer still unfinished then is stopped as an abort would stop
// it, busy-waiting, and ends with TIMEOUT.
void uhci_waitintr(uhci_softc* sc, usb_xfer* xfer) {
    xfer->status = USBD_IN_PROGRESS;
    for (uint32_t n = 0; n <= xfer->timeout; ++n) {
        usb_delay_ms(&sc->sc_bus, 1);
        if (UREAD2(sc, UHCI_STS) & UHCI_STS_USBINT) {
            (void)uhci_intr1(sc);
            if (xfer->status != USBD_IN_PROGRESS) return;
        }
    }
    uhci_intr_info* ii = &uhci_xfer_of(xfer)->iinfo;
    spl_guard s(IPL_USB);
    xfer->status = USBD_TIMEOUT;
    callout_stop(&xfer->timeout_handle);
    for_each_std(ii, [](uhci_soft_td* std) { std->td.td_status &= ~(UHCI_TD_ACTIVE | UHCI_TD_IOC); });
    delay(2000);                           // the controller is done with a descriptor within a frame
    usb_transfer_complete(xfer);
}

// The timeout callout: the abort sleeps, so it is left to the task thread.
void uhci_timeout(void* addr) {
    auto* ii = static_cast<uhci_intr_info*>(addr);
    usb_xfer* xfer = ii->xfer;
    if (ii->sc->sc_dying) {
        uhci_abort_xfer(xfer, USBD_TIMEOUT);
        return;
    }
    if (!xfer->abort_task.onqueue) usb_init_task(&xfer->abort_task, uhci_timeout_task, xfer);
    usb_add_task(xfer->pipe->device, &xfer->abort_task);
}

// The transfer may have ended between the task leaving the queue and running here: only a
// transfer still with the controller is aborted.
void uhci_timeout_task(void* addr) {
    auto* xfer = static_cast<usb_xfer*>(addr);
    spl_guard s(IPL_USB);
    if (xfer->state != USBD_XFER_ACTIVE) return;
    uhci_abort_xfer(xfer, USBD_TIMEOUT);
}

void uhci_abort_xfer(usb_xfer* xfer, usbd_status status) {
    uhci_intr_info* ii = &uhci_xfer_of(xfer)->iinfo;
    uhci_softc* sc = ii->sc;
    usbd_xfer_expect_queued(xfer, "uhci_abort_xfer");
    bool started = uhci_intr_list::linked(ii) && ii->stdstart != nullptr;
    if (sc->sc_dying || !started) {
        // Nothing the controller runs: the software part is all there is.
        spl_guard s(IPL_USB);
        xfer->status = status;
        callout_stop(&xfer->timeout_handle);
        usb_transfer_complete(xfer);
        return;
    }
    if (sc->sc_bus.intr_context != 0 || curproc == nullptr) panic("uhci_abort_xfer: not in process context\n");
    assert_may_sleep();

    {
        spl_guard s(IPL_USB);
        xfer->status = status;             // completion checks leave it alone now
        xfer->state = USBD_XFER_ABORTING;
        callout_stop(&xfer->timeout_handle);
        for_each_std(ii, [](uhci_soft_td* std) { std->td.td_status &= ~(UHCI_TD_ACTIVE | UHCI_TD_IOC); });
    }
    usb_delay_ms(&sc->sc_bus, 2);          // the controller finishes with a descriptor within a frame
    spl_guard s(IPL_USB);
    sc->sc_softwake = 1;
    usb_schedsoftintr(&sc->sc_bus);
    while (sc->sc_softwake) (void)timed_sleep(&sc->sc_softwake, PZERO, "uhciab", 0, nullptr);
    xfer->hcpriv = ii;
    usb_transfer_complete(xfer);
}
