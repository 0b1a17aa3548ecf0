// The USB control device (character major 55): the records its units read and answer, and
// the USB 1.1 device request they carry. Shared by the kernel and user programs.
//
// Multi-byte fields of the device request are little-endian byte pairs (the wire format);
// the other records are in the processor's order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/ioctl.h"

constexpr int USB_MAX_DEVICES = 128;       // addresses 0-127 of one bus
constexpr int USB_CONTROL_UNIT = 255;      // the minor of the event unit
constexpr int USB_MAX_DEVNAMES = 4;
constexpr int USB_MAX_DEVNAMELEN = 16;
constexpr int USB_MAX_STRING_LEN = 128;
constexpr int USB_EVENT_QUEUE_LIMIT = 99;  // events kept for the reader

// A 16-bit little-endian field of a wire record.
inline uint16_t usb_getw(const uint8_t* w) { return static_cast<uint16_t>(w[0] | (w[1] << 8)); }
inline void usb_setw(uint8_t* w, uint32_t v) {
    w[0] = static_cast<uint8_t>(v);
    w[1] = static_cast<uint8_t>(v >> 8);
}

struct usb_device_request {                // 8 bytes, the SETUP packet
    uint8_t bmRequestType;                 // bit 7: device to host
    uint8_t bRequest;
    uint8_t wValue[2];
    uint8_t wIndex[2];
    uint8_t wLength[2];
};
static_assert(sizeof(usb_device_request) == 8);

// Speeds of a device.
enum : uint8_t { USB_SPEED_LOW = 1, USB_SPEED_FULL = 2, USB_SPEED_HIGH = 3 };

// Port bytes of a hub's device information.
enum : uint8_t { USB_PORT_ENABLED = 255, USB_PORT_SUSPENDED = 254, USB_PORT_POWERED = 253,
                 USB_PORT_DISABLED = 252 };

struct usb_device_info {                   // 372 bytes, fields in this order
    uint8_t udi_bus;                       // the host controller's unit
    uint8_t udi_addr;
    uint8_t udi_pad0[2];
    uint32_t udi_cookie;                   // the device's event cookie
    char udi_product[USB_MAX_STRING_LEN];
    char udi_vendor[USB_MAX_STRING_LEN];
    char udi_release[8];                   // "%x.%02x" of bcdDevice
    uint16_t udi_productNo;
    uint16_t udi_vendorNo;
    uint16_t udi_releaseNo;
    uint8_t udi_class;
    uint8_t udi_subclass;
    uint8_t udi_protocol;
    uint8_t udi_config;
    uint8_t udi_speed;
    uint8_t udi_pad1;
    int32_t udi_power;                     // mA; 0 for a self-powered device
    int32_t udi_nports;                    // 0 for a device that is not a hub
    char udi_devnames[USB_MAX_DEVNAMES][USB_MAX_DEVNAMELEN];
    uint8_t udi_ports[16];                 // per port: the device's address or a USB_PORT_ byte
};
static_assert(sizeof(usb_device_info) == 372 && offsetof(usb_device_info, udi_product) == 8 &&
              offsetof(usb_device_info, udi_release) == 264 &&
              offsetof(usb_device_info, udi_productNo) == 272 && offsetof(usb_device_info, udi_class) == 278 &&
              offsetof(usb_device_info, udi_power) == 284 && offsetof(usb_device_info, udi_devnames) == 292 &&
              offsetof(usb_device_info, udi_ports) == 356);

// Event types.
enum : int32_t {
    USB_EVENT_CTRLR_ATTACH = 1, USB_EVENT_CTRLR_DETACH = 2,
    USB_EVENT_DEVICE_ATTACH = 3, USB_EVENT_DEVICE_DETACH = 4,
    USB_EVENT_DRIVER_ATTACH = 5, USB_EVENT_DRIVER_DETACH = 6,
};

struct usb_event_ctrlr {
    int32_t ue_bus;                        // the bus device's unit
};
struct usb_event_driver {
    uint32_t ue_cookie;                    // the device's event cookie
    char ue_devname[USB_MAX_DEVNAMELEN];   // the driver instance
};

struct usb_event {                         // 384 bytes, what a read of the control unit returns
    int32_t ue_type;                       // USB_EVENT_*
    int32_t ue_sec;                        // time of posting
    int32_t ue_nsec;
    union {
        usb_event_ctrlr ue_ctrlr;          // types 1, 2
        usb_device_info ue_device;         // types 3, 4
        usb_event_driver ue_driver;        // types 5, 6
    } u;
};
static_assert(sizeof(usb_event) == 384 && offsetof(usb_event, u) == 12);

struct usb_ctl_request {                   // 24 bytes
    int32_t ucr_addr;                      // device address
    usb_device_request ucr_request;
    uint32_t ucr_data;                     // user address of the data
    int32_t ucr_flags;                     // low 16 bits: transfer flags (USBD_SHORT_XFER_OK 0x4)
    int32_t ucr_actlen;                    // bytes moved, written back
};
static_assert(sizeof(usb_ctl_request) == 24 && offsetof(usb_ctl_request, ucr_data) == 12);

struct usb_device_stats {                  // 16 bytes: completed transfers by type
    uint32_t uds_requests[4];              // control, isochronous, bulk, interrupt
};
static_assert(sizeof(usb_device_stats) == 16);

constexpr uint32_t USB_REQUEST = ioc_iowr('U', 1, sizeof(usb_ctl_request));
constexpr uint32_t USB_DEVICEINFO = ioc_iowr('U', 4, sizeof(usb_device_info));
constexpr uint32_t USB_DEVICESTATS = ioc_ior('U', 5, sizeof(usb_device_stats));
static_assert(USB_REQUEST == 0xc0185501u && USB_DEVICEINFO == 0xc1745504u &&
              USB_DEVICESTATS == 0x40105505u);
