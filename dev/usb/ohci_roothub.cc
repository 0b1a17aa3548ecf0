// The OHCI root hub: standard and hub-class requests to the controller's own address are
// answered here from built-in descriptors and the root-hub registers, whose port status
// words already follow the hub class; port features become single register writes. Status
// changes arrive by the controller's root-hub status-change interrupt, reported at most once
// a second.
//
// Rules:
// - Requests complete before the start method returns, at IPL_USB.
// - Port numbers run from 1 to the controller's port count (at most 15).
#include "dev/usb/ohcivar.h"

#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "dev/usb/usb_mem.h"

namespace {

// Emulates a USB hub in software for the controller's own ports. A control transfer goes through
// ohci_root_ctrl_start to ohci_root_request, which fills the buffer and sets the length, and the
// start then completes it. The interrupt pipe works the other way round: its start only parks the
// transfer in sc_intrxfer, and ohci_rhsc later fills in the changed ports and completes it. The
// pipes meet in the port change bits: ohci_rhsc reports them, and a control request clears them
// and may turn the status-change interrupt back on.
constexpr usb_device_descriptor ohci_devd = {
    .bLength = USB_DEVICE_DESCRIPTOR_SIZE, .bDescriptorType = UDESC_DEVICE, .bcdUSB = {0x00, 0x01},
    .bDeviceClass = UDCLASS_HUB, .bDeviceSubClass = 0, .bDeviceProtocol = 0, .bMaxPacketSize = 64,
    .idVendor = {0, 0}, .idProduct = {0, 0}, .bcdDevice = {0x00, 0x01}, .iManufacturer = 1, .iProduct = 2,
    .iSerialNumber = 0, .bNumConfigurations = 1,
};
// The total length of 25 is this descriptor, the interface and the endpoint together, 9 + 9 + 7;
// it must change if a descriptor is added to the GET_DESCRIPTOR reply.
constexpr usb_config_descriptor ohci_confd = {
    .bLength = USB_CONFIG_DESCRIPTOR_SIZE, .bDescriptorType = UDESC_CONFIG, .wTotalLength = {25, 0},
    .bNumInterface = 1, .bConfigurationValue = 1, .iConfiguration = 0, .bmAttributes = UC_SELF_POWERED,
    .bMaxPower = 0,
};
constexpr usb_interface_descriptor ohci_ifcd = {
    .bLength = 9, .bDescriptorType = UDESC_INTERFACE, .bInterfaceNumber = 0, .bAlternateSetting = 0,
    .bNumEndpoints = 1, .bInterfaceClass = UICLASS_HUB, .bInterfaceSubClass = 0, .bInterfaceProtocol = 0,
    .iInterface = 0,
};
// Endpoint 1 IN is also the address that ohci_open matches to choose ohci_root_intr_methods, so
// the two must agree.
constexpr usb_endpoint_descriptor ohci_endpd = {
    .bLength = USB_ENDPOINT_DESCRIPTOR_SIZE, .bDescriptorType = UDESC_ENDPOINT,
    .bEndpointAddress = UE_DIR_IN | 1, .bmAttributes = UE_INTERRUPT, .wMaxPacketSize = {8, 0}, .bInterval = 255,
};

// A string descriptor of ASCII `s` in `buf`, cut to `len` bytes; the bytes produced.
uint32_t ohci_str(uint8_t* buf, uint32_t len, const char* s) {
    if (len == 0) return 0;
    uint32_t n = static_cast<uint32_t>(strlen(s));
    // The length byte gives the full size even when the copy is cut, so a caller can read the
    // first bytes and then ask for the rest. "OHCI root hub" has 13 characters and reports 2 * 13
    // + 2 = 28.
    buf[0] = static_cast<uint8_t>(2 * n + 2);
    uint32_t total = 1;
    if (len > 1) {
        buf[1] = UDESC_STRING;
        total = 2;
    }
    // Characters go in whole, as two bytes with a zero high byte. With len 5 and "ab", total goes
    // from 2 to 4 and stops, since 6 would not fit.
    for (uint32_t i = 0; i < n && total + 2 <= len; ++i, total += 2) {
        buf[total] = static_cast<uint8_t>(s[i]);
        buf[total + 1] = 0;
    }
    return total;
}

// Appends `n` bytes of `d` to what fits of `len`.
void ohci_put(uint8_t* buf, uint32_t len, uint32_t& total, const void* d, uint32_t n) {
    // Needs total <= len, or the unsigned subtraction wraps; each call keeps that true for the
    // next. A config request with len 9 gets the config descriptor, and the two later calls add 0
    // bytes.
    uint32_t room = len - total;
    if (n > room) n = room;
    memcpy(buf + total, d, n);
    total += n;
}

// The hub descriptor, built from the root-hub registers.
void ohci_hub_descriptor(ohci_softc* sc, usb_hub_descriptor* hd) {
    // Clearing the whole structure first leaves zeros in the fields and bitmap bytes that are not
    // set below.
    memset(hd, 0, sizeof *hd);
    hd->bDescriptorType = UDESC_HUB;
    uint32_t a = ohci_read(sc, OHCI_RH_DESCRIPTOR_A);
    hd->bNbrPorts = static_cast<uint8_t>(sc->sc_noport);
    usb_setw(hd->wHubCharacteristics, (a & OHCI_NPS) ? UHD_PWR_NO_SWITCH : (a & OHCI_PSM) ? UHD_PWR_INDIVIDUAL : 0);
    hd->bPwrOn2PwrGood = static_cast<uint8_t>(ohci_get_potpgt(a));
    // Bit n names port n, so ports 8-15 need the second byte.
    uint32_t b = ohci_read(sc, OHCI_RH_DESCRIPTOR_B);
    // Bit 0 is not a port, so 7 ports fit in one byte, while 8 to 15 need two. The same count sets
    // the descriptor's length, so the reply ends with the last bitmap byte.
    int nbytes = sc->sc_noport / 8 + 1;
    for (int i = 0; i < nbytes; ++i, b >>= 8) hd->DeviceRemovable[i] = static_cast<uint8_t>(b);
    hd->bDescLength = static_cast<uint8_t>(USB_HUB_DESCRIPTOR_SIZE + nbytes);
}

// Packs both request bytes into one value, so that a single switch can match them together; being
// constexpr, it can also form the case labels.
constexpr uint32_t rh_key(uint8_t type, uint8_t req) { return static_cast<uint32_t>(type) << 8 | req; }

// Answers one request; the actual length through `total`.
usbd_status ohci_root_request(ohci_softc* sc, usb_xfer* xfer, uint32_t& total) {
    const usb_device_request* req = &xfer->request;
    uint32_t len = usb_getw(req->wLength);
    uint32_t value = usb_getw(req->wValue);
    uint32_t index = usb_getw(req->wIndex);
    // Stays null when the request has no data stage, so each case has to check len before it
    // stores through buf.
    auto* buf = len != 0 ? static_cast<uint8_t*>(usb_kernaddr(&xfer->dmabuf)) : nullptr;
    // Ports count from 1, and index 0 is refused too. When this is false, port is 0 and not a port
    // register offset, so the port cases test port_ok before they use it.
    bool port_ok = index >= 1 && index <= static_cast<uint32_t>(sc->sc_noport);
    uint32_t port = port_ok ? ohci_rh_port_status(static_cast<int>(index)) : 0;

    switch (rh_key(req->bmRequestType, req->bRequest)) {
    // These are accepted without any effect; total keeps the 0 set by ohci_root_ctrl_start.
    case rh_key(UT_WRITE_DEVICE, UR_CLEAR_FEATURE):
    case rh_key(UT_WRITE_INTERFACE, UR_CLEAR_FEATURE):
    case rh_key(UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE):
    case rh_key(UT_WRITE_DEVICE, UR_SET_DESCRIPTOR):
    case rh_key(UT_WRITE_INTERFACE, UR_SET_INTERFACE):
    case rh_key(UT_WRITE_ENDPOINT, UR_SYNCH_FRAME):
    case rh_key(UT_WRITE_CLASS_DEVICE, UR_CLEAR_FEATURE):
    case rh_key(UT_WRITE_CLASS_DEVICE, UR_SET_FEATURE):
        return USBD_NORMAL_COMPLETION;
    case rh_key(UT_READ_DEVICE, UR_GET_CONFIG):
        if (len > 0) {
            buf[0] = sc->sc_conf;
            total = 1;
        }
        return USBD_NORMAL_COMPLETION;
    case rh_key(UT_READ_DEVICE, UR_GET_DESCRIPTOR):
        switch (value >> 8) {
        case UDESC_DEVICE: {
            if ((value & 0xff) != 0) return USBD_IOERROR;
            // A copy is patched because ohci_devd is constant and the vendor number is known only
            // once the controller has attached.
            usb_device_descriptor d = ohci_devd;
            usb_setw(d.idVendor, static_cast<uint16_t>(sc->sc_id_vendor));
            ohci_put(buf, len, total, &d, sizeof d);
            return USBD_NORMAL_COMPLETION;
        }
        case UDESC_CONFIG:
            if ((value & 0xff) != 0) return USBD_IOERROR;
            ohci_put(buf, len, total, &ohci_confd, sizeof ohci_confd);
            ohci_put(buf, len, total, &ohci_ifcd, sizeof ohci_ifcd);
            ohci_put(buf, len, total, &ohci_endpd, sizeof ohci_endpd);
            return USBD_NORMAL_COMPLETION;
        case UDESC_STRING:
            if (len == 0) return USBD_NORMAL_COMPLETION;
            buf[0] = 0;                    // no language table: one empty byte
            total = 1;
            // Numbers 1 and 2 are the iManufacturer and iProduct values in ohci_devd. Other string
            // numbers keep the single zero byte.
            if ((value & 0xff) == 1) total = ohci_str(buf, len, sc->sc_vendor);
            else if ((value & 0xff) == 2) total = ohci_str(buf, len, "OHCI root hub");
            return USBD_NORMAL_COMPLETION;
        default:
            return USBD_IOERROR;
        }
    case rh_key(UT_READ_INTERFACE, UR_GET_INTERFACE):
        if (len > 0) {
            buf[0] = 0;
            total = 1;
        }
        return USBD_NORMAL_COMPLETION;
    case rh_key(UT_READ_DEVICE, UR_GET_STATUS):
        // A request too short for the two status bytes succeeds with a length of 0, not with half
        // a word.
        if (len > 1) {
            usb_setw(buf, UDS_SELF_POWERED);
            total = 2;
        }
        return USBD_NORMAL_COMPLETION;
    case rh_key(UT_READ_INTERFACE, UR_GET_STATUS):
    case rh_key(UT_READ_ENDPOINT, UR_GET_STATUS):
        if (len > 1) {
            usb_setw(buf, 0);
            total = 2;
        }
        return USBD_NORMAL_COMPLETION;
    case rh_key(UT_WRITE_DEVICE, UR_SET_ADDRESS):
        // ohci_open compares a device's address with sc_addr to recognise the root hub, so the new
        // address must be stored here. The range check comes before the value is narrowed to eight
        // bits.
        if (value >= USB_MAX_DEVICES) return USBD_IOERROR;
        sc->sc_addr = static_cast<uint8_t>(value);
        return USBD_NORMAL_COMPLETION;
    case rh_key(UT_WRITE_DEVICE, UR_SET_CONFIG):
        // Value 0 means unconfigured, and 1 is the bConfigurationValue of ohci_confd.
        if (value > 1) return USBD_IOERROR;
        sc->sc_conf = static_cast<uint8_t>(value);
        return USBD_NORMAL_COMPLETION;
    case rh_key(UT_READ_CLASS_DEVICE, UR_GET_DESCRIPTOR): {
        if ((value & 0xff) != 0) return USBD_IOERROR;
        usb_hub_descriptor hd;
        ohci_hub_descriptor(sc, &hd);
        ohci_put(buf, len, total, &hd, hd.bDescLength);
        return USBD_NORMAL_COMPLETION;
    }
    case rh_key(UT_READ_CLASS_DEVICE, UR_GET_STATUS):
        if (len != 4) return USBD_IOERROR;
        memset(buf, 0, len);
        total = 4;
        return USBD_NORMAL_COMPLETION;
    case rh_key(UT_READ_CLASS_OTHER, UR_GET_STATUS): {
        if (!port_ok || len != 4) return USBD_IOERROR;
        // The low half of the register is the port's status and the high half its changes:
        // 0x00010103 is returned as status 0x0103 and change 0x0001.
        uint32_t v = ohci_read(sc, port);
        usb_setw(buf, static_cast<uint16_t>(v));
        usb_setw(buf + 2, static_cast<uint16_t>(v >> 16));
        total = 4;
        return USBD_NORMAL_COMPLETION;
    }
    case rh_key(UT_WRITE_CLASS_OTHER, UR_CLEAR_FEATURE): {
        if (!port_ok) return USBD_IOERROR;
        uint32_t bit;
        switch (value) {
        // In this register a written 1 is a command that may differ from the bit's meaning when
        // read: writing the connect bit disables the port, the over-current bit ends a suspend and
        // the low-speed bit turns power off. The change bits clear themselves when written with 1.
        case UHF_PORT_ENABLE: bit = OHCI_PORT_CCS; break;
        case UHF_PORT_SUSPEND: bit = OHCI_PORT_POCI; break;
        case UHF_PORT_POWER: bit = OHCI_PORT_LSDA; break;
        case UHF_C_PORT_CONNECTION: bit = OHCI_PORT_CSC; break;
        case UHF_C_PORT_ENABLE: bit = OHCI_PORT_PESC; break;
        case UHF_C_PORT_SUSPEND: bit = OHCI_PORT_PSSC; break;
        case UHF_C_PORT_OVER_CURRENT: bit = OHCI_PORT_OCIC; break;
        case UHF_C_PORT_RESET: bit = OHCI_PORT_PRSC; break;
        default: return USBD_IOERROR;
        }
        // Only the one bit is written, as zeros have no effect. Writing back a value read from the
        // register would also clear changes not yet reported.
        ohci_write(sc, port, bit);
        // The last change cleared: report the next one at once rather than after the second.
        if (value >= UHF_C_PORT_CONNECTION && (ohci_read(sc, port) & UPS_C_MASK) == 0) ohci_rhsc_able(sc, 1);
        return USBD_NORMAL_COMPLETION;
    }
    case rh_key(UT_WRITE_CLASS_OTHER, UR_SET_FEATURE):
        if (!port_ok) return USBD_IOERROR;
        switch (value) {
        case UHF_PORT_ENABLE:
            ohci_write(sc, port, OHCI_PORT_PES);
            return USBD_NORMAL_COMPLETION;
        case UHF_PORT_SUSPEND:
            ohci_write(sc, port, OHCI_PORT_PSS);
            return USBD_NORMAL_COMPLETION;
        case UHF_PORT_RESET:
            ohci_write(sc, port, OHCI_PORT_PRS);
            // A reset the controller never finishes still ends after five waits.
            for (int i = 0; i < 5; ++i) {
                // The wait is at least 250 ms and at most 5 * 250 = 1250 ms. sc_dying is read
                // again after each one, before the register is touched, because the controller may
                // go away in the meantime.
                usb_delay_ms(&sc->sc_bus, 250);
                if (sc->sc_dying) return USBD_IOERROR;
                if (!(ohci_read(sc, port) & OHCI_PORT_PRS)) break;
            }
            return USBD_NORMAL_COMPLETION;
        case UHF_PORT_POWER:
            ohci_write(sc, port, OHCI_PORT_PPS);
            return USBD_NORMAL_COMPLETION;
        default:
            return USBD_IOERROR;
        }
    default:
        return USBD_IOERROR;
    }
}

// A failed request still completes its transfer, with the error in xfer->status, and the start
// returns USBD_IN_PROGRESS. Only a dying controller gives an error return without completion. The
// IPL is raised just for the completion, since a port reset can wait for over a second.
usbd_status ohci_root_ctrl_start(usb_xfer* xfer) {
    ohci_softc* sc = ohci_xfer2sc(xfer);
    if (sc->sc_dying) return USBD_IOERROR;
    uint32_t total = 0;
    usbd_status err = ohci_root_request(sc, xfer, total);
    xfer->actlen = total;
    xfer->status = err;
    spl_guard s(IPL_USB);
    usb_transfer_complete(xfer);
    return USBD_IN_PROGRESS;
}

// Any result of the insert other than normal completion goes straight back and nothing is started
// here. Otherwise the transfer at the head of the queue is started.
usbd_status ohci_root_ctrl_transfer(usb_xfer* xfer) {
    usbd_status err = usb_insert_transfer(xfer);
    if (err != USBD_NORMAL_COMPLETION) return err;
    return ohci_root_ctrl_start(xfer->pipe->queue.first);
}

void ohci_root_ctrl_abort(usb_xfer*) {}   // requests end inside their start
void ohci_root_close(usb_pipe*) {}
void ohci_root_done(usb_xfer* xfer) { xfer->hcpriv = nullptr; }
// Root hub requests never reach the wire, so there is no data toggle to reset.
void ohci_root_noop(usb_pipe*) {}

// Touches no register: the transfer stays pending in sc_intrxfer until a port changes or it is
// aborted.
usbd_status ohci_root_intr_start(usb_xfer* xfer) {
    ohci_softc* sc = ohci_xfer2sc(xfer);
    if (sc->sc_dying) return USBD_IOERROR;
    sc->sc_intrxfer = xfer;
    xfer->status = USBD_IN_PROGRESS;
    return USBD_IN_PROGRESS;
}

usbd_status ohci_root_intr_transfer(usb_xfer* xfer) {
    usbd_status err = usb_insert_transfer(xfer);
    if (err != USBD_NORMAL_COMPLETION) return err;
    return ohci_root_intr_start(xfer->pipe->queue.first);
}

// Does not sleep. A status change after the abort must not complete the cancelled transfer.
void ohci_root_intr_abort(usb_xfer* xfer) {
    ohci_softc* sc = ohci_xfer2sc(xfer);
    if (xfer->pipe->intrxfer == xfer) xfer->pipe->intrxfer = nullptr;
    // The comparison leaves a different parked transfer in place. Both references are dropped
    // before the completion below.
    if (sc->sc_intrxfer == xfer) sc->sc_intrxfer = nullptr;
    xfer->status = USBD_CANCELLED;
    spl_guard s(IPL_USB);
    usb_transfer_complete(xfer);
}

// A transfer that does not repeat is done with: no later change may complete it again.
void ohci_root_intr_done(usb_xfer* xfer) {
    ohci_softc* sc = ohci_xfer2sc(xfer);
    xfer->hcpriv = nullptr;
    // A repeating transfer stays parked, so the next port change can be reported through it
    // without another start.
    if (!xfer->pipe->repeat && sc->sc_intrxfer == xfer) sc->sc_intrxfer = nullptr;
}

void ohci_root_intr_close(usb_pipe* pipe) { ohci_bus2sc(pipe->device->bus)->sc_intrxfer = nullptr; }

}  // namespace

// ohci_open installs this table for endpoint 0 of the device whose address is sc_addr, and the
// next one for its interrupt endpoint.
constinit const usb_pipe_methods ohci_root_ctrl_methods = {
    .transfer = ohci_root_ctrl_transfer,
    .start = ohci_root_ctrl_start,
    .abort = ohci_root_ctrl_abort,
    .close = ohci_root_close,
    .cleartoggle = ohci_root_noop,
    .done = ohci_root_done,
};

constinit const usb_pipe_methods ohci_root_intr_methods = {
    .transfer = ohci_root_intr_transfer,
    .start = ohci_root_intr_start,
    .abort = ohci_root_intr_abort,
    .close = ohci_root_intr_close,
    .cleartoggle = ohci_root_noop,
    .done = ohci_root_intr_done,
};

// Reports the ports with changes through the root hub's interrupt transfer: bit i for port i.
void ohci_rhsc(ohci_softc* sc, usb_xfer* xfer) {
    // With no transfer waiting nothing is lost: the change bits stay set in the port registers
    // until a CLEAR_FEATURE request clears them.
    if (xfer == nullptr) return;
    int len = static_cast<int>(xfer->length);
    auto* p = len > 0 ? static_cast<uint8_t*>(usb_kernaddr(&xfer->dmabuf)) : nullptr;
    if (p != nullptr) memset(p, 0, static_cast<uint32_t>(len));
    // Bit 0 stands for the hub itself, so len bytes hold len * 8 - 1 ports: 1 byte reaches port 7
    // and 2 bytes port 15. A length of 0 gives -1, so the loop does not run and the null p is not
    // used.
    int m = sc->sc_noport < len * 8 - 1 ? sc->sc_noport : len * 8 - 1;
    for (int i = 1; i <= m; ++i)
        if (ohci_read(sc, ohci_rh_port_status(i)) & UPS_C_MASK) p[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    // The full length is reported even when it exceeds the bitmap; the bytes beyond it were
    // cleared above.
    xfer->actlen = xfer->length;
    xfer->status = USBD_NORMAL_COMPLETION;
    spl_guard s(IPL_USB);
    usb_transfer_complete(xfer);
}

// Keeps sc_eintrs, the driver's copy of the enabled interrupts, in step with the controller.
// Enable and disable are separate registers in which only written ones count, so other interrupt
// sources are not affected.
void ohci_rhsc_able(ohci_softc* sc, int on) {
    if (on) {
        sc->sc_eintrs |= OHCI_RHSC;
        ohci_write(sc, OHCI_INTERRUPT_ENABLE, OHCI_RHSC);
    } else {
        sc->sc_eintrs &= ~OHCI_RHSC;
        ohci_write(sc, OHCI_INTERRUPT_DISABLE, OHCI_RHSC);
    }
}

// Takes a void pointer so that it can serve as a timer callback. IPL_BIO is the level at which
// ohci_pci_attach establishes ohci_intr, so the handler cannot run between the change to sc_eintrs
// and the register write.
void ohci_rhsc_enable(void* arg) {
    auto* sc = static_cast<ohci_softc*>(arg);
    spl_guard s(IPL_BIO);
    ohci_rhsc_able(sc, 1);
}
