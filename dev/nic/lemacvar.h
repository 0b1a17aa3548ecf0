// The lc driver: DEC ISA boards built on the LEMAC controller, whose frames live in 2 KB
// pages of board memory managed through hardware queues (free memory, receive, transmit,
// transmit done). A page is reached through a 2 KB memory window or through the data port
// with page and index registers.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/subr_autoconf.h"
#include "net/if_ether.h"
#include "net/if_media.h"

struct hook_entry;
struct intr_handler;

constexpr uint32_t LEMAC_IOSIZE = 32;
enum : uint32_t {
    LEMAC_REG_CS = 0x00, LEMAC_REG_CTL = 0x01, LEMAC_REG_IC = 0x02, LEMAC_REG_FMQ = 0x06, LEMAC_REG_RQ = 0x08,
    LEMAC_REG_RQC = 0x09, LEMAC_REG_TQ = 0x0a, LEMAC_REG_TQC = 0x0b, LEMAC_REG_TDQ = 0x0c, LEMAC_REG_TDC = 0x0d,
    LEMAC_REG_PI1 = 0x0e, LEMAC_REG_PI2 = 0x0f, LEMAC_REG_DAT = 0x10, LEMAC_REG_IOP = 0x11, LEMAC_REG_MPN = 0x13,
    LEMAC_REG_MBR = 0x14, LEMAC_REG_APD = 0x15, LEMAC_REG_EE1 = 0x16, LEMAC_REG_EE2 = 0x17, LEMAC_REG_PA0 = 0x18,
    LEMAC_REG_CNF = 0x1e,
};
constexpr uint8_t LEMAC_CS_RXD = 0x01, LEMAC_CS_TXD = 0x02, LEMAC_CS_RNE = 0x04, LEMAC_CS_TNE = 0x08,
                  LEMAC_CS_MCE = 0x20, LEMAC_CS_PME = 0x40;
constexpr uint8_t LEMAC_CTL_PSL = 0x02, LEMAC_CTL_APD = 0xc0;
constexpr uint8_t LEMAC_IC_ALL = 0x0f, LEMAC_IC_IE = 0x80, LEMAC_IC_IRQMSK = 0x60;
constexpr uint8_t LEMAC_IOP_EEINIT = 0xc0, LEMAC_IOP_EEREAD = 0xe0;
constexpr uint8_t LEMAC_CNF_DRAM = 0x02, LEMAC_CNF_NOLINK = 0x20;
constexpr uint32_t LEMAC_IFLAGS_MEMMODE = 0x03, LEMAC_ALLMULTI = 0x10, LEMAC_ALIVE = 0x20, LEMAC_LINKUP = 0x40;
constexpr int LEMAC_PAGESIZE = 2048;
constexpr int LEMAC_TXMAX = 16;
constexpr int LEMAC_MCTBL_OFF = 0x200;
constexpr int LEMAC_EEP_SIZE = 32, LEMAC_EEP_PRDNM = 8, LEMAC_EEP_SWFLAGS = 16, LEMAC_EEP_SETUP = 23;

struct lemac_softc {                       // fields in this order
    device sc_dv;
    intr_handler* sc_ih;
    hook_entry* sc_sh;
    ethercom sc_ec;
    ifmedia sc_ifmedia;
    bus_space_tag sc_iot, sc_memt;
    bus_space_handle sc_ioh, sc_memh;
    uint32_t sc_flags;
    int sc_lastpage;
    uint8_t sc_txctl;
    uint8_t sc_ctlmode;
    uint8_t sc_csr_cs;                     // shadows of the last CS, transmit count, free page
    uint8_t sc_csr_tqc;
    uint8_t sc_csr_fmq;
    uint16_t sc_mctbl[32];
    struct {
        uint32_t cnt_txnospc, cnt_txfull, cnt_txd_intrs, cnt_rxd_intrs, cnt_txd, cnt_rxd;
    } sc_cntrs;
    uint8_t sc_enaddr[ETHER_ADDR_LEN];
    char sc_prodname[9];
    uint8_t sc_eeprom[LEMAC_EEP_SIZE];
};

inline ifnet* lemac_ifp(lemac_softc* sc) { return &sc->sc_ec.ec_if; }

extern const cfattach lc_isa_ca;
extern cfdriver lc_cd;
int lc_isa_match(device* parent, cfdata* cf, void* aux);
void lc_isa_attach(device* parent, device* self, void* aux);
int lemac_port_check(bus_space_tag t, bus_space_handle h);
void lemac_info_get(bus_space_tag t, bus_space_handle h, uint32_t* maddr, uint32_t* msize, int* irq);
void lemac_ifattach(lemac_softc* sc);
int lemac_intr(void* arg);
void lemac_shutdown(void* arg);
int lemac_read_addr_rom(uint8_t* addr, bus_space_tag t, bus_space_handle h, uint32_t port, int skip);
void lemac_reset(lemac_softc* sc);
void lemac_init(lemac_softc* sc);
void lemac_start(ifnet* ifp);
int lemac_ioctl(ifnet* ifp, uint32_t cmd, void* data);
int lemac_mediachange(ifnet* ifp);
void lemac_mediastatus(ifnet* ifp, ifmediareq* req);
