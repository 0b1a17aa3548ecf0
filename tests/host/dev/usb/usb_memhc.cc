// The memory host controller of usb_memhc.h.
#include "tests/host/dev/usb/usb_memhc.h"

#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/usb/usb_mem.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbvar.h"
#include "tests/host/dev/usb/usb_dma_arena.h"

namespace usbtest {

// Plays a USB host controller in memory: transfers the USB core hands over are answered from
// device models instead of hardware. A transfer goes through memhc_transfer to memhc_start, which
// finds the model by device address and gets its answer from control() or data_transfer().
// finish() then completes it on the spot or puts it on the done list, which memhc_soft_intr
// empties. Transfers without an answer sit on the waiting list until deliver() finds data, or
// until an abort or a timeout takes them off. The configuration pointed to here must be set before
// attach and outlive the controller, since attach keeps a pointer to its root model.
memhc_config* memhc_next;

namespace {

struct memhc_pipe {
    usb_pipe pipe;
};
// The usb_xfer stays the first member: memhc_freex frees the block through the inner pointer that
// memhc_allocx gave out.
struct memhc_xfer {
    usb_xfer xfer;
};

// Counts a fault down and fires once. With n = 3 two calls answer false, the third true, and n
// rests at 0, which means off.
bool hit(int& n) { return n != 0 && --n == 0; }
memhc* hc_of_xfer(usb_xfer* x) { return memhc_of(x->pipe->device->bus); }

// Sets the status and completes the transfer, now or later. Callers set actlen first, because the
// inline path runs the completion before returning. Pumped and polled modes are alike here: both
// queue on done and differ in who runs the soft interrupt.
void finish(memhc* hc, usb_xfer* xfer, usbd_status st) {
    xfer->status = st;
    bool control = ue_get_xfertype(xfer->pipe->endpoint->edesc->bmAttributes) == UE_CONTROL;
    if (hc->mode == completion::inline_done || (control && hc->control_inline)) {
        spl_guard s(IPL_USB);
        usb_transfer_complete(xfer);
    } else {
        hc->done.push_back(xfer);
    }
}

// Removes the first match and does nothing when the transfer is absent, so callers need not know
// which list holds it.
void drop(std::vector<usb_xfer*>& v, usb_xfer* x) {
    for (auto it = v.begin(); it != v.end(); ++it)
        if (*it == x) {
            v.erase(it);
            return;
        }
}
bool drop(std::deque<usb_xfer*>& v, usb_xfer* x) {
    for (auto it = v.begin(); it != v.end(); ++it)
        if (*it == x) {
            v.erase(it);
            return true;
        }
    return false;
}

// Completes a timed-out transfer directly, in every mode, without passing the done list. It must
// leave waiting first, or a later deliver() would answer a transfer that has already ended.
void timeout_fn(void* arg) {
    auto* xfer = static_cast<usb_xfer*>(arg);
    memhc* hc = hc_of_xfer(xfer);
    spl_guard s(IPL_USB);
    drop(hc->waiting, xfer);
    xfer->status = USBD_TIMEOUT;
    usb_transfer_complete(xfer);
}

// Milliseconds are rounded up to ticks, so a short timeout never becomes zero ticks: at hz = 100,
// 5 ms gives (500 + 999) / 1000 = 1 tick and 25 ms gives 3. A timeout of 0 arms no callout, and
// the transfer waits until data or an abort.
void wait_for_data(memhc* hc, usb_xfer* xfer) {
    hc->waiting.push_back(xfer);
    if (xfer->timeout != 0)
        callout_reset(&xfer->timeout_handle, static_cast<int>((xfer->timeout * hz + 999) / 1000), timeout_fn, xfer);
}

// Copies an answer of `bytes` into the request's data.
void answer(const std::vector<uint8_t>& bytes, uint8_t* data, uint32_t len, uint32_t& actlen) {
    // The shorter of the two lengths wins: an 18-byte descriptor read with len 8 gives actlen 8.
    // With len 0 the data pointer may be null, so the copy is skipped.
    actlen = bytes.size() < len ? static_cast<uint32_t>(bytes.size()) : len;
    if (actlen != 0) memcpy(data, bytes.data(), actlen);
}

// Low byte first, the order of USB words: 0x0103 becomes 03 01.
std::vector<uint8_t> word(uint16_t a) { return {static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8)}; }

// Hub-class requests. The two addressed to the hub itself are answered before wIndex is checked,
// since for the rest wIndex is a port number counted from 1 and anything outside 1 to ports.size()
// stalls.
usbd_status hub_request(model& m, const usb_device_request& req, uint8_t* data, uint32_t len, uint32_t& actlen) {
    uint16_t value = usb_getw(req.wValue), index = usb_getw(req.wIndex);
    if (req.bmRequestType == UT_READ_CLASS_DEVICE && req.bRequest == UR_GET_DESCRIPTOR) {
        answer(m.hubdesc, data, len, actlen);
        return USBD_NORMAL_COMPLETION;
    }
    if (req.bmRequestType == UT_READ_CLASS_DEVICE && req.bRequest == UR_GET_STATUS) {
        answer({0, 0, 0, 0}, data, len, actlen);
        return USBD_NORMAL_COMPLETION;
    }
    if (index < 1 || index > m.ports.size()) return USBD_STALLED;
    hub_port& p = m.ports[index - 1];
    if (req.bmRequestType == UT_READ_CLASS_OTHER && req.bRequest == UR_GET_STATUS) {
        // Four bytes go back: the status word, then the change word.
        std::vector<uint8_t> b = word(p.status);
        for (uint8_t c : word(p.change)) b.push_back(c);
        answer(b, data, len, actlen);
        return USBD_NORMAL_COMPLETION;
    }
    if (req.bmRequestType == UT_WRITE_CLASS_OTHER && req.bRequest == UR_SET_FEATURE) {
        switch (value) {
        case UHF_PORT_POWER: p.status |= UPS_PORT_POWER; break;
        case UHF_PORT_RESET:
            // The request itself still succeeds; the host sees the failure as a change bit that
            // never appears.
            if (p.reset_fails) break;
            // An empty port reports the end of its reset too, but is not enabled.
            if (p.status & UPS_CURRENT_CONNECT_STATUS) {
                p.status |= UPS_PORT_ENABLED;
                if (p.dev != nullptr) {
                    // A reset device listens at address 0, unconfigured. Together with the enable
                    // bit above, this lets find(0) reach it so that the host can give it an
                    // address.
                    p.dev->address = 0;
                    p.dev->config = 0;
                }
            }
            p.change |= UPS_C_PORT_RESET;
            break;
        case UHF_PORT_SUSPEND: p.status |= UPS_SUSPEND; break;
        default: break;
        }
        return USBD_NORMAL_COMPLETION;
    }
    if (req.bmRequestType == UT_WRITE_CLASS_OTHER && req.bRequest == UR_CLEAR_FEATURE) {
        switch (value) {
        // Besides the status bit this cuts off whatever hangs on the port, as walk() does not pass
        // a port that is not enabled.
        case UHF_PORT_ENABLE: p.status &= ~UPS_PORT_ENABLED; break;
        case UHF_PORT_POWER: p.status &= ~UPS_PORT_POWER; break;
        case UHF_PORT_SUSPEND: p.status &= ~UPS_SUSPEND; break;
        case UHF_C_PORT_CONNECTION: p.change &= ~UPS_C_CONNECT_STATUS; break;
        case UHF_C_PORT_ENABLE: p.change &= ~UPS_C_PORT_ENABLED; break;
        case UHF_C_PORT_SUSPEND: p.change &= ~UPS_C_SUSPEND; break;
        case UHF_C_PORT_OVER_CURRENT: p.change &= ~UPS_C_OVERCURRENT_INDICATOR; break;
        case UHF_C_PORT_RESET: p.change &= ~UPS_C_PORT_RESET; break;
        default: break;
        }
        return USBD_NORMAL_COMPLETION;
    }
    return USBD_STALLED;
}

// Answers a request on endpoint 0. It is logged first, so requests that a hook answers or that
// stall are counted too. Then the hook, the stall mode and the standard requests get their turn,
// and what nobody knows stalls.
usbd_status control(model& m, const usb_device_request& req, uint8_t* data, uint32_t len, uint32_t& actlen) {
    m.requests.push_back(req);
    // One entry per request, empty for reads and for writes without data, keeps request_data[i] in
    // step with requests[i].
    m.request_data.emplace_back();
    if (!ut_is_read(req.bmRequestType) && len != 0) m.request_data.back().assign(data, data + len);
    actlen = ut_is_read(req.bmRequestType) ? 0 : len;   // a device takes all it is sent
    usbd_status st = USBD_NORMAL_COMPLETION;
    if (m.hook && m.hook(m, req, data, actlen, st)) return st;
    auto mode = m.modes.find(0);
    if (mode != m.modes.end() && mode->second == ep_mode::stall) {
        // Bit 0 stands for endpoint 0 in the halted mask.
        m.halted |= 1;
        return USBD_STALLED;
    }
    uint16_t value = usb_getw(req.wValue), index = usb_getw(req.wIndex);
    uint8_t rt = req.bmRequestType, r = req.bRequest;
    if (rt == UT_READ_DEVICE && r == UR_GET_DESCRIPTOR) {
        // The high byte of wValue is the descriptor type and the low byte its index: 0x0302 asks
        // for string 2.
        int type = value >> 8, idx = value & 0xff;
        if (type == UDESC_DEVICE) {
            if (m.desc_failures > 0) {
                m.desc_failures--;
                return USBD_IOERROR;
            }
            answer(m.ddesc, data, len, actlen);
            return USBD_NORMAL_COMPLETION;
        }
        if (type == UDESC_CONFIG && idx < static_cast<int>(m.configs.size())) {
            answer(m.configs[idx], data, len, actlen);
            return USBD_NORMAL_COMPLETION;
        }
        // Tested with count() because operator[] would add an empty string descriptor for an
        // unknown index.
        if (type == UDESC_STRING && m.strings.count(idx)) {
            answer(m.strings[idx], data, len, actlen);
            return USBD_NORMAL_COMPLETION;
        }
        return USBD_STALLED;
    }
    if (rt == UT_READ_INTERFACE && r == UR_GET_DESCRIPTOR && (value >> 8) == UDESC_REPORT && !m.report_desc.empty()) {
        answer(m.report_desc, data, len, actlen);
        return USBD_NORMAL_COMPLETION;
    }
    if (rt == UT_WRITE_DEVICE && r == UR_SET_ADDRESS) {
        // Takes effect at once: the next transfer finds this model under the new address alone.
        m.address = value;
        return USBD_NORMAL_COMPLETION;
    }
    if (rt == UT_WRITE_DEVICE && r == UR_SET_CONFIG) {
        m.config = value;
        return USBD_NORMAL_COMPLETION;
    }
    if (rt == UT_READ_DEVICE && r == UR_GET_CONFIG) {
        answer({static_cast<uint8_t>(m.config)}, data, len, actlen);
        return USBD_NORMAL_COMPLETION;
    }
    if (rt == UT_READ_DEVICE && r == UR_GET_STATUS) {
        answer(word(m.device_status), data, len, actlen);
        return USBD_NORMAL_COMPLETION;
    }
    if (rt == UT_READ_ENDPOINT && r == UR_GET_STATUS) {
        // The direction bit is masked off, so 0x81 and 0x01 share bit 1 of the mask.
        answer(word((m.halted >> (index & UE_ADDR)) & 1), data, len, actlen);
        return USBD_NORMAL_COMPLETION;
    }
    if (rt == UT_WRITE_ENDPOINT && r == UR_CLEAR_FEATURE && value == UF_ENDPOINT_HALT) {
        // Clears the halt bit but leaves modes alone, so an endpoint in stall mode halts again at
        // its next transfer.
        m.halted &= static_cast<uint16_t>(~(1u << (index & UE_ADDR)));
        return USBD_NORMAL_COMPLETION;
    }
    if (rt == UT_WRITE_INTERFACE && r == UR_SET_INTERFACE) {
        m.alt_setting = value;
        return USBD_NORMAL_COMPLETION;
    }
    if (rt == UT_READ_INTERFACE && r == UR_GET_INTERFACE) {
        answer({static_cast<uint8_t>(m.alt_setting)}, data, len, actlen);
        return USBD_NORMAL_COMPLETION;
    }
    if (rt == UT_WRITE_CLASS_INTERFACE) return USBD_NORMAL_COMPLETION;   // HID set requests
    if (rt == UT_READ_CLASS_INTERFACE) {
        // Class reads from an interface get zeros for the full length asked.
        answer(std::vector<uint8_t>(len, 0), data, len, actlen);
        return USBD_NORMAL_COMPLETION;
    }
    // Comes after the class requests to interfaces, which are handled above for hubs as well.
    // Devices without a hub descriptor fall through to the stall.
    if (!m.hubdesc.empty() && (rt & UT_CLASS)) return hub_request(m, req, data, len, actlen);
    return USBD_STALLED;
}

// A data transfer on an endpoint other than 0; false when it waits.
bool data_transfer(memhc* hc, model& m, usb_xfer* xfer, usbd_status& st) {
    uint8_t ep = xfer->pipe->endpoint->edesc->bEndpointAddress;
    // The hook sees a transfer again at each deliver() while it waits. When it returns false, its
    // actlen is dropped and the endpoint's mode decides.
    if (m.data_hook) {
        uint8_t* data = xfer->length != 0 ? static_cast<uint8_t*>(usb_kernaddr(&xfer->dmabuf)) : nullptr;
        uint32_t actlen = 0;
        if (m.data_hook(m, ep, data, xfer->length, actlen, st)) {
            // A stall ends the transfer where it stood: what moved before it is reported, as
            // controllers count it.
            if (st == USBD_STALLED) m.halted |= static_cast<uint16_t>(1u << ue_get_addr(ep));
            xfer->actlen = actlen;
            return true;
        }
    }
    // Keyed by the full address with the direction bit, so 0x81 and 0x01 can have different modes
    // although they share a halt bit.
    auto it = m.modes.find(ep);
    ep_mode mode = it == m.modes.end() ? ep_mode::answer : it->second;
    if (mode == ep_mode::stall) {
        m.halted |= static_cast<uint16_t>(1u << ue_get_addr(ep));
        xfer->actlen = 0;
        st = USBD_STALLED;
        return true;
    }
    if (mode == ep_mode::never) return false;
    uint8_t* buf = xfer->length != 0 ? static_cast<uint8_t*>(usb_kernaddr(&xfer->dmabuf)) : nullptr;
    if (!ue_is_in(ep)) {
        // Each OUT transfer is one entry, so tests can see transfer boundaries; a zero-length one
        // leaves an empty entry.
        m.out_data[ep].emplace_back(buf, buf + xfer->length);
        xfer->actlen = xfer->length;
        st = USBD_NORMAL_COMPLETION;
        return true;
    }
    auto& q = m.in_data[ep];
    // No data is not an error: the caller leaves the transfer waiting, and the next deliver()
    // tries again.
    if (q.empty()) return false;
    // One queue entry answers one transfer. What does not fit in the request is lost with the
    // entry and not carried over to the next transfer.
    std::vector<uint8_t> d = q.front();
    q.pop_front();
    // The cut is made on the queued bytes, before they are limited to the request: with short_by
    // 1, 8 queued bytes give 7, but 64 bytes for an 8-byte request still give 8. Cutting more than
    // there is leaves 0.
    if (mode == ep_mode::short_answer) d.resize(d.size() > m.short_by ? d.size() - m.short_by : 0);
    uint32_t n = 0;
    answer(d, buf, xfer->length, n);
    xfer->actlen = n + hc->overreport;
    st = USBD_NORMAL_COMPLETION;
    return true;
}

// Runs one transfer against its model. An error is returned only when the start is refused; after
// that the result travels in xfer->status and the return is USBD_IN_PROGRESS, even if finish() has
// already completed the transfer. Nothing may touch xfer after finish().
usbd_status memhc_start(usb_xfer* xfer) {
    memhc* hc = hc_of_xfer(xfer);
    // Refused starts leave before starts is counted and before the status changes.
    if (hit(hc->fail_start)) return USBD_IOERROR;
    if (hc->refuse_address != 0 && xfer->pipe->device->address == hc->refuse_address) {
        hc->refusals++;
        return USBD_IOERROR;
    }
    hc->starts++;
    xfer->status = USBD_IN_PROGRESS;
    model* m = hc->find(xfer->pipe->device->address);
    if (m == nullptr) {
        finish(hc, xfer, USBD_IOERROR);      // nobody answers at that address
        return USBD_IN_PROGRESS;
    }
    // Checked before the request is decoded, so a silent model logs no control requests.
    if (m->silent) {
        wait_for_data(hc, xfer);
        return USBD_IN_PROGRESS;
    }
    int type = ue_get_xfertype(xfer->pipe->endpoint->edesc->bmAttributes);
    if (type == UE_CONTROL) {
        uint32_t actlen = 0;
        uint8_t* data = xfer->length != 0 ? static_cast<uint8_t*>(usb_kernaddr(&xfer->dmabuf)) : nullptr;
        usbd_status st = control(*m, xfer->request, data, xfer->length, actlen);
        xfer->actlen = actlen + (ut_is_read(xfer->request.bmRequestType) ? hc->overreport : 0);
        finish(hc, xfer, st);
        return USBD_IN_PROGRESS;
    }
    // An interrupt endpoint answers at its next poll: never inside the start, unless the
    // model stalls it there.
    if (type == UE_INTERRUPT && ue_is_in(xfer->pipe->endpoint->edesc->bEndpointAddress)) {
        if (m->intr_start_stalls > 0) {
            m->intr_start_stalls--;
            m->halted |= static_cast<uint16_t>(1u << ue_get_addr(xfer->pipe->endpoint->edesc->bEndpointAddress));
            xfer->actlen = 0;
            finish(hc, xfer, USBD_STALLED);
            return USBD_IN_PROGRESS;
        }
        // Waits even when data is already queued; feed() or the bus's poll delivers it.
        wait_for_data(hc, xfer);
        return USBD_IN_PROGRESS;
    }
    usbd_status st;
    if (data_transfer(hc, *m, xfer, st)) finish(hc, xfer, st);
    else wait_for_data(hc, xfer);
    return USBD_IN_PROGRESS;
}

// Starts the head of the pipe's queue, and only when the insert reports normal completion. Any
// other answer goes straight back to the caller with nothing started.
usbd_status memhc_transfer(usb_xfer* xfer) {
    usbd_status err = usb_insert_transfer(xfer);
    if (err != USBD_NORMAL_COMPLETION) return err;
    return memhc_start(xfer->pipe->queue.first);
}

// Takes the transfer from the timer and both lists before completing it, so that neither a
// timeout, a delivery nor the soft interrupt can complete it a second time.
void memhc_abort(usb_xfer* xfer) {
    memhc* hc = hc_of_xfer(xfer);
    if (hc->abort_needs_process && xfer->pipe->device->bus->intr_context != 0)
        panic("memhc_abort: not in process context\n");
    spl_guard s(IPL_USB);
    hc->aborts++;
    callout_stop(&xfer->timeout_handle);
    drop(hc->waiting, xfer);
    drop(hc->done, xfer);
    xfer->status = USBD_CANCELLED;
    usb_transfer_complete(xfer);
}

void memhc_close(usb_pipe* pipe) { memhc_of(pipe->device->bus)->pipes_live--; }
void memhc_cleartoggle(usb_pipe* pipe) { memhc_of(pipe->device->bus)->cleartoggles++; }

// Called as the pipe's done method. A repeating interrupt transfer goes back to waiting with its
// length and status reset, ready for the next report, and with no timeout armed. A cancelled one
// must not, or the aborted transfer would stay on the controller.
void memhc_done(usb_xfer* xfer) {
    usb_pipe* pipe = xfer->pipe;
    hc_of_xfer(xfer)->dones++;
    callout_stop(&xfer->timeout_handle);
    if (pipe->repeat && pipe->intrxfer == xfer && xfer->status != USBD_CANCELLED) {
        memhc* hc = hc_of_xfer(xfer);
        xfer->actlen = 0;
        xfer->status = USBD_IN_PROGRESS;
        hc->waiting.push_back(xfer);
    }
}

constinit const usb_pipe_methods memhc_pipe_methods = {
    .transfer = memhc_transfer, .start = memhc_start, .abort = memhc_abort, .close = memhc_close,
    .cleartoggle = memhc_cleartoggle, .done = memhc_done,
};

usbd_status memhc_open_pipe(usb_pipe* pipe) {
    memhc* hc = memhc_of(pipe->device->bus);
    // A failed open leaves the methods unset and pipes_live unchanged, so the count matches opens
    // that succeeded.
    if (hit(hc->fail_open_pipe)) return USBD_NOMEM;
    pipe->methods = &memhc_pipe_methods;
    hc->pipes_live++;
    return USBD_NORMAL_COMPLETION;
}

void memhc_soft_intr(void* v) {
    auto* bus = static_cast<usb_bus*>(v);
    memhc* hc = memhc_of(bus);
    spl_guard s(IPL_USB);                  // also called directly while the bus is polled
    hc->soft_intrs++;
    // Marks completion context for as long as callbacks run; memhc_abort reads it when
    // abort_needs_process is set.
    bus->intr_context++;
    // Each transfer is popped before its callback runs, since a callback may start others that
    // land on this list. Those are completed in the same run.
    while (!hc->done.empty()) {
        usb_xfer* x = hc->done.front();
        hc->done.pop_front();
        usb_transfer_complete(x);
    }
    bus->intr_context--;
}

// Offers each waiting transfer to its model once. It walks a copy because inline completions can
// abort, free or add transfers. A repeating transfer that requeues itself gets one report per
// pass, even with two queued.
void deliver(memhc* hc) {
    std::vector<usb_xfer*> snapshot = hc->waiting;
    for (usb_xfer* x : snapshot) {
        bool still = false;
        for (usb_xfer* w : hc->waiting) still |= w == x;
        // An earlier completion in this pass may have taken it off the list, so the pointer is
        // compared but not followed until it is found there.
        if (!still) continue;
        model* m = hc->find(x->pipe->device->address);
        // With its device unplugged or silent, a transfer stays until it is aborted or times out.
        if (m == nullptr || m->silent) continue;
        usbd_status st;
        if (!data_transfer(hc, *m, x, st)) continue;
        drop(hc->waiting, x);
        callout_stop(&x->timeout_handle);
        finish(hc, x, st);
    }
}

// Delivers first, so data that has arrived is completed within the same poll in the queued modes
// too.
void memhc_do_poll(usb_bus* bus) {
    memhc* hc = memhc_of(bus);
    deliver(hc);
    memhc_soft_intr(bus);
}

usbd_status memhc_allocm(usb_bus* bus, usb_dma* dma, uint32_t size) { return usb_allocmem(bus, size, 0, dma); }
void memhc_freem(usb_bus* bus, usb_dma* dma) { usb_freemem(bus, dma); }

usb_xfer* memhc_allocx(usb_bus* bus) {
    memhc* hc = memhc_of(bus);
    if (hit(hc->fail_allocx)) return nullptr;
    auto* x = static_cast<memhc_xfer*>(malloc(sizeof(memhc_xfer), M_USB_HC, M_NOWAIT | M_ZERO | M_CANFAIL));
    if (x == nullptr) return nullptr;
    hc->xfers_live++;
    return &x->xfer;
}

void memhc_freex(usb_bus* bus, usb_xfer* xfer) {
    memhc* hc = memhc_of(bus);
    // A record the controller still holds would be written when its answer comes.
    if (std::count(hc->waiting.begin(), hc->waiting.end(), xfer) != 0 ||
        std::count(hc->done.begin(), hc->done.end(), xfer) != 0)
        panic("memhc_freex: transfer %p is still on the controller\n", static_cast<void*>(xfer));
    hc->xfers_live--;
    free(xfer, M_USB_HC);
}

constinit const usb_bus_methods memhc_bus_methods = {
    .open_pipe = memhc_open_pipe, .soft_intr = memhc_soft_intr, .do_poll = memhc_do_poll,
    .allocm = memhc_allocm, .freem = memhc_freem, .allocx = memhc_allocx, .freex = memhc_freex,
};

int memhc_match(device*, cfdata*, void*) { return 1; }

// Builds the controller from memhc_next. The methods, pipe size and hc are set before
// config_found, because the child attached there already uses the bus.
void memhc_attach(device*, device* self, void*) {
    auto* sc = reinterpret_cast<memhc_softc*>(self);
    memhc_config* cfg = memhc_next;
    auto* hc = new memhc;
    hc->sc = sc;
    // Points into the configuration, not at a copy, so a test can plug or unplug through cfg.root
    // while the controller runs.
    hc->root = &cfg->root;
    hc->mode = cfg->mode;
    sc->hc = hc;
    sc->sc_bus.methods = &memhc_bus_methods;
    sc->sc_bus.pipe_size = sizeof(memhc_pipe);
    sc->sc_bus.dmatag = &dma_arena_main().tag;
    sc->sc_bus.usbrev = cfg->usbrev;
    printf("\n");
    (void)config_found(self, &sc->sc_bus, usb_controller_print);
}

int memhc_detach(device* self, int flags) {
    auto* sc = reinterpret_cast<memhc_softc*>(self);
    // The child goes first, as it may still use the controller. If it refuses, hc is kept and the
    // controller goes on working.
    if (sc->sc_bus.usbctl != nullptr) {
        int e = config_detach(sc->sc_bus.usbctl, flags);
        if (e != 0) return e;
    }
    delete sc->hc;
    sc->hc = nullptr;
    return 0;
}

// Depth-first search that tests a model before its ports. A port must be connected and enabled to
// be passed, so a disabled port hides a hub and everything below it.
model* walk(model* m, int addr) {
    if (m->address == addr) return m;
    for (hub_port& p : m->ports) {
        if (p.dev == nullptr || !(p.status & UPS_CURRENT_CONNECT_STATUS) || !(p.status & UPS_PORT_ENABLED)) continue;
        if (model* r = walk(p.dev.get(), addr)) return r;
    }
    return nullptr;
}

// The total length is left 0 here and filled in by fix_total_length once the interfaces are
// appended.
std::vector<uint8_t> config_header(uint8_t nifaces, uint8_t attr, uint8_t max_power) {
    return {9, UDESC_CONFIG, 0, 0, nifaces, 1, 0, attr, max_power};
}

}  // namespace

cfdriver memhc_cd = {nullptr, "memhc", DV_DULL, 0};
constinit const cfattach memhc_ca = {
    .ca_devsize = sizeof(memhc_softc), .ca_match = memhc_match, .ca_attach = memhc_attach,
    .ca_detach = memhc_detach, .ca_activate = nullptr,
};

// Completes what is on the done list; waiting transfers are not looked at.
void memhc::pump() {
    spl_guard s(IPL_USB);
    memhc_soft_intr(&sc->sc_bus);
}

void memhc::feed() {
    {
        spl_guard s(IPL_USB);
        deliver(this);
    }
    pump();
}

model* memhc::find(int addr) { return walk(root, addr); }

int model::count(uint8_t type, uint8_t request) const {
    int n = 0;
    for (const auto& r : requests) n += r.bmRequestType == type && r.bRequest == request;
    return n;
}

// Queues a status-change bitmap in which bit n is port n and bit 0 is the hub itself, hence the
// extra 1 in the size. With 2 ports, port 2 gives the single byte 0x04; with 8 ports the map needs
// 2 bytes and port 8 is bit 0 of the second. The host sees it once its interrupt transfer is
// delivered.
void model::report_change(int port) {
    std::vector<uint8_t> map((ports.size() + 1 + 7) / 8, 0);
    map[port / 8] |= static_cast<uint8_t>(1u << (port % 8));
    in_data[UE_DIR_IN | 1].push_back(map);
}

// Ports count from 1. The port comes up connected but not enabled, so the device cannot be found
// until the host resets the port.
void model::plug(int port, std::shared_ptr<model> dev) {
    hub_port& p = ports[port - 1];
    p.dev = std::move(dev);
    p.status |= UPS_CURRENT_CONNECT_STATUS;
    p.status &= ~UPS_PORT_ENABLED;
    p.change |= UPS_C_CONNECT_STATUS;
    report_change(port);
}

void model::unplug(int port) {
    hub_port& p = ports[port - 1];
    // Drops the port's reference; the model goes away unless the test holds another.
    p.dev = nullptr;
    p.status &= ~(UPS_CURRENT_CONNECT_STATUS | UPS_PORT_ENABLED);
    p.change |= UPS_C_CONNECT_STATUS;
    report_change(port);
}

// The device stays plugged in and connected, but is out of reach until a port reset enables it
// again.
void model::port_error(int port) {
    hub_port& p = ports[port - 1];
    p.status &= ~UPS_PORT_ENABLED;
    p.change |= UPS_C_PORT_ENABLED;
    report_change(port);
}

std::vector<uint8_t> device_descriptor(uint16_t vendor, uint16_t product, uint16_t release, uint8_t cls,
                                       uint8_t maxpacket, uint8_t nconfigs) {
    return {18, UDESC_DEVICE, 0x10, 0x01, cls, 0, 0, maxpacket,
            static_cast<uint8_t>(vendor), static_cast<uint8_t>(vendor >> 8),
            static_cast<uint8_t>(product), static_cast<uint8_t>(product >> 8),
            static_cast<uint8_t>(release), static_cast<uint8_t>(release >> 8), 0, 0, 0, nconfigs};
}

std::vector<uint8_t> string_descriptor(const std::u16string& s) {
    // The length is one byte, so s may hold at most 126 units (2 + 252 = 254). "ab" gives a length
    // of 6.
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * s.size()), UDESC_STRING};
    for (char16_t c : s) {
        d.push_back(static_cast<uint8_t>(c));
        d.push_back(static_cast<uint8_t>(c >> 8));
    }
    return d;
}

// Needs at least the 4 leading bytes and must run after the last insert. A hub's 9 + 9 + 7 = 25
// bytes are stored as 25, 0.
void fix_total_length(std::vector<uint8_t>& cd) {
    cd[2] = static_cast<uint8_t>(cd.size());
    cd[3] = static_cast<uint8_t>(cd.size() >> 8);
}

// Interfaces are numbered from 0 in the order given, with alternate setting 0, and each endpoint
// follows its interface. The default single interface without endpoints makes a configuration of 9
// + 9 = 18 bytes.
std::shared_ptr<model> model::device(uint16_t vendor, uint16_t product, uint16_t release,
                                     std::vector<iface_spec> ifaces, uint8_t max_power) {
    auto m = std::make_shared<model>();
    m->name = "device";
    m->ddesc = device_descriptor(vendor, product, release);
    std::vector<uint8_t> cd = config_header(static_cast<uint8_t>(ifaces.size()), UC_BUS_POWERED, max_power);
    uint8_t ifno = 0;
    for (const iface_spec& i : ifaces) {
        std::vector<uint8_t> id{9, UDESC_INTERFACE, ifno++, 0, static_cast<uint8_t>(i.endpoints.size()),
                                i.cls, i.subclass, i.protocol, 0};
        cd.insert(cd.end(), id.begin(), id.end());
        for (auto [addr, type] : i.endpoints) {
            std::vector<uint8_t> ed{7, UDESC_ENDPOINT, addr, type, 8, 0, 10};
            cd.insert(cd.end(), ed.begin(), ed.end());
        }
    }
    fix_total_length(cd);
    m->configs.push_back(cd);
    return m;
}

std::shared_ptr<model> model::hub(int nports, bool self_powered) {
    auto m = std::make_shared<model>();
    m->name = "hub";
    m->ddesc = device_descriptor(0x0409, 0x55aa, 0x0101, UDCLASS_HUB);
    std::vector<uint8_t> cd = config_header(1, self_powered ? (UC_SELF_POWERED | UC_BUS_POWERED) : UC_BUS_POWERED,
                                            self_powered ? 0 : 50);
    std::vector<uint8_t> rest{9, UDESC_INTERFACE, 0, 0, 1, UICLASS_HUB, 0, 0, 0,
                              7, UDESC_ENDPOINT, UE_DIR_IN | 1, UE_INTERRUPT, 1, 0, 255};
    cd.insert(cd.end(), rest.begin(), rest.end());
    fix_total_length(cd);
    m->configs.push_back(cd);
    m->device_status = self_powered ? UDS_SELF_POWERED : 0;
    // One bit per port plus bit 0, rounded up to bytes: 7 ports fit in 1 byte, 8 need 2. The
    // descriptor carries two such maps, so a 2-port hub's is 7 + 2 = 9 bytes.
    int maplen = (nports + 1 + 7) / 8;
    m->hubdesc = {static_cast<uint8_t>(7 + 2 * maplen), UDESC_HUB, static_cast<uint8_t>(nports), 0, 0, 50, 0};
    for (int i = 0; i < maplen; ++i) m->hubdesc.push_back(0);      // every port removable
    for (int i = 0; i < maplen; ++i) m->hubdesc.push_back(0xff);
    m->ports.resize(nports);
    return m;
}

std::shared_ptr<model> model::keyboard() {
    auto m = std::make_shared<model>();
    m->name = "keyboard";
    m->ddesc = device_descriptor(0x0627, 0x0001, 0x0000);
    m->report_desc = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25,
                      0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05,
                      0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91,
                      0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65,
                      0x81, 0x00, 0xc0};
    // Taken from the table itself, so the length in the HID descriptor stays right when the table
    // changes; it must fit in one byte.
    auto rl = static_cast<uint8_t>(m->report_desc.size());
    std::vector<uint8_t> cd = config_header(1, UC_BUS_POWERED, 50);
    std::vector<uint8_t> rest{9, UDESC_INTERFACE, 0, 0, 1, UICLASS_HID, 1, 1, 0,
                              9, UDESC_HID, 0x10, 0x01, 0, 1, UDESC_REPORT, rl, 0,
                              7, UDESC_ENDPOINT, UE_DIR_IN | 1, UE_INTERRUPT, 8, 0, 10};
    cd.insert(cd.end(), rest.begin(), rest.end());
    fix_total_length(cd);
    m->configs.push_back(cd);
    return m;
}

memhc_config::memhc_config() {
    // Copies the hub into the configuration, then replaces its name and device descriptor. Its
    // address starts at 0, so find(0) gives the root until the host assigns it one.
    root = *model::hub(2);
    root.name = "root hub";
    root.ddesc = device_descriptor(0x1209, 0x0001, 0x0100, UDCLASS_HUB);
}

}  // namespace usbtest
