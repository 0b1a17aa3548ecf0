// The url driver for USB 1.1 Ethernet adapters built on the RTL8150L: the chip's register
// space (reached with one vendor "memory" request), its internal PHY's registers, and the
// driver's record.
#pragma once

#include <cstdint>

#include "core/callout.h"
#include "core/lock.h"
#include "core/time.h"
#include "dev/mii/miivar.h"
#include "dev/mii/phy_special.h"
#include "dev/usb/usb_ethersubr.h"
#include "net/if_ether.h"

constexpr uint8_t URL_UR_MEM = 0x05;       // read or write chip memory at wValue
enum : int { URL_READ = 1, URL_WRITE = 2 };

enum : uint16_t {
    URL_IDR0 = 0x120,                      // 0x120-0x125: the station address
    URL_MAR0 = 0x126, URL_MAR4 = 0x12a,    // the 64-bit hash, two little-endian words
    URL_CR = 0x12e,                        // command
    URL_TCR = 0x12f,                       // transmit configuration
    URL_RCR = 0x130,                       // receive configuration (16-bit)
    URL_MSR = 0x137,                       // media status
    URL_BMCR = 0x140, URL_BMSR = 0x142, URL_ANAR = 0x144, URL_ANLP = 0x146,
};
enum : uint8_t { URL_CR_SOFT_RST = 0x10, URL_CR_RE = 0x08, URL_CR_TE = 0x04 };
constexpr uint8_t URL_TCR_INIT_MASK = 0x2e;
enum : uint16_t {
    URL_RCR_AAP = 0x01,                    // all physical: promiscuous
    URL_RCR_AM = 0x02,                     // all multicast
    URL_RCR_AB = 0x08,                     // broadcast
    URL_RCR_AM_HASH = 0x10,                // multicast through the hash
    URL_RCR_INIT = 0x84,                   // set at init
};
constexpr uint16_t URL_RXHDR_VALID = 0x1000;   // receive header's first word: a good frame
constexpr int URL_MIN_FRAMELEN = ETHER_MIN_FRAMELEN;
constexpr int URL_TX_MAXFRAME = int(USBE_BUFSZ);

struct url_type {                          // 6 bytes
    usb_devno url_dev;
    uint16_t url_flags;
};

using url_chain = usbe_chain;

struct url_softc {                         // fields in this order
    device sc_dev;
    usb_device* sc_udev;
    usb_interface* sc_ctl_iface;
    int sc_bulkin_no, sc_bulkout_no, sc_intrin_no;   // endpoint addresses, -1 until found
    usb_pipe* sc_pipe_rx;
    usb_pipe* sc_pipe_tx;
    callout sc_stat_ch;
    ethercom sc_ec;
    mii_data sc_mii;
    lock sc_mii_lock;
    url_chain sc_rx_chain;
    url_chain sc_tx_chain;
    int sc_link;
    int sc_tx_cnt;
    uint32_t sc_rx_errs;
    timeval sc_rx_notice;
    int sc_attached;
    int sc_dying;
    int sc_refcnt;                         // USB requests in progress; detach waits for them
    usb_task sc_tick_task;
    usb_task sc_stop_task;
    uint16_t sc_flags;
    usb_task sc_watchdog_task;             // aborts a transmission the watchdog gave up on
};

extern cfdriver url_cd;
extern const cfattach url_ca;

int url_match(device* parent, cfdata* match, void* aux);
void url_attach(device* parent, device* self, void* aux);
int url_detach(device* self, int flags);
int url_activate(device* self, int act);
