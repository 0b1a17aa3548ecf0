// The uhci root hub: the controller's two ports presented to the core as a full-speed hub
// at the controller's own address. Control requests are answered from built-in descriptors
// and port-register operations at once; the status-change interrupt pipe is a timer that
// looks at the ports' change bits. See uhcivar.h.
//
// Rules:
// - Requests complete inside the start method (at IPL_USB), so that a synchronous request
//   returns without sleeping; every refused request ends with USBD_IOERROR.
// - A port register is written as its kept bits (UHCI_PORTSC_KEEP) plus the one bit being
//   set, or a change bit being acknowledged.
// - Nothing is written into the transfer's buffer past the shorter of wLength and the
//   transfer's length.
#include "dev/usb/uhcivar.h"

#include "arch/i386/clock.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "dev/usb/usb_mem.h"
#include "dev/usb/usbdi.h"

namespace {
// Plays the part of a hub for the controller's own ports, so that the USB core can drive them like
// those of an external hub. A control transfer is decoded by uhci_root_request, which copies out a
// descriptor, changes a softc field or touches a port register, and is completed before its start
// method returns. The interrupt pipe instead parks one transfer in sc_intr_xfer while
// uhci_poll_hub, rearmed by callout, waits for a change bit to report. The address set here in
// sc_addr is what uhci_open compares to choose these pipe methods.
constexpr uint8_t uhci_devd[USB_DEVICE_DESCRIPTOR_SIZE] = {
    USB_DEVICE_DESCRIPTOR_SIZE, UDESC_DEVICE, 0x00, 0x01,   // USB 1.0
    UDCLASS_HUB, 0, 0, 64,                                   // class, subclass, protocol, max packet
    0, 0, 0, 0,                                              // vendor (filled in), product
    0x00, 0x01, 1, 2, 0, 1,                                  // device 1.00, strings 1 2 0, 1 config
};
constexpr uint8_t uhci_confd[USB_CONFIG_DESCRIPTOR_SIZE] = {
    USB_CONFIG_DESCRIPTOR_SIZE, UDESC_CONFIG, 25, 0, 1, 1, 0, UC_SELF_POWERED, 0,
};
constexpr uint8_t uhci_ifcd[9] = {9, UDESC_INTERFACE, 0, 0, 1, UICLASS_HUB, 0, 0, 0};
// The address, IN endpoint 1, has to agree with the case in uhci_open that installs the interrupt
// methods. The last byte is the interval from which uhci_root_intr_start derives its timer period.
constexpr uint8_t uhci_endpd[USB_ENDPOINT_DESCRIPTOR_SIZE] = {
    USB_ENDPOINT_DESCRIPTOR_SIZE, UDESC_ENDPOINT, UE_DIR_IN | 1, UE_INTERRUPT, 8, 0, 255,
};
constexpr uint8_t uhci_hubd[USB_HUB_DESCRIPTOR_SIZE] = {
    USB_HUB_DESCRIPTOR_SIZE, UDESC_HUB, 2, 0x0a, 0x00, 50, 0, 0x00, 0x00,
};

// What GET_DESCRIPTOR(configuration) returns, back to back.
struct root_desc {
    const uint8_t* bytes;
    uint32_t len;
};
// The order is the one a host parses: configuration, interface, endpoint. The lengths 9, 9 and 7
// add up to the 25 announced in uhci_confd, so a descriptor added here changes that total as well.
constexpr root_desc uhci_config_set[] = {
    {uhci_confd, sizeof uhci_confd}, {uhci_ifcd, sizeof uhci_ifcd}, {uhci_endpd, sizeof uhci_endpd}};

constexpr uint32_t min32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Request keys: bmRequestType * 256 + bRequest.
constexpr uint32_t key(uint8_t type, uint8_t req) { return type << 8 | req; }

// The port register of a request's wIndex, or 0 for neither root port.
uint32_t port_reg(uint32_t index) { return index == 1 || index == 2 ? uhci_portsc(index) : 0; }

// Runs a whole port reset in one call: reset held for 250 ms, released, then the port enabled and
// given 10 ms to settle. The caller passes a register offset already checked by port_reg.
void uhci_portreset(uhci_softc* sc, uint32_t reg) {
    // The change bits are cleared by writing ones to them, so they are masked out here; otherwise
    // starting a reset would acknowledge a change nobody has seen.
    UWRITE2(sc, reg, (UREAD2(sc, reg) & UHCI_PORTSC_KEEP) | UHCI_PORTSC_PR);
    usb_delay_ms(&sc->sc_bus, 250);
    UWRITE2(sc, reg, UREAD2(sc, reg) & UHCI_PORTSC_KEEP & ~UHCI_PORTSC_PR);
    // The port needs a moment out of reset before an enable takes hold.
    delay(100);
    // Enabling writes the whole register back, acknowledging the changes the reset caused.
    UWRITE2(sc, reg, UREAD2(sc, reg) | UHCI_PORTSC_PE);
    usb_delay_ms(&sc->sc_bus, 10);
    // The port register has no bit for a finished reset, so this flag supplies it: GET_STATUS
    // reports it as UPS_C_PORT_RESET until UHF_C_PORT_RESET is cleared.
    sc->sc_isreset = 1;
}

// Performs one request; the bytes it produced go to *totlen.
usbd_status uhci_root_request(uhci_softc* sc, const usb_device_request* req, uint8_t* buf, uint32_t len,
                              uint32_t* totlen) {
    uint32_t value = usb_getw(req->wValue), index = usb_getw(req->wIndex);
    uint32_t l;
    *totlen = 0;
    // Type and request are matched together because one request code has several meanings:
    // UR_GET_STATUS asks for device status, hub status or port status depending on bmRequestType.
    switch (key(req->bmRequestType, req->bRequest)) {
    // These are accepted without effect. The root hub has no state behind them, and an error would
    // make ordinary hub setup fail.
    case key(UT_WRITE_DEVICE, UR_CLEAR_FEATURE):
    case key(UT_WRITE_INTERFACE, UR_CLEAR_FEATURE):
    case key(UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE):
    case key(UT_WRITE_DEVICE, UR_SET_DESCRIPTOR):
    case key(UT_WRITE_INTERFACE, UR_SET_INTERFACE):
    case key(UT_WRITE_ENDPOINT, UR_SYNCH_FRAME):
    case key(UT_WRITE_CLASS_DEVICE, UR_CLEAR_FEATURE):
    case key(UT_WRITE_CLASS_DEVICE, UR_SET_FEATURE):
        return USBD_NORMAL_COMPLETION;
    case key(UT_READ_DEVICE, UR_GET_CONFIG):
        // The caller passes a null buf when len is 0, hence the length check ahead of the store.
        // The request still succeeds, with no bytes.
        if (len > 0) {
            buf[0] = sc->sc_conf;
            *totlen = 1;
        }
        return USBD_NORMAL_COMPLETION;
    case key(UT_READ_DEVICE, UR_GET_DESCRIPTOR):
        switch (value >> 8) {
        case UDESC_DEVICE:
            // There is one device descriptor, at index 0.
            if ((value & 0xff) != 0) return USBD_IOERROR;
            *totlen = l = min32(len, USB_DEVICE_DESCRIPTOR_SIZE);
            {
                // The table is constant and shared, so the vendor id is patched into a copy.
                // Patching buf directly could run past a short request: with len 8 the first 8
                // bytes are copied and the vendor field, at offset 8, is not among them.
                uint8_t d[USB_DEVICE_DESCRIPTOR_SIZE];
                memcpy(d, uhci_devd, sizeof d);
                usb_setw(d + offsetof(usb_device_descriptor, idVendor), sc->sc_id_vendor);
                memcpy(buf, d, l);
            }
            return USBD_NORMAL_COMPLETION;
        case UDESC_CONFIG:
            if ((value & 0xff) != 0) return USBD_IOERROR;
            // Each piece takes what is left of len. A request for 9 bytes gets the configuration
            // descriptor alone; one for 20 gets 9, 9 and the first 2 of the endpoint descriptor,
            // and *totlen ends at 20.
            for (const root_desc& d : uhci_config_set) {
                l = min32(len, d.len);
                memcpy(buf + *totlen, d.bytes, l);
                *totlen += l;
                len -= l;
            }
            return USBD_NORMAL_COMPLETION;
        case UDESC_STRING: {
            if (len == 0) return USBD_NORMAL_COMPLETION;
            // This is the answer for an index other than 1 or 2, including 0: a single zero byte.
            // The two known strings overwrite it.
            buf[0] = 0;
            *totlen = 1;
            auto* sd = reinterpret_cast<usb_string_descriptor*>(buf);
            if ((value & 0xff) == 1) *totlen = uhci_str(sd, len, sc->sc_vendor);
            else if ((value & 0xff) == 2) *totlen = uhci_str(sd, len, "UHCI root hub");
            return USBD_NORMAL_COMPLETION;
        }
        default:
            return USBD_IOERROR;
        }
    case key(UT_READ_INTERFACE, UR_GET_INTERFACE):
        if (len > 0) {
            buf[0] = 0;
            *totlen = 1;
        }
        return USBD_NORMAL_COMPLETION;
    case key(UT_READ_DEVICE, UR_GET_STATUS):
    case key(UT_READ_INTERFACE, UR_GET_STATUS):
    case key(UT_READ_ENDPOINT, UR_GET_STATUS):
        // The status is a 16-bit word and is not split: a request with room for one byte succeeds
        // with nothing returned.
        if (len > 1) {
            usb_setw(buf, req->bmRequestType == UT_READ_DEVICE ? UDS_SELF_POWERED : 0);
            *totlen = 2;
        }
        return USBD_NORMAL_COMPLETION;
    case key(UT_WRITE_DEVICE, UR_SET_ADDRESS):
        if (value >= USB_MAX_DEVICES) return USBD_IOERROR;
        // Takes effect at once. Pipes opened from now on reach the root hub through this new
        // address.
        sc->sc_addr = static_cast<uint8_t>(value);
        return USBD_NORMAL_COMPLETION;
    case key(UT_WRITE_DEVICE, UR_SET_CONFIG):
        // 0 is the unconfigured state and 1 the single configuration offered.
        if (value > 1) return USBD_IOERROR;
        sc->sc_conf = static_cast<uint8_t>(value);
        return USBD_NORMAL_COMPLETION;

    case key(UT_READ_CLASS_DEVICE, UR_GET_STATUS):
        // Hub status and change are two 16-bit words, so another length is refused. Both are
        // reported as zero.
        if (len != 4) return USBD_IOERROR;
        memset(buf, 0, 4);
        *totlen = 4;
        return USBD_NORMAL_COMPLETION;
    case key(UT_READ_CLASS_DEVICE, UR_GET_DESCRIPTOR):
        // Value 0, or the standard form naming the hub descriptor type with index 0.
        if (value != 0 && value != UDESC_HUB << 8) return USBD_IOERROR;
        *totlen = l = min32(len, USB_HUB_DESCRIPTOR_SIZE);
        memcpy(buf, uhci_hubd, l);
        return USBD_NORMAL_COMPLETION;
    case key(UT_READ_CLASS_OTHER, UR_GET_BUS_STATE): {
        uint32_t reg = port_reg(index);
        if (reg == 0) return USBD_IOERROR;
        if (len > 0) {
            buf[0] = static_cast<uint8_t>(uhci_portsc_ls(UREAD2(sc, reg)));
            *totlen = 1;
        }
        return USBD_NORMAL_COMPLETION;
    }
    case key(UT_READ_CLASS_OTHER, UR_GET_STATUS): {
        uint32_t reg = port_reg(index);
        if (reg == 0 || len != 4) return USBD_IOERROR;
        // One read serves both words, so that status and change describe the same moment. A device
        // just plugged in shows CCS and CSC: status gets power and connection, change gets
        // UPS_C_CONNECT_STATUS.
        uint16_t x = UREAD2(sc, reg);
        uint16_t status = UPS_PORT_POWER, change = 0;
        if (x & UHCI_PORTSC_CCS) status |= UPS_CURRENT_CONNECT_STATUS;
        if (x & UHCI_PORTSC_CSC) change |= UPS_C_CONNECT_STATUS;
        if (x & UHCI_PORTSC_PE) status |= UPS_PORT_ENABLED;
        if (x & UHCI_PORTSC_POEDC) change |= UPS_C_PORT_ENABLED;
        if (x & UHCI_PORTSC_OCI) status |= UPS_OVERCURRENT_INDICATOR;
        if (x & UHCI_PORTSC_OCIC) change |= UPS_C_OVERCURRENT_INDICATOR;
        if (x & UHCI_PORTSC_SUSP) status |= UPS_SUSPEND;
        if (x & UHCI_PORTSC_LSDA) status |= UPS_LOW_SPEED;
        if (sc->sc_isreset) change |= UPS_C_PORT_RESET;
        usb_setw(buf, status);
        usb_setw(buf + 2, change);
        *totlen = 4;
        return USBD_NORMAL_COMPLETION;
    }
    case key(UT_WRITE_CLASS_OTHER, UR_CLEAR_FEATURE): {
        uint32_t reg = port_reg(index);
        if (reg == 0) return USBD_IOERROR;
        // Dropping the change bits makes each write below acknowledge at most the bit it adds.
        // Written back as read, a pending CSC would vanish while the port was merely being
        // suspended.
        uint16_t x = UREAD2(sc, reg) & UHCI_PORTSC_KEEP;
        switch (value) {
        case UHF_PORT_ENABLE: UWRITE2(sc, reg, x & ~UHCI_PORTSC_PE); break;
        case UHF_PORT_SUSPEND: UWRITE2(sc, reg, x & ~UHCI_PORTSC_SUSP); break;
        case UHF_PORT_RESET: UWRITE2(sc, reg, x & ~UHCI_PORTSC_PR); break;
        // Setting the bit is what clears it in the register, which is why the three change cases
        // use OR while the cases above use AND.
        case UHF_C_PORT_CONNECTION: UWRITE2(sc, reg, x | UHCI_PORTSC_CSC); break;
        case UHF_C_PORT_ENABLE: UWRITE2(sc, reg, x | UHCI_PORTSC_POEDC); break;
        case UHF_C_PORT_OVER_CURRENT: UWRITE2(sc, reg, x | UHCI_PORTSC_OCIC); break;
        // The reset change lives in software; the port register is not written.
        case UHF_C_PORT_RESET: sc->sc_isreset = 0; break;
        default: return USBD_IOERROR;
        }
        return USBD_NORMAL_COMPLETION;
    }
    case key(UT_WRITE_CLASS_OTHER, UR_SET_FEATURE): {
        uint32_t reg = port_reg(index);
        if (reg == 0) return USBD_IOERROR;
        uint16_t x = UREAD2(sc, reg) & UHCI_PORTSC_KEEP;
        switch (value) {
        case UHF_PORT_ENABLE: UWRITE2(sc, reg, x | UHCI_PORTSC_PE); break;
        case UHF_PORT_SUSPEND: UWRITE2(sc, reg, x | UHCI_PORTSC_SUSP); break;
        // Returns after the full reset sequence, with the port already enabled.
        case UHF_PORT_RESET: uhci_portreset(sc, reg); break;
        case UHF_PORT_POWER: break;        // the ports are always powered
        default: return USBD_IOERROR;
        }
        return USBD_NORMAL_COMPLETION;
    }
    default:                               // SET_FEATURE of the device or an interface,
        return USBD_IOERROR;               // hub SET_DESCRIPTOR and anything unknown
    }
}

// Returns USBD_IN_PROGRESS even for a refused request: by then the transfer is complete and its
// outcome is in xfer->status. Only a dying controller is reported through the return value.
usbd_status uhci_root_ctrl_start(usb_xfer* xfer) {
    uhci_softc* sc = uhci_xfer2sc(xfer);
    if (sc->sc_dying) return USBD_IOERROR;
    // A wLength of 18 with an 8-byte transfer gives 8. uhci_root_request relies on this as its one
    // bound on buf.
    uint32_t len = min32(usb_getw(xfer->request.wLength), xfer->length);
    auto* buf = len != 0 ? static_cast<uint8_t*>(usb_kernaddr(&xfer->dmabuf)) : nullptr;
    uint32_t totlen;
    usbd_status err = uhci_root_request(sc, &xfer->request, buf, len, &totlen);
    xfer->actlen = totlen;
    xfer->status = err;
    // Completion runs at IPL_USB, as it does for transfers to real devices.
    spl_guard s(IPL_USB);
    usb_transfer_complete(xfer);
    return USBD_IN_PROGRESS;
}

// Abort and done have nothing to undo, as no request is still pending when the start method
// returns.
void uhci_root_nothing(usb_xfer*) {}
void uhci_root_ctrl_close(usb_pipe*) {}

usbd_status uhci_root_intr_start(usb_xfer* xfer) {
    uhci_softc* sc = uhci_xfer2sc(xfer);
    if (sc->sc_dying) return USBD_IOERROR;
    // Converts milliseconds to clock ticks: an interval of 255 with hz at 100 gives 25 ticks.
    sc->sc_ival = static_cast<int>(xfer->pipe->endpoint->edesc->bInterval * static_cast<uint32_t>(hz) / 1000);
    xfer->status = USBD_IN_PROGRESS;
    // Marks the transfer the timer reports into; uhci_root_intr_done compares against it.
    sc->sc_intr_xfer = xfer;
    callout_reset(&sc->sc_poll_handle, sc->sc_ival, uhci_poll_hub, xfer);
    return USBD_IN_PROGRESS;
}

void uhci_root_intr_abort(usb_xfer* xfer) {
    uhci_softc* sc = uhci_xfer2sc(xfer);
    // The timer goes first, so that it cannot fire into a transfer that is being cancelled.
    callout_stop(&sc->sc_poll_handle);
    sc->sc_intr_xfer = nullptr;
    // The pipe must not keep a pointer to a repeating transfer that has ended.
    if (xfer->pipe->intrxfer == xfer) xfer->pipe->intrxfer = nullptr;
    xfer->status = USBD_CANCELLED;
    spl_guard s(IPL_USB);
    usb_transfer_complete(xfer);
}

void uhci_root_intr_close(usb_pipe* pipe) {
    uhci_softc* sc = uhci_bus2sc(pipe->device->bus);
    callout_stop(&sc->sc_poll_handle);
    sc->sc_intr_xfer = nullptr;
}

// A status transfer that does not repeat is over: the timer must not report into it again.
void uhci_root_intr_done(usb_xfer* xfer) {
    uhci_softc* sc = uhci_xfer2sc(xfer);
    // A repeating transfer keeps its timer running and is reported into again at the next change.
    if (xfer->pipe->repeat || sc->sc_intr_xfer != xfer) return;
    callout_stop(&sc->sc_poll_handle);
    sc->sc_intr_xfer = nullptr;
}
}  // namespace

constinit const usb_pipe_methods uhci_root_ctrl_methods = {
    .transfer = uhci_queue_transfer, .start = uhci_root_ctrl_start, .abort = uhci_root_nothing,
    .close = uhci_root_ctrl_close, .cleartoggle = uhci_noop, .done = uhci_root_nothing,
};
constinit const usb_pipe_methods uhci_root_intr_methods = {
    .transfer = uhci_queue_transfer, .start = uhci_root_intr_start, .abort = uhci_root_intr_abort,
    .close = uhci_root_intr_close, .cleartoggle = uhci_noop, .done = uhci_root_intr_done,
};

// Writes s as a string descriptor into at most l bytes and returns how many were written. bLength
// states the full size even when the text is cut: "UHCI root hub" has 13 characters and so gives
// 28, while with l at 10 four characters fit and 10 is returned. An odd l leaves its last byte
// unused.
int uhci_str(usb_string_descriptor* p, int l, const char* s) {
    if (l == 0) return 0;
    p->bLength = static_cast<uint8_t>(2 * strlen(s) + 2);
    if (l == 1) return 1;
    p->bDescriptorType = UDESC_STRING;
    l -= 2;
    int i;
    // The cast keeps a character above 0x7f from being sign-extended into the upper half of its
    // 16-bit unit.
    for (i = 0; s[i] != '\0' && l > 1; ++i, l -= 2) usb_setw(p->bString[i], static_cast<uint8_t>(s[i]));
    return 2 * i + 2;
}

// The status-change timer: a bit per port whose connection or over-current changed.
void uhci_poll_hub(void* addr) {
    auto* xfer = static_cast<usb_xfer*>(addr);
    uhci_softc* sc = uhci_xfer2sc(xfer);
    // Rearmed before anything is completed, because completion may reach uhci_root_intr_done,
    // which stops the timer. Rearming afterwards would bring a finished transfer back.
    callout_reset(&sc->sc_poll_handle, sc->sc_ival, uhci_poll_hub, xfer);
    if (xfer->length == 0) return;
    auto* p = static_cast<uint8_t*>(usb_kernaddr(&xfer->dmabuf));
    p[0] = 0;
    // Port 1 sets 0x02 and port 2 sets 0x04; bit 0 stands for the hub itself and stays clear. The
    // change bits are only read here and remain set until the hub driver clears the matching
    // feature.
    for (int port = 1; port <= static_cast<int>(UHCI_NPORTS); ++port)
        if (UREAD2(sc, uhci_portsc(port)) & (UHCI_PORTSC_CSC | UHCI_PORTSC_OCIC)) p[0] |= 1 << port;
    // With no change the transfer simply stays pending until a later tick.
    if (p[0] == 0) return;
    xfer->actlen = 1;
    xfer->status = USBD_NORMAL_COMPLETION;
    spl_guard s(IPL_USB);
    // Tells code called from the completion that it runs in interrupt context; the decrement below
    // must stay paired with it.
    sc->sc_bus.intr_context++;
    usb_transfer_complete(xfer);
    sc->sc_bus.intr_context--;
}
