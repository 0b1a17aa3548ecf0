// The aue driver for USB 1.1 Ethernet adapters whose chip is reached through 8- and 16-bit
// registers by vendor requests, with its PHY behind the chip's MII registers: the chip's
// registers, the device table's flags and the driver's record.
#pragma once

#include <cstdint>

#include "core/callout.h"
#include "core/lock.h"
#include "core/time.h"
#include "dev/mii/miivar.h"
#include "dev/usb/usb_ethersubr.h"
#include "net/if_ether.h"

// Vendor requests.
enum : uint8_t { AUE_UR_READREG = 0xf0, AUE_UR_WRITEREG = 0xf1 };

// Registers (8-bit unless said).
enum : uint16_t {
    AUE_CTL0 = 0x00, AUE_CTL1 = 0x01, AUE_CTL2 = 0x02,
    AUE_MAR0 = 0x08,                       // 0x08-0x0f: the 64-bit multicast hash
    AUE_PAR0 = 0x10,                       // 0x10-0x15: the station address
    AUE_REG_1D = 0x1d, AUE_REG_7B = 0x7b, AUE_REG_81 = 0x81,   // set at reset on flag-0x4 devices
    AUE_EE_REG = 0x20,                     // EEPROM word address
    AUE_EE_DATA = 0x21,                    // 16-bit
    AUE_EE_CTL = 0x23,
    AUE_PHY_ADDR = 0x25,
    AUE_PHY_DATA = 0x26,                   // 16-bit
    AUE_PHY_CTL = 0x28,
    AUE_GPIO0 = 0x7e,
};
enum : uint8_t {
    AUE_CTL0_ALLMULTI = 0x02, AUE_CTL0_RXSTAT_APPEND = 0x08, AUE_CTL0_RX_ENB = 0x40, AUE_CTL0_TX_ENB = 0x80,
    AUE_CTL1_RESETMAC = 0x08, AUE_CTL1_SPEEDSEL = 0x10, AUE_CTL1_DUPLEX = 0x20,
    AUE_CTL2_EP3_CLR = 0x01, AUE_CTL2_RX_PROMISC = 0x04,
    AUE_EECTL_READ = 0x02, AUE_EECTL_DONE = 0x04,
    AUE_PHYCTL_WRITE = 0x20, AUE_PHYCTL_READ = 0x40, AUE_PHYCTL_DONE = 0x80,
};

// The receive status trailer's status byte: any of these marks a bad frame.
constexpr uint8_t AUE_RXSTAT_MASK = 0x1e;
// The interrupt packet's transmit status byte: these bits are collisions.
constexpr uint8_t AUE_TXSTAT_COLLISION = 0x60;
constexpr int AUE_INTR_PKTLEN = 8;
constexpr int AUE_TX_MAXFRAME = int(USBE_BUFSZ) - 2;   // the 2-byte length goes first

// Device flags from the table.
enum : uint16_t { AUE_LSYS = 0x1, AUE_PNA = 0x2, AUE_PII = 0x4 };

struct aue_type {
    usb_devno aue_dev;
    uint16_t aue_flags;
};

using aue_chain = usbe_chain;

struct aue_softc {                         // fields in this order
    device aue_dev;
    ethercom aue_ec;
    mii_data aue_mii;
    callout aue_stat_ch;
    usb_device* aue_udev;
    usb_interface* aue_iface;
    uint16_t aue_vendor, aue_product;
    int aue_ed[3];                         // receive, transmit, interrupt endpoint addresses
    usb_pipe* aue_ep[3];
    int aue_link;
    int aue_if_flags;                      // as last seen by the ioctl
    aue_chain aue_tx_chain;
    aue_chain aue_rx_chain;
    uint8_t aue_intr_buf[AUE_INTR_PKTLEN];
    int aue_tx_cnt;
    uint16_t aue_flags;                    // AUE_* of the table row
    int aue_refcnt;                        // MII users; detach waits for them
    int aue_dying;
    int aue_attached;
    uint32_t aue_intr_errs;
    timeval aue_rx_notice;
    uint32_t aue_rx_errs;
    usb_task aue_tick_task;
    usb_task aue_stop_task;
    lock aue_mii_lock;
    usb_task aue_watchdog_task;            // aborts a transmission the watchdog gave up on
};
enum : int { AUE_ENDPT_RX = 0, AUE_ENDPT_TX = 1, AUE_ENDPT_INTR = 2 };

extern cfdriver aue_cd;
extern const cfattach aue_ca;
extern const aue_type aue_devs[];
extern const int aue_ndevs;

int aue_match(device* parent, cfdata* match, void* aux);
void aue_attach(device* parent, device* self, void* aux);
int aue_detach(device* self, int flags);
int aue_activate(device* self, int act);
