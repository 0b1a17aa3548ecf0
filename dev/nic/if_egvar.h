// The eg driver: the ISA Ethernet board with its own processor. The host exchanges command
// blocks with the board through a byte-wide command register and moves frame data through a
// 16-bit data register; the board keeps up to ten receive requests pending.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/subr_autoconf.h"
#include "net/if_ether.h"

struct intr_handler;

constexpr uint32_t EG_IOSIZE = 8;
enum : uint32_t { EG_COMMAND = 0, EG_STATUS = 2, EG_DATA = 4, EG_CONTROL = 6 };
constexpr uint8_t EG_STAT_HRDY = 0x80, EG_STAT_HCRE = 0x40, EG_STAT_ACRF = 0x20, EG_PCB_STAT = 0x03;
constexpr uint8_t EG_CTL_FLSH = 0x80, EG_CTL_ATTN = 0x40, EG_CTL_DIR = 0x10, EG_CTL_CMDE = 0x04,
                  EG_CTL_HSF = 0x03;
enum : uint8_t {
    EG_CMD_CONFIG82586 = 0x02, EG_CMD_GETEADDR = 0x03, EG_CMD_RECVPACKET = 0x08, EG_CMD_SENDPACKET = 0x09,
    EG_CMD_GETSTATS = 0x0a, EG_CMD_SETEADDR = 0x10, EG_CMD_GETINFO = 0x11,
    EG_RSP_CONFIG82586 = 0x32, EG_RSP_GETEADDR = 0x33, EG_RSP_RECVPACKET = 0x38, EG_RSP_SENDPACKET = 0x39,
    EG_RSP_GETSTATS = 0x3a, EG_RSP_SETEADDR = 0x40, EG_RSP_GETINFO = 0x41,
};
constexpr int EG_BUFLEN = 1648;            // each frame buffer
constexpr int EG_PCBLEN = 64;
constexpr int EG_PCB_DATA_MAX = 62;
constexpr int EG_RECV_POSTED = 10;
constexpr int EG_FRAME_MIN = ETHER_MIN_FRAMELEN, EG_FRAME_MAX = 1518;
constexpr int EG_WORD_POLLS = 10000;       // data-register waits per word, 1 us apart

struct eg_softc {                          // fields in this order
    device sc_dev;
    intr_handler* sc_ih;
    ethercom sc_ethercom;
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    uint8_t eg_rom_major, eg_rom_minor;
    uint16_t eg_ram;                       // board memory, KB
    uint8_t eg_pcb[EG_PCBLEN];
    uint8_t eg_incount;                    // receive requests posted
    uint8_t* eg_inbuf;                     // EG_BUFLEN each, allocated at attach
    uint8_t* eg_outbuf;
};

inline ifnet* eg_ifp(eg_softc* sc) { return &sc->sc_ethercom.ec_if; }

extern const cfattach eg_ca;
extern cfdriver eg_cd;
int eg_match(device* parent, cfdata* cf, void* aux);
void eg_attach(device* parent, device* self, void* aux);
void egstart(ifnet* ifp);
int egioctl(ifnet* ifp, uint32_t cmd, void* data);
void egwatchdog(ifnet* ifp);
int egintr(void* arg);
void eginit(eg_softc* sc);
void eg_restart(eg_softc* sc);
void eg_halt(eg_softc* sc);
[[nodiscard]] int eg_pcb_write(bus_space_tag t, bus_space_handle h, const uint8_t* pcb);
[[nodiscard]] int eg_pcb_read(bus_space_tag t, bus_space_handle h, uint8_t* pcb);
void eg_post_receives(eg_softc* sc);
void eg_deliver(eg_softc* sc, const uint8_t* buf, int len);
