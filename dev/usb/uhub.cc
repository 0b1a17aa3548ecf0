// The hub driver: configures a hub, reads its descriptor, powers its ports and explores
// them for the bus's exploration thread, handling port errors, disconnects and new devices.
//
// Rules:
// - Attach, explore and detach run in process context (autoconfiguration or the bus's
//   exploration thread) and sleep in requests and waits; one bus explores in one thread.
// - uhub_intr runs from the controller's soft interrupt: it only asks for an exploration.
#include "dev/usb/uhub.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "sys/errno.h"

namespace {

void uhub_attach(device* parent, device* self, void* aux);
int uhub_detach(device* self, int flags);
int uhub_activate(device* self, int act);

uint16_t port_status(const usb_port* up) { return usb_getw(up->status.wPortStatus); }
uint16_t port_change(const usb_port* up) { return usb_getw(up->status.wPortChange); }

void uhub_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<uhub_softc*>(self);
    auto* uaa = static_cast<usb_attach_arg*>(aux);
    usb_device* dev = uaa->device;
    sc->sc_hub = dev;

    char* devinfo = static_cast<char*>(malloc(USB_DEVINFO_SIZE, M_TEMP, M_NOWAIT | M_CANFAIL));
    printf("\n");
    if (devinfo != nullptr) {
        usbd_devinfo(dev, 1, devinfo);
        printf("%s: %s\n", self->dev_name, devinfo);
        free(devinfo, M_TEMP);
    }

    if (usbd_set_config_index(dev, 0, 1) != USBD_NORMAL_COMPLETION) return;
    if (dev->depth > USB_HUB_MAX_DEPTH) {
        printf("%s: hub depth (%d) exceeded, hub ignored\n", self->dev_name, USB_HUB_MAX_DEPTH);
        return;
    }

    usb_hub_descriptor hubdesc;
    memset(&hubdesc, 0, sizeof hubdesc);
    usb_device_request req;
    usb_fill_request(&req, UT_READ_CLASS_DEVICE, UR_GET_DESCRIPTOR, 0, 0, USB_HUB_DESCRIPTOR_SIZE);
    usbd_status err = usbd_do_request(dev, &req, &hubdesc);
    int nports = hubdesc.bNbrPorts;
    if (err == USBD_NORMAL_COMPLETION && nports > 7) {
        // The port bitmaps need more bytes; never more than the buffer holds (255 ports
        // would ask for 41).
        int len = USB_HUB_DESCRIPTOR_SIZE + (nports + 1) / 8;
        if (len > USB_HUB_DESCRIPTOR_BUFSIZE) len = USB_HUB_DESCRIPTOR_BUFSIZE;
        usb_setw(req.wLength, static_cast<uint32_t>(len));
        err = usbd_do_request(dev, &req, &hubdesc);
        nports = hubdesc.bNbrPorts;
    }
    if (err != USBD_NORMAL_COMPLETION) return;

    int removable = 0;
    for (int port = 1; port <= nports; ++port)
        if (!(hubdesc.DeviceRemovable[port / 8] & (1 << (port % 8)))) removable++;
    printf("%s: %d port%s with %d removable, %s powered\n", self->dev_name, nports, nports != 1 ? "s" : "",
           removable, dev->self_powered ? "self" : "bus");

    int nslots = nports > 0 ? nports : 1;
    auto* hub = static_cast<usb_hub*>(malloc(sizeof(usb_hub) + (nslots - 1) * sizeof(usb_port), M_USB_DEVICE,
                                             M_NOWAIT | M_ZERO | M_CANFAIL));
    if (hub == nullptr) return;
    dev->hub = hub;
    hub->hubsoftc = sc;
    hub->explore = uhub_explore;
    hub->hubdesc = hubdesc;

    auto fail = [&] {
        free(hub, M_USB_DEVICE);
        dev->hub = nullptr;
    };
    if (!dev->self_powered && dev->powersrc->parent != nullptr && !dev->powersrc->parent->self_powered) {
        printf("%s: bus powered hub connected to bus powered hub, ignored\n", self->dev_name);
        fail();
        return;
    }
    usb_interface* iface;
    if (usbd_device2interface_handle(dev, 0, &iface) != USBD_NORMAL_COMPLETION) {
        printf("%s: no interface handle\n", self->dev_name);
        fail();
        return;
    }
    usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(iface, 0);
    if (ed == nullptr) {
        printf("%s: no endpoint descriptor\n", self->dev_name);
        fail();
        return;
    }
    if (ue_get_xfertype(ed->bmAttributes) != UE_INTERRUPT) {
        printf("%s: bad interrupt endpoint\n", self->dev_name);
        fail();
        return;
    }
    err = usbd_open_pipe_intr(iface, ed->bEndpointAddress, USBD_SHORT_XFER_OK, &sc->sc_ipipe, sc, sc->sc_status,
                              sizeof sc->sc_status, uhub_intr, UHUB_INTR_INTERVAL);
    if (err != USBD_NORMAL_COMPLETION) {
        printf("%s: cannot open interrupt pipe\n", self->dev_name);
        fail();
        return;
    }

    usbd_delay_ms(dev, USB_POWER_DOWN_TIME);
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, dev, self);

    for (int p = 0; p < nports; ++p) {
        usb_port* up = &hub->ports[p];
        up->device = nullptr;
        up->parent = dev;
        up->portno = static_cast<uint8_t>(p + 1);
        up->restartcnt = 0;
        up->power = dev->self_powered ? USB_MAX_POWER : USB_MIN_POWER;
    }
    int pwrdly = hubdesc.bPwrOn2PwrGood * UHD_PWRON_FACTOR + USB_EXTRA_POWER_UP_TIME;
    for (int port = 1; port <= nports; ++port) {
        err = usbd_set_port_feature(dev, port, UHF_PORT_POWER);
        if (err != USBD_NORMAL_COMPLETION)
            printf("%s: port %d power on failed, %s\n", self->dev_name, port, usbd_errstr(err));
        usbd_delay_ms(dev, static_cast<unsigned>(pwrdly));
    }
    sc->sc_running = 1;
}

int uhub_detach(device* self, int) {
    auto* sc = reinterpret_cast<uhub_softc*>(self);
    usb_hub* hub = sc->sc_hub->hub;
    if (hub == nullptr) return 0;
    (void)usbd_abort_pipe(sc->sc_ipipe);
    (void)usbd_close_pipe(sc->sc_ipipe);
    int nports = hub->hubdesc.bNbrPorts;
    for (int p = 0; p < nports; ++p)
        if (hub->ports[p].device != nullptr) usb_disconnect_port(&hub->ports[p], self);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_hub, self);
    free(hub, M_USB_DEVICE);
    sc->sc_hub->hub = nullptr;
    return 0;
}

int uhub_activate(device* self, int act) {
    if (act == DVACT_ACTIVATE) return EOPNOTSUPP;
    auto* sc = reinterpret_cast<uhub_softc*>(self);
    usb_hub* hub = sc->sc_hub != nullptr ? sc->sc_hub->hub : nullptr;
    if (hub == nullptr) return 0;
    int nports = hub->hubdesc.bNbrPorts;
    for (int p = 0; p < nports; ++p) {
        usb_device* dev = hub->ports[p].device;
        if (dev == nullptr || dev->subdevs == nullptr) continue;
        for (int i = 0; dev->subdevs[i] != nullptr; ++i) (void)config_deactivate(dev->subdevs[i]);
    }
    return 0;
}

}  // namespace

int uhub_match(device*, cfdata*, void* aux) {
    auto* uaa = static_cast<usb_attach_arg*>(aux);
    if (uaa->iface != nullptr) return UMATCH_NONE;
    if (uaa->device->ddesc.bDeviceClass == UDCLASS_HUB) return UMATCH_DEVCLASS_DEVSUBCLASS;
    return UMATCH_NONE;
}

// Process context: the exploration thread, or the bus device's attach while cold.
usbd_status uhub_explore(usb_device* dev) {
    usb_hub* hub = dev->hub;
    auto* sc = static_cast<uhub_softc*>(hub->hubsoftc);
    if (!sc->sc_running) return USBD_NOT_STARTED;
    if (dev->depth > USB_HUB_MAX_DEPTH) return USBD_TOO_DEEP;
    const char* name = sc->sc_dev.dev_name;
    int nports = hub->hubdesc.bNbrPorts;
    for (int port = 1; port <= nports; ++port) {
        usb_port* up = &hub->ports[port - 1];
        if (usbd_get_port_status(dev, port, &up->status) != USBD_NORMAL_COMPLETION) continue;
        uint16_t status = port_status(up), change = port_change(up);
        bool restart = false;
        if (change & UPS_C_PORT_ENABLED) {
            (void)usbd_clear_port_feature(dev, port, UHF_C_PORT_ENABLE);
            if (status & UPS_PORT_ENABLED) {
                printf("%s: illegal enable change, port %d\n", name, port);
            } else {
                if (up->restartcnt) printf("%s: port error, restarting port %d\n", name, port);
                if (up->restartcnt++ < UHUB_MAX_RESTARTS) restart = true;
                else printf("%s: port error, giving up port %d\n", name, port);
            }
        }
        if (!restart) {
            if (!(change & UPS_C_CONNECT_STATUS)) {
                if (up->device != nullptr && up->device->hub != nullptr) up->device->hub->explore(up->device);
                continue;
            }
            (void)usbd_clear_port_feature(dev, port, UHF_C_PORT_CONNECTION);
        }
        if (up->device != nullptr) {
            usb_disconnect_port(up, &sc->sc_dev);
            (void)usbd_clear_port_feature(dev, port, UHF_C_PORT_CONNECTION);
        }
        if (!(status & UPS_CURRENT_CONNECT_STATUS)) continue;
        if (!(status & UPS_PORT_POWER)) printf("%s: strange, connected port %d has no power\n", name, port);

        usbd_delay_ms(dev, USB_PORT_POWERUP_DELAY);
        if (usbd_reset_port(dev, port, &up->status) != USBD_NORMAL_COMPLETION) {
            printf("%s: port %d reset failed\n", name, port);
            continue;
        }
        if (usbd_get_port_status(dev, port, &up->status) != USBD_NORMAL_COMPLETION) continue;
        status = port_status(up);
        if (!(status & UPS_CURRENT_CONNECT_STATUS)) continue;
        int speed = (status & UPS_HIGH_SPEED)  ? USB_SPEED_HIGH
                    : (status & UPS_LOW_SPEED) ? USB_SPEED_LOW
                                               : USB_SPEED_FULL;
        usbd_status err = usbd_new_device(&sc->sc_dev, dev->bus, dev->depth + 1, speed, port, up);
        if (err != USBD_NORMAL_COMPLETION) {
            printf("%s: device problem, disabling port %d\n", name, port);
            (void)usbd_clear_port_feature(dev, port, UHF_PORT_ENABLE);
        } else {
            up->restartcnt = 0;
            if (up->device != nullptr && up->device->hub != nullptr) up->device->hub->explore(up->device);
        }
    }
    return USBD_NORMAL_COMPLETION;
}

// At IPL_USB, from the controller's completion.
void uhub_intr(usb_xfer*, void* addr, usbd_status status) {
    auto* sc = static_cast<uhub_softc*>(addr);
    if (status == USBD_STALLED) (void)usbd_clear_endpoint_stall_async(sc->sc_ipipe);
    else if (status == USBD_NORMAL_COMPLETION) usb_needs_explore(sc->sc_hub);
}

cfdriver uhub_cd = {nullptr, "uhub", DV_DULL, 0};
constinit const cfattach uhub_ca = {
    .ca_devsize = sizeof(uhub_softc), .ca_match = uhub_match, .ca_attach = uhub_attach,
    .ca_detach = uhub_detach, .ca_activate = uhub_activate,
};
constinit const cfattach uhub_uhub_ca = {
    .ca_devsize = sizeof(uhub_softc), .ca_match = uhub_match, .ca_attach = uhub_attach,
    .ca_detach = uhub_detach, .ca_activate = uhub_activate,
};
