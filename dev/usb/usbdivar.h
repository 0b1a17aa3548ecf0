// The records every layer of the USB stack shares: the bus at the head of each host
// controller's private data with its two method tables, the device, interface, endpoint,
// port and hub records enumeration builds, the pipes and transfers class drivers move data
// through, deferred tasks, and what a candidate driver is offered.
//
// Rules:
// - Pipe queues, transfer states and the bus's counters change at IPL_USB (the soft network
//   level); controllers' hardware interrupts run at IPL_BIO and only schedule the soft
//   interrupt.
// - Device, interface and configuration records change only in process context (the bus's
//   exploration thread or autoconfiguration), one bus at a time.
// - Endpoint and interface descriptor pointers point into the device's configuration
//   descriptor (endpoint 0: into the device record); none survives a configuration change.
#pragma once

#include <cstdint>

#include "arch/i386/intr.h"
#include "core/callout.h"
#include "core/lib/queue.h"
#include "core/subr_autoconf.h"
#include "dev/usb/usb_wire.h"

struct bus_dma_tag;
struct softintr_handler;
struct usb_dma_block;

constexpr int IPL_USB = IPL_SOFTNET;       // every queue, pipe and completion operation

// Status of every USB operation.
enum usbd_status : int {
    USBD_NORMAL_COMPLETION = 0,
    USBD_IN_PROGRESS = 1,
    USBD_PENDING_REQUESTS = 2,
    USBD_NOT_STARTED = 3,
    USBD_INVAL = 4,
    USBD_NOMEM = 5,
    USBD_CANCELLED = 6,
    USBD_BAD_ADDRESS = 7,
    USBD_IN_USE = 8,
    USBD_NO_ADDR = 9,
    USBD_SET_ADDR_FAILED = 10,
    USBD_NO_POWER = 11,
    USBD_TOO_DEEP = 12,
    USBD_IOERROR = 13,
    USBD_NOT_CONFIGURED = 14,
    USBD_TIMEOUT = 15,
    USBD_SHORT_XFER = 16,
    USBD_STALLED = 17,
    USBD_INTERRUPTED = 18,
    USBD_ERROR_MAX = 19,
};

// A handle on DMA memory: a block and an offset in it.
struct usb_dma {
    usb_dma_block* block;
    uint32_t offs;
};

struct usb_bus;
struct usb_device;
struct usb_interface;
struct usb_pipe;
struct usb_xfer;
struct usb_port;
struct usb_hub;

// One constant table per controller type; slots in this order.
struct usb_bus_methods {
    usbd_status (*open_pipe)(usb_pipe* pipe);
    void (*soft_intr)(void* bus);          // raises to IPL_USB itself: also called directly while polled
    void (*do_poll)(usb_bus* bus);
    usbd_status (*allocm)(usb_bus* bus, usb_dma* dma, uint32_t size);
    void (*freem)(usb_bus* bus, usb_dma* dma);
    usb_xfer* (*allocx)(usb_bus* bus);     // zeroed (idle); none when memory is short
    void (*freex)(usb_bus* bus, usb_xfer* xfer);   // an idle record; marks it free
};

// Six constant tables per controller (root-hub control and interrupt, control, interrupt,
// bulk, isochronous); slots in this order.
struct usb_pipe_methods {
    usbd_status (*transfer)(usb_xfer* xfer);   // queue; start when the pipe was idle
    usbd_status (*start)(usb_xfer* xfer);      // hand the queue head to the hardware; status IN_PROGRESS
    void (*abort)(usb_xfer* xfer);             // cancel and complete
    void (*close)(usb_pipe* pipe);
    void (*cleartoggle)(usb_pipe* pipe);       // next data toggle DATA0
    void (*done)(usb_xfer* xfer);              // clean-up after completion
};

// Revision indexes of a bus.
enum : int { USBREV_UNKNOWN = 0, USBREV_PRE_1_0 = 1, USBREV_1_0 = 2, USBREV_1_1 = 3, USBREV_2_0 = 4 };
constexpr int UE_NTYPES = 4;               // transfer types, indexing the request counters

struct usb_bus {                           // the first member of each controller's private data
    device bdev;                           // the controller's device header
    const usb_bus_methods* methods;
    uint32_t pipe_size;                    // the controller's pipe record, which starts with a usb_pipe
    usb_device* root_hub;
    usb_device* devices[USB_MAX_DEVICES];  // by address; slot 0 never used
    uint8_t needs_explore;                 // set by hub status changes
    uint8_t use_polling;                   // nesting count: the bus is driven by polling
    device* usbctl;                        // the "usb" bus device that owns the bus
    uint32_t stats[UE_NTYPES];             // completed transfers by type, failures included
    int intr_context;                      // soft-interrupt processing depth
    int no_intrs;                          // controller interrupts claimed
    int usbrev;                            // USBREV_*
    softintr_handler* soft;
    bus_dma_tag* dmatag;
};

// Transfer flags.
enum : uint16_t {
    USBD_NO_COPY = 0x1,                    // the caller works in the DMA buffer itself
    USBD_SYNCHRONOUS = 0x2,                // the submitter sleeps until done
    USBD_SHORT_XFER_OK = 0x4,              // a short read is not an error
    USBD_FORCE_SHORT_XFER = 0x8,           // a multiple of the packet size ends with a 0-length packet
};
// Request flags of a transfer.
enum : uint8_t {
    URQ_REQUEST = 0x01,                    // the device request is valid and gives the direction
    URQ_AUTO_DMABUF = 0x10,                // allocated by usbd_transfer, freed at completion
    URQ_DEV_DMABUF = 0x20,                 // allocated by usbd_alloc_buffer
};
constexpr uint32_t USBD_NO_TIMEOUT = 0;
constexpr uint32_t USBD_DEFAULT_TIMEOUT = 5000;   // ms

using usbd_callback = void (*)(usb_xfer* xfer, void* priv, usbd_status status);

// Deferred work run by the "usbtask" thread; embedded by its owner.
struct usb_task {
    list_link<usb_task> next;
    void (*fun)(void* arg);
    void* arg;
    int onqueue;
};

// Where a transfer record is. The record's link serves both a pipe's queue and the
// controller's free list, so every step that moves it checks where it is first: a misuse
// panics where it happens instead of corrupting a list that is walked much later.
enum usbd_xfer_state : uint8_t {
    USBD_XFER_IDLE = 0,                    // allocated, on no list: its owner's (allocx zeroes it)
    USBD_XFER_FREE = 1,                    // on the controller's free list
    USBD_XFER_QUEUED = 2,                  // on its pipe's queue, not yet handed to the controller
    USBD_XFER_ACTIVE = 3,                  // on its pipe's queue and handed to the controller
    USBD_XFER_ABORTING = 4,                // an abort is taking it back from the controller
};

struct usb_xfer {                          // the controller's fields follow it
    usb_pipe* pipe;
    void* priv;                            // the caller's
    void* buffer;                          // the caller's memory
    uint32_t length;                       // bytes requested
    uint32_t actlen;                       // bytes transferred
    uint16_t flags;                        // USBD_NO_COPY ...
    uint32_t timeout;                      // ms; 0 none
    usbd_status status;
    usbd_callback callback;
    volatile uint8_t done;
    usb_device_request request;            // control transfers
    uint16_t* frlengths;                   // isochronous: per-frame lengths
    int nframes;                           // 0 for all but isochronous transfers
    usb_device* device;
    usb_dma dmabuf;
    uint8_t rqflags;                       // URQ_*
    list_link<usb_xfer> next;              // on the pipe's queue, or a controller's free list
    void* hcpriv;                          // the controller's
    callout timeout_handle;
    usb_task abort_task;                   // the timeout's abort, queued for "usbtask"
    uint8_t state;                         // usbd_xfer_state; changes at IPL_USB
};
using usb_xfer_queue = tailq_head<usb_xfer, &usb_xfer::next>;

struct usb_endpoint {
    usb_endpoint_descriptor* edesc;
    int refcnt;                            // pipes open on it; an exclusive open needs 0
};

struct usb_pipe {                          // the controller's fields follow it
    usb_interface* iface;                  // none for a device's default pipe
    usb_device* device;
    usb_endpoint* endpoint;
    int refcnt;
    uint8_t running;                       // the queue head has been handed to the controller
    uint8_t aborting;                      // new submissions fail with USBD_CANCELLED
    usb_xfer_queue queue;                  // first in, first out
    list_link<usb_pipe> next;              // on the interface's open pipes
    usb_xfer* intrxfer;                    // the repeating interrupt transfer
    uint8_t repeat;                        // the head stays queued and is re-armed
    int interval;                          // ms; -1 = the endpoint's bInterval
    const usb_pipe_methods* methods;
};
using usb_pipe_list = list_head<usb_pipe, &usb_pipe::next>;

struct usb_interface {
    usb_device* device;
    usb_interface_descriptor* idesc;
    int index;
    int altindex;
    usb_endpoint* endpoints;               // bNumEndpoints of them, none when there are none
    void* priv;                            // the class driver's
    usb_pipe_list pipes;                   // open pipes
};

struct usb_port {
    usb_port_status status;                // last read from the hub
    uint16_t power;                        // mA budget
    uint8_t portno;                        // 1-based; 0 for the root hub's own port
    uint8_t restartcnt;                    // port-error restarts since the last good attach
    usb_device* device;                    // attached device or none
    usb_device* parent;                    // the hub it belongs to
};

struct usb_hub {
    usbd_status (*explore)(usb_device* hub);
    void* hubsoftc;                        // the hub driver instance
    usb_hub_descriptor hubdesc;
    usb_port ports[1];                     // really bNbrPorts of them
};

// Quirk bits (usb_quirks.h has the table).
struct usbd_quirks {
    uint32_t uq_flags;
};

struct usb_device {                        // built by usbd_new_device, freed by usb_free_device
    usb_bus* bus;
    usb_pipe* default_pipe;
    uint8_t address;                       // 0 until SET_ADDRESS succeeds
    uint8_t config;                        // configuration value; 0 not configured
    uint8_t depth;                         // root hub 0
    uint8_t speed;                         // USB_SPEED_*
    uint8_t self_powered;
    uint16_t power;                        // mA drawn; 100 until configured
    int16_t langid;                        // string language; -1 not yet read
    int cookie;                            // event cookie, unique per device
    usb_port* powersrc;                    // the port the device hangs on
    usb_device* myhub;                     // parent hub, none for the root hub
    usb_device* myhighhub;                 // nearest high-speed hub above
    usb_endpoint def_ep;                   // endpoint 0
    usb_endpoint_descriptor def_ep_desc;   // its descriptor {7, 5, 0, control, max packet, 0}
    usb_interface* ifaces;                 // one per interface of the configuration
    usb_device_descriptor ddesc;
    usb_config_descriptor* cdesc;          // the whole configuration (wTotalLength bytes)
    const usbd_quirks* quirks;
    usb_hub* hub;                          // when a hub driver runs on the device
    device** subdevs;                      // null-terminated; drivers on it or its interfaces
    int holds;                             // sleeping control-device requests using it
};

// What enumeration offers each candidate driver.
struct usb_attach_arg {
    int port;
    int configno;                          // -1: the whole device
    int ifaceno;                           // -1: the whole device
    int vendor;
    int product;
    int release;
    int matchlvl;                          // set by usbd_submatch
    usb_device* device;
    usb_interface* iface;                  // none: the whole device
    int usegeneric;
    usb_interface** ifaces;                // the configuration's unclaimed interfaces
    int nifaces;
};

// Locators of USB children, in the configuration table's order.
enum : int {
    USBCF_PORT = 0, USBCF_CONFIGURATION = 1, USBCF_INTERFACE = 2, USBCF_VENDOR = 3,
    USBCF_PRODUCT = 4, USBCF_RELEASE = 5, USBCF_NLOCS = 6,
};

// Match levels of USB match routines.
enum : int {
    UMATCH_NONE = 0,
    UMATCH_GENERIC = 1,
    UMATCH_IFACECLASS = 2,
    UMATCH_IFACECLASS_IFACESUBCLASS = 3,
    UMATCH_IFACECLASS_IFACESUBCLASS_IFACEPROTO = 4,
    UMATCH_DEVCLASS_DEVSUBCLASS = 10,
    UMATCH_VENDOR_PRODUCT = 13,
    UMATCH_VENDOR_PRODUCT_REV = 14,
};

// Hub nesting: the root hub is depth 0, its children 1.
constexpr int USB_HUB_MAX_DEPTH = 5;
