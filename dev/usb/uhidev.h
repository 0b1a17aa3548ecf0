// The HID device multiplexer: one `uhidev` per USB interface of class 3. It reads the
// interface's report descriptor, attaches one child per report id that has input, output or
// feature fields, owns the interface's interrupt-in pipe while any child is open and hands
// each incoming report to the child of the report's id. Every child driver's record begins
// with a `uhidev` head after its device header.
//
// Rules:
// - uhidev_intr runs from the host controller's soft interrupt (IPL_USB).
// - Attach, detach, open and close run in process context and may sleep.
// - Reports with more than one id start with the id byte; it is removed before the child
//   sees the report, and a report too short to hold it is dropped.
// - A transfer that fails (other than by the pipe's abort) hands every open child an empty
//   report: what the device held is taken as let go.
#pragma once

#include <cstdint>

#include "dev/usb/usbdivar.h"

struct uhidev;

struct uhidev_softc {
    device sc_dev;
    usb_device* sc_udev;
    usb_interface* sc_iface;
    usb_pipe* sc_intrpipe;                 // null while no child is open
    uint8_t sc_ep_addr;                    // the interrupt-in endpoint
    uint8_t* sc_ibuf;                      // while the pipe is open
    uint32_t sc_isize;                     // the largest input report, plus the id byte
    void* sc_repdesc;                      // report descriptor, malloc type "USB device"
    int sc_repdesc_size;
    int sc_nrepid;                         // largest report id + 1
    uhidev** sc_subdevs;                   // children by report id
    int sc_refcnt;                         // open children
    uint8_t sc_dying;
};

enum : uint8_t { UHIDEV_OPEN = 0x01 };     // uhidev::sc_state

struct uhidev {                            // the head of every child's record, after its device
    device sc_dev;
    uhidev_softc* sc_parent;
    uint8_t sc_report_id;
    uint8_t sc_state;                      // UHIDEV_OPEN
    int sc_isize;                          // bytes of this id's input report
    void (*sc_intr)(uhidev* child, void* data, uint32_t len);   // report without the id byte
};

struct uhidev_attach_arg {
    usb_attach_arg* uaa;
    uhidev_softc* parent;
    int reportid;
};

// Locator of a child row: the report id, -1 any.
enum : int { UHIDBUSCF_REPORTID = 0, UHIDBUSCF_NLOCS = 1 };
constexpr int UHIDEV_MAX_REPORT_ID = 255;  // report ids travel in one byte
constexpr uint32_t UHIDEV_MAX_SET_REPORT = 99;   // bytes a child may send after its id byte

// The one device whose report descriptor is built in rather than read.
constexpr uint16_t UHIDEV_BUILTIN_VENDOR = 0x056a, UHIDEV_BUILTIN_PRODUCT = 0x0010;
constexpr int UHIDEV_BUILTIN_DESC_SIZE = 125;
extern const uint8_t uhidev_builtin_desc[UHIDEV_BUILTIN_DESC_SIZE];

extern cfdriver uhidev_cd;
extern const cfattach uhidev_ca;

int uhidev_match(device* parent, cfdata* cf, void* aux);
void uhidev_attach(device* parent, device* self, void* aux);
int uhidev_detach(device* self, int flags);
int uhidev_activate(device* self, int act);
int uhidev_print(void* aux, const char* pnp);
int uhidev_submatch(device* parent, cfdata* cf, void* aux);
// The largest report id at any Collection or End Collection item, -1 when there is none.
int uhidev_maxrepid(const void* buf, int len);

// The interrupt pipe's callback, at IPL_USB.
void uhidev_intr(usb_xfer* xfer, void* addr, usbd_status status);

void uhidev_get_report_desc(uhidev_softc* sc, void** desc, int* size);
// May sleep: 0, 16 when the child is already open, 5 when the pipe cannot be opened.
[[nodiscard]] int uhidev_open(uhidev* scd);
void uhidev_close(uhidev* scd);
// May sleep. A child with a report id sends at most UHIDEV_MAX_SET_REPORT bytes (INVAL).
usbd_status uhidev_set_report(uhidev* scd, int type, const void* data, uint32_t len);
usbd_status uhidev_set_report_async(uhidev* scd, int type, const void* data, uint32_t len);
usbd_status uhidev_get_report(uhidev* scd, int type, void* data, uint32_t len);
