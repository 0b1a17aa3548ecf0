// The HID device multiplexer: attach by report descriptor, children per report id, the
// shared interrupt pipe and the report requests of the children.
//
// Rules:
// - uhidev_intr runs at IPL_USB from the pipe's completion; it never sleeps.
// - The pipe exists only between the first child's open and the last child's close.
#include "dev/usb/uhidev.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/usb/hid.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "sys/errno.h"

// A digitizer whose own report descriptor is unusable: one application collection with
// report id 2 (a pen with six switches, X 0..10206, Y 0..7422, tip pressure 0..511) and two
// one-byte feature reports with ids 2 and 3.
constinit const uint8_t uhidev_builtin_desc[UHIDEV_BUILTIN_DESC_SIZE] = {
    0x05, 0x0d, 0x09, 0x01, 0xa1, 0x01, 0x85, 0x02, 0x05, 0x0d, 0x09, 0x01, 0xa1, 0x00, 0x15, 0x00,
    0x25, 0x01, 0x09, 0x33, 0x95, 0x01, 0x75, 0x01, 0x81, 0x02, 0x09, 0x44, 0x95, 0x02, 0x75, 0x01,
    0x81, 0x02, 0x09, 0x00, 0x95, 0x02, 0x75, 0x01, 0x81, 0x03, 0x09, 0x3c, 0x95, 0x01, 0x75, 0x01,
    0x81, 0x02, 0x09, 0x38, 0x95, 0x01, 0x75, 0x01, 0x81, 0x02, 0x09, 0x32, 0x95, 0x01, 0x75, 0x01,
    0x81, 0x02, 0x05, 0x01, 0x09, 0x30, 0x15, 0x00, 0x26, 0xde, 0x27, 0x95, 0x01, 0x75, 0x10, 0x81,
    0x02, 0x09, 0x31, 0x26, 0xfe, 0x1c, 0x95, 0x01, 0x75, 0x10, 0x81, 0x02, 0x05, 0x0d, 0x09, 0x30,
    0x26, 0xff, 0x01, 0x95, 0x01, 0x75, 0x10, 0x81, 0x02, 0xc0, 0x05, 0x0d, 0x09, 0x00, 0x85, 0x02,
    0x95, 0x01, 0xb1, 0x02, 0x09, 0x00, 0x85, 0x03, 0x95, 0x01, 0xb1, 0x02, 0xc0,
};

cfdriver uhidev_cd = {nullptr, "uhidev", DV_DULL, 0};
constinit const cfattach uhidev_ca = {
    .ca_devsize = sizeof(uhidev_softc), .ca_match = uhidev_match, .ca_attach = uhidev_attach,
    .ca_detach = uhidev_detach, .ca_activate = uhidev_activate,
};

int uhidev_match(device*, cfdata*, void* aux) {
    auto* uaa = static_cast<usb_attach_arg*>(aux);
    if (uaa->iface == nullptr) return UMATCH_NONE;
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(uaa->iface);
    if (id == nullptr || id->bInterfaceClass != UICLASS_HID) return UMATCH_NONE;
    return uaa->matchlvl != 0 ? uaa->matchlvl : UMATCH_IFACECLASS;
}

int uhidev_maxrepid(const void* buf, int len) {
    int maxid = -1;
    hid_data* d = hid_start_parse(buf, len, hid_none);
    hid_item h;
    while (hid_get_item(d, &h))
        if (h.report_id > maxid) maxid = h.report_id;
    hid_end_parse(d);
    return maxid;
}

// Process context.
void uhidev_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<uhidev_softc*>(self);
    auto* uaa = static_cast<usb_attach_arg*>(aux);
    const char* name = sc->sc_dev.dev_name;
    sc->sc_udev = uaa->device;
    sc->sc_iface = uaa->iface;
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(uaa->iface);

    auto* devinfo = static_cast<char*>(malloc(USB_DEVINFO_SIZE, M_TEMP, 0));
    usbd_devinfo(uaa->device, 0, devinfo);
    printf("\n");
    printf("%s: %s, iclass %d/%d\n", name, devinfo, id->bInterfaceClass, id->bInterfaceSubClass);
    free(devinfo, M_TEMP);

    (void)usbd_set_idle(uaa->iface, 0, 0);

    const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(uaa->iface, 0);
    if (ed == nullptr) {
        printf("%s: could not read endpoint descriptor\n", name);
        sc->sc_dying = 1;
        return;
    }
    if (!ue_is_in(ed->bEndpointAddress) || ue_get_xfertype(ed->bmAttributes) != UE_INTERRUPT) {
        printf("%s: unexpected endpoint\n", name);
        sc->sc_dying = 1;
        return;
    }
    sc->sc_ep_addr = ed->bEndpointAddress;

    void* desc = nullptr;
    int size = 0;
    usbd_status err;
    if (uaa->vendor == UHIDEV_BUILTIN_VENDOR && uaa->product == UHIDEV_BUILTIN_PRODUCT) {
        size = UHIDEV_BUILTIN_DESC_SIZE;
        desc = malloc(static_cast<uint32_t>(size), M_USB_DEVICE, M_NOWAIT | M_CANFAIL);
        err = desc == nullptr ? USBD_NOMEM : USBD_NORMAL_COMPLETION;
        if (desc != nullptr) memcpy(desc, uhidev_builtin_desc, static_cast<size_t>(size));
    } else {
        err = usbd_read_report_desc(uaa->iface, &desc, &size, M_USB_DEVICE);
    }
    if (err != USBD_NORMAL_COMPLETION) {
        printf("%s: no report descriptor\n", name);
        sc->sc_dying = 1;
        return;
    }
    sc->sc_repdesc = desc;
    sc->sc_repdesc_size = size;

    const int m = uhidev_maxrepid(desc, size);
    if (m < 0) return;
    if (m > UHIDEV_MAX_REPORT_ID) {
        // The id byte of a report cannot name it: the descriptor is broken.
        printf("%s: report id %d out of range\n", name, m);
        return;
    }
    if (m > 0) printf("%s: %d report ids\n", name, m);
    const int nrepid = m + 1;
    sc->sc_subdevs = static_cast<uhidev**>(
        malloc(static_cast<uint32_t>(nrepid) * sizeof(uhidev*), M_USB_DEVICE, M_NOWAIT | M_ZERO | M_CANFAIL));
    if (sc->sc_subdevs == nullptr) {
        printf("%s: no memory\n", name);
        return;
    }
    sc->sc_nrepid = nrepid;

    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, &sc->sc_dev);

    auto* isize = static_cast<int*>(malloc(static_cast<uint32_t>(nrepid) * sizeof(int), M_TEMP, 0));
    uint32_t maxsize = 0;
    for (int rep = 0; rep < nrepid; rep++) {
        isize[rep] = hid_report_size(desc, size, hid_input, rep);
        if (static_cast<uint32_t>(isize[rep]) > maxsize) maxsize = static_cast<uint32_t>(isize[rep]);
    }
    sc->sc_isize = maxsize + (nrepid > 1 ? 1 : 0);

    for (int rep = 0; rep < nrepid; rep++) {
        if (isize[rep] == 0 && hid_report_size(desc, size, hid_output, rep) == 0 &&
            hid_report_size(desc, size, hid_feature, rep) == 0)
            continue;
        uhidev_attach_arg uha = {uaa, sc, rep};
        device* dev = config_found(self, &uha, uhidev_print, uhidev_submatch);
        auto* csc = reinterpret_cast<uhidev*>(dev);
        sc->sc_subdevs[rep] = csc;
        if (csc != nullptr) csc->sc_isize = isize[rep];
    }
    free(isize, M_TEMP);
}

int uhidev_submatch(device* parent, cfdata* cf, void* aux) {
    auto* uha = static_cast<uhidev_attach_arg*>(aux);
    const int loc = cf->cf_loc[UHIDBUSCF_REPORTID];
    if (loc != LOC_ANY && loc != uha->reportid) return 0;
    uha->uaa->matchlvl = loc == uha->reportid ? UMATCH_VENDOR_PRODUCT : UMATCH_NONE;
    return cf->cf_attach->ca_match(parent, cf, aux);
}

int uhidev_print(void* aux, const char* pnp) {
    auto* uha = static_cast<uhidev_attach_arg*>(aux);
    if (pnp != nullptr) printf("uhid at %s", pnp);
    if (uha->reportid != 0) printf(" reportid %d", uha->reportid);
    return UNCONF;
}

int uhidev_activate(device* self, int act) {
    auto* sc = reinterpret_cast<uhidev_softc*>(self);
    if (act == DVACT_ACTIVATE) return EOPNOTSUPP;
    if (act != DVACT_DEACTIVATE) return 0;
    int rv = 0;
    for (int i = 0; i < sc->sc_nrepid; i++)
        if (sc->sc_subdevs[i] != nullptr) rv |= config_deactivate(&sc->sc_subdevs[i]->sc_dev);
    sc->sc_dying = 1;
    return rv;
}

// Process context.
int uhidev_detach(device* self, int flags) {
    auto* sc = reinterpret_cast<uhidev_softc*>(self);
    sc->sc_dying = 1;
    if (sc->sc_intrpipe != nullptr) (void)usbd_abort_pipe(sc->sc_intrpipe);
    if (sc->sc_repdesc != nullptr) free(sc->sc_repdesc, M_USB_DEVICE);
    sc->sc_repdesc = nullptr;
    int rv = 0;
    for (int i = 0; i < sc->sc_nrepid; i++) {
        if (sc->sc_subdevs[i] == nullptr) continue;
        rv |= config_detach(&sc->sc_subdevs[i]->sc_dev, flags);
        sc->sc_subdevs[i] = nullptr;
    }
    // The children are gone: their table would be lost with the device record.
    if (sc->sc_subdevs != nullptr) free(sc->sc_subdevs, M_USB_DEVICE);
    sc->sc_subdevs = nullptr;
    sc->sc_nrepid = 0;
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, &sc->sc_dev);
    return rv;
}

// At IPL_USB.
void uhidev_intr(usb_xfer* xfer, void* addr, usbd_status status) {
    auto* sc = static_cast<uhidev_softc*>(addr);
    if (status == USBD_CANCELLED) return;
    if (status != USBD_NORMAL_COMPLETION) {
        (void)usbd_clear_endpoint_stall_async(sc->sc_intrpipe);
        // The device did not report: each open child is handed an empty report, so that
        // nothing it last reported stays held (a key repeating without end).
        for (int i = 0; sc->sc_subdevs != nullptr && i < sc->sc_nrepid; ++i) {
            uhidev* scd = sc->sc_subdevs[i];
            if (scd != nullptr && (scd->sc_state & UHIDEV_OPEN)) scd->sc_intr(scd, sc->sc_ibuf, 0);
        }
        return;
    }
    uint32_t cc = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &cc, nullptr);
    uint8_t* p = sc->sc_ibuf;
    int rep = 0;
    if (sc->sc_nrepid != 1) {
        if (cc == 0) return;                           // not even the id byte
        rep = *p++;
        cc--;
    }
    if (rep >= sc->sc_nrepid) {
        printf("uhidev_intr: bad repid %d\n", rep);
        return;
    }
    uhidev* scd = sc->sc_subdevs[rep];
    if (scd == nullptr || !(scd->sc_state & UHIDEV_OPEN)) return;
    scd->sc_intr(scd, p, cc);
}

void uhidev_get_report_desc(uhidev_softc* sc, void** desc, int* size) {
    *desc = sc->sc_repdesc;
    *size = sc->sc_repdesc_size;
}

// Process context.
int uhidev_open(uhidev* scd) {
    uhidev_softc* sc = scd->sc_parent;
    if (scd->sc_state & UHIDEV_OPEN) return EBUSY;
    scd->sc_state |= UHIDEV_OPEN;
    if (sc->sc_refcnt++ != 0) return 0;
    if (sc->sc_isize == 0) return 0;
    sc->sc_ibuf = static_cast<uint8_t*>(malloc(sc->sc_isize, M_USB_DEVICE, 0));
    const usbd_status err = usbd_open_pipe_intr(sc->sc_iface, sc->sc_ep_addr, USBD_SHORT_XFER_OK,
                                                &sc->sc_intrpipe, sc, sc->sc_ibuf, sc->sc_isize,
                                                uhidev_intr, USBD_DEFAULT_INTERVAL);
    if (err != USBD_NORMAL_COMPLETION) {
        free(sc->sc_ibuf, M_USB_DEVICE);
        sc->sc_ibuf = nullptr;
        scd->sc_state &= static_cast<uint8_t>(~UHIDEV_OPEN);
        sc->sc_refcnt = 0;
        sc->sc_intrpipe = nullptr;
        return EIO;
    }
    return 0;
}

// Process context.
void uhidev_close(uhidev* scd) {
    uhidev_softc* sc = scd->sc_parent;
    if (!(scd->sc_state & UHIDEV_OPEN)) return;
    scd->sc_state &= static_cast<uint8_t>(~UHIDEV_OPEN);
    if (--sc->sc_refcnt != 0) return;
    if (sc->sc_intrpipe != nullptr) {
        (void)usbd_abort_pipe(sc->sc_intrpipe);
        (void)usbd_close_pipe(sc->sc_intrpipe);
        sc->sc_intrpipe = nullptr;
    }
    if (sc->sc_ibuf != nullptr) free(sc->sc_ibuf, M_USB_DEVICE);
    sc->sc_ibuf = nullptr;
}

namespace {
// Sends a child's report, its id byte first when it has one.
usbd_status uhidev_send_report(uhidev* scd, int type, const void* data, uint32_t len, bool async) {
    auto send = async ? usbd_set_report_async : usbd_set_report;
    usb_interface* iface = scd->sc_parent->sc_iface;
    if (scd->sc_report_id == 0)
        return send(iface, type, 0, const_cast<void*>(data), static_cast<int>(len));
    if (len > UHIDEV_MAX_SET_REPORT) return USBD_INVAL;
    uint8_t buf[UHIDEV_MAX_SET_REPORT + 1];
    buf[0] = scd->sc_report_id;
    memcpy(buf + 1, data, len);
    return send(iface, type, scd->sc_report_id, buf, static_cast<int>(len + 1));
}
}  // namespace

usbd_status uhidev_set_report(uhidev* scd, int type, const void* data, uint32_t len) {
    return uhidev_send_report(scd, type, data, len, false);
}

usbd_status uhidev_set_report_async(uhidev* scd, int type, const void* data, uint32_t len) {
    return uhidev_send_report(scd, type, data, len, true);
}

usbd_status uhidev_get_report(uhidev* scd, int type, void* data, uint32_t len) {
    return usbd_get_report(scd->sc_parent->sc_iface, type, scd->sc_report_id, data, static_cast<int>(len));
}
