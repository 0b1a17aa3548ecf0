// The rtk driver core: the bus-independent part of the driver of the RealTek RTL8129 and
// RTL8139 10/100 Ethernet chips. A front end maps the registers, fills the record's bus
// fields and chip type, establishes rtk_intr at IPL_NET and calls rtk_attach.
//
// The core (rtl81x9.cc) holds attach, the serial EEPROM, the two kinds of PHY access, the
// power hooks, and the data path: the receive ring copied out frame by frame, the four
// transmit slots, the interrupt, the filter, stop, the watchdog and the ioctl.
//
// Rules:
// - Every entry point runs at IPL_NET or raises to it; attach and the EEPROM routines run
//   during autoconfiguration.
// - Transmit slots are on exactly one of the two queues: free, or in use in the order the
//   chip sends them.
// - The ring's headers are the device's word, not a promise: a length outside the frame
//   sizes re-initialises the chip, and a frame is copied out only once the chip's write
//   address has passed all of its space.
// - Every wait on the chip and every interrupt loop is bounded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "arch/i386/pci-host/pci_machdep.h"
#include "core/callout.h"
#include "core/lib/queue.h"
#include "core/subr_autoconf.h"
#include "dev/mii/miivar.h"
#include "dev/nic/rtl81x9reg.h"
#include "net/if_ether.h"
#include "net/mbuf.h"

struct hook_entry;
struct intr_handler;
struct powerhook;

enum : int { RTK_8129 = 1, RTK_8139 = 2 };

struct rtk_tx_desc {                       // one transmit slot
    list_link<rtk_tx_desc> txd_q;          // on the free or the in-use queue
    mbuf* txd_mbuf;                        // the packet the chip is sending, or null
    bus_dmamap_t txd_dmamap;               // 2048 bytes, one segment
    uint32_t txd_txaddr;                   // its start-address register
    uint32_t txd_txstat;                   // its status register
};
using rtk_tx_queue = tailq_head<rtk_tx_desc, &rtk_tx_desc::txd_q>;

// Flags of the record.
enum : int { RTK_ATTACHED = 0x1, RTK_ENABLED = 0x2 };

struct rtk_softc {                         // fields in this order
    device sc_dev;
    ethercom sc_ethercom;
    mii_data sc_mii;
    callout rtk_tick_ch;
    bus_space_tag rtk_btag;
    bus_space_handle rtk_bhandle;
    int rtk_type;                          // RTK_8129 or RTK_8139, set by the front end
    bus_dma_tag* sc_dmat;
    bus_dma_segment sc_dmaseg;             // the receive ring's memory
    int sc_dmanseg;
    bus_dmamap_t recv_dmamap;
    uint8_t* rtk_rx_buf;                   // the ring's kernel address
    rtk_tx_desc rtk_tx_descs[RTK_TX_LIST_CNT];
    rtk_tx_queue rtk_tx_free;
    rtk_tx_queue rtk_tx_dirty;             // in use, oldest first
    int sc_flags;                          // RTK_ATTACHED, RTK_ENABLED
    int sc_txthresh;                       // early transmit threshold, 32-byte units
    hook_entry* sc_sdhook;
    powerhook* sc_powerhook;
    int (*sc_enable)(rtk_softc*);          // the front end's power hooks, or null
    void (*sc_disable)(rtk_softc*);
    void (*sc_power)(rtk_softc*, int why);
    intr_handler* sc_ih;                   // set by the front end
    pci_chipset_tag sc_pc;
    pci_tag sc_pcitag;
    uint16_t sc_imr;                       // the interrupt mask last written to the chip
};

inline ifnet* rtk_ifp(rtk_softc* sc) { return &sc->sc_ethercom.ec_if; }
inline uint8_t CSR_READ_1(const rtk_softc* sc, uint32_t r) { return bus_space_read_1(sc->rtk_btag, sc->rtk_bhandle, r); }
inline uint16_t CSR_READ_2(const rtk_softc* sc, uint32_t r) { return bus_space_read_2(sc->rtk_btag, sc->rtk_bhandle, r); }
inline uint32_t CSR_READ_4(const rtk_softc* sc, uint32_t r) { return bus_space_read_4(sc->rtk_btag, sc->rtk_bhandle, r); }
inline void CSR_WRITE_1(const rtk_softc* sc, uint32_t r, uint8_t v) { bus_space_write_1(sc->rtk_btag, sc->rtk_bhandle, r, v); }
inline void CSR_WRITE_2(const rtk_softc* sc, uint32_t r, uint16_t v) { bus_space_write_2(sc->rtk_btag, sc->rtk_bhandle, r, v); }
inline void CSR_WRITE_4(const rtk_softc* sc, uint32_t r, uint32_t v) { bus_space_write_4(sc->rtk_btag, sc->rtk_bhandle, r, v); }

// ---- Attach, EEPROM, PHY access and power. Autoconfiguration or IPL_NET.
void rtk_attach(rtk_softc* sc);
uint16_t rtk_eeprom_read_word(rtk_softc* sc, int addr, int addr_len);
void rtk_eeprom_send_command(rtk_softc* sc, uint32_t addr, int addr_len);
int rtk_mii_readreg(device* self, int phy, int reg);
void rtk_mii_writereg(device* self, int phy, int reg, int value);
void rtk_mii_statchg(device* self);
int rtk_mediachange(ifnet* ifp);
void rtk_mediastatus(ifnet* ifp, ifmediareq* req);
void rtk_reset(rtk_softc* sc);
[[nodiscard]] int rtk_enable(rtk_softc* sc);
void rtk_disable(rtk_softc* sc);
void rtk_power(int why, void* arg);
void rtk_shutdown(void* arg);
// Not installed in the autoconfiguration attachment: a front end that can lose its device
// calls them.
int rtk_activate(device* self, int act);
int rtk_detach(device* self, int flags);

// The RTL8129's management frame, bit by bit through RTK_MII.
struct rtk_mii_frame {
    uint8_t mii_stdelim;                   // start: 01
    uint8_t mii_opcode;                    // 10 read, 01 write
    uint8_t mii_phyaddr;
    uint8_t mii_regaddr;
    uint8_t mii_turnaround;                // 10 on a write
    uint16_t mii_data;
};
void rtk_mii_preamble(rtk_softc* sc);
void rtk_mii_send_bits(rtk_softc* sc, uint32_t bits, int count);
// Fills the frame's data: the register's value, or 0 when no PHY acknowledged.
void rtk_mii_frame_read(rtk_softc* sc, rtk_mii_frame* frame);
void rtk_mii_frame_write(rtk_softc* sc, const rtk_mii_frame* frame);

// ---- The data path. IPL_NET.
[[nodiscard]] int rtk_init(ifnet* ifp);
void rtk_start(ifnet* ifp);
int rtk_intr(void* arg);
void rtk_receive(rtk_softc* sc);
void rtk_tx_complete(rtk_softc* sc);
void rtk_tx_slots_init(rtk_softc* sc);
void rtk_set_filter(rtk_softc* sc);
void rtk_stop(ifnet* ifp, int disable);
void rtk_watchdog(ifnet* ifp);
[[nodiscard]] int rtk_ioctl(ifnet* ifp, uint32_t cmd, void* data);
void rtk_tick(void* arg);
