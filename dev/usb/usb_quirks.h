// Per-device quirks, looked up by vendor, product and release.
#pragma once

#include <cstdint>

#include "dev/usb/usbdivar.h"

enum : uint32_t {
    UQ_NO_SET_PROTO = 0x0001,
    UQ_SWAP_UNICODE = 0x0002,              // string characters arrive with their bytes swapped
    UQ_MS_REVZ = 0x0004,
    UQ_NO_STRINGS = 0x0008,                // no usable string descriptors
    UQ_BAD_ADC = 0x0010,
    UQ_BUS_POWERED = 0x0020,               // bus-powered whatever the descriptor says
    UQ_BAD_AUDIO = 0x0040,
    UQ_SPUR_BUT_UP = 0x0080,               // the keyboard reports spurious key releases
    UQ_AU_NO_XU = 0x0100,
    UQ_POWER_CLAIM = 0x0200,               // self-power decided by the hub descriptor
    UQ_AU_NO_FRAC = 0x0400,
    UQ_AU_INP_ASYNC = 0x0800,
    UQ_ASSUME_CM_OVER_DATA = 0x1000,
    UQ_BROKEN_BIDIR = 0x2000,
};

constexpr uint16_t USB_QUIRK_ANY_RELEASE = 0xffff;

struct usb_quirk_entry {
    uint16_t vendor;
    uint16_t product;
    uint16_t release;                      // USB_QUIRK_ANY_RELEASE: any
    usbd_quirks quirks;
};

// The table's rows in order, ended by a row whose vendor is 0.
extern const usb_quirk_entry usb_quirks[];
// What a device points at before its descriptor is read.
extern const usbd_quirks usbd_no_quirk;

// The first row that matches the descriptor, or the end row's all-zero record.
const usbd_quirks* usbd_find_quirk(const usb_device_descriptor* d);
