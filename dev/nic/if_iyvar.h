// The iy driver: boards whose Ethernet controller keeps frames in its own SRAM, read and
// written through a 16-bit data port at an address set in a host-address register; the
// SRAM is split into a receive ring and a transmit ring.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/subr_autoconf.h"
#include "net/if_ether.h"
#include "net/if_media.h"

struct intr_handler;

constexpr uint32_t IY_IOSIZE = 16;
// Commands (register 0 of every bank).
enum : uint8_t {
    IY_BANK0 = 0x00, IY_BANK1 = 0x40, IY_BANK2 = 0x80, IY_MC_SETUP = 0x03, IY_TRANSMIT = 0x04,
    IY_RCV_ENABLE = 0x08, IY_RCV_DISABLE = 0x0a, IY_RESET = 0x0e, IY_RESUME_XMT = 0x1c, IY_SEL_RESET = 0x1e,
};
// Bank 0.
enum : uint32_t { IY_STATUS = 0x01, IY_ID = 0x02, IY_INT_MASK = 0x03, IY_RCV_START = 0x04, IY_RCV_STOP = 0x06,
                  IY_REG8 = 0x08, IY_XMT_ADDR = 0x0a, IY_HOST_ADDR = 0x0c, IY_MEM_PORT = 0x0e };
constexpr uint8_t IY_RX_INT = 0x02, IY_TX_INT = 0x04, IY_EXEC_INT = 0x08, IY_ALL_INTS = 0x0f;
// Bank 1.
enum : uint32_t { IY_REG1 = 0x01, IY_INT_SEL = 0x02, IY_RCV_LOWER = 0x08, IY_RCV_UPPER = 0x09,
                  IY_XMT_LOWER = 0x0a, IY_XMT_UPPER = 0x0b };
// Bank 2.
enum : uint32_t { IY_RECV_MODE = 0x02, IY_MEDIA_SELECT = 0x03, IY_EADDR = 0x04, IY_EEPROM_REG = 0x0a };
constexpr uint8_t IY_MEDIA_TP = 0x04, IY_MEDIA_BNC = 0x20, IY_XMT_CHAIN_INT = 0x20;
constexpr uint8_t IY_EESK = 0x01, IY_EECS = 0x02, IY_EEDI = 0x04, IY_EEDO = 0x08;
// SRAM frames.
constexpr uint16_t IY_XMT_CMD = 0x0004, IY_XMT_DONE_MASK = 0x9f, IY_XMT_DONE = 0x84;
constexpr uint16_t IY_XMT_OK = 0x2000, IY_XMT_EXCOLL = 0x0020, IY_XMT_NCOLL = 0x000f, IY_XMT_CHAIN = 0x8000;
constexpr uint16_t IY_RCV_DONE = 0x0008;
constexpr int IY_FRAME_MIN = ETHER_MIN_FRAMELEN, IY_FRAME_MAX = 1518;
constexpr int IY_RX_FRAMES = 64;           // frames one receive event takes
constexpr uint16_t IY_EEPROM_SUM = 0xbaba;

struct iy_softc {                          // fields in this order
    device sc_dev;
    intr_handler* sc_ih;
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    ethercom sc_ethercom;
    ifmedia iy_ifmedia;
    uint32_t iy_media;                     // the active media word
    int irq;                               // the interrupt-select code
    int hard_vers;
    int promisc;                           // IFF_PROMISC | IFF_ALLMULTI copied from the interface
    int sram, tx_size, rx_size;
    int tx_start, tx_end, tx_last;
    int rx_start;                          // the next receive frame
};

inline ifnet* iy_ifp(iy_softc* sc) { return &sc->sc_ethercom.ec_if; }

extern const int iy_irq_from_eeprom[8];
extern const int iy_irq_code[12];          // -1: not an IRQ the board selects
extern const cfattach iy_ca;
extern cfdriver iy_cd;
int iy_match(device* parent, cfdata* cf, void* aux);
void iy_attach(device* parent, device* self, void* aux);
uint16_t iy_eeprom_read(bus_space_tag t, bus_space_handle h, int word);
[[nodiscard]] int iy_eeprom_checksum(bus_space_tag t, bus_space_handle h, uint16_t* words, int count);
void iy_size_sram(iy_softc* sc);
void iy_bringup(iy_softc* sc);
void iy_stop_chip(iy_softc* sc);
void iy_restart(iy_softc* sc);
void iystart(ifnet* ifp);
int iyioctl(ifnet* ifp, uint32_t cmd, void* data);
void iywatchdog(ifnet* ifp);
int iy_mediachange(ifnet* ifp);
void iy_mediastatus(ifnet* ifp, ifmediareq* req);
int iyintr(void* arg);
void iy_tx_reclaim(iy_softc* sc);
void iy_rx_intr(iy_softc* sc);
void iy_mc_setup(iy_softc* sc);
void iy_multicast_sync(iy_softc* sc);
