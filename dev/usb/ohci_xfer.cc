// OHCI pipes and transfers: each pipe owns one endpoint descriptor, linked into its list
// (control, bulk, isochronous) or under a node of the interrupt tree for the pipe's life,
// and a tail descriptor the controller never executes. A transfer fills descriptors from the
// tail on, takes a new tail, and then moves the endpoint's tail pointer.
//
// Rules:
// - List insertions, removals and tail updates run at IPL_USB.
// - Descriptors are complete before the tail pointer moves past them (ohci_publish orders
//   the stores).
// - A start that fails leaves the endpoint as it was and returns the error; the core then
//   takes the transfer off its queue.
// - Control and bulk starts wait for completion while the bus is polled.
#include "dev/usb/ohcivar.h"

#include "arch/i386/clock.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/proc.h"
#include "dev/usb/usb_mem.h"

namespace {

void ohci_noop(usb_pipe*) {}

uint32_t ohci_pipe_maxp(const usb_pipe* pipe) { return usb_getw(pipe->endpoint->edesc->wMaxPacketSize); }

// Arms the transfer's timeout, unless it has none or the bus is polled (the start waits).
void ohci_arm_timeout(ohci_softc* sc, usb_xfer* xfer) {
    if (xfer->timeout == 0 || sc->sc_bus.use_polling) return;
    reinterpret_cast<ohci_xfer*>(xfer)->tmo_left = xfer->timeout;
    ohci_arm_timeout_slice(xfer);
}

// A transfer to a device that has left its root port is not sent: nothing would answer it.
bool ohci_start_refused(ohci_softc* sc, usb_xfer* xfer) {
    return sc->sc_dying || ohci_device_unplugged(sc, xfer->pipe->device);
}

// Hands the descriptors up to `tail` to the controller: at IPL_USB.
void ohci_set_tail(ohci_pipe* opipe, ohci_soft_td* tail) {
    ohci_publish();
    opipe->sed->ed.ed_tailp = tail->physaddr;
    opipe->tail.td = tail;
}

// The one data descriptor of an interrupt transfer, in `data`, before `tail`.
void ohci_fill_intr_td(usb_xfer* xfer, ohci_soft_td* data, ohci_soft_td* tail) {
    uint32_t len = xfer->length;
    data->td.td_flags = OHCI_TD_IN | OHCI_TD_NOCC | ohci_td_set_di(1) | OHCI_TD_TOGGLE_CARRY |
                        ((xfer->flags & USBD_SHORT_XFER_OK) ? uint32_t{OHCI_TD_R} : 0u);
    // A zero-length transfer is one zero-length packet.
    data->td.td_cbp = len == 0 ? 0 : usb_dmaaddr(&xfer->dmabuf);
    data->td.td_be = len == 0 ? 0 : usb_dmaaddr(&xfer->dmabuf) + len - 1;
    data->td.td_nexttd = tail->physaddr;
    data->nexttd = tail;
    data->len = static_cast<uint16_t>(len);
    data->flags = OHCI_CALL_DONE | OHCI_ADD_LEN;
    data->xfer = xfer;
}

// Sets the endpoint's function address (it changes after SET_ADDRESS) and packet size.
void ohci_update_ed(ohci_pipe* opipe) {
    uint32_t f = opipe->sed->ed.ed_flags & ~(OHCI_ED_ADDRMASK | OHCI_ED_MAXPMASK);
    opipe->sed->ed.ed_flags =
        f | ohci_ed_set_fa(opipe->pipe.device->address) | ohci_ed_set_maxp(ohci_pipe_maxp(&opipe->pipe));
}

// ---- control

usbd_status ohci_device_request(usb_xfer* xfer) {
    ohci_pipe* opipe = ohci_xfer2pipe(xfer);
    ohci_softc* sc = ohci_xfer2sc(xfer);
    const usb_device_request* req = &xfer->request;
    bool isread = ut_is_read(req->bmRequestType);
    uint32_t len = usb_getw(req->wLength);

    ohci_soft_td* setup = opipe->tail.td;
    ohci_soft_td* stat = ohci_alloc_std(sc);
    if (stat == nullptr) return USBD_NOMEM;
    ohci_soft_td* tail = ohci_alloc_std(sc);
    if (tail == nullptr) {
        ohci_free_std(sc, stat);
        return USBD_NOMEM;
    }
    opipe->u.ctl.length = len;
    ohci_update_ed(opipe);

    ohci_soft_td* next = stat;
    if (len != 0) {
        ohci_soft_td* end;
        if (ohci_alloc_std_chain(opipe, sc, len, isread, xfer, stat, &end) != USBD_NORMAL_COMPLETION) {
            ohci_free_std(sc, tail);
            ohci_free_std(sc, stat);
            return USBD_NOMEM;
        }
        stat->td.td_flags = (stat->td.td_flags & ~OHCI_TD_TOGGLE_MASK) | OHCI_TD_TOGGLE_1;
        stat = end->nexttd;
    }

    memcpy(usb_kernaddr(&opipe->u.ctl.reqdma), req, sizeof *req);
    uint32_t reqaddr = usb_dmaaddr(&opipe->u.ctl.reqdma);
    setup->td.td_flags = OHCI_TD_SETUP | OHCI_TD_NOCC | OHCI_TD_TOGGLE_0 | OHCI_TD_NOINTR;
    setup->td.td_cbp = reqaddr;
    setup->td.td_nexttd = next->physaddr;
    setup->td.td_be = reqaddr + sizeof *req - 1;
    setup->nexttd = next;
    setup->len = 0;
    setup->flags = 0;
    setup->xfer = xfer;
    xfer->hcpriv = setup;
    xfer->status = USBD_IN_PROGRESS;

    stat->td.td_flags = (isread ? OHCI_TD_OUT : OHCI_TD_IN) | OHCI_TD_TOGGLE_1 | OHCI_TD_NOCC | ohci_td_set_di(1);
    stat->td.td_cbp = 0;
    stat->td.td_nexttd = tail->physaddr;
    stat->td.td_be = 0;
    stat->nexttd = tail;
    stat->flags = OHCI_CALL_DONE;
    stat->len = 0;
    stat->xfer = xfer;

    spl_guard s(IPL_USB);
    ohci_set_tail(opipe, tail);
    ohci_write(sc, OHCI_COMMAND_STATUS, OHCI_CLF);
    ohci_arm_timeout(sc, xfer);
    return USBD_NORMAL_COMPLETION;
}

usbd_status ohci_device_ctrl_start(usb_xfer* xfer) {
    ohci_softc* sc = ohci_xfer2sc(xfer);
    if (ohci_start_refused(sc, xfer)) return USBD_IOERROR;
    usbd_status err = ohci_device_request(xfer);
    if (err != USBD_NORMAL_COMPLETION) return err;
    if (sc->sc_bus.use_polling) ohci_waitintr(sc, xfer);
    return USBD_IN_PROGRESS;
}

usbd_status ohci_device_ctrl_transfer(usb_xfer* xfer) {
    usbd_status err = usb_insert_transfer(xfer);
    if (err != USBD_NORMAL_COMPLETION) return err;
    return ohci_device_ctrl_start(xfer->pipe->queue.first);
}

void ohci_device_ctrl_abort(usb_xfer* xfer) { ohci_abort_xfer(xfer, USBD_CANCELLED); }

void ohci_device_done(usb_xfer* xfer) { xfer->hcpriv = nullptr; }

// Whether a close may sleep until the controller has left an endpoint: not inside an
// interrupt, and nothing to wait for on a controller that is gone.
bool ohci_close_may_wait(ohci_softc* sc) {
    return !sc->sc_dying && (sc->sc_bus.use_polling || (sc->sc_bus.intr_context == 0 && curproc != nullptr));
}

// Process context: unlinks the pipe's endpoint from the list at `head` (whose current-endpoint
// register is `current_reg`), and frees it and its tail once the controller, which may be
// inside a frame that read it or may resume the list at it, has left it.
void ohci_close_pipe(usb_pipe* pipe, ohci_soft_ed* head, uint32_t current_reg) {
    auto* opipe = reinterpret_cast<ohci_pipe*>(pipe);
    ohci_softc* sc = ohci_bus2sc(pipe->device->bus);
    ohci_soft_ed* sed = opipe->sed;
    uint16_t at;
    {
        spl_guard s(IPL_USB);
        sed->ed.ed_flags |= OHCI_ED_SKIP;
        ohci_rem_ed(sed, head);
        at = ohci_frame(sc);
    }
    if (ohci_close_may_wait(sc)) ohci_wait_frames(sc, at, current_reg, sed->physaddr);
    spl_guard s(IPL_USB);
    ohci_free_sed(sc, sed);
    ohci_free_std(sc, opipe->tail.td);
}

void ohci_device_ctrl_close(usb_pipe* pipe) {
    ohci_softc* sc = ohci_bus2sc(pipe->device->bus);
    ohci_close_pipe(pipe, sc->sc_ctrl_head, OHCI_CONTROL_CURRENT_ED);
    usb_freemem(&sc->sc_bus, &reinterpret_cast<ohci_pipe*>(pipe)->u.ctl.reqdma);
}

// ---- bulk

usbd_status ohci_device_bulk_start(usb_xfer* xfer) {
    ohci_pipe* opipe = ohci_xfer2pipe(xfer);
    ohci_softc* sc = ohci_xfer2sc(xfer);
    if (ohci_start_refused(sc, xfer)) return USBD_IOERROR;
    bool isread = ue_is_in(xfer->pipe->endpoint->edesc->bEndpointAddress);
    opipe->u.bulk.length = xfer->length;
    opipe->u.bulk.isread = isread;
    ohci_update_ed(opipe);

    ohci_soft_td* data = opipe->tail.td;
    ohci_soft_td* last;
    if (ohci_alloc_std_chain(opipe, sc, xfer->length, isread, xfer, data, &last) != USBD_NORMAL_COMPLETION) {
        data->xfer = nullptr;
        return USBD_NOMEM;
    }
    last->td.td_flags = (last->td.td_flags & ~OHCI_TD_DI_MASK) | ohci_td_set_di(1);
    last->flags |= OHCI_CALL_DONE;
    ohci_soft_td* tail = last->nexttd;
    xfer->hcpriv = data;
    xfer->status = USBD_IN_PROGRESS;

    {
        spl_guard s(IPL_USB);
        ohci_set_tail(opipe, tail);
        opipe->sed->ed.ed_flags &= ~OHCI_ED_SKIP;
        ohci_write(sc, OHCI_COMMAND_STATUS, OHCI_BLF);
        ohci_arm_timeout(sc, xfer);
    }
    // A synchronous bulk transfer on a polled bus must be finished when its start returns.
    if (sc->sc_bus.use_polling) ohci_waitintr(sc, xfer);
    return USBD_IN_PROGRESS;
}

usbd_status ohci_device_bulk_transfer(usb_xfer* xfer) {
    usbd_status err = usb_insert_transfer(xfer);
    if (err != USBD_NORMAL_COMPLETION) return err;
    return ohci_device_bulk_start(xfer->pipe->queue.first);
}

void ohci_device_bulk_abort(usb_xfer* xfer) { ohci_abort_xfer(xfer, USBD_CANCELLED); }

void ohci_device_bulk_close(usb_pipe* pipe) {
    ohci_close_pipe(pipe, ohci_bus2sc(pipe->device->bus)->sc_bulk_head, OHCI_BULK_CURRENT_ED);
}

// Resets the toggle carry: the next packet is DATA0.
void ohci_device_clear_toggle(usb_pipe* pipe) {
    reinterpret_cast<ohci_pipe*>(pipe)->sed->ed.ed_headp &= ~OHCI_TOGGLECARRY;
}

// ---- interrupt

usbd_status ohci_device_intr_start(usb_xfer* xfer) {
    ohci_pipe* opipe = ohci_xfer2pipe(xfer);
    ohci_softc* sc = ohci_xfer2sc(xfer);
    if (sc->sc_dying) return USBD_IOERROR;
    ohci_soft_td* tail = ohci_alloc_std(sc);
    if (tail == nullptr) return USBD_NOMEM;
    ohci_soft_td* data = opipe->tail.td;
    ohci_fill_intr_td(xfer, data, tail);
    xfer->hcpriv = data;
    xfer->status = USBD_IN_PROGRESS;
    spl_guard s(IPL_USB);
    ohci_set_tail(opipe, tail);
    opipe->sed->ed.ed_flags &= ~OHCI_ED_SKIP;
    return USBD_IN_PROGRESS;
}

usbd_status ohci_device_intr_transfer(usb_xfer* xfer) {
    usbd_status err = usb_insert_transfer(xfer);
    if (err != USBD_NORMAL_COMPLETION) return err;
    return ohci_device_intr_start(xfer->pipe->queue.first);
}

void ohci_device_intr_abort(usb_xfer* xfer) {
    if (xfer->pipe->intrxfer == xfer) xfer->pipe->intrxfer = nullptr;
    ohci_abort_xfer(xfer, USBD_CANCELLED);
}

// At IPL_USB: a repeating transfer is re-armed in a new descriptor.
void ohci_device_intr_done(usb_xfer* xfer) {
    ohci_pipe* opipe = ohci_xfer2pipe(xfer);
    ohci_softc* sc = ohci_xfer2sc(xfer);
    xfer->hcpriv = nullptr;
    if (!xfer->pipe->repeat) return;
    ohci_soft_td* tail = ohci_alloc_std(sc);
    if (tail == nullptr) {
        xfer->status = USBD_NOMEM;
        return;
    }
    ohci_soft_td* data = opipe->tail.td;
    ohci_fill_intr_td(xfer, data, tail);
    xfer->hcpriv = data;
    xfer->actlen = 0;
    ohci_set_tail(opipe, tail);
}

// Process context.
void ohci_device_intr_close(usb_pipe* pipe) {
    auto* opipe = reinterpret_cast<ohci_pipe*>(pipe);
    ohci_softc* sc = ohci_bus2sc(pipe->device->bus);
    ohci_soft_ed* sed = opipe->sed;
    uint16_t at;
    {
        spl_guard s(IPL_USB);
        sed->ed.ed_flags |= OHCI_ED_SKIP;
        int pos = opipe->u.intr.pos, nslots = opipe->u.intr.nslots;
        ohci_rem_ed(sed, sc->sc_eds[pos]);
        for (int j = 0; j < nslots; ++j) sc->sc_bws[(pos * nslots + j) % OHCI_NO_INTRS]--;
        at = ohci_frame(sc);
    }
    // A frame that read the endpoint before may still run its descriptor (into the pipe's
    // buffer) or follow its link: it is freed once that frame is over.
    if (ohci_close_may_wait(sc)) ohci_wait_frames(sc, at);
    spl_guard s(IPL_USB);
    ohci_free_std(sc, opipe->tail.td);
    ohci_free_sed(sc, sed);
}

// ---- isochronous

void ohci_setup_isoc(usb_pipe* pipe) {
    auto* opipe = reinterpret_cast<ohci_pipe*>(pipe);
    opipe->u.iso.next = -1;
    opipe->u.iso.inuse = 0;
    spl_guard s(IPL_USB);
    ohci_add_ed(opipe->sed, ohci_bus2sc(pipe->device->bus)->sc_isoc_head);
}

// Closes descriptor `sitd` holding `nframes` frames that end at byte `offs` of its page 0.
void ohci_close_itd(ohci_pipe* opipe, usb_xfer* xfer, ohci_soft_itd* sitd, ohci_soft_itd* next, uint32_t bp0,
                    uint32_t offs, uint32_t nframes, uint32_t di, uint16_t flags) {
    sitd->itd.itd_flags = OHCI_ITD_NOCC | ohci_itd_set_sf(static_cast<uint32_t>(opipe->u.iso.next)) |
                          ohci_itd_set_di(di) | ohci_itd_set_fc(nframes);
    sitd->itd.itd_bp0 = bp0;
    sitd->itd.itd_nextitd = next->physaddr;
    sitd->itd.itd_be = bp0 + offs - 1;
    sitd->nextitd = next;
    sitd->xfer = xfer;
    sitd->flags = flags;
    opipe->u.iso.next += static_cast<int>(nframes);
}

// At IPL_USB: builds the transfer's descriptors from the pipe's tail on and hands them over.
// Frames go eight to a descriptor, and a descriptor spans at most two pages.
usbd_status ohci_device_isoc_enter(usb_xfer* xfer) {
    ohci_pipe* opipe = ohci_xfer2pipe(xfer);
    ohci_softc* sc = ohci_xfer2sc(xfer);
    if (sc->sc_dying) return USBD_IOERROR;
    if (xfer->nframes <= 0) return USBD_INVAL;
    spl_guard s(IPL_USB);
    int savednext = opipe->u.iso.next;
    if (opipe->u.iso.next == -1) opipe->u.iso.next = sc->sc_hcca->hcca_frame_number + 5;

    ohci_soft_itd* first = opipe->tail.itd;
    ohci_soft_itd* sitd = first;
    uint32_t buf = usb_dmaaddr(&xfer->dmabuf);
    uint32_t bp0 = ohci_page(buf), offs = ohci_page_offset(buf), total = 0;
    uint32_t ncur = 0;
    for (int i = 0; i <= xfer->nframes; ++i) {
        bool last = i == xfer->nframes;
        uint32_t noffs = last ? offs : offs + xfer->frlengths[i];
        // A descriptor holds eight frames within two pages (a first frame always fits).
        bool full = ncur == OHCI_ITD_NOFFSET || (ncur > 0 && ohci_page(bp0 + noffs - 1) > bp0 + OHCI_PAGE_SIZE);
        if (last || full) {
            ohci_soft_itd* nsitd = ohci_alloc_sitd(sc);
            if (nsitd == nullptr) {
                printf("%s: isoc TD alloc failed\n", sc->sc_bus.bdev.dev_name);
                // Nothing was handed over: give back what this transfer took.
                for (ohci_soft_itd* p = first->nextitd; p != nullptr && p->xfer == xfer;) {
                    ohci_soft_itd* n = p->nextitd;
                    ohci_free_sitd(sc, p);
                    p = n;
                }
                first->xfer = nullptr;
                first->nextitd = nullptr;
                opipe->u.iso.next = savednext;
                return USBD_NOMEM;
            }
            if (last) {
                ohci_close_itd(opipe, xfer, sitd, nsitd, bp0, offs, ncur, 0, OHCI_CALL_DONE);
                sitd = nsitd;
                break;
            }
            ohci_close_itd(opipe, xfer, sitd, nsitd, bp0, offs, ncur, 6, 0);
            uint32_t abs = bp0 + offs;
            bp0 = ohci_page(abs);
            offs = ohci_page_offset(abs);
            noffs = offs + xfer->frlengths[i];
            sitd = nsitd;
            ncur = 0;
        }
        sitd->itd.itd_offset[ncur++] = OHCI_ITD_MK_OFFS(offs);
        total += xfer->frlengths[i];
        offs = noffs;
    }
    xfer->hcpriv = first;
    xfer->actlen = total;
    xfer->status = USBD_IN_PROGRESS;
    opipe->u.iso.inuse += xfer->nframes;
    ohci_publish();
    opipe->sed->ed.ed_tailp = sitd->physaddr;
    opipe->tail.itd = sitd;
    return USBD_NORMAL_COMPLETION;
}

usbd_status ohci_device_isoc_start(usb_xfer* xfer) {
    return ohci_xfer2sc(xfer)->sc_dying ? USBD_IOERROR : USBD_IN_PROGRESS;
}

usbd_status ohci_device_isoc_transfer(usb_xfer* xfer) {
    usbd_status err = usb_insert_transfer(xfer);
    if (err != USBD_NORMAL_COMPLETION && err != USBD_IN_PROGRESS) return err;
    usbd_status eerr = ohci_device_isoc_enter(xfer);
    if (eerr != USBD_NORMAL_COMPLETION) return eerr;
    if (err == USBD_NORMAL_COMPLETION) return ohci_device_isoc_start(xfer->pipe->queue.first);
    return USBD_IN_PROGRESS;
}

// At IPL_USB; does not sleep.
void ohci_device_isoc_abort(usb_xfer* xfer) {
    ohci_pipe* opipe = ohci_xfer2pipe(xfer);
    spl_guard s(IPL_USB);
    if (xfer->status != USBD_NOT_STARTED && xfer->status != USBD_IN_PROGRESS) {
        printf("ohci_device_isoc_abort: early return\n");
        return;
    }
    xfer->status = USBD_CANCELLED;
    auto* first = static_cast<ohci_soft_itd*>(xfer->hcpriv);
    if (first == nullptr) {
        usb_transfer_complete(xfer);
        return;
    }
    ohci_soft_ed* sed = opipe->sed;
    sed->ed.ed_flags |= OHCI_ED_SKIP;
    ohci_soft_itd* after = first;
    while (after->xfer == xfer) after = after->nextitd;
    delay(8000);                           // the controller leaves the endpoint within a frame
    sed->ed.ed_headp = after->physaddr;
    opipe->u.iso.inuse -= xfer->nframes;   // its frames are free again
    usb_transfer_complete(xfer);
    sed->ed.ed_flags &= ~OHCI_ED_SKIP;
}

// At IPL_USB: frees the transfer's descriptors; nothing when it has none.
void ohci_device_isoc_done(usb_xfer* xfer) {
    ohci_softc* sc = ohci_xfer2sc(xfer);
    for (auto* sitd = static_cast<ohci_soft_itd*>(xfer->hcpriv); sitd != nullptr && sitd->xfer == xfer;) {
        ohci_soft_itd* n = sitd->nextitd;
        bool last = sitd->flags & OHCI_CALL_DONE;
        ohci_free_sitd(sc, sitd);
        if (last) break;
        sitd = n;
    }
    xfer->hcpriv = nullptr;
}

void ohci_device_isoc_close(usb_pipe* pipe) {
    auto* opipe = reinterpret_cast<ohci_pipe*>(pipe);
    ohci_softc* sc = ohci_bus2sc(pipe->device->bus);
    spl_guard s(IPL_USB);
    opipe->sed->ed.ed_flags |= OHCI_ED_SKIP;
    ohci_rem_ed(opipe->sed, sc->sc_isoc_head);
    ohci_free_sed(sc, opipe->sed);
    ohci_free_sitd(sc, opipe->tail.itd);
}

}  // namespace

constinit const usb_pipe_methods ohci_device_ctrl_methods = {
    .transfer = ohci_device_ctrl_transfer,
    .start = ohci_device_ctrl_start,
    .abort = ohci_device_ctrl_abort,
    .close = ohci_device_ctrl_close,
    .cleartoggle = ohci_noop,
    .done = ohci_device_done,
};

constinit const usb_pipe_methods ohci_device_intr_methods = {
    .transfer = ohci_device_intr_transfer,
    .start = ohci_device_intr_start,
    .abort = ohci_device_intr_abort,
    .close = ohci_device_intr_close,
    .cleartoggle = ohci_device_clear_toggle,
    .done = ohci_device_intr_done,
};

constinit const usb_pipe_methods ohci_device_bulk_methods = {
    .transfer = ohci_device_bulk_transfer,
    .start = ohci_device_bulk_start,
    .abort = ohci_device_bulk_abort,
    .close = ohci_device_bulk_close,
    .cleartoggle = ohci_device_clear_toggle,
    .done = ohci_device_done,
};

constinit const usb_pipe_methods ohci_device_isoc_methods = {
    .transfer = ohci_device_isoc_transfer,
    .start = ohci_device_isoc_start,
    .abort = ohci_device_isoc_abort,
    .close = ohci_device_isoc_close,
    .cleartoggle = ohci_noop,
    .done = ohci_device_isoc_done,
};

// At IPL_USB.
void ohci_add_ed(ohci_soft_ed* sed, ohci_soft_ed* head) {
    spl_assert(IPL_USB);
    sed->next = head->next;
    sed->ed.ed_nexted = head->ed.ed_nexted;
    ohci_publish();
    head->next = sed;
    head->ed.ed_nexted = sed->physaddr;
}

// At IPL_USB.
void ohci_rem_ed(ohci_soft_ed* sed, ohci_soft_ed* head) {
    spl_assert(IPL_USB);
    ohci_soft_ed* p = head;
    while (p->next != nullptr && p->next != sed) p = p->next;
    if (p->next == nullptr) panic("ohci_rem_ed: ED not found\n");
    p->next = sed->next;
    p->ed.ed_nexted = sed->ed.ed_nexted;
}

// Fills descriptors from `sp` on for `alen` bytes of the transfer's DMA buffer, taking new
// ones as it goes; *ep is the last filled, and its successor is the new tail. A descriptor
// spans at most two pages; one that does not reach the end covers whole packets. No data is
// one zero-length packet.
usbd_status ohci_alloc_std_chain(ohci_pipe* opipe, ohci_softc* sc, uint32_t alen, int rd, usb_xfer* xfer,
                                 ohci_soft_td* sp, ohci_soft_td** ep) {
    uint32_t mps = ohci_pipe_maxp(&opipe->pipe);
    uint32_t tdflags = (rd ? OHCI_TD_IN : OHCI_TD_OUT) | OHCI_TD_NOCC | OHCI_TD_TOGGLE_CARRY | OHCI_TD_NOINTR |
                       ((xfer->flags & USBD_SHORT_XFER_OK) ? uint32_t{OHCI_TD_R} : 0u);
    // A zero-length transfer has no DMA buffer.
    uint32_t dataphys = alen == 0 ? 0 : usb_dmaaddr(&xfer->dmabuf);
    uint32_t endpage = ohci_page(dataphys + (alen == 0 ? 0 : alen - 1));
    bool force_short = alen != 0 && (xfer->flags & USBD_FORCE_SHORT_XFER) && alen % mps == 0;

    ohci_soft_td* cur = sp;
    for (;;) {
        ohci_soft_td* next = ohci_alloc_std(sc);
        if (next == nullptr) goto nomem;
        uint32_t curlen;
        if (alen == 0 || ohci_page(dataphys) == endpage || ohci_page(dataphys) + OHCI_PAGE_SIZE == endpage) {
            curlen = alen;
        } else {
            curlen = 2 * OHCI_PAGE_SIZE - ohci_page_offset(dataphys);
            curlen -= curlen % mps;
        }
        cur->td.td_flags = tdflags;
        cur->td.td_cbp = curlen == 0 ? 0 : dataphys;
        cur->td.td_nexttd = next->physaddr;
        cur->td.td_be = curlen == 0 ? 0 : dataphys + curlen - 1;
        cur->nexttd = next;
        cur->len = static_cast<uint16_t>(curlen);
        cur->flags = OHCI_ADD_LEN;
        cur->xfer = xfer;
        alen -= curlen;
        dataphys += curlen;
        if (alen == 0) break;
        cur = next;
    }
    if (force_short) {
        ohci_soft_td* zlp = cur->nexttd;
        ohci_soft_td* next = ohci_alloc_std(sc);
        if (next == nullptr) goto nomem_after;
        zlp->td.td_flags = tdflags;
        zlp->td.td_cbp = 0;
        zlp->td.td_nexttd = next->physaddr;
        zlp->td.td_be = ~0u;
        zlp->nexttd = next;
        zlp->len = 0;
        zlp->flags = 0;
        zlp->xfer = xfer;
        cur = zlp;
    }
    *ep = cur;
    return USBD_NORMAL_COMPLETION;

nomem_after:
    cur = cur->nexttd;                     // the allocated successor goes too
nomem:
    // Everything this call took after `sp`, which stays the caller's.
    for (ohci_soft_td* p = sp; p != cur;) {
        ohci_soft_td* n = p->nexttd;
        if (p != sp) ohci_free_std(sc, p);
        p = n;
    }
    if (cur != sp) ohci_free_std(sc, cur);
    sp->nexttd = nullptr;
    return USBD_NOMEM;
}

// At IPL_USB: frees descriptors from `std` along the chain, up to `stop`.
void ohci_free_std_chain(ohci_softc* sc, ohci_soft_td* std, ohci_soft_td* stop) {
    while (std != nullptr && std != stop) {
        ohci_soft_td* n = std->nexttd;
        ohci_free_std(sc, std);
        std = n;
    }
}

// Puts an interrupt endpoint under the least loaded tree node of the level its interval
// picks.
usbd_status ohci_setintr(ohci_softc* sc, ohci_pipe* opipe, int ival) {
    if (ival <= 0) {
        printf("ohci_setintr: 0 interval\n");
        return USBD_INVAL;
    }
    int npoll = OHCI_NO_INTRS;
    while (npoll > ival) npoll /= 2;
    int slots = OHCI_NO_INTRS / npoll;
    int best = npoll - 1;
    uint32_t bestbw = ~0u;
    for (int i = npoll - 1; i <= 2 * npoll - 2; ++i) {
        uint32_t bw = 0;
        for (int j = 0; j < slots; ++j) bw += sc->sc_bws[(i * slots + j) % OHCI_NO_INTRS];
        if (bw < bestbw) {
            best = i;
            bestbw = bw;
        }
    }
    spl_guard s(IPL_USB);
    ohci_add_ed(opipe->sed, sc->sc_eds[best]);
    for (int j = 0; j < slots; ++j) sc->sc_bws[(best * slots + j) % OHCI_NO_INTRS]++;
    opipe->u.intr.nslots = slots;
    opipe->u.intr.pos = best;
    return USBD_NORMAL_COMPLETION;
}

usbd_status ohci_open(usb_pipe* pipe) {
    usb_device* dev = pipe->device;
    ohci_softc* sc = ohci_bus2sc(dev->bus);
    usb_endpoint_descriptor* ed = pipe->endpoint->edesc;
    auto* opipe = reinterpret_cast<ohci_pipe*>(pipe);
    if (sc->sc_dying) return USBD_IOERROR;

    if (dev->address == sc->sc_addr) {
        switch (ed->bEndpointAddress) {
        case 0:
            pipe->methods = &ohci_root_ctrl_methods;
            return USBD_NORMAL_COMPLETION;
        case UE_DIR_IN | 1:
            pipe->methods = &ohci_root_intr_methods;
            return USBD_NORMAL_COMPLETION;
        default:
            return USBD_INVAL;
        }
    }

    uint8_t xfertype = ue_get_xfertype(ed->bmAttributes);
    uint32_t mps = usb_getw(ed->wMaxPacketSize);
    // A packet size of 0 would divide the chain builder by zero.
    if (mps == 0) return USBD_INVAL;
    ohci_soft_ed* sed = ohci_alloc_sed(sc);
    if (sed == nullptr) return USBD_NOMEM;
    opipe->sed = sed;
    uint32_t fmt, tdphys;
    if (xfertype == UE_ISOCHRONOUS) {
        ohci_soft_itd* sitd = ohci_alloc_sitd(sc);
        if (sitd == nullptr) {
            ohci_free_sed(sc, sed);
            return USBD_NOMEM;
        }
        opipe->tail.itd = sitd;
        tdphys = sitd->physaddr;
        fmt = OHCI_ED_FORMAT_ISO | (ue_is_in(ed->bEndpointAddress) ? OHCI_ED_DIR_IN : OHCI_ED_DIR_OUT);
    } else {
        ohci_soft_td* std = ohci_alloc_std(sc);
        if (std == nullptr) {
            ohci_free_sed(sc, sed);
            return USBD_NOMEM;
        }
        opipe->tail.td = std;
        tdphys = std->physaddr;
        fmt = OHCI_ED_FORMAT_GEN | OHCI_ED_DIR_TD;
    }
    undo release([&] {
        if (xfertype == UE_ISOCHRONOUS) ohci_free_sitd(sc, opipe->tail.itd);
        else ohci_free_std(sc, opipe->tail.td);
        ohci_free_sed(sc, sed);
    });
    sed->ed.ed_flags = ohci_ed_set_fa(dev->address) | ohci_ed_set_en(ue_get_addr(ed->bEndpointAddress)) |
                       (dev->speed == USB_SPEED_LOW ? uint32_t{OHCI_ED_SPEED} : 0u) | fmt | ohci_ed_set_maxp(mps);
    sed->ed.ed_headp = sed->ed.ed_tailp = tdphys;

    switch (xfertype) {
    case UE_CONTROL: {
        pipe->methods = &ohci_device_ctrl_methods;
        if (usb_allocmem(&sc->sc_bus, sizeof(usb_device_request), 0, &opipe->u.ctl.reqdma) != USBD_NORMAL_COMPLETION)
            return USBD_NOMEM;
        spl_guard s(IPL_USB);
        ohci_add_ed(sed, sc->sc_ctrl_head);
        break;
    }
    case UE_INTERRUPT: {
        pipe->methods = &ohci_device_intr_methods;
        int ival = pipe->interval == USBD_DEFAULT_INTERVAL ? ed->bInterval : pipe->interval;
        usbd_status err = ohci_setintr(sc, opipe, ival);
        if (err != USBD_NORMAL_COMPLETION) return err;
        break;
    }
    case UE_ISOCHRONOUS:
        pipe->methods = &ohci_device_isoc_methods;
        ohci_setup_isoc(pipe);
        break;
    case UE_BULK: {
        pipe->methods = &ohci_device_bulk_methods;
        spl_guard s(IPL_USB);
        ohci_add_ed(sed, sc->sc_bulk_head);
        break;
    }
    }
    release.keep();
    return USBD_NORMAL_COMPLETION;
}
