// The request wrappers, descriptor walks, the bulk transfer and the detach wait; see
// usbdi_util.h.
#include "dev/usb/usbdi_util.h"

#include "core/kprintf.h"
#include "core/malloc.h"
#include "core/sleep.h"
#include "core/kern_clock.h"
#include "dev/usb/usbdi.h"

namespace {
usbd_status request(usb_device* dev, uint8_t type, uint8_t req, uint16_t value, uint16_t index,
                    uint16_t len, void* data) {
    usb_device_request r;
    usb_fill_request(&r, type, req, value, index, len);
    return usbd_do_request(dev, &r, data);
}

usb_interface_descriptor* iface_desc(usb_interface* iface) { return iface->idesc; }

void bulk_transfer_cb(usb_xfer* xfer, void*, usbd_status) { wakeup(xfer); }
}  // namespace

usbd_status usbd_get_desc(usb_device* dev, int type, int index, int len, void* desc) {
    return request(dev, UT_READ_DEVICE, UR_GET_DESCRIPTOR, static_cast<uint16_t>(type << 8 | index), 0,
                   static_cast<uint16_t>(len), desc);
}

usbd_status usbd_get_device_desc(usb_device* dev, usb_device_descriptor* d) {
    return usbd_get_desc(dev, UDESC_DEVICE, 0, USB_DEVICE_DESCRIPTOR_SIZE, d);
}

usbd_status usbd_get_config_desc(usb_device* dev, int confidx, usb_config_descriptor* d) {
    usbd_status err = usbd_get_desc(dev, UDESC_CONFIG, confidx, USB_CONFIG_DESCRIPTOR_SIZE, d);
    if (err != USBD_NORMAL_COMPLETION) return err;
    if (d->bDescriptorType != UDESC_CONFIG) return USBD_INVAL;
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_get_config_desc_full(usb_device* dev, int confidx, void* d, int size) {
    return usbd_get_desc(dev, UDESC_CONFIG, confidx, size, d);
}

usbd_status usbd_get_device_status(usb_device* dev, uint8_t* st) {
    return request(dev, UT_READ_DEVICE, UR_GET_STATUS, 0, 0, 2, st);
}

usbd_status usbd_get_hub_status(usb_device* dev, usb_hub_status* st) {
    return request(dev, UT_READ_CLASS_DEVICE, UR_GET_STATUS, 0, 0, sizeof *st, st);
}

usbd_status usbd_set_address(usb_device* dev, int addr) {
    return request(dev, UT_WRITE_DEVICE, UR_SET_ADDRESS, static_cast<uint16_t>(addr), 0, 0, nullptr);
}

usbd_status usbd_get_config(usb_device* dev, uint8_t* conf) {
    return request(dev, UT_READ_DEVICE, UR_GET_CONFIG, 0, 0, 1, conf);
}

usbd_status usbd_get_port_status(usb_device* dev, int port, usb_port_status* ps) {
    return request(dev, UT_READ_CLASS_OTHER, UR_GET_STATUS, 0, static_cast<uint16_t>(port), sizeof *ps, ps);
}

usbd_status usbd_clear_hub_feature(usb_device* dev, int sel) {
    return request(dev, UT_WRITE_CLASS_DEVICE, UR_CLEAR_FEATURE, static_cast<uint16_t>(sel), 0, 0, nullptr);
}

usbd_status usbd_set_hub_feature(usb_device* dev, int sel) {
    return request(dev, UT_WRITE_CLASS_DEVICE, UR_SET_FEATURE, static_cast<uint16_t>(sel), 0, 0, nullptr);
}

usbd_status usbd_clear_port_feature(usb_device* dev, int port, int sel) {
    return request(dev, UT_WRITE_CLASS_OTHER, UR_CLEAR_FEATURE, static_cast<uint16_t>(sel),
                   static_cast<uint16_t>(port), 0, nullptr);
}

usbd_status usbd_set_port_feature(usb_device* dev, int port, int sel) {
    return request(dev, UT_WRITE_CLASS_OTHER, UR_SET_FEATURE, static_cast<uint16_t>(sel),
                   static_cast<uint16_t>(port), 0, nullptr);
}

usbd_status usbd_get_protocol(usb_interface* iface, uint8_t* report) {
    usb_interface_descriptor* id = iface_desc(iface);
    if (id == nullptr) return USBD_IOERROR;
    return request(iface->device, UT_READ_CLASS_INTERFACE, UR_GET_PROTOCOL, 0, id->bInterfaceNumber, 1, report);
}

usbd_status usbd_set_protocol(usb_interface* iface, int report) {
    usb_interface_descriptor* id = iface_desc(iface);
    if (id == nullptr) return USBD_IOERROR;
    return request(iface->device, UT_WRITE_CLASS_INTERFACE, UR_SET_PROTOCOL, static_cast<uint16_t>(report),
                   id->bInterfaceNumber, 0, nullptr);
}

usbd_status usbd_set_report(usb_interface* iface, int type, int id, void* data, int len) {
    usb_interface_descriptor* ifd = iface_desc(iface);
    if (ifd == nullptr) return USBD_IOERROR;
    return request(iface->device, UT_WRITE_CLASS_INTERFACE, UR_SET_REPORT, static_cast<uint16_t>(type << 8 | id),
                   ifd->bInterfaceNumber, static_cast<uint16_t>(len), data);
}

usbd_status usbd_set_report_async(usb_interface* iface, int type, int id, void* data, int len) {
    usb_interface_descriptor* ifd = iface_desc(iface);
    if (ifd == nullptr) return USBD_IOERROR;
    usb_device_request r;
    usb_fill_request(&r, UT_WRITE_CLASS_INTERFACE, UR_SET_REPORT, static_cast<uint16_t>(type << 8 | id),
                     ifd->bInterfaceNumber, static_cast<uint16_t>(len));
    return usbd_do_request_async(iface->device, &r, data);
}

usbd_status usbd_get_report(usb_interface* iface, int type, int id, void* data, int len) {
    usb_interface_descriptor* ifd = iface_desc(iface);
    if (ifd == nullptr) return USBD_IOERROR;
    return request(iface->device, UT_READ_CLASS_INTERFACE, UR_GET_REPORT, static_cast<uint16_t>(type << 8 | id),
                   ifd->bInterfaceNumber, static_cast<uint16_t>(len), data);
}

usbd_status usbd_set_idle(usb_interface* iface, int duration, int id) {
    usb_interface_descriptor* ifd = iface_desc(iface);
    if (ifd == nullptr) return USBD_IOERROR;
    return request(iface->device, UT_WRITE_CLASS_INTERFACE, UR_SET_IDLE, static_cast<uint16_t>(duration << 8 | id),
                   ifd->bInterfaceNumber, 0, nullptr);
}

usbd_status usbd_get_report_descriptor(usb_device* dev, int ifcno, int size, void* d) {
    return request(dev, UT_READ_INTERFACE, UR_GET_DESCRIPTOR, UDESC_REPORT << 8, static_cast<uint16_t>(ifcno),
                   static_cast<uint16_t>(size), d);
}

usb_hid_descriptor* usbd_get_hid_descriptor(usb_interface* iface) {
    usb_interface_descriptor* id = iface->idesc;
    usb_config_descriptor* cd = iface->device->cdesc;
    if (id == nullptr || cd == nullptr) return nullptr;
    auto* p = reinterpret_cast<uint8_t*>(id) + id->bLength;
    uint8_t* end = reinterpret_cast<uint8_t*>(cd) + usb_getw(cd->wTotalLength);
    while (p + 2 <= end) {
        auto* d = reinterpret_cast<usb_descriptor*>(p);
        if (d->bLength == 0) break;
        if (d->bDescriptorType == UDESC_INTERFACE) break;
        // A HID descriptor too short for its report-descriptor length field is none at all:
        // reading that field would go past what the device sent.
        if (p + d->bLength <= end && d->bDescriptorType == UDESC_HID && d->bLength >= sizeof(usb_hid_descriptor))
            return reinterpret_cast<usb_hid_descriptor*>(p);
        p += d->bLength;
    }
    return nullptr;
}

usbd_status usbd_read_report_desc(usb_interface* iface, void** descp, int* sizep, malloc_type mem) {
    usb_interface_descriptor* id = iface->idesc;
    if (id == nullptr) return USBD_INVAL;
    usb_hid_descriptor* hid = usbd_get_hid_descriptor(iface);
    if (hid == nullptr) return USBD_IOERROR;
    *sizep = usb_getw(hid->wReportDescriptorLength);
    *descp = malloc(static_cast<uint32_t>(*sizep), mem, M_NOWAIT | M_CANFAIL);
    if (*descp == nullptr) return USBD_NOMEM;
    usbd_status err = usbd_get_report_descriptor(iface->device, id->bInterfaceNumber, *sizep, *descp);
    if (err != USBD_NORMAL_COMPLETION) {
        free(*descp, mem);
        *descp = nullptr;
        return err;
    }
    return USBD_NORMAL_COMPLETION;
}

const usb_descriptor* usb_find_desc(usb_device* dev, int type) {
    usb_config_descriptor* cd = dev->cdesc;
    if (cd == nullptr) return nullptr;
    auto* p = reinterpret_cast<const uint8_t*>(cd);
    const uint8_t* end = p + usb_getw(cd->wTotalLength);
    while (p + 2 <= end) {
        auto* d = reinterpret_cast<const usb_descriptor*>(p);
        if (d->bLength == 0) break;
        if (d->bDescriptorType == type) return d;
        p += d->bLength;
    }
    return nullptr;
}

// Process context.
usbd_status usbd_bulk_transfer(usb_xfer* xfer, usb_pipe* pipe, uint16_t flags, uint32_t timeout, void* buf,
                               uint32_t* size, const char* lbl) {
    assert_may_sleep();
    usbd_setup_xfer(xfer, pipe, nullptr, buf, *size, flags, timeout, bulk_transfer_cb);
    spl_guard s(IPL_USB);
    usbd_status err = usbd_transfer(xfer);
    if (err != USBD_IN_PROGRESS) return err;
    while (!xfer->done) {
        int error = timed_sleep(xfer, PZERO | PCATCH, lbl, 0, nullptr);
        if (error != 0 && !xfer->done) {
            (void)usbd_abort_pipe(pipe);
            return USBD_INTERRUPTED;
        }
    }
    s.restore();
    *size = xfer->actlen;
    err = xfer->status;
    if (err != USBD_NORMAL_COMPLETION) (void)usbd_clear_endpoint_stall(pipe);
    return err;
}

void usb_detach_wait(device* dv) {
    if (timed_sleep(dv, PZERO, "usbdet", hz * 60, nullptr) != 0)
        printf("usb_detach_wait: %s didn't detach\n", dv->dev_name);
}

void usb_detach_wakeup(device* dv) { wakeup(dv); }
