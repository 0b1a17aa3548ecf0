// The cue driver for USB 1.1 Ethernet adapters with no MII: registers, static memory (the
// 512-bit multicast filter at 0xFA80), the station address and the reset reached through
// vendor requests; frames behind a 2-byte length both ways. The chip's registers and
// requests, and the driver's record.
#pragma once

#include <cstdint>

#include "core/callout.h"
#include "core/time.h"
#include "dev/usb/usb_ethersubr.h"
#include "net/if_ether.h"

enum : uint8_t {
    CUE_CMD_READREG = 0xfb, CUE_CMD_WRITEREG = 0xfa,
    CUE_CMD_READSRAM = 0xf1, CUE_CMD_WRITESRAM = 0xfc,
    CUE_CMD_GET_MACADDR = 0xf2, CUE_CMD_RESET = 0xf4,
};
enum : uint16_t {
    CUE_TX_BUFCNT = 0x22, CUE_RX_BUFPKTS = 0x23, CUE_TX_FLOWTHRESH = 0x24,
    CUE_ETHCTL = 0x60,
    CUE_PAR0 = 0x67,                       // address byte 0; byte 5 at 0x62
    CUE_TX_SINGLECOLL = 0x69, CUE_TX_MULTICOLL = 0x6b, CUE_TX_EXCESSCOLL = 0x6d,   // 16-bit
    CUE_RX_FRAMEERR = 0x6f,                // 16-bit
    CUE_LEDCTL = 0x81,
};
enum : uint8_t { CUE_ETHCTL_NORMAL = 0x09, CUE_ETHCTL_PROMISC = 0x10 };
constexpr uint16_t CUE_MCAST_TABLE_ADDR = 0xfa80;
constexpr int CUE_MCAST_TABLE_LEN = 64;
constexpr int CUE_TX_MAXFRAME = int(USBE_BUFSZ) - 2;   // the 2-byte length goes first

using cue_chain = usbe_chain;

struct cue_softc {                         // fields in this order
    device cue_dev;
    ethercom cue_ec;
    callout cue_stat_ch;
    usb_device* cue_udev;
    usb_interface* cue_iface;
    uint16_t cue_vendor, cue_product;
    int cue_ed[3];                         // receive, transmit, interrupt (never opened)
    usb_pipe* cue_ep[3];
    uint8_t cue_mctab[CUE_MCAST_TABLE_LEN];
    int cue_if_flags;
    cue_chain cue_tx_chain;
    cue_chain cue_rx_chain;
    int cue_tx_cnt;
    int cue_dying;
    int cue_attached;
    uint32_t cue_rx_errs;
    timeval cue_rx_notice;
    usb_task cue_tick_task;
    usb_task cue_stop_task;
    int cue_refcnt;                        // register requests in progress; detach waits for them
    usb_task cue_watchdog_task;            // aborts a transmission the watchdog gave up on
};
enum : int { CUE_ENDPT_RX = 0, CUE_ENDPT_TX = 1, CUE_ENDPT_INTR = 2 };

extern cfdriver cue_cd;
extern const cfattach cue_ca;

int cue_match(device* parent, cfdata* match, void* aux);
void cue_attach(device* parent, device* self, void* aux);
int cue_detach(device* self, int flags);
int cue_activate(device* self, int act);
