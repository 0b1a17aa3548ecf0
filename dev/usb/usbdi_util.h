// One device request each on a device's default pipe (standard, hub-class and HID-class),
// the descriptor walks drivers share, the synchronous bulk transfer and the detach wait.
//
// Rules:
// - Every wrapper sends its request with usbd_do_request (5000 ms) and may sleep: process
//   context, or a polled bus.
// - Wrappers that take an interface answer IOERROR when it has no descriptor.
#pragma once

#include <cstdint>

#include "core/malloc_types.h"
#include "dev/usb/usbdivar.h"

usbd_status usbd_get_desc(usb_device* dev, int type, int index, int len, void* desc);
usbd_status usbd_get_device_desc(usb_device* dev, usb_device_descriptor* d);
usbd_status usbd_get_config_desc(usb_device* dev, int confidx, usb_config_descriptor* d);
usbd_status usbd_get_config_desc_full(usb_device* dev, int confidx, void* d, int size);
usbd_status usbd_get_device_status(usb_device* dev, uint8_t* st);        // 2 bytes
usbd_status usbd_get_hub_status(usb_device* dev, usb_hub_status* st);
usbd_status usbd_set_address(usb_device* dev, int addr);
usbd_status usbd_get_config(usb_device* dev, uint8_t* conf);
usbd_status usbd_get_port_status(usb_device* dev, int port, usb_port_status* ps);
usbd_status usbd_clear_hub_feature(usb_device* dev, int sel);
usbd_status usbd_set_hub_feature(usb_device* dev, int sel);
usbd_status usbd_clear_port_feature(usb_device* dev, int port, int sel);
usbd_status usbd_set_port_feature(usb_device* dev, int port, int sel);
usbd_status usbd_get_protocol(usb_interface* iface, uint8_t* report);
usbd_status usbd_set_protocol(usb_interface* iface, int report);
usbd_status usbd_set_report(usb_interface* iface, int type, int id, void* data, int len);
usbd_status usbd_set_report_async(usb_interface* iface, int type, int id, void* data, int len);
usbd_status usbd_get_report(usb_interface* iface, int type, int id, void* data, int len);
usbd_status usbd_set_idle(usb_interface* iface, int duration, int id);
usbd_status usbd_get_report_descriptor(usb_device* dev, int ifcno, int size, void* d);

// HID report types.
enum : int { UHID_INPUT_REPORT = 1, UHID_OUTPUT_REPORT = 2, UHID_FEATURE_REPORT = 3 };

// The HID descriptor after the interface's own, before the next interface; or none. One
// shorter than its 9 bytes counts as absent.
usb_hid_descriptor* usbd_get_hid_descriptor(usb_interface* iface);
// Reads the interface's whole report descriptor into memory of type mem (no wait).
usbd_status usbd_read_report_desc(usb_interface* iface, void** descp, int* sizep, malloc_type mem);
// The first descriptor of that type in the device's configuration, or none.
const usb_descriptor* usb_find_desc(usb_device* dev, int type);

// A synchronous bulk transfer whose sleep a signal interrupts (the pipe is then aborted and
// INTERRUPTED returned). Process context.
usbd_status usbd_bulk_transfer(usb_xfer* xfer, usb_pipe* pipe, uint16_t flags, uint32_t timeout, void* buf,
                               uint32_t* size, const char* lbl);

void usb_detach_wait(device* dv);
void usb_detach_wakeup(device* dv);
