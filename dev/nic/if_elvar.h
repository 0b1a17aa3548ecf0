// The el driver: the ISA Ethernet board with one 2 KB frame buffer shared by transmission
// and reception, its registers and record.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/subr_autoconf.h"
#include "net/if_ether.h"

struct intr_handler;

constexpr uint32_t EL_IOSIZE = 16;
enum : uint32_t {
    EL_RXS = 0x06, EL_RXC = 0x06, EL_TXS = 0x07, EL_TXC = 0x07, EL_GPBL = 0x08, EL_GPBH = 0x09, EL_RBL = 0x0a,
    EL_RBC = 0x0a, EL_RBH = 0x0b, EL_EAW = 0x0c, EL_AS = 0x0e, EL_AC = 0x0e, EL_BUF = 0x0f,
};
constexpr uint8_t EL_RXC_NORMAL = 0xad, EL_RXC_PROMISC = 0x6d;
constexpr uint8_t EL_RXS_NONE = 0x80, EL_RXS_NOOVFL = 0x10;   // no new status; clear: overflow
constexpr uint8_t EL_TXS_READY = 0x08, EL_TXS_COLL = 0x02, EL_TXS_COLL16 = 0x04;
constexpr uint8_t EL_AC_RESET = 0x80, EL_AC_TXFRX = 0x04, EL_AC_RX = 0x08, EL_AC_IRQE = 0x01;
constexpr uint8_t EL_AS_TXBUSY = 0x80, EL_AS_RXBUSY = 0x01;
constexpr int EL_BUFSIZ = 2048;
constexpr int EL_FRAME_MIN = ETHER_MIN_FRAMELEN, EL_FRAME_MAX = 1518;
constexpr int EL_TX_POLLS = 20000;
constexpr int EL_RX_FRAMES = 32;           // frames one interrupt takes

struct el_softc {                          // fields in this order
    device sc_dev;
    intr_handler* sc_ih;
    ethercom sc_ethercom;
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
};

inline ifnet* el_ifp(el_softc* sc) { return &sc->sc_ethercom.ec_if; }

extern const cfattach el_ca;
extern cfdriver el_cd;
int el_match(device* parent, cfdata* cf, void* aux);
void el_attach(device* parent, device* self, void* aux);
void elstart(ifnet* ifp);
int elioctl(ifnet* ifp, uint32_t cmd, void* data);
void elwatchdog(ifnet* ifp);
int elintr(void* arg);
void el_bringup(el_softc* sc);
void el_halt(el_softc* sc);
void el_restart(el_softc* sc);
[[nodiscard]] int el_transmit(el_softc* sc);
void el_deliver(el_softc* sc, int len);
mbuf* el_mbuf_chain(el_softc* sc, int len);
