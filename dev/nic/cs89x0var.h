// The cs driver: the CS8900 and CS8920/CS8920M Ethernet controllers. Every register lives in
// the 4 KB PacketPage, reached through a pointer port and a data port of a 16-byte I/O
// window, or directly through a memory window once memory mode is on. A bus front end maps
// the chip, sets the tags, handles, interrupt number and memory window, fills the hook
// slots it provides and calls cs_attach.
//
// The core (cs89x0.cc) holds the register primitives, the EEPROM, the reset, attach, chip
// programming, the filter and the interface entries; cs89x0_data.cc the interrupt status
// queue, receive (whole frames and early receive), transmit with its adaptive start, and
// the statistics.
//
// Rules:
// - The chip has one PacketPage pointer: every access sequence runs at IPL_NET (the reset
//   raises to it around its write), so no two sequences interleave.
// - Every wait on the chip is a bounded count of reads; the interrupt loop serves at most
//   CS_INTR_EVENTS events per call, so a chip that keeps reporting is not served forever.
// - Frame lengths from the chip are checked against the buffer before anything is copied.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/subr_autoconf.h"
#include "dev/nic/cs89x0reg.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "net/mbuf.h"

struct hook_entry;
struct intr_handler;
struct powerhook;

struct cs_softc {                          // fields in this order; a front end may append
    device sc_dev;
    ethercom sc_ethercom;
    ifmedia sc_media;
    intr_handler* sc_ih;                   // set by the front end
    hook_entry* sc_sh;
    bus_space_tag sc_iot, sc_memt;
    bus_space_handle sc_ioh, sc_memh;
    int32_t sc_irq;                        // -1: none
    uint32_t sc_prodid;                    // PROD_ID_*
    uint32_t sc_prodrev;
    uint32_t sc_pktpgaddr;                 // ISA address of the memory window
    uint32_t sc_cfgflags;                  // CFGFLG_*
    int32_t sc_memorymode;                 // PacketPage accesses go through the window
    int32_t sc_txbusy;                     // a frame is in the chip, its event not come yet
    int32_t sc_resetting;
    int32_t sc_xe_ent;                     // the transmit-early row, 0-2
    int32_t sc_xe_togo;                    // bids before the better row
    int32_t sc_carrier;
    uint8_t sc_enaddr[ETHER_ADDR_LEN];
    int (*sc_enable)(cs_softc*);
    void (*sc_disable)(cs_softc*);
    powerhook* sc_powerhook;
    void (*sc_dma_process_rx)(cs_softc*);
    void (*sc_dma_chipinit)(cs_softc*);
    void (*sc_dma_attach)(cs_softc*);
    // Register-access hooks; an empty slot goes straight to the bus space.
    uint8_t (*sc_io_read_1)(cs_softc*, uint32_t port);
    uint16_t (*sc_io_read_2)(cs_softc*, uint32_t port);
    void (*sc_io_read_multi_2)(cs_softc*, uint32_t port, uint16_t* buf, uint32_t count);
    void (*sc_io_write_2)(cs_softc*, uint32_t port, uint16_t value);
    void (*sc_io_write_multi_2)(cs_softc*, uint32_t port, const uint16_t* buf, uint32_t count);
    uint16_t (*sc_mem_read_2)(cs_softc*, uint32_t off);
    void (*sc_mem_write_2)(cs_softc*, uint32_t off, uint16_t value);
    void (*sc_mem_write_region_2)(cs_softc*, uint32_t off, const uint16_t* buf, uint32_t count);
};

inline ifnet* cs_ifp(cs_softc* sc) { return &sc->sc_ethercom.ec_if; }

// ---- Register access. IPL_NET.
uint8_t cs_io_read_1(cs_softc* sc, uint32_t port);
uint16_t cs_io_read_2(cs_softc* sc, uint32_t port);
void cs_io_write_2(cs_softc* sc, uint32_t port, uint16_t v);
uint16_t CS_READ_PACKET_PAGE(cs_softc* sc, uint16_t reg);
void CS_WRITE_PACKET_PAGE(cs_softc* sc, uint16_t reg, uint16_t v);
// The PacketPage through the ports only: the probe's and the EEPROM's access.
uint16_t CS_READ_PACKET_PAGE_IO(cs_softc* sc, uint16_t reg);
void CS_WRITE_PACKET_PAGE_IO(cs_softc* sc, uint16_t reg, uint16_t v);

// ---- EEPROM and reset. 1 or -1.
int cs_verify_eeprom(cs_softc* sc);
int cs_read_eeprom(cs_softc* sc, int word, uint16_t* value);
int cs_reset_chip(cs_softc* sc);

// ---- Attach and control.
// 0 attached, 1 failed (its line printed).
[[nodiscard]] int cs_attach(cs_softc* sc, const uint8_t* enaddr, const uint32_t* media, int nmedia, uint32_t defmedia);
void cs_get_default_media(cs_softc* sc);
int cs_get_params(cs_softc* sc);
int cs_get_enaddr(cs_softc* sc);
int cs_attach_cleanup(cs_softc* sc);
void cs_program_chip(cs_softc* sc);
void cs_set_rx_filter(cs_softc* sc, ethercom* ec);
int cs_mcast_hash(const uint8_t* addr);
int cs_init(ifnet* ifp);
void cs_stop(ifnet* ifp, int disable);
int cs_ioctl(ifnet* ifp, uint32_t cmd, void* data);
int cs_mediachange(ifnet* ifp);
void cs_mediastatus(ifnet* ifp, ifmediareq* req);
[[nodiscard]] int cs_enable(cs_softc* sc);
void cs_disable(cs_softc* sc);
void cs_shutdown(void* arg);
void cs_power(int why, void* arg);
int cs_activate(device* self, int act);

// ---- The data path. IPL_NET.
constexpr int CS_INTR_EVENTS = 64;         // queue entries one interrupt serves
constexpr int CS_TX_BIDS = 100;            // retries of a transmit bid
constexpr int CS_RX_EARLY_STALL = 1000;    // byte-count reads without growth before an early copy ends
int cs_intr(void* arg);
void cs_receive_event(cs_softc* sc, uint16_t ev);
void cs_transmit_event(cs_softc* sc, uint16_t ev);
void cs_buffer_event(cs_softc* sc, uint16_t ev);
void cs_counter_event(cs_softc* sc, uint16_t ev);
void cs_process_receive(cs_softc* sc);
void cs_process_rx_early(cs_softc* sc);
void cs_print_rx_errors(cs_softc* sc, uint16_t ev);
void cs_ether_input(cs_softc* sc, mbuf* m);
void cs_start(ifnet* ifp);
void cs_copy_tx_frame(cs_softc* sc, mbuf* m);

// The transmit-early table: the command written before each bid, and the rows it moves to.
struct cs_xmit_early {
    uint16_t txcmd;
    int better;
    int better_count;
    int worse;
};
extern const cs_xmit_early cs_xmit_early_table[3];

// ---- The ISA front end (if_cs_isa.cc).
struct isa_chipset;
struct cs_isa_softc {
    cs_softc sc_cs;
    isa_chipset* sc_ic;
    int sc_drq;                            // -1: none
    int sc_dmasize;                        // 16384 once DMA is set up
    uint32_t sc_dma_addr;                  // the buffer's bus address
    uint8_t* sc_dmabase;                   // its kernel address
    uint8_t* sc_dmacur;                    // the read position
};
constexpr int CS8900_DMASIZE = 16384;
extern const cfattach cs_isa_ca;
extern cfdriver cs_cd;
int cs_isa_probe(device* parent, cfdata* cf, void* aux);
void cs_isa_attach(device* parent, device* self, void* aux);
void cs_isa_dma_attach(cs_softc* sc);
void cs_isa_dma_chipinit(cs_softc* sc);
void cs_process_rx_dma(cs_softc* sc);
