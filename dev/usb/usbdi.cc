// The USB driver interface: pipes, transfer records, submission, the per-pipe queue and the
// one completion routine every host controller calls; see usbdi.h.
//
// Rules:
// - The pipe queue, its running / aborting / repeat flags and a transfer's done flag change
//   at IPL_USB.
// - usb_transfer_complete never touches a transfer after its callback: the callback may free
//   it or submit it again. It reads what it needs (the synchronous flag, the status) before.
// - A transfer whose start failed is never left on its queue: at submission the error is
//   returned to the submitter, from usbd_start_next the transfer is completed with it.
#include "dev/usb/usbdi.h"

#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/sleep.h"
#include "core/time.h"
#include "dev/usb/usb_mem.h"
#include "dev/usb/usbdi_util.h"

namespace {
int usb_nbuses;

bool xfer_is_in(const usb_xfer* xfer) {
    if (xfer->rqflags & URQ_REQUEST) return ut_is_read(xfer->request.bmRequestType);
    return ue_is_in(xfer->pipe->endpoint->edesc->bEndpointAddress);
}

// What every setup routine fills: a transfer not yet submitted, of no frames.
void fill_xfer(usb_xfer* xfer, usb_pipe* pipe, void* priv, void* buffer, uint32_t length, uint16_t flags,
               uint32_t timeout, usbd_callback cb) {
    xfer->pipe = pipe;
    xfer->priv = priv;
    xfer->buffer = buffer;
    xfer->length = length;
    xfer->actlen = 0;
    xfer->flags = flags;
    xfer->timeout = timeout;
    xfer->status = USBD_NOT_STARTED;
    xfer->callback = cb;
    xfer->nframes = 0;
}

// The next transfer starts at DATA0; the request clears the endpoint's halt.
usb_device_request clear_halt_request(usb_pipe* pipe) {
    pipe->methods->cleartoggle(pipe);
    usb_device_request req;
    usb_fill_request(&req, UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT,
                     pipe->endpoint->edesc->bEndpointAddress, 0);
    return req;
}

const char* xfer_state_name(uint8_t state) {
    switch (state) {
    case USBD_XFER_IDLE: return "idle";
    case USBD_XFER_FREE: return "free";
    case USBD_XFER_QUEUED: return "queued";
    case USBD_XFER_ACTIVE: return "active";
    case USBD_XFER_ABORTING: return "being aborted";
    default: return "corrupt";
    }
}

// The completion of usbd_do_request_async: the transfer frees itself.
void request_async_done(usb_xfer* xfer, void*, usbd_status) { (void)usbd_free_xfer(xfer); }
}  // namespace

void usbd_init() { ++usb_nbuses; }
void usbd_finish() { --usb_nbuses; }

// ---- pipes

usbd_status usbd_open_pipe(usb_interface* iface, uint8_t address, uint8_t flags, usb_pipe** pipe) {
    return usbd_open_pipe_ival(iface, address, flags, pipe, USBD_DEFAULT_INTERVAL);
}

// Process context.
usbd_status usbd_open_pipe_ival(usb_interface* iface, uint8_t address, uint8_t flags, usb_pipe** pipe,
                                int ival) {
    usb_endpoint* ep = nullptr;
    for (int i = 0; i < iface->idesc->bNumEndpoints; ++i) {
        ep = &iface->endpoints[i];
        if (ep->edesc == nullptr) return USBD_IOERROR;
        if (ep->edesc->bEndpointAddress == address) break;
        ep = nullptr;
    }
    if (ep == nullptr) return USBD_BAD_ADDRESS;
    if ((flags & USBD_EXCLUSIVE_USE) && ep->refcnt != 0) return USBD_IN_USE;
    usb_pipe* p;
    usbd_status err = usbd_setup_pipe(iface->device, iface, ep, ival, &p);
    if (err != USBD_NORMAL_COMPLETION) return err;
    iface->pipes.insert_head(p);
    *pipe = p;
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_open_pipe_intr(usb_interface* iface, uint8_t address, uint8_t flags, usb_pipe** pipe,
                                void* priv, void* buffer, uint32_t len, usbd_callback cb, int ival) {
    usb_pipe* ipipe;
    usbd_status err = usbd_open_pipe_ival(iface, address, USBD_EXCLUSIVE_USE, &ipipe, ival);
    if (err != USBD_NORMAL_COMPLETION) return err;
    usb_xfer* xfer = usbd_alloc_xfer(iface->device);
    if (xfer == nullptr) {
        (void)usbd_close_pipe(ipipe);
        return USBD_NOMEM;
    }
    usbd_setup_xfer(xfer, ipipe, priv, buffer, len, flags, USBD_NO_TIMEOUT, cb);
    ipipe->intrxfer = xfer;
    ipipe->repeat = 1;
    // The caller's handle is valid before the first transfer starts: its callback (which
    // may run inside the start, or as soon as the device answers) uses the pipe.
    *pipe = ipipe;
    err = usbd_transfer(xfer);
    if (err != USBD_IN_PROGRESS) {
        *pipe = nullptr;
        ipipe->repeat = 0;
        (void)usbd_close_pipe(ipipe);      // frees the record with the pipe
        return err;
    }
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_close_pipe(usb_pipe* pipe) {
    // A close refused with PENDING_REQUESTS left the count at zero: the close that follows
    // the driver's abort must still free the pipe.
    if (--pipe->refcnt > 0) return USBD_NORMAL_COMPLETION;
    pipe->refcnt = 0;
    if (!pipe->queue.empty()) return USBD_PENDING_REQUESTS;
    if (pipe->iface != nullptr) usb_pipe_list::remove(pipe);
    pipe->endpoint->refcnt--;
    pipe->methods->close(pipe);
    if (pipe->intrxfer != nullptr) (void)usbd_free_xfer(pipe->intrxfer);
    pipe->intrxfer = nullptr;
    free(pipe, M_USB);
    return USBD_NORMAL_COMPLETION;
}

// Process context for controller pipes (their abort methods sleep).
usbd_status usbd_abort_pipe(usb_pipe* pipe) {
    spl_guard s(IPL_USB);
    // The interrupt abort methods drop the pipe's repeating record from it; the record
    // still belongs to the pipe, and its close frees it.
    usb_xfer* intrxfer = pipe->intrxfer;
    pipe->repeat = 0;
    pipe->aborting = 1;
    while (usb_xfer* xfer = pipe->queue.first) {
        if (xfer->state == USBD_XFER_ABORTING) {
            // A timeout's abort has it already (the "usbtask" thread sleeps in it): wait
            // until that abort has completed it.
            (void)timed_sleep(&xfer->state, PRIBIO, "usbabw", hz, nullptr);
            continue;
        }
        usbd_xfer_expect_queued(xfer, "usbd_abort_pipe");
        if (xfer->state == USBD_XFER_QUEUED || xfer->status == USBD_NOT_STARTED) {
            // Never handed to the controller (queued behind another, or held since a transfer
            // ended the pipe's run): nothing of it is in the schedule, so it ends here. One
            // that was handed over goes through the controller's abort even while the pipe
            // reads idle (a polled completion clears the flag with a repeating transfer
            // still armed, or with the next one started).
            xfer->status = USBD_CANCELLED;
            usb_transfer_complete(xfer);
        } else {
            pipe->methods->abort(xfer);
        }
    }
    if (intrxfer != nullptr) pipe->intrxfer = intrxfer;
    pipe->aborting = 0;
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_clear_endpoint_stall(usb_pipe* pipe) {
    usb_device_request req = clear_halt_request(pipe);
    return usbd_do_request(pipe->device, &req, nullptr);
}

usbd_status usbd_clear_endpoint_stall_async(usb_pipe* pipe) {
    usb_device_request req = clear_halt_request(pipe);
    return usbd_do_request_async(pipe->device, &req, nullptr);
}

void usbd_clear_endpoint_toggle(usb_pipe* pipe) { pipe->methods->cleartoggle(pipe); }

usb_device* usbd_pipe2device_handle(usb_pipe* pipe) { return pipe->device; }

// ---- transfer records

void usbd_xfer_expect(const usb_xfer* xfer, uint8_t state, const char* who) {
    if (xfer->state != state)
        panic("%s: transfer %p is %s, not %s\n", who, static_cast<const void*>(xfer), xfer_state_name(xfer->state),
              xfer_state_name(state));
    if (xfer->abort_task.onqueue)
        panic("%s: transfer %p has its timeout task queued\n", who, static_cast<const void*>(xfer));
}

void usbd_xfer_expect_queued(const usb_xfer* xfer, const char* who) {
    if (xfer->state != USBD_XFER_QUEUED && xfer->state != USBD_XFER_ACTIVE && xfer->state != USBD_XFER_ABORTING)
        panic("%s: transfer %p is %s, not on a pipe\n", who, static_cast<const void*>(xfer),
              xfer_state_name(xfer->state));
}

usb_xfer* usbd_alloc_xfer(usb_device* dev) {
    usb_xfer* xfer = dev->bus->methods->allocx(dev->bus);
    if (xfer == nullptr) return nullptr;
    usbd_xfer_expect(xfer, USBD_XFER_IDLE, "usbd_alloc_xfer");
    xfer->device = dev;
    callout_init(&xfer->timeout_handle);
    return xfer;
}

// A record still on a pipe's queue, or whose timeout task is queued, is never freed: the
// queue or the task thread would walk into the free list.
usbd_status usbd_free_xfer(usb_xfer* xfer) {
    {
        spl_guard s(IPL_USB);
        usbd_xfer_expect(xfer, USBD_XFER_IDLE, "usbd_free_xfer");
        callout_stop(&xfer->timeout_handle);
    }
    if (xfer->rqflags & (URQ_DEV_DMABUF | URQ_AUTO_DMABUF)) usbd_free_buffer(xfer);
    spl_guard s(IPL_USB);
    xfer->device->bus->methods->freex(xfer->device->bus, xfer);   // marks it free
    return USBD_NORMAL_COMPLETION;
}

void* usbd_alloc_buffer(usb_xfer* xfer, uint32_t size) {
    usb_bus* bus = xfer->device->bus;
    if (bus->methods->allocm(bus, &xfer->dmabuf, size) != USBD_NORMAL_COMPLETION) return nullptr;
    xfer->rqflags |= URQ_DEV_DMABUF;
    return usb_kernaddr(&xfer->dmabuf);
}

void usbd_free_buffer(usb_xfer* xfer) {
    xfer->rqflags &= ~(URQ_DEV_DMABUF | URQ_AUTO_DMABUF);
    xfer->device->bus->methods->freem(xfer->device->bus, &xfer->dmabuf);
}

void* usbd_get_buffer(usb_xfer* xfer) {
    if (!(xfer->rqflags & URQ_DEV_DMABUF)) return nullptr;
    return usb_kernaddr(&xfer->dmabuf);
}

void usbd_setup_xfer(usb_xfer* xfer, usb_pipe* pipe, void* priv, void* buffer, uint32_t length,
                     uint16_t flags, uint32_t timeout, usbd_callback cb) {
    fill_xfer(xfer, pipe, priv, buffer, length, flags, timeout, cb);
    xfer->rqflags &= ~URQ_REQUEST;
}

void usbd_setup_default_xfer(usb_xfer* xfer, usb_device* dev, void* priv, uint32_t timeout,
                             const usb_device_request* req, void* buffer, uint32_t length,
                             uint16_t flags, usbd_callback cb) {
    fill_xfer(xfer, dev->default_pipe, priv, buffer, length, flags, timeout, cb);
    xfer->request = *req;
    xfer->rqflags |= URQ_REQUEST;
}

void usbd_setup_isoc_xfer(usb_xfer* xfer, usb_pipe* pipe, void* priv, uint16_t* frlengths, int nframes,
                          uint16_t flags, usbd_callback cb) {
    fill_xfer(xfer, pipe, priv, nullptr, 0, flags, USBD_NO_TIMEOUT, cb);
    xfer->rqflags &= ~URQ_REQUEST;
    xfer->frlengths = frlengths;
    xfer->nframes = nframes;
}

void usbd_get_xfer_status(usb_xfer* xfer, void** priv, void** buffer, uint32_t* count, usbd_status* status) {
    if (priv != nullptr) *priv = xfer->priv;
    if (buffer != nullptr) *buffer = xfer->buffer;
    if (count != nullptr) *count = xfer->actlen;
    if (status != nullptr) *status = xfer->status;
}

// ---- submission

usbd_status usbd_transfer(usb_xfer* xfer) {
    usb_pipe* pipe = xfer->pipe;
    usb_bus* bus = pipe->device->bus;
    {
        spl_guard s(IPL_USB);
        usbd_xfer_expect(xfer, USBD_XFER_IDLE, "usbd_transfer");
    }
    xfer->done = 0;
    if (pipe->aborting) return USBD_CANCELLED;
    // Queued, not yet handed to the controller (a resubmitted record keeps no old status).
    xfer->status = USBD_NOT_STARTED;

    uint32_t size = xfer->length;
    if (!(xfer->rqflags & URQ_DEV_DMABUF) && size != 0) {
        usbd_status err = bus->methods->allocm(bus, &xfer->dmabuf, size);
        if (err != USBD_NORMAL_COMPLETION) return err;
        xfer->rqflags |= URQ_AUTO_DMABUF;
        // Buffers are reused as their last transfer left them: an IN buffer starts zeroed,
        // so that bytes a controller counts but the device never wrote carry no old data.
        if (xfer_is_in(xfer)) memset(usb_kernaddr(&xfer->dmabuf), 0, size);
    }
    if (!(xfer->flags & USBD_NO_COPY) && size != 0 && !xfer_is_in(xfer))
        memcpy(usb_kernaddr(&xfer->dmabuf), xfer->buffer, size);

    usbd_status err = pipe->methods->transfer(xfer);
    if (err != USBD_IN_PROGRESS && err != USBD_NORMAL_COMPLETION) {
        // The start failed: the transfer must not stay queued with the pipe marked running,
        // or the next submission would wait behind it for ever.
        spl_guard s(IPL_USB);
        if (xfer->state != USBD_XFER_IDLE && usb_xfer_queue::linked(xfer)) {
            pipe->queue.remove(xfer);
            usb_xfer* head = pipe->queue.first;
            if (head == nullptr) {
                pipe->running = 0;
            } else if (head->state == USBD_XFER_ACTIVE && head->status == USBD_NOT_STARTED) {
                // The start was of a transfer held since the pipe's last run ended, and it
                // failed: that one stays held, and the pipe idle.
                head->state = USBD_XFER_QUEUED;
                pipe->running = 0;
            }
        }
        xfer->state = USBD_XFER_IDLE;
        if (xfer->rqflags & URQ_AUTO_DMABUF) {
            bus->methods->freem(bus, &xfer->dmabuf);
            xfer->rqflags &= ~URQ_AUTO_DMABUF;
        }
    }
    if (!(xfer->flags & USBD_SYNCHRONOUS) || err != USBD_IN_PROGRESS) return err;

    spl_guard s(IPL_USB);
    if (!xfer->done) {
        if (bus->use_polling) panic("usbd_transfer: not done\n");
        while (!xfer->done) (void)timed_sleep(xfer, PRIBIO, "usbsyn", 0, nullptr);
    }
    return xfer->status;
}

usbd_status usbd_sync_transfer(usb_xfer* xfer) {
    xfer->flags |= USBD_SYNCHRONOUS;
    return usbd_transfer(xfer);
}

usbd_status usb_insert_transfer(usb_xfer* xfer) {
    usb_pipe* pipe = xfer->pipe;
    spl_guard s(IPL_USB);
    usbd_xfer_expect(xfer, USBD_XFER_IDLE, "usb_insert_transfer");
    pipe->queue.insert_tail(xfer);
    xfer->state = USBD_XFER_QUEUED;
    if (pipe->running) return USBD_IN_PROGRESS;
    // The caller hands the queue's head to the controller now: this transfer, or the oldest
    // one held since a failure ended the pipe's last run.
    pipe->queue.first->state = USBD_XFER_ACTIVE;
    pipe->running = 1;
    return USBD_NORMAL_COMPLETION;
}

void usbd_start_next(usb_pipe* pipe) {
    spl_assert(IPL_USB);
    usb_xfer* xfer = pipe->queue.first;
    if (xfer == nullptr) {
        pipe->running = 0;
        return;
    }
    usbd_xfer_expect_queued(xfer, "usbd_start_next");
    xfer->state = USBD_XFER_ACTIVE;
    usbd_status err = pipe->methods->start(xfer);
    if (err != USBD_IN_PROGRESS) {
        printf("usbd_start_next: error=%d\n", err);
        // Ended here, once, with the error; its completion goes on with the queue (or
        // marks the pipe idle when nothing is left).
        xfer->status = err;
        usb_transfer_complete(xfer);
    }
}

void usb_transfer_complete(usb_xfer* xfer) {
    spl_assert(IPL_USB);
    usb_pipe* pipe = xfer->pipe;
    usb_bus* bus = pipe->device->bus;
    int repeat = pipe->repeat;
    int polling = bus->use_polling;
    usbd_xfer_expect_queued(xfer, "usb_transfer_complete");
    if (polling) pipe->running = 0;

    // Completed once: a timeout that fired meanwhile has nothing left to abort, and its
    // task must not run on a record that may be freed or submitted again by then.
    callout_stop(&xfer->timeout_handle);
    usb_rem_task(xfer->device, &xfer->abort_task);
    if (xfer->state == USBD_XFER_ABORTING) wakeup(&xfer->state);

    if (!(xfer->flags & USBD_NO_COPY) && xfer->actlen != 0 && xfer_is_in(xfer)) {
        if (xfer->actlen > xfer->length) xfer->actlen = xfer->length;   // never past the caller's buffer
        memcpy(xfer->buffer, usb_kernaddr(&xfer->dmabuf), xfer->actlen);
    }
    if ((xfer->rqflags & URQ_AUTO_DMABUF) && !repeat) {
        bus->methods->freem(bus, &xfer->dmabuf);
        xfer->rqflags &= ~URQ_AUTO_DMABUF;
    }
    if (!repeat) {
        if (usb_xfer_queue::linked(xfer)) pipe->queue.remove(xfer);
        xfer->state = USBD_XFER_IDLE;      // its owner's again: the callback may free or resubmit it
    } else {
        xfer->state = USBD_XFER_ACTIVE;    // stays queued and is re-armed
    }

    bus->stats[ue_get_xfertype(pipe->endpoint->edesc->bmAttributes)]++;
    xfer->done = 1;
    if (xfer->status == USBD_NORMAL_COMPLETION && xfer->actlen < xfer->length &&
        !(xfer->flags & USBD_SHORT_XFER_OK))
        xfer->status = USBD_SHORT_XFER;

    // What is needed after the callback is read now: the callback may free or resubmit it.
    bool sync = xfer->flags & USBD_SYNCHRONOUS;
    usbd_status status = xfer->status;
    // A timed-out or cancelled transfer on a driver's pipe ends the pipe's run: what is queued
    // behind it stays held until the driver submits again (its recovery decides what runs
    // next). The pipe is idle before the callback, so a submission the callback makes is such
    // a new submission and starts the queue's head.
    bool hold = !repeat && (status == USBD_CANCELLED || status == USBD_TIMEOUT) && pipe->iface != nullptr;
    if (repeat) {
        // A repeating transfer belongs to its pipe; the controller re-arms it in its done
        // method once the callback has seen the data.
        if (xfer->callback != nullptr) xfer->callback(xfer, xfer->priv, status);
        pipe->methods->done(xfer);
    } else {
        pipe->methods->done(xfer);
        if (hold) pipe->running = 0;
        if (xfer->callback != nullptr) xfer->callback(xfer, xfer->priv, status);
    }
    if (sync && !polling) wakeup(xfer);

    // While polled the pipe was idle during the callback; one the callback submitted was
    // started by that submission and must not be started a second time here.
    if (!repeat && !hold && !(polling && pipe->running)) usbd_start_next(pipe);
}

// ---- device requests

usbd_status usbd_do_request(usb_device* dev, const usb_device_request* req, void* data) {
    return usbd_do_request_flags(dev, req, data, 0, nullptr, USBD_DEFAULT_TIMEOUT);
}

usbd_status usbd_do_request_flags(usb_device* dev, const usb_device_request* req, void* data, uint16_t flags,
                                  uint32_t* actlen, uint32_t timeout) {
    return usbd_do_request_flags_pipe(dev, dev->default_pipe, req, data, flags, actlen, timeout);
}

usbd_status usbd_do_request_flags_pipe(usb_device* dev, usb_pipe* pipe, const usb_device_request* req,
                                       void* data, uint16_t flags, uint32_t* actlen, uint32_t timeout) {
    usb_xfer* xfer = usbd_alloc_xfer(dev);
    if (xfer == nullptr) return USBD_NOMEM;
    usbd_setup_default_xfer(xfer, dev, nullptr, timeout, req, data, usb_getw(req->wLength), flags, nullptr);
    xfer->pipe = pipe;
    usbd_status err = usbd_sync_transfer(xfer);
    if (actlen != nullptr) *actlen = xfer->actlen;
    if (err == USBD_STALLED) {
        // The default pipe halted: look once, and clear the halt once.
        usb_device_request treq;
        uint8_t status[2];
        usb_fill_request(&treq, UT_READ_ENDPOINT, UR_GET_STATUS, 0, 0, sizeof status);
        usbd_setup_default_xfer(xfer, dev, nullptr, USBD_DEFAULT_TIMEOUT, &treq, status, sizeof status, 0, nullptr);
        usbd_status nerr = usbd_sync_transfer(xfer);
        if (nerr == USBD_NORMAL_COMPLETION && (usb_getw(status) & UES_HALT)) {
            usb_fill_request(&treq, UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT, 0, 0);
            usbd_setup_default_xfer(xfer, dev, nullptr, USBD_DEFAULT_TIMEOUT, &treq, nullptr, 0, 0, nullptr);
            (void)usbd_sync_transfer(xfer);
        }
    }
    (void)usbd_free_xfer(xfer);
    return err;
}

usbd_status usbd_do_request_async(usb_device* dev, const usb_device_request* req, void* data) {
    usb_xfer* xfer = usbd_alloc_xfer(dev);
    if (xfer == nullptr) return USBD_NOMEM;
    usbd_setup_default_xfer(xfer, dev, nullptr, USBD_DEFAULT_TIMEOUT, req, data, usb_getw(req->wLength), 0,
                            request_async_done);
    usbd_status err = usbd_transfer(xfer);
    if (err != USBD_IN_PROGRESS) {
        (void)usbd_free_xfer(xfer);
        return err;
    }
    return USBD_NORMAL_COMPLETION;
}

// ---- descriptors and accessors

usb_device_descriptor* usbd_get_device_descriptor(usb_device* dev) { return &dev->ddesc; }
usb_config_descriptor* usbd_get_config_descriptor(usb_device* dev) { return dev->cdesc; }
usb_interface_descriptor* usbd_get_interface_descriptor(usb_interface* iface) { return iface->idesc; }

usb_endpoint_descriptor* usbd_interface2endpoint_descriptor(usb_interface* iface, uint8_t index) {
    if (index >= iface->idesc->bNumEndpoints) return nullptr;
    return iface->endpoints[index].edesc;
}

usb_endpoint_descriptor* usbd_get_endpoint_descriptor(usb_interface* iface, uint8_t address) {
    for (int i = 0; i < iface->idesc->bNumEndpoints; ++i) {
        usb_endpoint_descriptor* ed = iface->endpoints[i].edesc;
        if (ed != nullptr && ed->bEndpointAddress == address) return ed;
    }
    return nullptr;
}

usbd_status usbd_endpoint_count(usb_interface* iface, uint8_t* count) {
    *count = iface->idesc->bNumEndpoints;
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_interface_count(usb_device* dev, uint8_t* count) {
    if (dev->cdesc == nullptr) return USBD_NOT_CONFIGURED;
    *count = dev->cdesc->bNumInterface;
    return USBD_NORMAL_COMPLETION;
}

void usbd_interface2device_handle(usb_interface* iface, usb_device** dev) { *dev = iface->device; }

usbd_status usbd_device2interface_handle(usb_device* dev, uint8_t ifaceno, usb_interface** iface) {
    if (dev->cdesc == nullptr) return USBD_NOT_CONFIGURED;
    if (ifaceno >= dev->cdesc->bNumInterface) return USBD_INVAL;
    *iface = &dev->ifaces[ifaceno];
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_set_interface(usb_interface* iface, int altidx) {
    if (!iface->pipes.empty()) return USBD_IN_USE;
    usb_endpoint* endpoints = iface->endpoints;
    usb_interface_descriptor* idesc = iface->idesc;
    int altindex = iface->altindex;
    void* priv = iface->priv;
    usbd_status err = usbd_fill_iface_data(iface->device, iface->index, altidx);
    if (err != USBD_NORMAL_COMPLETION) {
        // Building the new alternate failed part way: the interface stays on the old one,
        // with its endpoints.
        iface->endpoints = endpoints;
        iface->idesc = idesc;
        iface->altindex = altindex;
        iface->priv = priv;
        return err;
    }
    if (endpoints != nullptr) free(endpoints, M_USB);
    usb_device_request req;
    usb_fill_request(&req, UT_WRITE_INTERFACE, UR_SET_INTERFACE, iface->idesc->bAlternateSetting,
                     iface->idesc->bInterfaceNumber, 0);
    return usbd_do_request(iface->device, &req, nullptr);
}

int usbd_get_interface_altindex(usb_interface* iface) { return iface->altindex; }

usbd_status usbd_get_interface(usb_interface* iface, uint8_t* aiface) {
    usb_device_request req;
    usb_fill_request(&req, UT_READ_INTERFACE, UR_GET_INTERFACE, 0, iface->idesc->bInterfaceNumber, 1);
    return usbd_do_request(iface->device, &req, aiface);
}

int usbd_get_no_alts(usb_config_descriptor* cdesc, int ifaceno) {
    auto* p = reinterpret_cast<uint8_t*>(cdesc);
    uint8_t* end = p + usb_getw(cdesc->wTotalLength);
    int n = 0;
    while (p < end) {
        auto* d = reinterpret_cast<usb_interface_descriptor*>(p);
        if (d->bLength == 0) break;
        if (p + d->bLength <= end && d->bDescriptorType == UDESC_INTERFACE && d->bInterfaceNumber == ifaceno)
            ++n;
        p += d->bLength;
    }
    return n;
}

const usbd_quirks* usbd_get_quirks(usb_device* dev) { return dev->quirks; }

// ---- polling and helpers

void usbd_dopoll(usb_interface* iface) { iface->device->bus->methods->do_poll(iface->device->bus); }

void usbd_set_polling(usb_device* dev, int on) {
    if (on) dev->bus->use_polling++;
    else dev->bus->use_polling--;
    // Work finished while the level was raised is processed now.
    if (dev->bus->use_polling) dev->bus->methods->soft_intr(dev->bus);
}

bool usbd_ratecheck(timeval* last) {
    static const timeval errinterval = {0, 250000};   // 0.25 s
    return rate_check(last, &errinterval);
}

const usb_devno* usb_match_device(const usb_devno* tbl, unsigned nentries, unsigned size, uint16_t vendor,
                                  uint16_t product) {
    auto* p = reinterpret_cast<const char*>(tbl);
    for (unsigned i = 0; i < nentries; ++i, p += size) {
        auto* d = reinterpret_cast<const usb_devno*>(p);
        if (d->ud_vendor == vendor && (d->ud_product == product || d->ud_product == USB_PRODUCT_ANY)) return d;
    }
    return nullptr;
}
