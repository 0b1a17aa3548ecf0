// What the USB Ethernet drivers (aue, cue, kue, url) share: the one-transfer chain record
// each of them keeps for each direction, its setup and teardown, the receive cluster, the
// rate-checked error report of the data pipes, the pipe teardown with its messages, the
// transmit completion (identical in all four) and the watchdog's recovery.
//
// Rules:
// - Each driver has one transmit and one receive chain: one frame in flight each way.
// - usbe_txeof and usbe_rx_deliver run in the USB soft interrupt and raise to IPL_NET.
// - usbe_close_pipe and usbe_watchdog_recover abort pipes: process context (the "usbtask"
//   thread, an ioctl, detach).
#pragma once

#include <cstdint>

#include "dev/usb/usbdi.h"

struct ethercom;
struct ifnet;
struct mbuf;
struct ifmediareq;
struct mii_data;
struct timeval;

// Vendor requests to the device.
constexpr uint8_t UT_READ_VENDOR_DEVICE = 0xc0, UT_WRITE_VENDOR_DEVICE = 0x40;

constexpr uint32_t USBE_BUFSZ = 1536;      // every chain's DMA buffer
constexpr int USBE_RX_ALIGN = 2;           // puts the IP header behind the Ethernet header on a word
constexpr int USBE_MIN_FRAMELEN = 14;      // a frame shorter than its header is an error

struct usbe_chain {                        // aue_chain, cue_chain, kue_chain, url_chain
    void* sc;                              // the driver's softc
    usb_xfer* xfer;
    uint8_t* buf;                          // the transfer's USBE_BUFSZ-byte DMA buffer
    ::mbuf* m;                             // receive: the cluster frames are copied into; transmit: the frame sent
    int idx;
};

// The match of a whole device in a table of `n` rows of `size` bytes, each beginning with
// its usb_devno: UMATCH_VENDOR_PRODUCT, or none (interfaces are never matched).
int usbe_match(const usb_attach_arg* uaa, const usb_devno* table, unsigned n, unsigned size);
// Deactivation: the interface goes, the driver is dying; activation is not supported (45).
int usbe_activate(ifnet* ifp, int* dying, int act);

// Attach's first line: "%s: %s\n" with the device's description, after a newline.
void usbe_print_devinfo(const char* name, usb_device* dev);
// The interface's bulk-in, bulk-out and interrupt-in endpoint addresses into ed[0..2] (left
// as they were when absent). False after `fmt` ("%s: ... %d\n") for a missing descriptor.
bool usbe_find_endpoints(usb_interface* iface, const char* name, const char* fmt, int ed[3]);

// The interface as every driver sets it up before if_attach: MTU 1500, broadcast, simplex
// and multicast (0x8802), the hooks, the device's name, the send queue's limit.
void usbe_ifnet_setup(ifnet* ifp, void* sc, const char* name, int (*ioctl)(ifnet*, uint32_t, void*),
                      void (*start)(ifnet*), void (*watchdog)(ifnet*));
// The MII bus (register callbacks already in the record): PHYs sleep for autonegotiation,
// every address is probed, and the medium is Ethernet/auto, or Ethernet/none without a PHY.
void usbe_mii_attach(device* self, mii_data* mii, ifnet* ifp, int (*change)(ifnet*),
                     void (*status)(ifnet*, ifmediareq*));

// A packet-header mbuf with a cluster (or `m` reused), length MCLBYTES, data moved `align`
// bytes on, in the chain. 0, or 55 (no buffers) after the driver's message.
[[nodiscard]] int usbe_newbuf(const char* name, usbe_chain* c, mbuf* m, int align);
// The chain's transfer and DMA buffer, and for a receive chain its cluster, after whatever
// the chain still held is freed. 0, or 55 after "%s: tx list init failed\n" / "%s: rx list
// init failed\n" with nothing held.
[[nodiscard]] int usbe_chain_init(usb_device* udev, usbe_chain* c, void* sc, bool rx, int align, const char* name);
// Frees the chain's mbuf and transfer (with its buffer).
void usbe_chain_free(usbe_chain* c);
// Gives back what an init opened and made, as a stop does and as a failed init must: the
// pipes closed (each only when open; `intr` may be null for a driver without one), both
// chains freed. The next init starts clean.
void usbe_release(const char* name, usb_pipe** rx, usb_pipe** tx, usb_pipe** intr, usbe_chain* rxc,
                  usbe_chain* txc);
// Aborts and closes one pipe, printing "%s: abort %s pipe failed: %s\n" and "%s: close %s
// pipe failed: %s\n" on failure; the pointer is cleared.
void usbe_close_pipe(const char* name, const char* which, usb_pipe** pipe);

// A receive or interrupt completion's status. usbe_rx_data: the transfer carries data.
// usbe_rx_end: cancelled or never started, nothing more to do. usbe_rx_again: an error,
// counted into *count and reported as "%s: %u usb errors on %s: %s\n" at most once per
// rate-check interval (a stalled pipe is cleared); the caller resubmits.
enum class usbe_rx { data, end, again };
usbe_rx usbe_rx_status(const char* name, const char* which, uint32_t* count, timeval* last, usb_pipe* pipe,
                       usbd_status status);
// Hands the chain's mbuf up as a frame of `len` bytes, at IPL_NET: a fresh cluster goes into
// the chain first (without one the frame is dropped as an input error), then the frame is
// tapped and given to the interface's input hook.
void usbe_rx_deliver(const char* name, ifnet* ifp, usbe_chain* c, int len, int align);

// The transmit completion every driver has: the watchdog timer and the active flag cleared;
// cancelled and never-started transfers end there; errors count and print "%s: usb error on
// tx: %s\n" (a stalled pipe is cleared); either way the frame is freed; success counts it
// and starts the next one.
void usbe_txeof(const char* name, ifnet* ifp, usbe_chain* c, usb_pipe* txpipe, usbd_status status);

// How a driver's frames go out: transfer flags, time-out, completion and the console line
// of a failed start ("%s: aue_send error=%s\n" and the like).
struct usbe_txparams {
    uint16_t flags;
    uint32_t timeout_ms;
    usbd_callback done;
    const char* error_fmt;
};
// Sends the chain's first `len` bytes (the frame `m`, already copied in) on the transmit
// pipe. 0; or, when the start fails, 5 after the driver's line, with the stop task queued:
// stopping aborts pipes, which a completion (where sends also start) cannot do. The frame
// stays on the send queue.
[[nodiscard]] int usbe_send(const char* name, usb_device* udev, usbe_chain* c, mbuf* m, usb_pipe* txpipe,
                            uint32_t len, const usbe_txparams& tp, usb_task* stop);
// The start routine's body once the driver has checked its state: frames too long for the
// buffer (`most` bytes) dropped, the head of the queue handed to `send`, then dequeued and
// tapped, the interface marked active and the watchdog armed. A failed send leaves the
// frame queued and the interface active.
void usbe_start(ifnet* ifp, int most, int (*send)(void* sc, mbuf* m), int watchdog_s);
// Opens the bulk-in and bulk-out pipes exclusively: 0, or 5 after "%s: open rx pipe failed:
// %s\n" / "%s: open tx pipe failed: %s\n" with neither left open.
[[nodiscard]] int usbe_open_bulk_pipes(const char* name, usb_interface* iface, int rx_addr, int tx_addr,
                                       usb_pipe** rx, usb_pipe** tx);
// Submits the receive chain's USBE_BUFSZ-byte read (short transfers fine, no time-out).
void usbe_rx_start(usbe_chain* c, usb_pipe* rxpipe, usbd_callback done);

// A queued frame longer than the transmit buffer carries (`most` bytes): dequeued, freed and
// counted as an output error. True when the head of the queue was such a frame.
bool usbe_drop_oversize(ifnet* ifp, int most);

// The watchdog's recovery, from the "usbtask" thread: the transmit pipe is aborted (its
// cancelled completion clears the active flag), the frame that never went is freed, and
// output starts again when frames are queued.
void usbe_watchdog_recover(ifnet* ifp, usb_pipe* txpipe, usbe_chain* c);

// The tick task's MII part, at IPL_NET: the PHYs' tick, and while the link is down a status
// poll that raises `*link` (and starts a waiting send queue) once the medium is up.
void usbe_mii_tick(ifnet* ifp, mii_data* mii, int* link);
// A media change: link down, every PHY reset, the medium programmed again.
int usbe_ifmedia_change(mii_data* mii, int* link);

// The interface ioctl of the drivers with their own (aue, cue, kue): set address (up,
// init, ARP), set MTU (at most 1500, else 22), set flags (a running interface's
// promiscuous bit followed, a stopped one initialised, a downed one stopped; the flags
// remembered in *seen), add and delete multicast (the group on the interface's list, then
// the filter; result 0); anything else 22. Process context; raises to IPL_NET.
struct usbe_ioctl_ops {                    // slots in this order
    void (*init)(void* sc);
    void (*stop)(void* sc);
    void (*promisc)(void* sc, bool on);    // the running chip's promiscuous mode
    void (*setmulti)(void* sc);
    bool init_on_new_filter;               // a changed group list runs init first (aue)
};
[[nodiscard]] int usbe_ioctl(ifnet* ifp, uint32_t cmd, void* data, int* seen, const usbe_ioctl_ops& ops);
