// USB 1.1 wire formats the core builds and reads: descriptors, requests, feature selectors
// and port status, and the HID class descriptor. Every multi-byte field is a little-endian
// byte pair read and written with usb_getw / usb_setw (fields may sit at odd offsets).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"
#include "dev/usb/usb.h"                   // the shared records, in include/

// bmRequestType: direction, type and recipient.
enum : uint8_t {
    UT_READ = 0x80, UT_WRITE = 0x00,
    UT_STANDARD = 0x00, UT_CLASS = 0x20, UT_VENDOR = 0x40,
    UT_DEVICE = 0x00, UT_INTERFACE = 0x01, UT_ENDPOINT = 0x02, UT_OTHER = 0x03,
    UT_READ_DEVICE = 0x80, UT_READ_INTERFACE = 0x81, UT_READ_ENDPOINT = 0x82,
    UT_WRITE_DEVICE = 0x00, UT_WRITE_INTERFACE = 0x01, UT_WRITE_ENDPOINT = 0x02,
    UT_READ_CLASS_DEVICE = 0xa0, UT_READ_CLASS_INTERFACE = 0xa1, UT_READ_CLASS_OTHER = 0xa3,
    UT_WRITE_CLASS_DEVICE = 0x20, UT_WRITE_CLASS_INTERFACE = 0x21, UT_WRITE_CLASS_OTHER = 0x23,
};
constexpr bool ut_is_read(uint8_t rt) { return rt & UT_READ; }

// Standard requests.
enum : uint8_t {
    UR_GET_STATUS = 0, UR_CLEAR_FEATURE = 1, UR_SET_FEATURE = 3, UR_SET_ADDRESS = 5,
    UR_GET_DESCRIPTOR = 6, UR_SET_DESCRIPTOR = 7, UR_GET_CONFIG = 8, UR_SET_CONFIG = 9,
    UR_GET_INTERFACE = 10, UR_SET_INTERFACE = 11, UR_SYNCH_FRAME = 12,
    UR_GET_BUS_STATE = 2,                  // hub class
};
// HID class requests.
enum : uint8_t {
    UR_GET_REPORT = 1, UR_GET_IDLE = 2, UR_GET_PROTOCOL = 3, UR_SET_REPORT = 9, UR_SET_IDLE = 10,
    UR_SET_PROTOCOL = 11,
};

// Descriptor types.
enum : uint8_t {
    UDESC_DEVICE = 1, UDESC_CONFIG = 2, UDESC_STRING = 3, UDESC_INTERFACE = 4, UDESC_ENDPOINT = 5,
    UDESC_HID = 0x21, UDESC_REPORT = 0x22, UDESC_HUB = 0x29,
};

// Feature selectors.
enum : uint16_t {
    UF_ENDPOINT_HALT = 0,
    UHF_PORT_CONNECTION = 0, UHF_PORT_ENABLE = 1, UHF_PORT_SUSPEND = 2, UHF_PORT_OVER_CURRENT = 3,
    UHF_PORT_RESET = 4, UHF_PORT_POWER = 8, UHF_PORT_LOW_SPEED = 9,
    UHF_C_PORT_CONNECTION = 16, UHF_C_PORT_ENABLE = 17, UHF_C_PORT_SUSPEND = 18,
    UHF_C_PORT_OVER_CURRENT = 19, UHF_C_PORT_RESET = 20,
};

// Device and interface classes.
enum : uint8_t { UDCLASS_HUB = 9, UICLASS_HID = 3, UICLASS_HUB = 9 };

// The device's status word (GET_STATUS of a device) and an endpoint's.
enum : uint16_t { UDS_SELF_POWERED = 0x0001, UES_HALT = 0x0001 };

struct usb_device_descriptor {             // 18 bytes
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bcdUSB[2];
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize;
    uint8_t idVendor[2];
    uint8_t idProduct[2];
    uint8_t bcdDevice[2];
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};
static_assert(size_is<usb_device_descriptor, 18>() && offsetof(usb_device_descriptor, idVendor) == 8);
constexpr int USB_DEVICE_DESCRIPTOR_SIZE = 18;
constexpr int USB_MAX_IPACKET = 8;         // bytes of the first device-descriptor read

// Configuration attributes.
enum : uint8_t { UC_SELF_POWERED = 0x40, UC_BUS_POWERED = 0x80 };
constexpr int USB_MAX_POWER = 500;         // mA a port can give at most
constexpr int USB_MIN_POWER = 100;         // mA a device may draw unconfigured

struct usb_config_descriptor {             // 9 bytes
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t wTotalLength[2];               // this and every descriptor after it
    uint8_t bNumInterface;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t bMaxPower;                     // 2 mA units
};
static_assert(size_is<usb_config_descriptor, 9>());
constexpr int USB_CONFIG_DESCRIPTOR_SIZE = 9;

struct usb_interface_descriptor {          // 9 bytes
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
};
static_assert(size_is<usb_interface_descriptor, 9>());

// Endpoint address and attributes.
constexpr uint8_t UE_DIR_IN = 0x80, UE_ADDR = 0x0f;
constexpr uint8_t ue_get_addr(uint8_t a) { return a & UE_ADDR; }
constexpr bool ue_is_in(uint8_t a) { return a & UE_DIR_IN; }
enum : uint8_t { UE_CONTROL = 0, UE_ISOCHRONOUS = 1, UE_BULK = 2, UE_INTERRUPT = 3, UE_XFERTYPE = 3 };
constexpr uint8_t ue_get_xfertype(uint8_t attr) { return attr & UE_XFERTYPE; }

struct usb_endpoint_descriptor {           // 7 bytes
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;              // bits 0-3 number, bit 7 IN
    uint8_t bmAttributes;                  // bits 0-1 transfer type
    uint8_t wMaxPacketSize[2];
    uint8_t bInterval;                     // ms
};
static_assert(size_is<usb_endpoint_descriptor, 7>());
constexpr int USB_ENDPOINT_DESCRIPTOR_SIZE = 7;

struct usb_descriptor {                    // the two bytes every descriptor starts with
    uint8_t bLength;
    uint8_t bDescriptorType;
};

struct usb_string_descriptor {             // up to 256 bytes: UTF-16LE characters after 2
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bString[127][2];
};
static_assert(size_is<usb_string_descriptor, 256>());

struct usb_hid_descriptor {                // the HID class descriptor; 9 bytes with one report
    uint8_t bLength;
    uint8_t bDescriptorType;               // 0x21
    uint8_t bcdHID[2];
    uint8_t bCountryCode;
    uint8_t bNumDescriptors;
    uint8_t bReportDescriptorType;         // 0x22
    uint8_t wReportDescriptorLength[2];    // offset 7
};
static_assert(size_is<usb_hid_descriptor, 9>() && offsetof(usb_hid_descriptor, wReportDescriptorLength) == 7);

constexpr int USB_HUB_DESCRIPTOR_SIZE = 9; // the first read
constexpr int USB_HUB_DESCRIPTOR_BUFSIZE = 40;
struct usb_hub_descriptor {                // a 40-byte buffer
    uint8_t bDescLength;
    uint8_t bDescriptorType;               // 0x29
    uint8_t bNbrPorts;
    uint8_t wHubCharacteristics[2];        // bit 0: individual port power switching
    uint8_t bPwrOn2PwrGood;                // 2 ms units
    uint8_t bHubContrCurrent;
    uint8_t DeviceRemovable[USB_HUB_DESCRIPTOR_BUFSIZE - 7];   // bit n clear: port n removable
};
static_assert(size_is<usb_hub_descriptor, 40>());
// Hub timings (ms).
constexpr int USB_POWER_DOWN_TIME = 200;   // ports unpowered after set-up
constexpr int UHD_PWRON_FACTOR = 2;        // bPwrOn2PwrGood units
constexpr int USB_EXTRA_POWER_UP_TIME = 20;
constexpr int USB_PORT_POWERUP_DELAY = 300; // before a port reset
constexpr uint16_t UHD_PWR_INDIVIDUAL = 0x0001, UHD_PWR_NO_SWITCH = 0x0002, UHD_OC_INDIVIDUAL = 0x0008;

struct usb_port_status {                   // 4 bytes
    uint8_t wPortStatus[2];
    uint8_t wPortChange[2];
};
static_assert(size_is<usb_port_status, 4>());
enum : uint16_t {
    UPS_CURRENT_CONNECT_STATUS = 0x0001, UPS_PORT_ENABLED = 0x0002, UPS_SUSPEND = 0x0004,
    UPS_OVERCURRENT_INDICATOR = 0x0008, UPS_RESET = 0x0010, UPS_PORT_POWER = 0x0100,
    UPS_LOW_SPEED = 0x0200, UPS_HIGH_SPEED = 0x0400,
    UPS_C_CONNECT_STATUS = 0x0001, UPS_C_PORT_ENABLED = 0x0002, UPS_C_SUSPEND = 0x0004,
    UPS_C_OVERCURRENT_INDICATOR = 0x0008, UPS_C_PORT_RESET = 0x0010,
};

struct usb_hub_status {                    // 4 bytes
    uint8_t wHubStatus[2];
    uint8_t wHubChange[2];
};
static_assert(size_is<usb_hub_status, 4>());

// Fills a device request.
inline void usb_fill_request(usb_device_request* r, uint8_t type, uint8_t request, uint16_t value,
                             uint16_t index, uint16_t length) {
    r->bmRequestType = type;
    r->bRequest = request;
    usb_setw(r->wValue, value);
    usb_setw(r->wIndex, index);
    usb_setw(r->wLength, length);
}

// bcdUSB values.
constexpr uint16_t UD_USB_2_0 = 0x0200;
