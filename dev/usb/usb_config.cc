// Configurations, interfaces and pipes: selecting a configuration with its power check,
// building interface and endpoint records over the configuration descriptor, alternate
// settings' descriptor walks, and creating and destroying pipe records.
//
// Rules:
// - Process context; the requests sleep.
// - Every walk stops at a zero length, at a descriptor that runs past the end, and at the
//   end of what was allocated for the configuration, whatever its length field claims.
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"

namespace {
// One past the configuration's last byte as its own wTotalLength gives it: a length of 32 yields
// cd + 32. The walks rely on usbd_set_config_index having cut that field down to the allocated
// size before the record is stored in dev->cdesc.
uint8_t* cd_end(usb_config_descriptor* cd) { return reinterpret_cast<uint8_t*>(cd) + usb_getw(cd->wTotalLength); }

// Frees the current configuration's records; the device becomes unconfigured.
void free_config(usb_device* dev) {
    if (dev->ifaces != nullptr) {
        // The interface count is read from cdesc, so the endpoint arrays and the interface array
        // have to go before the descriptor does. Pipes point into these endpoint records and must
        // be gone by now.
        int nifc = dev->cdesc->bNumInterface;
        for (int i = 0; i < nifc; ++i) usbd_free_iface_data(dev, i);
        free(dev->ifaces, M_USB);
        dev->ifaces = nullptr;
    }
    if (dev->cdesc != nullptr) free(dev->cdesc, M_USB);
    dev->cdesc = nullptr;
    dev->config = 0;
}
}  // namespace

// Both indexes are positions in descriptor order, not the numbers stored in the descriptors. A
// bInterfaceNumber different from the previous one starts the next interface at alternate 0; a
// repeated one counts as its next alternate. Interface descriptors numbered 0, 0, 2 are thus found
// as (0,0), (0,1) and (1,0). The result points into cd and lives only as long as it.
usb_interface_descriptor* usbd_find_idesc(usb_config_descriptor* cd, int ifaceidx, int altidx) {
    auto* p = reinterpret_cast<uint8_t*>(cd);
    uint8_t* end = cd_end(cd);
    // No 8-bit interface number equals -1, so the first interface descriptor always opens index 0.
    int curidx = -1, lastidx = -1, curaidx = 0;
    // Two bytes must remain before bLength and bDescriptorType can be read; the full descriptor is
    // then checked against the end.
    while (p + 2 <= end) {
        auto* d = reinterpret_cast<usb_interface_descriptor*>(p);
        if (d->bLength == 0 || p + d->bLength > end) break;
        p += d->bLength;
        if (d->bDescriptorType == UDESC_INTERFACE && d->bLength >= sizeof(usb_interface_descriptor)) {
            if (d->bInterfaceNumber != lastidx) {
                lastidx = d->bInterfaceNumber;
                curidx++;
                curaidx = 0;
            } else {
                curaidx++;
            }
            if (ifaceidx == curidx && altidx == curaidx) return d;
        }
    }
    return nullptr;
}

// Starts right behind the interface descriptor and counts endpoint descriptors up to the next
// interface descriptor, where the alternate setting ends. Other descriptor types in between are
// stepped over without using up an index. A null result covers an unknown interface as well as an
// index out of range.
usb_endpoint_descriptor* usbd_find_edesc(usb_config_descriptor* cd, int ifaceidx, int altidx, int endptidx) {
    usb_interface_descriptor* d = usbd_find_idesc(cd, ifaceidx, altidx);
    if (d == nullptr || endptidx >= d->bNumEndpoints) return nullptr;
    uint8_t* p = reinterpret_cast<uint8_t*>(d) + d->bLength;
    uint8_t* end = cd_end(cd);
    int curidx = 0;
    while (p + 2 <= end) {
        auto* e = reinterpret_cast<usb_endpoint_descriptor*>(p);
        if (e->bLength == 0 || p + e->bLength > end) break;
        if (e->bDescriptorType == UDESC_INTERFACE) break;
        p += e->bLength;
        if (e->bDescriptorType == UDESC_ENDPOINT && e->bLength >= USB_ENDPOINT_DESCRIPTOR_SIZE) {
            if (curidx == endptidx) return e;
            curidx++;
        }
    }
    return nullptr;
}

// Builds the record of one interface from the alternate setting altidx. dev->ifaces and dev->cdesc
// must be set already. The old endpoint pointer and pipe list are overwritten, not released, so
// the caller deals with them first.
usbd_status usbd_fill_iface_data(usb_device* dev, int ifaceidx, int altidx) {
    usb_interface* ifc = &dev->ifaces[ifaceidx];
    usb_interface_descriptor* idesc = usbd_find_idesc(dev->cdesc, ifaceidx, altidx);
    if (idesc == nullptr) return USBD_INVAL;
    ifc->device = dev;
    ifc->idesc = idesc;
    ifc->index = ifaceidx;
    ifc->altindex = altidx;
    int nendpt = idesc->bNumEndpoints;
    if (nendpt != 0) {
        ifc->endpoints = static_cast<usb_endpoint*>(
            malloc(nendpt * sizeof(usb_endpoint), M_USB, M_NOWAIT | M_ZERO | M_CANFAIL));
        if (ifc->endpoints == nullptr) return USBD_NOMEM;
    } else {
        ifc->endpoints = nullptr;
    }
    ifc->priv = nullptr;
    // The position carries over from one endpoint to the next, so a single pass over the
    // descriptors fills the array in order.
    uint8_t* p = reinterpret_cast<uint8_t*>(idesc) + idesc->bLength;
    uint8_t* end = cd_end(dev->cdesc);
    for (int endpt = 0; endpt < nendpt; ++endpt) {
        // Stays in force when the loop runs off the end or meets a descriptor reaching past it.
        // With bNumEndpoints 3 and only two endpoint descriptors before the next interface, the
        // third round reports "iface desc" instead.
        const char* why = "out of data";
        usb_endpoint_descriptor* ed = nullptr;
        while (p + 2 <= end) {
            auto* d = reinterpret_cast<usb_endpoint_descriptor*>(p);
            if (p + d->bLength > end) break;
            if (d->bLength == 0) {
                why = "0 length";
                break;
            }
            if (d->bDescriptorType == UDESC_INTERFACE) {
                why = "iface desc";
                break;
            }
            p += d->bLength;
            if (d->bDescriptorType == UDESC_ENDPOINT) {
                // Shorter than an endpoint descriptor: its packet size and interval would be
                // read from whatever follows it.
                if (d->bLength < USB_ENDPOINT_DESCRIPTOR_SIZE) {
                    why = "short endpoint";
                    break;
                }
                ed = d;
                break;
            }
        }
        // Fewer usable endpoints than announced fail the whole interface. The array is freed and
        // cleared here, so the caller has nothing of this interface to undo.
        if (ed == nullptr) {
            printf("usbd_fill_iface_data: bad descriptor(s): %s\n", why);
            free(ifc->endpoints, M_USB);
            ifc->endpoints = nullptr;
            return USBD_INVAL;
        }
        // USB 2.0 fixes these two sizes for high speed, so whatever the device reported is
        // replaced. The write goes into the stored configuration itself, and later lookups in
        // dev->cdesc see the new value.
        if (dev->speed == USB_SPEED_HIGH) {
            uint8_t type = ue_get_xfertype(ed->bmAttributes);
            if (type == UE_CONTROL) usb_setw(ed->wMaxPacketSize, 64);
            else if (type == UE_BULK) usb_setw(ed->wMaxPacketSize, 512);
        }
        ifc->endpoints[endpt].edesc = ed;
        ifc->endpoints[endpt].refcnt = 0;
    }
    ifc->pipes.init();
    return USBD_NORMAL_COMPLETION;
}

// Releases only the endpoint array; the interface record is part of dev->ifaces. Clearing the
// pointer makes a second call do nothing.
void usbd_free_iface_data(usb_device* dev, int ifcno) {
    usb_interface* ifc = &dev->ifaces[ifcno];
    if (ifc->endpoints != nullptr) free(ifc->endpoints, M_USB);
    ifc->endpoints = nullptr;
}

// Takes the configuration's value, not its index, and changes only the device: the records are the
// business of usbd_set_config_index.
usbd_status usbd_set_config(usb_device* dev, int conf) {
    usb_device_request req;
    usb_fill_request(&req, UT_WRITE_DEVICE, UR_SET_CONFIG, static_cast<uint16_t>(conf), 0, 0);
    return usbd_do_request(dev, &req, nullptr);
}

// Translates a configuration value into the index the descriptor requests use: with values 1 and
// 3, number 3 selects index 1. Until the match is found the current configuration stays in place,
// so an unknown number changes nothing.
usbd_status usbd_set_config_no(usb_device* dev, int no, int msg) {
    if (no == 0) return usbd_set_config_index(dev, -1, msg);
    for (int index = 0; index < dev->ddesc.bNumConfigurations; ++index) {
        usb_config_descriptor cd;
        usbd_status err = usbd_get_config_desc(dev, index, &cd);
        if (err != USBD_NORMAL_COMPLETION) return err;
        if (cd.bConfigurationValue == no) return usbd_set_config_index(dev, index, msg);
    }
    return USBD_INVAL;
}

usbd_status usbd_set_config_index(usb_device* dev, int index, int msg) {
    // The old records go first, whatever comes next: a failure further down leaves dev without a
    // configuration rather than with the previous one. Index -1 ends after this step by sending
    // value 0.
    if (dev->config != 0 || dev->cdesc != nullptr) free_config(dev);
    if (index == -1) return usbd_set_config(dev, 0);

    usb_config_descriptor cd;
    usbd_status err = usbd_get_config_desc(dev, index, &cd);
    if (err != USBD_NORMAL_COMPLETION) return err;
    int len = usb_getw(cd.wTotalLength);
    // Shorter than its own first descriptor: nothing in it can be walked.
    if (len < USB_CONFIG_DESCRIPTOR_SIZE) return USBD_INVAL;
    auto* cdp = static_cast<usb_config_descriptor*>(malloc(len, M_USB, M_NOWAIT | M_ZERO | M_CANFAIL));
    if (cdp == nullptr) return USBD_NOMEM;
    err = usbd_get_config_desc_full(dev, index, cdp, len);
    if (err == USBD_NORMAL_COMPLETION && cdp->bDescriptorType != UDESC_CONFIG) err = USBD_INVAL;
    if (err != USBD_NORMAL_COMPLETION) {
        free(cdp, M_USB);
        return err;
    }
    // The second read may claim more than the first: walks go no further than what was kept.
    if (usb_getw(cdp->wTotalLength) > len) usb_setw(cdp->wTotalLength, static_cast<uint32_t>(len));

    int selfpowered = 0;
    uint8_t attr = cdp->bmAttributes;
    // With only the self-powered bit set the descriptor is believed. With both bits set the device
    // is asked: through its hub descriptor under UQ_POWER_CLAIM, otherwise through its status. A
    // failed request leaves it counted as bus powered.
    if (!(dev->quirks->uq_flags & UQ_BUS_POWERED) && (attr & UC_SELF_POWERED)) {
        if (!(attr & UC_BUS_POWERED)) {
            selfpowered = 1;
        } else if (dev->quirks->uq_flags & UQ_POWER_CLAIM) {
            usb_hub_descriptor hd;
            usb_device_request req;
            usb_fill_request(&req, UT_READ_CLASS_DEVICE, UR_GET_DESCRIPTOR, 0, 0, USB_HUB_DESCRIPTOR_SIZE);
            if (usbd_do_request(dev, &req, &hd) == USBD_NORMAL_COMPLETION &&
                (usb_getw(hd.wHubCharacteristics) & UHD_PWR_INDIVIDUAL))
                selfpowered = 1;
        } else {
            uint8_t ds[2];
            if (usbd_get_device_status(dev, ds) == USBD_NORMAL_COMPLETION && (usb_getw(ds) & UDS_SELF_POWERED))
                selfpowered = 1;
        }
    }
    // bMaxPower counts in units of 2 mA: 250 means 500 mA, which a source offering 100 mA refuses.
    // The check comes before the set-configuration request, so a refused configuration is never
    // selected, and it applies to self-powered devices as well.
    int power = cdp->bMaxPower * 2;
    if (power > dev->powersrc->power) {
        if (msg)
            printf("%s: device addr %d (config %d) exceeds power budget, %d mA > %d mA\n",
                   dev->bus->bdev.dev_name, dev->address, cdp->bConfigurationValue, power, dev->powersrc->power);
        free(cdp, M_USB);
        return USBD_NO_POWER;
    }
    dev->power = static_cast<uint16_t>(power);
    dev->self_powered = static_cast<uint8_t>(selfpowered);

    err = usbd_set_config(dev, cdp->bConfigurationValue);
    if (err != USBD_NORMAL_COMPLETION) {
        free(cdp, M_USB);
        return err;
    }
    int nifc = cdp->bNumInterface;
    // The extra byte keeps the request above zero when bNumInterface is 0. Zeroing leaves every
    // endpoint pointer null until its interface is filled.
    dev->ifaces = static_cast<usb_interface*>(
        malloc(nifc * sizeof(usb_interface) + 1, M_USB, M_NOWAIT | M_ZERO | M_CANFAIL));
    if (dev->ifaces == nullptr) {
        free(cdp, M_USB);
        return USBD_NOMEM;
    }
    // Set before the loop because usbd_fill_iface_data reads the descriptor through dev->cdesc.
    dev->cdesc = cdp;
    dev->config = cdp->bConfigurationValue;
    for (int ifcidx = 0; ifcidx < nifc; ++ifcidx) {
        err = usbd_fill_iface_data(dev, ifcidx, 0);
        if (err != USBD_NORMAL_COMPLETION) {
            // Only the interfaces built so far have endpoint arrays.
            for (int i = 0; i < ifcidx; ++i) usbd_free_iface_data(dev, i);
            free(dev->ifaces, M_USB);
            dev->ifaces = nullptr;
            free(dev->cdesc, M_USB);
            dev->cdesc = nullptr;
            dev->config = 0;
            return err;
        }
    }
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_setup_pipe(usb_device* dev, usb_interface* iface, usb_endpoint* ep, int ival, usb_pipe** pipe) {
    // The size comes from the bus, not from usb_pipe, and the bus's open_pipe receives the record
    // zeroed apart from the fields set below.
    auto* p = static_cast<usb_pipe*>(malloc(dev->bus->pipe_size, M_USB, M_NOWAIT | M_ZERO | M_CANFAIL));
    if (p == nullptr) return USBD_NOMEM;
    p->device = dev;
    p->iface = iface;
    p->endpoint = ep;
    // Counted before the open and taken back if that fails; on failure *pipe is left unwritten.
    ep->refcnt++;
    p->refcnt = 1;
    p->intrxfer = nullptr;
    p->running = 0;
    p->aborting = 0;
    p->repeat = 0;
    p->interval = ival;
    p->queue.init();
    usbd_status err = dev->bus->methods->open_pipe(p);
    if (err != USBD_NORMAL_COMPLETION) {
        ep->refcnt--;
        free(p, M_USB);
        return err;
    }
    *pipe = p;
    // Endpoint address 0, the default control pipe, is left out. A failure to clear the stall does
    // not fail the setup.
    if (ue_get_addr(ep->edesc->bEndpointAddress) != 0) (void)usbd_clear_endpoint_stall(p);
    return USBD_NORMAL_COMPLETION;
}

// Transfers are aborted while the pipe is still open, then the bus closes it. The endpoint record
// is touched after that, so a pipe has to be killed before usbd_free_iface_data frees the array it
// points into.
void usbd_kill_pipe(usb_pipe* pipe) {
    (void)usbd_abort_pipe(pipe);
    pipe->methods->close(pipe);
    pipe->endpoint->refcnt--;
    free(pipe, M_USB);
}
