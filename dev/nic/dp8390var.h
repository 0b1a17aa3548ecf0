// The DP8390 core: the bus-independent part of the drivers of DP8390-family boards (ne,
// we, ec). A back end fills the hook slots of the core record and its register map,
// prototypes, memory geometry inputs and station address, maps the registers and calls
// dp8390_config; the front end establishes dp8390_intr at IPL_NET. The core touches the
// board's buffer memory only through the hooks.
//
// The core (dp8390.cc) holds configuration, the buffer geometry, initialisation, stop and
// reset, the multicast filter, the ioctl, media and power hooks, detach, and the data path:
// the interrupt, the transmit buffers, the receive-ring walk, the watchdog and the
// shared-memory default hooks.
//
// Rules:
// - Everything that touches the chip runs at IPL_NET: the interrupt, and the hooks the
//   interface layer calls with the level raised; dp8390_reset, dp8390_ioctl and
//   dp8390_activate raise it themselves, dp8390_init and dp8390_stop expect it.
// - Transmit bookkeeping: txb_inuse frames sit in adapter memory, never more than txb_cnt;
//   txb_next_tx is the oldest of them, txb_new the buffer the next frame is written to.
// - The ring's headers are the device's word, not a promise: a frame is read only when its
//   next-page pointer lies inside the ring, its length is recomputed from that pointer, and
//   a length outside the frame sizes skips the frame or restarts the chip.
// - Every wait on the chip, every interrupt loop and every ring walk is bounded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/subr_autoconf.h"
#include "dev/nic/dp8390reg.h"
#include "net/if_ether.h"
#include "net/if_media.h"

struct ifmediareq;
struct mbuf;

// Flags of the record (also the configuration row's flags on the WD/SMC boards).
enum : int {
    DP8390_NO_MULTI_BUFFERING = 0x08,      // one transmit buffer whatever the memory size
    DP8390_ATTACHED = 0x40,                // set by dp8390_config on success
};

struct dp8390_softc {                      // fields in this order; back ends append theirs
    device sc_dev;
    int sc_flags;                          // DP8390_*
    ethercom sc_ec;                        // its interface is the one registered
    ifmedia sc_media;
    bus_space_tag sc_regt;                 // the DP8390 registers
    bus_space_handle sc_regh;
    bus_space_tag sc_buft;                 // the buffer memory, when it is mapped
    bus_space_handle sc_bufh;
    uint32_t sc_reg_map[ED_NREGS];         // register number -> offset from sc_regh
    int is790;                             // the 8216-class interface chip (WD/SMC)
    uint8_t cr_proto;                      // ORed into every command register write
    uint8_t rcr_proto;                     // ORed into every receive configuration write
    uint8_t dcr_reg;                       // the data configuration when it has ED_DCR_LS
    int mem_start;                         // buffer offset (or local address) of the memory
    int mem_end;                           // mem_start + mem_size
    int mem_size;
    int mem_ring;                          // buffer offset of the first receive page
    uint16_t txb_cnt;                      // transmit buffers: 1 to 3
    uint16_t txb_inuse;
    uint16_t txb_new;                      // where the next frame is written
    uint16_t txb_next_tx;                  // the next one to send
    uint16_t txb_len[8];                   // per buffer, padded to the minimum frame
    uint16_t tx_page_start;                // pages of 256 bytes
    uint16_t rec_page_start;
    uint16_t rec_page_stop;                // may be 256 on a 64 KB board: the chip's page 0
    uint16_t next_packet;                  // first page of the next unread frame
    uint8_t sc_enaddr[ETHER_ADDR_LEN];     // filled by the back end before dp8390_config
    int sc_enabled;                        // the enable hook has run (1 without power control)

    // The back end's hooks; every one takes the core record first.
    int (*test_mem)(dp8390_softc* sc);     // 0 when the buffer memory works
    void (*init_card)(dp8390_softc* sc);   // at the end of dp8390_init
    void (*stop_card)(dp8390_softc* sc);   // at the end of dp8390_stop
    void (*read_hdr)(dp8390_softc* sc, int buf, dp8390_ring* hdr);
    void (*recv_int)(dp8390_softc* sc);
    // Copies `amount` bytes of the ring from `src` (wrapping at mem_end to mem_ring); the
    // ring offset after the bytes copied.
    int (*ring_copy)(dp8390_softc* sc, int src, char* dst, uint16_t amount);
    // Writes the packet at `buf`: the bytes written, or a negative value when the copy did
    // not complete (the frame is then dropped and the chip reset).
    int (*write_mbuf)(dp8390_softc* sc, mbuf* m, int buf);
    int (*enable)(dp8390_softc* sc);       // 0 or an error
    void (*disable)(dp8390_softc* sc);
    void (*media_init)(dp8390_softc* sc);  // must be set before dp8390_config
    void (*media_fini)(dp8390_softc* sc);
    int (*mediachange)(dp8390_softc* sc);  // 0 or an error
    void (*mediastatus)(dp8390_softc* sc, ifmediareq* req);
};

inline ifnet* dp8390_ifp(dp8390_softc* sc) { return &sc->sc_ec.ec_if; }

// Register access through the register map.
inline uint8_t NIC_GET(const dp8390_softc* sc, uint32_t reg) {
    return bus_space_read_1(sc->sc_regt, sc->sc_regh, sc->sc_reg_map[reg]);
}
inline void NIC_PUT(const dp8390_softc* sc, uint32_t reg, uint8_t v) {
    bus_space_write_1(sc->sc_regt, sc->sc_regh, sc->sc_reg_map[reg], v);
}

// ---- Configuration, initialisation, control. See the rules above for the levels.
// 0 on success; 1 when the memory test failed (it printed why) and no interface exists.
[[nodiscard]] int dp8390_config(dp8390_softc* sc);
void dp8390_init(dp8390_softc* sc);
void dp8390_stop(dp8390_softc* sc);
void dp8390_reset(dp8390_softc* sc);
void dp8390_media_init(dp8390_softc* sc);
int dp8390_mediachange(ifnet* ifp);
void dp8390_mediastatus(ifnet* ifp, ifmediareq* req);
int dp8390_ioctl(ifnet* ifp, uint32_t cmd, void* data);
void dp8390_getmcaf(ethercom* ec, uint8_t* af);
int dp8390_test_mem(dp8390_softc* sc);
[[nodiscard]] int dp8390_enable(dp8390_softc* sc);
void dp8390_disable(dp8390_softc* sc);
int dp8390_activate(device* self, int act);
int dp8390_detach(dp8390_softc* sc, int flags);

// ---- The data path. IPL_NET.
int dp8390_intr(void* arg);
void dp8390_start(ifnet* ifp);
void dp8390_watchdog(ifnet* ifp);
void dp8390_rint(dp8390_softc* sc);
void dp8390_read(dp8390_softc* sc, int buf, uint16_t len);
mbuf* dp8390_get(dp8390_softc* sc, int src, uint16_t total_len);

// ---- The defaults for buffer memory mapped in the buffer space.
void dp8390_read_hdr(dp8390_softc* sc, int buf, dp8390_ring* hdr);
int dp8390_ring_copy(dp8390_softc* sc, int src, char* dst, uint16_t amount);
int dp8390_write_mbuf(dp8390_softc* sc, mbuf* m, int buf);
