// uhci transfers: descriptor chains, the control, bulk and interrupt queue heads and the
// isochronous frame descriptors, the schedule lists they are linked into, and the pipe
// methods of pipes to devices; see uhcivar.h.
//
// Rules:
// - Chains are built from their last descriptor to their first, so that each is complete
//   before anything points at it; a queue head joins its list only once its element link
//   is set.
// - Removing a queue head terminates its element link and gives the controller 5 us before
//   its predecessor skips it; what was removed is freed only once the controller cannot
//   reach it (completion, or a 2 ms wait when a pipe closes).
// - A chain is never empty: a transfer of no bytes is one zero-length packet.
#include "dev/usb/uhcivar.h"

#include "arch/i386/clock.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/usb/usb_mem.h"
#include "dev/usb/usbdi.h"

namespace {
// Turns transfers into descriptors the controller can execute, links them into its schedule and
// takes them out again. uhci_open picks a method table by endpoint type; its start method builds a
// chain, points a queue head at it and registers the transfer's intr_info, and its done method
// unregisters it and releases the chain. Control and bulk queue heads are linked per transfer,
// interrupt ones stay linked from open to close, and isochronous pipes own one descriptor in each
// virtual frame. The schedule keeps two parallel sets of links, software pointers and physical
// addresses, which change together at IPL_USB.
usbd_status uhci_device_ctrl_start(usb_xfer* xfer);
void uhci_device_ctrl_abort(usb_xfer* xfer) { uhci_abort_xfer(xfer, USBD_CANCELLED); }
void uhci_device_ctrl_close(usb_pipe* pipe);
void uhci_device_ctrl_done(usb_xfer* xfer);
usbd_status uhci_device_intr_start(usb_xfer* xfer);
void uhci_device_intr_abort(usb_xfer* xfer);
void uhci_device_intr_close(usb_pipe* pipe);
void uhci_device_intr_done(usb_xfer* xfer);
usbd_status uhci_device_bulk_start(usb_xfer* xfer);
void uhci_device_bulk_abort(usb_xfer* xfer) { uhci_abort_xfer(xfer, USBD_CANCELLED); }
void uhci_device_bulk_close(usb_pipe* pipe);
void uhci_device_bulk_done(usb_xfer* xfer);
usbd_status uhci_device_isoc_transfer(usb_xfer* xfer);
usbd_status uhci_device_isoc_start(usb_xfer* xfer);
void uhci_device_isoc_abort(usb_xfer* xfer);
void uhci_device_isoc_close(usb_pipe* pipe);
void uhci_device_isoc_done(usb_xfer* xfer);
// Makes the next chain begin with DATA0, which is what a device expects after a halt on the
// endpoint is cleared.
void uhci_device_clear_toggle(usb_pipe* pipe) { uhci_pipe_of(pipe)->nexttoggle = 0; }
}  // namespace

void uhci_noop(usb_pipe*) {}

// Queues the transfer and starts the pipe when it was idle. What gets started is the head of the
// queue.
usbd_status uhci_queue_transfer(usb_xfer* xfer) {
    usbd_status err = usb_insert_transfer(xfer);
    if (err != USBD_NORMAL_COMPLETION) return err;   // queued behind a running transfer
    return xfer->pipe->methods->start(xfer->pipe->queue.first);
}

// Control pipes need no toggle reset from outside, since uhci_device_request sets the toggles
// afresh for each request.
constinit const usb_pipe_methods uhci_device_ctrl_methods = {
    .transfer = uhci_queue_transfer, .start = uhci_device_ctrl_start, .abort = uhci_device_ctrl_abort,
    .close = uhci_device_ctrl_close, .cleartoggle = uhci_noop, .done = uhci_device_ctrl_done,
};
constinit const usb_pipe_methods uhci_device_intr_methods = {
    .transfer = uhci_queue_transfer, .start = uhci_device_intr_start, .abort = uhci_device_intr_abort,
    .close = uhci_device_intr_close, .cleartoggle = uhci_device_clear_toggle, .done = uhci_device_intr_done,
};
constinit const usb_pipe_methods uhci_device_bulk_methods = {
    .transfer = uhci_queue_transfer, .start = uhci_device_bulk_start, .abort = uhci_device_bulk_abort,
    .close = uhci_device_bulk_close, .cleartoggle = uhci_device_clear_toggle, .done = uhci_device_bulk_done,
};
// Isochronous pipes have a transfer method of their own, because frames are filled in even while
// an earlier transfer is running. Their packets do not alternate data toggles, so there is nothing
// to clear.
constinit const usb_pipe_methods uhci_device_isoc_methods = {
    .transfer = uhci_device_isoc_transfer, .start = uhci_device_isoc_start, .abort = uhci_device_isoc_abort,
    .close = uhci_device_isoc_close, .cleartoggle = uhci_noop, .done = uhci_device_isoc_done,
};

namespace {
// Yields the descriptor's low-speed bit or 0, which lets it be ORed into a status word and also
// tested as a condition.
uint32_t uhci_ls_bit(const usb_pipe* pipe) { return pipe->device->speed == USB_SPEED_LOW ? uint32_t{UHCI_TD_LS} : 0u; }

usbd_status uhci_setintr(uhci_softc* sc, uhci_pipe* upipe, int ival);
usbd_status uhci_setup_isoc(usb_pipe* pipe);

// Appends a queue head after `end` (which becomes it), taking over end's successor.
void uhci_append_qh(uhci_soft_qh* sqh, uhci_soft_qh*& end) {
    spl_assert(IPL_USB);
    // The new queue head gets its successor before its predecessor points at it. In the other
    // order a controller passing through would follow a stale link.
    sqh->hlink = end->hlink;
    sqh->qh.qh_hlink = end->qh.qh_hlink;
    end->hlink = sqh;
    // From this store on the controller can reach the queue head.
    end->qh.qh_hlink = sqh->physaddr | UHCI_PTR_QH;
    end = sqh;
}

// Unlinks a queue head of the list start .. end. One not on it is left alone: the walk never
// runs past the list's end (beyond which the reclamation loop may turn back).
void uhci_unlink_qh(uhci_soft_qh* sqh, uhci_soft_qh* start, uhci_soft_qh*& end) {
    spl_assert(IPL_USB);
    // A terminated element link stops the controller from starting more descriptors of this queue,
    // and the delay lets it finish with the current one. A link already terminated needs no wait.
    if (!(sqh->qh.qh_elink & UHCI_PTR_T)) {
        sqh->qh.qh_elink = UHCI_PTR_T;
        delay(5);
    }
    // Start is a fixed head that is not itself removed, so the queue head sought has a
    // predecessor. In a list S, A, B with end at B, removing B stops the walk at A and A becomes
    // the end.
    uhci_soft_qh* pqh = start;
    while (pqh != end && pqh->hlink != sqh) pqh = pqh->hlink;
    if (pqh->hlink != sqh) {
        printf("uhci: queue head %p not on its list\n", static_cast<void*>(sqh));
        return;
    }
    // The removed queue head keeps its own horizontal link, so a controller standing on it still
    // finds its way onward during the delay.
    pqh->hlink = sqh->hlink;
    pqh->qh.qh_hlink = sqh->qh.qh_hlink;
    delay(5);
    if (end == sqh) end = pqh;
}

// Points a queue head at a chain. If the queue head is already linked, the second store is what
// sets the controller to work, so the chain has to be complete by now.
void uhci_arm_element(uhci_soft_qh* sqh, uhci_soft_td* std) {
    sqh->elink = std;
    sqh->qh.qh_elink = std->physaddr;
}
}  // namespace

void uhci_add_ls_ctrl(uhci_softc* sc, uhci_soft_qh* sqh) { uhci_append_qh(sqh, sc->sc_lctl_end); }
void uhci_add_hs_ctrl(uhci_softc* sc, uhci_soft_qh* sqh) { uhci_append_qh(sqh, sc->sc_hctl_end); }
void uhci_add_bulk(uhci_softc* sc, uhci_soft_qh* sqh) {
    // The queue head is appended before the loop is closed, and the loop count grows once per
    // linked bulk queue head.
    uhci_append_qh(sqh, sc->sc_bulk_end);
    uhci_add_loop(sc);
}
void uhci_remove_ls_ctrl(uhci_softc* sc, uhci_soft_qh* sqh) { uhci_unlink_qh(sqh, sc->sc_lctl_start, sc->sc_lctl_end); }
void uhci_remove_hs_ctrl(uhci_softc* sc, uhci_soft_qh* sqh) { uhci_unlink_qh(sqh, sc->sc_hctl_start, sc->sc_hctl_end); }
void uhci_remove_bulk(uhci_softc* sc, uhci_soft_qh* sqh) {
    uhci_unlink_qh(sqh, sc->sc_bulk_start, sc->sc_bulk_end);
    uhci_rem_loop(sc);
}

// While bulk queue heads are linked, the last queue head points back at the full-speed
// control list, so that the controller keeps using what is left of each frame. Only the
// hardware link loops: software walks still end at the last queue head.
void uhci_add_loop(uhci_softc* sc) {
    // Only the step from 0 to 1 closes the loop; further bulk transfers just count.
    if (++sc->sc_loops == 1) sc->sc_last_qh->qh.qh_hlink = sc->sc_hctl_start->physaddr | UHCI_PTR_QH;
}
void uhci_rem_loop(uhci_softc* sc) {
    // The last bulk queue head to leave opens the loop again. With no work left, a closed loop
    // would keep the controller circling through empty queues for the rest of the frame.
    if (sc->sc_loops > 0 && --sc->sc_loops == 0) sc->sc_last_qh->qh.qh_hlink = UHCI_PTR_T;
}

// The position was chosen by uhci_setintr. The bandwidth figure counts queue heads per virtual
// frame, and uhci_setintr reads it to place the next pipe.
void uhci_add_intr(uhci_softc* sc, uhci_soft_qh* sqh) {
    uhci_vframe& vf = sc->sc_vframes[sqh->pos];
    uhci_append_qh(sqh, vf.eqh);
    vf.bandwidth++;
}
void uhci_remove_intr(uhci_softc* sc, uhci_soft_qh* sqh) {
    uhci_vframe& vf = sc->sc_vframes[sqh->pos];
    uhci_unlink_qh(sqh, vf.hqh, vf.eqh);
    if (vf.bandwidth > 0) vf.bandwidth--;
}

// Builds the descriptors for len bytes in packets of the endpoint's maximum size and returns the
// first and last through sp and ep. Neither is written on failure, and the pipe's toggle is then
// unchanged. The buffer is addressed as one contiguous range of bus addresses.
usbd_status uhci_alloc_std_chain(uhci_pipe* upipe, uhci_softc* sc, uint32_t len, int rd, uint16_t flags,
                                 usb_dma* dma, uhci_soft_td** sp, uhci_soft_td** ep) {
    usb_pipe* pipe = &upipe->pipe;
    uint32_t maxp = usb_getw(pipe->endpoint->edesc->wMaxPacketSize);
    if (maxp == 0) {
        printf("uhci_alloc_std_chain: maxp=0\n");
        return USBD_INVAL;
    }
    // Rounds up: 130 bytes in packets of 64 take three descriptors of 64, 64 and 2.
    uint32_t ntd = (len + maxp - 1) / maxp;
    // The data ends on a packet boundary here, so the receiver needs an empty packet to see the
    // end: 128 bytes then also take three descriptors, the last of length 0.
    if ((flags & USBD_FORCE_SHORT_XFER) && len % maxp == 0) ntd++;
    if (ntd == 0) ntd = 1;                 // no bytes: one zero-length packet
    uint32_t addr = pipe->device->address;
    uint32_t endpt = ue_get_addr(pipe->endpoint->edesc->bEndpointAddress);
    // The error counter of 3 lets the controller retry a failing packet before it gives up on the
    // descriptor.
    uint32_t status = uhci_td_errcnt(3) | UHCI_TD_ACTIVE | UHCI_TD_ZERO_ACTLEN | uhci_ls_bit(pipe);
    // Short packet detect makes the controller stop and report when a packet comes in smaller than
    // asked for.
    if (flags & USBD_SHORT_XFER_OK) status |= UHCI_TD_SPD;
    int tog = upipe->nexttoggle;

    // All descriptors are obtained in one call, so there is no half-built chain to give back when
    // memory runs out.
    uhci_soft_td* run = uhci_alloc_std_run(sc, ntd);
    if (run == nullptr) return USBD_NOMEM;
    const uint32_t token = (rd ? UHCI_TD_PID_IN : UHCI_TD_PID_OUT) | uhci_td_set_endpt(endpt) | uhci_td_set_devaddr(addr);
    const uint32_t base = len != 0 ? usb_dmaaddr(dma) : 0;

    uhci_soft_td* next = nullptr;
    // Counts down from ntd - 1 to 0; the unsigned i is tested before it is decremented and so does
    // not wrap inside the body.
    for (uint32_t i = ntd; i-- > 0;) {
        uhci_soft_td* std = run;
        // Has to be read before link.std is overwritten below, as the unused descriptors are
        // strung on the same field.
        run = run->link.std;
        uint32_t offs = i * maxp;
        // An offset at or past len belongs to an empty packet. For 130 bytes, i = 2 gives offset
        // 128 and length 2.
        uint32_t l = offs < len ? (len - offs < maxp ? len - offs : maxp) : 0;
        std->link.std = next;
        // The depth-first bit lets the controller go on to the next descriptor of this chain in
        // the same pass instead of moving on to the next queue head.
        std->td.td_link = next != nullptr ? next->physaddr | UHCI_PTR_VF : UHCI_PTR_T | UHCI_PTR_VF;
        std->td.td_status = status;
        // Toggles alternate from the pipe's current one: starting at 1 with three packets they are
        // 1, 0, 1.
        std->td.td_token = token | uhci_td_set_dt((tog + i) & 1) | uhci_td_set_maxlen(l);
        std->td.td_buffer = l != 0 ? base + offs : 0;
        if (i == ntd - 1) *ep = std;
        next = std;
    }
    *sp = next;
    // The next transfer carries on where this one ends; in the example above that is 0. Device and
    // host would otherwise disagree and packets be dropped as repeats.
    upipe->nexttoggle = (tog + ntd) & 1;
    return USBD_NORMAL_COMPLETION;
}

usbd_status uhci_open(usb_pipe* pipe) {
    uhci_softc* sc = uhci_bus2sc(pipe->device->bus);
    uhci_pipe* upipe = uhci_pipe_of(pipe);
    const usb_endpoint_descriptor* ed = pipe->endpoint->edesc;
    upipe->nexttoggle = 0;
    upipe->aborting = 0;

    // The root hub is no device on the wire, so its pipes get the software methods. An endpoint it
    // does not have is refused.
    if (pipe->device->address == sc->sc_addr) {
        switch (ed->bEndpointAddress) {
        case 0: pipe->methods = &uhci_root_ctrl_methods; return USBD_NORMAL_COMPLETION;
        case UE_DIR_IN | 1: pipe->methods = &uhci_root_intr_methods; return USBD_NORMAL_COMPLETION;
        default: return USBD_INVAL;
        }
    }
    switch (ue_get_xfertype(ed->bmAttributes)) {
    case UE_CONTROL: {
        pipe->methods = &uhci_device_ctrl_methods;
        auto& c = upipe->u.ctl;
        // Each allocation is tried only if the one before succeeded, so a null c.stat covers all
        // three failures and the cleanup frees exactly those that are not null.
        c.sqh = uhci_alloc_sqh(sc);
        c.setup = c.sqh != nullptr ? uhci_alloc_std(sc) : nullptr;
        c.stat = c.setup != nullptr ? uhci_alloc_std(sc) : nullptr;
        if (c.stat == nullptr || usb_allocmem(&sc->sc_bus, sizeof(usb_device_request), 0, &c.reqdma) != 0) {
            if (c.stat != nullptr) uhci_free_std(sc, c.stat);
            if (c.setup != nullptr) uhci_free_std(sc, c.setup);
            if (c.sqh != nullptr) uhci_free_sqh(sc, c.sqh);
            return USBD_NOMEM;
        }
        return USBD_NORMAL_COMPLETION;
    }
    case UE_INTERRUPT:
        pipe->methods = &uhci_device_intr_methods;
        // The endpoint's own bInterval applies unless the caller asked for a specific interval.
        return uhci_setintr(sc, upipe, pipe->interval == USBD_DEFAULT_INTERVAL ? ed->bInterval : pipe->interval);
    case UE_ISOCHRONOUS:
        pipe->methods = &uhci_device_isoc_methods;
        return uhci_setup_isoc(pipe);
    case UE_BULK:
        pipe->methods = &uhci_device_bulk_methods;
        // Just the queue head belongs to the pipe; the descriptors come and go with each transfer.
        upipe->u.bulk.sqh = uhci_alloc_sqh(sc);
        return upipe->u.bulk.sqh != nullptr ? USBD_NORMAL_COMPLETION : USBD_NOMEM;
    }
    return USBD_INVAL;
}

// ---- control

namespace {
// Builds a control transfer (SETUP, data stages, the status stage) and links it in.
usbd_status uhci_device_request(usb_xfer* xfer) {
    uhci_softc* sc = uhci_xfer2sc(xfer);
    uhci_pipe* upipe = uhci_pipe_of(xfer->pipe);
    const usb_device_request* req = &xfer->request;
    uint32_t addr = xfer->pipe->device->address;
    uint32_t endpt = ue_get_addr(xfer->pipe->endpoint->edesc->bEndpointAddress);
    int isread = ut_is_read(req->bmRequestType);
    uint32_t len = usb_getw(req->wLength);
    uint32_t ls = uhci_ls_bit(xfer->pipe);
    uhci_soft_td* setup = upipe->u.ctl.setup;
    uhci_soft_td* stat = upipe->u.ctl.stat;
    uhci_soft_qh* sqh = upipe->u.ctl.sqh;

    // Without a data stage the SETUP descriptor leads straight to the status stage.
    uhci_soft_td* next = stat;
    if (len != 0) {
        // SETUP goes out as DATA0, so the data stage starts with DATA1 whatever the previous
        // request left behind.
        upipe->nexttoggle = 1;
        uhci_soft_td* data;
        uhci_soft_td* dataend;
        usbd_status err = uhci_alloc_std_chain(upipe, sc, len, isread, xfer->flags, &xfer->dmabuf, &data, &dataend);
        if (err != USBD_NORMAL_COMPLETION) return err;
        // Replaces the terminator that uhci_alloc_std_chain left on the last descriptor.
        dataend->link.std = stat;
        dataend->td.td_link = stat->physaddr | UHCI_PTR_VF;
        next = data;
    }
    // Kept for uhci_device_ctrl_done, which uses it to tell whether there is a data chain to free.
    upipe->u.ctl.length = len;
    // The controller fetches the eight request bytes by bus address, so they are copied into the
    // pipe's DMA memory.
    memcpy(usb_kernaddr(&upipe->u.ctl.reqdma), req, sizeof *req);

    setup->link.std = next;
    setup->td.td_link = next->physaddr | UHCI_PTR_VF;
    setup->td.td_status = uhci_td_errcnt(3) | ls | UHCI_TD_ACTIVE | UHCI_TD_ZERO_ACTLEN;
    setup->td.td_token = UHCI_TD_PID_SETUP | uhci_td_set_maxlen(sizeof *req) | uhci_td_set_endpt(endpt) |
                         uhci_td_set_devaddr(addr) | uhci_td_set_dt(0);
    setup->td.td_buffer = usb_dmaaddr(&upipe->u.ctl.reqdma);

    stat->link.std = nullptr;
    stat->td.td_link = UHCI_PTR_T;
    // The interrupt is requested on the status stage, which completes the transfer as a whole.
    stat->td.td_status = uhci_td_errcnt(3) | ls | UHCI_TD_ACTIVE | UHCI_TD_IOC | UHCI_TD_ZERO_ACTLEN;
    // The status stage runs against the data direction, OUT after a read and IN otherwise, and
    // uses DATA1.
    stat->td.td_token = (isread ? UHCI_TD_PID_OUT : UHCI_TD_PID_IN) | uhci_td_set_maxlen(0) |
                        uhci_td_set_endpt(endpt) | uhci_td_set_devaddr(addr) | uhci_td_set_dt(1);
    stat->td.td_buffer = 0;

    uhci_intr_info* ii = &uhci_xfer_of(xfer)->iinfo;
    ii->stdstart = setup;
    ii->stdend = stat;
    // Done while the queue head is still off the schedule, so the controller finds it ready the
    // moment it is linked.
    uhci_arm_element(sqh, setup);

    spl_guard s(IPL_USB);
    // Must pick the same list as uhci_device_ctrl_done, which decides by the same device speed.
    if (ls) uhci_add_ls_ctrl(sc, sqh);
    else uhci_add_hs_ctrl(sc, sqh);
    uhci_activate_xfer(sc, ii, true);
    xfer->status = USBD_IN_PROGRESS;
    return USBD_NORMAL_COMPLETION;
}

usbd_status uhci_device_ctrl_start(usb_xfer* xfer) {
    uhci_softc* sc = uhci_xfer2sc(xfer);
    if (sc->sc_dying) return USBD_IOERROR;
    usbd_status err = uhci_device_request(xfer);
    if (err != USBD_NORMAL_COMPLETION) return err;
    // In polling mode no interrupt will finish the transfer, so it is waited for here.
    if (sc->sc_bus.use_polling) uhci_waitintr(sc, xfer);
    return USBD_IN_PROGRESS;
}

void uhci_device_ctrl_done(usb_xfer* xfer) {
    uhci_softc* sc = uhci_xfer2sc(xfer);
    uhci_pipe* upipe = uhci_pipe_of(xfer->pipe);
    uhci_intr_info* ii = &uhci_xfer_of(xfer)->iinfo;
    uhci_del_intr_info(ii);
    if (ii->stdstart == nullptr) return;   // never started
    // Unlinked before the data descriptors are freed, or the controller could still walk into
    // memory handed to another transfer.
    if (xfer->pipe->device->speed == USB_SPEED_LOW) uhci_remove_ls_ctrl(sc, upipe->u.ctl.sqh);
    else uhci_remove_hs_ctrl(sc, upipe->u.ctl.sqh);
    // The SETUP and status descriptors belong to the pipe and are used again by the next request,
    // so the chain is freed from the first data descriptor with the status descriptor as its stop.
    if (upipe->u.ctl.length != 0) uhci_free_std_chain(sc, upipe->u.ctl.setup->link.std, upipe->u.ctl.stat);
    ii->stdstart = ii->stdend = nullptr;
}

// The pipe's queue head, descriptors and request memory go back to their pools: a device's
// default pipe is opened and closed once per attach, and nothing of it runs by now.
void uhci_device_ctrl_close(usb_pipe* pipe) {
    // The four resources are those uhci_open acquired for a control pipe.
    uhci_softc* sc = uhci_bus2sc(pipe->device->bus);
    auto& c = uhci_pipe_of(pipe)->u.ctl;
    uhci_free_std(sc, c.stat);
    uhci_free_std(sc, c.setup);
    uhci_free_sqh(sc, c.sqh);
    usb_freemem(&sc->sc_bus, &c.reqdma);
}

// ---- bulk

usbd_status uhci_device_bulk_start(usb_xfer* xfer) {
    uhci_softc* sc = uhci_xfer2sc(xfer);
    if (sc->sc_dying) return USBD_IOERROR;
    uhci_pipe* upipe = uhci_pipe_of(xfer->pipe);
    // The direction is a property of the endpoint address here; control transfers take it from the
    // request instead.
    int isread = ue_is_in(xfer->pipe->endpoint->edesc->bEndpointAddress);
    upipe->u.bulk.isread = isread;
    upipe->u.bulk.length = xfer->length;
    uhci_soft_td* data;
    uhci_soft_td* dataend;
    usbd_status err = uhci_alloc_std_chain(upipe, sc, xfer->length, isread, xfer->flags, &xfer->dmabuf, &data, &dataend);
    if (err != USBD_NORMAL_COMPLETION) return err;
    // One interrupt for the whole chain, raised by its last descriptor.
    dataend->td.td_status |= UHCI_TD_IOC;

    uhci_intr_info* ii = &uhci_xfer_of(xfer)->iinfo;
    ii->stdstart = data;
    ii->stdend = dataend;
    uhci_arm_element(upipe->u.bulk.sqh, data);
    {
        // Linking, registering and the status change form one step as seen by the interrupt
        // handler. The block ends before the polling wait.
        spl_guard s(IPL_USB);
        uhci_add_bulk(sc, upipe->u.bulk.sqh);
        uhci_activate_xfer(sc, ii, true);
        xfer->status = USBD_IN_PROGRESS;
    }
    if (sc->sc_bus.use_polling) uhci_waitintr(sc, xfer);
    return USBD_IN_PROGRESS;
}

void uhci_device_bulk_done(usb_xfer* xfer) {
    uhci_softc* sc = uhci_xfer2sc(xfer);
    uhci_pipe* upipe = uhci_pipe_of(xfer->pipe);
    uhci_intr_info* ii = &uhci_xfer_of(xfer)->iinfo;
    uhci_del_intr_info(ii);
    // A null stdstart means no chain was armed, so the queue head is not linked and there is
    // nothing to free.
    if (ii->stdstart == nullptr) return;
    // Also gives up this transfer's share of the reclamation loop. The chain is freed after it,
    // once the queue head no longer leads there.
    uhci_remove_bulk(sc, upipe->u.bulk.sqh);
    uhci_free_std_chain(sc, ii->stdstart, nullptr);
    ii->stdstart = ii->stdend = nullptr;
}

void uhci_device_bulk_close(usb_pipe* pipe) {
    uhci_free_sqh(uhci_bus2sc(pipe->device->bus), uhci_pipe_of(pipe)->u.bulk.sqh);
}

// ---- interrupt

// Places the pipe's queue heads, one every `ival` frames, at the least loaded offset.
usbd_status uhci_setintr(uhci_softc* sc, uhci_pipe* upipe, int ival) {
    if (ival == 0) {
        printf("uhci_setintr: 0 interval\n");
        return USBD_INVAL;
    }
    // The schedule repeats after UHCI_VFRAMELIST_COUNT frames, so a longer interval cannot be
    // expressed and is shortened to one poll per round.
    if (ival > UHCI_VFRAMELIST_COUNT) ival = UHCI_VFRAMELIST_COUNT;
    // Rounds up so that the gap between polls does not exceed ival. An interval of half the frame
    // count gives 2 queue heads, one of the full count gives 1.
    int npoll = (UHCI_VFRAMELIST_COUNT + ival - 1) / ival;
    auto** qhs = static_cast<uhci_soft_qh**>(malloc(npoll * sizeof(uhci_soft_qh*), M_USB_HC, 0));
    if (qhs == nullptr) return USBD_NOMEM;

    int best = 0;
    unsigned bestbw = ~0u;
    // Each offset is charged the sum of the loads of the frames it would use. Ties keep the lower
    // offset: loads of 2, 1, 1 choose offset 1.
    for (int offs = 0; offs < ival; ++offs) {
        unsigned bw = 0;
        for (int j = 0; j < npoll; ++j) bw += sc->sc_vframes[(offs + j * ival) % UHCI_VFRAMELIST_COUNT].bandwidth;
        if (bw < bestbw) {
            bestbw = bw;
            best = offs;
        }
    }
    // Every queue head first, so that a pool that cannot grow leaves the schedule as it was.
    for (int j = 0; j < npoll; ++j) {
        uhci_soft_qh* sqh = uhci_alloc_sqh(sc);
        if (sqh == nullptr) {
            while (j-- > 0) uhci_free_sqh(sc, qhs[j]);
            free(qhs, M_USB_HC);
            return USBD_NOMEM;
        }
        sqh->elink = nullptr;
        // Linked but idle: the controller passes over a terminated queue head until uhci_intr_arm
        // points it at a chain.
        sqh->qh.qh_elink = UHCI_PTR_T;
        // For best = 1 and ival = 8 the positions are 1, 9, 17 and so on. uhci_add_intr and
        // uhci_remove_intr find the frame's list by this value.
        sqh->pos = (best + j * ival) % UHCI_VFRAMELIST_COUNT;
        qhs[j] = sqh;
    }
    upipe->u.intr.npoll = npoll;
    upipe->u.intr.qhs = qhs;
    // Allocation is over by now, so only the linking runs at raised priority.
    spl_guard s(IPL_USB);
    for (int j = 0; j < npoll; ++j) uhci_add_intr(sc, qhs[j]);
    return USBD_NORMAL_COMPLETION;
}

// Builds the IN chain of an interrupt transfer and points every queue head of the pipe at it.
usbd_status uhci_intr_arm(uhci_softc* sc, usb_xfer* xfer) {
    uhci_pipe* upipe = uhci_pipe_of(xfer->pipe);
    uhci_soft_td* data;
    uhci_soft_td* dataend;
    usbd_status err = uhci_alloc_std_chain(upipe, sc, xfer->length, 1, xfer->flags, &xfer->dmabuf, &data, &dataend);
    if (err != USBD_NORMAL_COMPLETION) return err;
    dataend->td.td_status |= UHCI_TD_IOC;
    uhci_intr_info* ii = &uhci_xfer_of(xfer)->iinfo;
    ii->stdstart = data;
    ii->stdend = dataend;
    // All queue heads share one chain, so whichever frame comes up next carries the transfer on.
    for (int i = 0; i < upipe->u.intr.npoll; ++i) uhci_arm_element(upipe->u.intr.qhs[i], data);
    xfer->status = USBD_IN_PROGRESS;
    return USBD_NORMAL_COMPLETION;
}

usbd_status uhci_device_intr_start(usb_xfer* xfer) {
    uhci_softc* sc = uhci_xfer2sc(xfer);
    if (sc->sc_dying) return USBD_IOERROR;
    // Held across building and registering, because these queue heads are already in the schedule
    // and the transfer can finish as soon as it is armed.
    spl_guard s(IPL_USB);
    usbd_status err = uhci_intr_arm(sc, xfer);
    if (err != USBD_NORMAL_COMPLETION) return err;
    uhci_activate_xfer(sc, &uhci_xfer_of(xfer)->iinfo, false);
    return USBD_IN_PROGRESS;
}

void uhci_device_intr_abort(usb_xfer* xfer) {
    // Cleared before the abort, so that the pipe no longer names this transfer as its repeating
    // one.
    if (xfer->pipe->intrxfer == xfer) xfer->pipe->intrxfer = nullptr;
    uhci_abort_xfer(xfer, USBD_CANCELLED);
}

void uhci_device_intr_done(usb_xfer* xfer) {
    uhci_softc* sc = uhci_xfer2sc(xfer);
    uhci_pipe* upipe = uhci_pipe_of(xfer->pipe);
    uhci_intr_info* ii = &uhci_xfer_of(xfer)->iinfo;
    if (ii->stdstart == nullptr) {
        uhci_del_intr_info(ii);
        return;
    }
    // Every queue head of the pipe lets go of the chain before it is freed, since each of them
    // points at it.
    for (int i = 0; i < upipe->u.intr.npoll; ++i) {
        upipe->u.intr.qhs[i]->elink = nullptr;
        upipe->u.intr.qhs[i]->qh.qh_elink = UHCI_PTR_T;
    }
    uhci_free_std_chain(sc, ii->stdstart, nullptr);
    ii->stdstart = ii->stdend = nullptr;
    // A repeating transfer gets a new chain while its intr_info stays registered, so it needs no
    // new start. If the chain cannot be built, the transfer is unregistered like one that does not
    // repeat.
    if (xfer->pipe->repeat && uhci_intr_arm(sc, xfer) == USBD_NORMAL_COMPLETION) return;   // stays active
    uhci_del_intr_info(ii);
}

void uhci_device_intr_close(usb_pipe* pipe) {
    uhci_softc* sc = uhci_bus2sc(pipe->device->bus);
    auto& in = uhci_pipe_of(pipe)->u.intr;
    {
        spl_guard s(IPL_USB);
        // Unlinking comes first, then the wait, then the freeing: memory is returned once the
        // controller has moved on to a later frame.
        for (int i = 0; i < in.npoll; ++i) uhci_remove_intr(sc, in.qhs[i]);
    }
    usb_delay_ms(&sc->sc_bus, 2);          // the controller may still be in one of them
    for (int i = 0; i < in.npoll; ++i) uhci_free_sqh(sc, in.qhs[i]);
    free(in.qhs, M_USB_HC);
    in.qhs = nullptr;
    in.npoll = 0;
}

// ---- isochronous

// One descriptor per virtual frame, right after the frame's head descriptor.
usbd_status uhci_setup_isoc(usb_pipe* pipe) {
    uhci_softc* sc = uhci_bus2sc(pipe->device->bus);
    uhci_pipe* upipe = uhci_pipe_of(pipe);
    uint8_t ea = pipe->endpoint->edesc->bEndpointAddress;
    uint32_t token = (ue_is_in(ea) ? UHCI_TD_PID_IN : UHCI_TD_PID_OUT) | uhci_td_set_maxlen(0) |
                     uhci_td_set_endpt(ue_get_addr(ea)) | uhci_td_set_devaddr(pipe->device->address);
    auto** stds = static_cast<uhci_soft_td**>(malloc(UHCI_VFRAMELIST_COUNT * sizeof(uhci_soft_td*), M_USB_HC, 0));
    if (stds == nullptr) return USBD_NOMEM;
    // All descriptors are allocated before the first one is linked, so a failure leaves the
    // schedule untouched.
    for (int i = 0; i < UHCI_VFRAMELIST_COUNT; ++i) {
        uhci_soft_td* std = uhci_alloc_std(sc);
        if (std == nullptr) {
            while (i-- > 0) uhci_free_std(sc, stds[i]);
            free(stds, M_USB_HC);
            return USBD_NOMEM;
        }
        // The active bit is left out: the controller passes over the descriptor until
        // uhci_device_isoc_enter fills it.
        std->td.td_status = UHCI_TD_IOS;
        std->td.td_token = token;
        stds[i] = std;
    }
    spl_guard s(IPL_USB);
    for (int i = 0; i < UHCI_VFRAMELIST_COUNT; ++i) {
        uhci_soft_td* std = stds[i];
        uhci_vframe& vf = sc->sc_vframes[i];
        // The descriptor takes over the successor of the frame's head, in software and in
        // hardware, before the head is pointed at it.
        std->link = vf.htd->link;
        std->td.td_link = vf.htd->td.td_link;
        vf.htd->link.std = std;
        vf.htd->td.td_link = std->physaddr;
        // In a frame that held just its head, the new descriptor is now the last one as well.
        if (vf.etd == vf.htd) vf.etd = std;
    }
    upipe->u.iso.stds = stds;
    // -1 means that no frame has been chosen yet; the first transfer picks one from the current
    // frame number.
    upipe->u.iso.next = -1;
    upipe->u.iso.inuse = 0;
    return USBD_NORMAL_COMPLETION;
}

// Fills the pipe's next frames with the transfer's packets.
void uhci_device_isoc_enter(usb_xfer* xfer) {
    uhci_softc* sc = uhci_xfer2sc(xfer);
    if (sc->sc_dying) return;
    uhci_pipe* upipe = uhci_pipe_of(xfer->pipe);
    if (xfer->status == USBD_IN_PROGRESS)
        printf("uhci_device_isoc_enter: xfer=%p in frame list\n", static_cast<void*>(xfer));
    auto& iso = upipe->u.iso;
    // Starts three frames ahead so that the controller does not overtake the filling. At frame 10
    // the first packet goes to slot 13; near the end of the list the modulo wraps it to the start.
    // Later transfers follow on directly from iso.next.
    if (iso.next == -1) iso.next = (UREAD2(sc, UHCI_FRNUM) + 3) % UHCI_VFRAMELIST_COUNT;
    bool has_buffer = xfer->rqflags & (URQ_AUTO_DMABUF | URQ_DEV_DMABUF);
    // An error count of 0 sets no limit in the controller, and isochronous packets are not retried
    // anyway.
    uint32_t status = uhci_td_errcnt(0) | UHCI_TD_ACTIVE | UHCI_TD_IOS | UHCI_TD_ZERO_ACTLEN;
    uint32_t offs = 0;
    int next = iso.next;
    // uhci_device_isoc_start and uhci_device_isoc_abort find the transfer's frames again from this
    // value.
    uhci_xfer_of(xfer)->curframe = next;
    for (int i = 0; i < xfer->nframes; ++i) {
        uhci_soft_td* std = iso.stds[next];
        if (++next >= UHCI_VFRAMELIST_COUNT) next = 0;
        uint32_t len = xfer->frlengths[i];
        std->td.td_buffer = has_buffer ? usb_dmaaddr(&xfer->dmabuf, offs) : 0;
        // A zero length is encoded as all ones, so it serves as the mask that clears the old
        // length. Endpoint, address and direction stay as uhci_setup_isoc set them.
        std->td.td_token = (std->td.td_token & ~uhci_td_set_maxlen(0)) | uhci_td_set_maxlen(len);
        // Written last, since the active bit hands the descriptor to the controller. The final
        // packet alone asks for an interrupt.
        std->td.td_status = status | (i == xfer->nframes - 1 ? uint32_t{UHCI_TD_IOC} : 0u);
        offs += len;
    }
    iso.next = next;
    iso.inuse += xfer->nframes;
}

usbd_status uhci_device_isoc_transfer(usb_xfer* xfer) {
    usbd_status err = usb_insert_transfer(xfer);
    // USBD_IN_PROGRESS here means that an earlier transfer is still running; this one gets its
    // frames now all the same, so that the stream has no gap.
    if (err != USBD_NORMAL_COMPLETION && err != USBD_IN_PROGRESS) return err;
    {
        spl_guard s(IPL_USB);
        uhci_device_isoc_enter(xfer);
    }
    if (err == USBD_NORMAL_COMPLETION) return uhci_device_isoc_start(xfer->pipe->queue.first);
    return USBD_IN_PROGRESS;
}

// The transfer is complete once the descriptor of its last frame is.
usbd_status uhci_device_isoc_start(usb_xfer* xfer) {
    uhci_softc* sc = uhci_xfer2sc(xfer);
    if (sc->sc_dying) return USBD_IOERROR;
    uhci_pipe* upipe = uhci_pipe_of(xfer->pipe);
    // With curframe 5 and 3 frames this is slot 7. A transfer without frames falls back to its
    // first slot, as subtracting 1 would point before it.
    int last = (uhci_xfer_of(xfer)->curframe + (xfer->nframes > 0 ? xfer->nframes - 1 : 0)) % UHCI_VFRAMELIST_COUNT;
    spl_guard s(IPL_USB);
    uhci_intr_info* ii = &uhci_xfer_of(xfer)->iinfo;
    ii->stdstart = ii->stdend = upipe->u.iso.stds[last];
    uhci_activate_xfer(sc, ii, false);
    xfer->status = USBD_IN_PROGRESS;
    return USBD_IN_PROGRESS;
}

// No sleep: the frames are switched off and given the time of their longest packet.
void uhci_device_isoc_abort(usb_xfer* xfer) {
    uhci_pipe* upipe = uhci_pipe_of(xfer->pipe);
    spl_guard s(IPL_USB);
    // A transfer that already ended in some other way is left alone, so it is not completed twice.
    if (xfer->status != USBD_NOT_STARTED && xfer->status != USBD_IN_PROGRESS) return;
    xfer->status = USBD_CANCELLED;
    uint32_t maxlen = 0;
    int n = uhci_xfer_of(xfer)->curframe;
    for (int i = 0; i < xfer->nframes; ++i) {
        uhci_soft_td* std = upipe->u.iso.stds[n];
        // Clears the interrupt request too, so that the cancelled frames do not signal a
        // completion.
        std->td.td_status &= ~(UHCI_TD_ACTIVE | UHCI_TD_IOC);
        uint32_t l = uhci_td_get_maxlen(std->td.td_token);
        if (l > maxlen) maxlen = l;
        if (++n >= UHCI_VFRAMELIST_COUNT) n = 0;
    }
    // Takes off the transfer's frames but stops at zero.
    upipe->u.iso.inuse -= xfer->nframes < upipe->u.iso.inuse ? xfer->nframes : upipe->u.iso.inuse;
    // One microsecond per byte is ample at full speed, where a byte takes about 0.67: a 1023-byte
    // packet needs roughly 700 of the 1023 waited.
    delay(maxlen);
    usb_transfer_complete(xfer);
}

void uhci_device_isoc_done(usb_xfer* xfer) {
    uhci_intr_info* ii = &uhci_xfer_of(xfer)->iinfo;
    // The descriptor stays in its frame for the life of the pipe, so a leftover interrupt request
    // would belong to a transfer that is over.
    if (ii->stdend != nullptr) ii->stdend->td.td_status &= ~UHCI_TD_IOC;
    uhci_del_intr_info(ii);
    ii->stdstart = ii->stdend = nullptr;
}

void uhci_device_isoc_close(usb_pipe* pipe) {
    uhci_softc* sc = uhci_bus2sc(pipe->device->bus);
    auto& iso = uhci_pipe_of(pipe)->u.iso;
    // Every slot is switched off, then 2 ms let the controller leave the frame it was in before
    // links change.
    for (int i = 0; i < UHCI_VFRAMELIST_COUNT; ++i) iso.stds[i]->td.td_status &= ~UHCI_TD_ACTIVE;
    usb_delay_ms(&sc->sc_bus, 2);
    spl_guard s(IPL_USB);
    for (int i = 0; i < UHCI_VFRAMELIST_COUNT; ++i) {
        uhci_soft_td* std = iso.stds[i];
        uhci_vframe& vf = sc->sc_vframes[i];
        // The frame's head is not owned by a pipe, so the search for the predecessor can begin
        // there. Other pipes may have put their descriptors in front of this one, since each is
        // inserted right after the head.
        uhci_soft_td* p = vf.htd;
        while (p != vf.etd && p->link.std != std) p = p->link.std;
        if (p == vf.etd) {
            printf("uhci_device_isoc_close: %p not found\n", static_cast<void*>(std));
            return;
        }
        // Closes the gap in both sets of links; if the descriptor was the frame's last, its
        // predecessor becomes the end.
        p->link = std->link;
        p->td.td_link = std->td.td_link;
        if (vf.etd == std) vf.etd = p;
        uhci_free_std(sc, std);
    }
    free(iso.stds, M_USB_HC);
    iso.stds = nullptr;
}
}  // namespace
