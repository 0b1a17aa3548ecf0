// The kue driver for USB 1.1 Ethernet adapters that come up without their operating
// firmware: the vendor commands, the Ethernet descriptor the running firmware reports, the
// firmware image a cold device is sent, and the driver's record.
#pragma once

#include <cstdint>

#include "core/time.h"
#include "dev/usb/usb_ethersubr.h"
#include "net/if_ether.h"

enum : uint8_t {
    KUE_CMD_GET_ETHER_DESCRIPTOR = 0, KUE_CMD_SET_MCAST_FILTERS = 1, KUE_CMD_SET_PKT_FILTER = 2,
    KUE_CMD_SET_MAC = 6, KUE_CMD_SET_URB_SIZE = 8, KUE_CMD_SEND_SCAN = 0xff,
};
enum : int { KUE_CTL_READ = 1, KUE_CTL_WRITE = 2 };
enum : uint16_t {
    KUE_RXFILT_PROMISC = 0x01, KUE_RXFILT_ALLMULTI = 0x02, KUE_RXFILT_UNICAST = 0x04,
    KUE_RXFILT_BROADCAST = 0x08, KUE_RXFILT_MULTICAST = 0x10,
};
constexpr uint16_t KUE_WARM_REV = 0x0202;  // the release a device reports with its firmware running
constexpr int KUE_TX_MAXFRAME = int(USBE_BUFSZ) - 3;   // length word plus at least one pad byte
constexpr uint16_t KUE_MCFILTCNT_MASK = 0x7fff;

struct kue_ether_desc {                    // 18 bytes as the device sends it
    uint8_t kue_len;
    uint8_t kue_rsvd0[2];
    uint8_t kue_macaddr[ETHER_ADDR_LEN];
    uint8_t kue_etherstats[4];
    uint8_t kue_maxseg[2];
    uint8_t kue_mcastfilt[2];              // little-endian; the low 15 bits are the count
    uint8_t kue_rsvd1;
};
static_assert(size_is<kue_ether_desc, 18>() && offsetof(kue_ether_desc, kue_mcastfilt) == 15);

// The three segments a cold device is sent, in this order.
struct kue_firmware {
    const uint8_t* code;
    uint16_t code_len;
    const uint8_t* fixup;
    uint16_t fixup_len;
    const uint8_t* trigger;
    uint16_t trigger_len;
};
// The image this kernel carries: empty, so a cold device is refused.
extern const kue_firmware kue_shipped_firmware;
// What a cold device is sent (the shipped image unless replaced).
extern const kue_firmware* kue_firmware_image;

using kue_chain = usbe_chain;

struct kue_softc {                         // fields in this order
    device kue_dev;
    ethercom kue_ec;
    usb_device* kue_udev;
    usb_interface* kue_iface;
    uint16_t kue_vendor, kue_product;
    kue_ether_desc kue_desc;
    int kue_ed[3];                         // receive, transmit, interrupt (never opened)
    usb_pipe* kue_ep[3];
    int kue_if_flags;
    uint16_t kue_rxfilt;
    uint8_t* kue_mcfilters;                // 6 bytes per address the descriptor allows
    kue_chain kue_tx_chain;
    kue_chain kue_rx_chain;
    int kue_tx_cnt;
    int kue_dying;
    int kue_attached;
    uint32_t kue_rx_errs;
    timeval kue_rx_notice;
    usb_task kue_stop_task;                // a failed send stops the interface from "usbtask"
    usb_task kue_watchdog_task;            // aborts a transmission the watchdog gave up on
};
enum : int { KUE_ENDPT_RX = 0, KUE_ENDPT_TX = 1, KUE_ENDPT_INTR = 2 };

extern cfdriver kue_cd;
extern const cfattach kue_ca;

int kue_match(device* parent, cfdata* match, void* aux);
void kue_attach(device* parent, device* self, void* aux);
int kue_detach(device* self, int flags);
int kue_activate(device* self, int act);
