// The LANCE driver `le`: the common record every front end's private data begins with, and
// the routines of the common layer (lance.cc) and of the ring walks the two descriptor layers
// share (lance_rings.cc).
//
// The chip keeps its initialization block, both descriptor rings and every frame buffer in
// one block of memory: host memory it reaches by DMA, or memory on the board. The common
// layer never touches that memory itself: the front end's copy hooks move bytes in and out
// of it at offsets from its start, so board memory behind a window works like host memory.
//
// Rules:
// - Every chip access runs at IPL_NET: the interrupt handler and the interface hooks run
//   there; lance_reset, lance_ioctl and the shutdown hook raise to it. A CSR access is an
//   address-port write followed by a data-port access and must not be interrupted.
// - The ring indices belong to the interrupt handler and the start routine.
// - Everything read back from the chip's memory is the device's word, not a promise: every
//   walk is bounded by its ring, and lengths are checked before a copy.
#pragma once

#include <bit>
#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "core/subr_autoconf.h"
#include "core/time.h"
#include "net/if_ether.h"
#include "net/if_media.h"

struct hook_entry;
struct ifmediareq;
struct lance_softc;
struct mbuf;

constexpr int LEBLEN = 1536;               // one frame buffer
constexpr int LE_INIT_SIZE = 32;           // the initialization block, at offset 0
constexpr int LE_MINFRAME = ETHER_MIN_FRAMELEN;            // frames are padded to this length
constexpr int LE_INTR_ROUNDS = 16;         // handler calls per edge-triggered interrupt

struct lance_softc {                       // fields in this order
    device sc_dev;
    ethercom sc_ethercom;
    ifmedia sc_media;

    // Memory hooks: bytes in and out of the chip's memory at an offset from its start.
    void (*sc_copytodesc)(lance_softc* sc, const void* from, int off, int len);
    void (*sc_copyfromdesc)(lance_softc* sc, void* to, int off, int len);
    void (*sc_copytobuf)(lance_softc* sc, const void* from, int off, int len);
    void (*sc_copyfrombuf)(lance_softc* sc, void* to, int off, int len);
    void (*sc_zerobuf)(lance_softc* sc, int off, int len);

    // Chip hooks; the last five may be null.
    uint16_t (*sc_rdcsr)(lance_softc* sc, uint16_t port);
    void (*sc_wrcsr)(lance_softc* sc, uint16_t port, uint16_t val);
    void (*sc_hwreset)(lance_softc* sc);
    void (*sc_hwinit)(lance_softc* sc);
    void (*sc_nocarrier)(lance_softc* sc);
    int (*sc_mediachange)(lance_softc* sc);
    void (*sc_mediastatus)(lance_softc* sc, ifmediareq* req);

    // The media the front end offers, or none: Ethernet/manual alone.
    const uint32_t* sc_supmedia;
    int sc_nsupmedia;
    uint32_t sc_defaultmedia;

    int32_t sc_initmodemedia;              // 1: the init block selects the 10BASE-T port
    int32_t sc_havecarrier;                // cleared by a lost-carrier transmit error
    hook_entry* sc_sh;                     // the shutdown hook

    uint16_t sc_conf3;                     // CSR3 at every initialization

    void* sc_mem;                          // the memory as the host sees it (contiguous hooks)
    uint32_t sc_addr;                      // the memory as the chip sees it
    uint32_t sc_memsize;

    int32_t sc_nrbuf, sc_ntbuf;            // receive and transmit buffers
    int32_t sc_last_rd;                    // next receive descriptor to examine
    int32_t sc_first_td;                   // first transmit descriptor not yet reclaimed
    int32_t sc_last_td;                    // next free transmit descriptor
    int32_t sc_no_td;                      // transmit descriptors in use
    timeval sc_chained_last;               // when a dropped chained buffer was last reported

    int32_t sc_initaddr;                   // offsets of the init block and the rings
    int32_t sc_rmdaddr;
    int32_t sc_tmdaddr;
    int32_t* sc_rbufaddr;                  // receive buffer offsets (sc_nrbuf of them)
    int32_t* sc_tbufaddr;                  // transmit buffer offsets (sc_ntbuf of them)

    uint8_t sc_enaddr[ETHER_ADDR_LEN];

    // Set by the descriptor layer before lance_config.
    void (*sc_meminit)(lance_softc* sc);
    void (*sc_start)(ifnet* ifp);
};

extern cfdriver le_cd;                     // every front end's interface

inline ifnet* lance_ifp(lance_softc* sc) { return &sc->sc_ethercom.ec_if; }
// The init block's length code of a ring of n descriptors, n a power of two.
inline int lance_ring_log2(int32_t n) { return std::countr_zero(static_cast<uint32_t>(n)); }

// What one descriptor says, in either format.
struct lance_rxd {
    uint8_t flags;                         // LE_FLAG_*, LE_RFLAG_*
    uint32_t count;                        // bytes received, CRC included
};
struct lance_txd {
    uint8_t flags;                         // LE_FLAG_*, LE_TFLAG_*
    uint8_t errors;                        // LE_TERR_*
};

// A descriptor format: how the ring walks read and hand back its descriptors, by index.
struct lance_descops {                     // slots in this order
    void (*rx_read)(lance_softc* sc, int idx, lance_rxd* d);
    void (*rx_rearm)(lance_softc* sc, int idx);        // owned, 1536 bytes, count 0
    void (*tx_read)(lance_softc* sc, int idx, lance_txd* d);
    void (*tx_arm)(lance_softc* sc, int idx, int len); // owned, start and end, errors 0
};

// ---- The common layer (lance.cc).

// Buffers a memory of `memsize` bytes is divided into.
void lance_buffer_counts(uint32_t memsize, int32_t* nrbuf, int32_t* ntbuf);
// Whether the buffer counts of sc_memsize can be laid out with descriptors of `descsize`
// bytes and rings of at most 2^maxlog2 entries: 0, or EINVAL with the attach line completed
// by a message naming the counts. Nothing is changed.
[[nodiscard]] int lance_check_layout(lance_softc* sc, int descsize, int maxlog2);
// The init block, the rings and the buffers, placed for descriptors of `descsize` bytes.
void lance_layout(lance_softc* sc, int descsize);
// Attach: the front end has filled the hooks, the memory fields, sc_conf3 and sc_enaddr;
// the descriptor layer the meminit and start hooks. The front end printed the device name.
void lance_config(lance_softc* sc);
[[nodiscard]] int lance_init(ifnet* ifp);
void lance_stop(ifnet* ifp, int disable);
void lance_reset(lance_softc* sc);
void lance_watchdog(ifnet* ifp);
[[nodiscard]] int lance_ioctl(ifnet* ifp, uint32_t cmd, void* data);
void lance_shutdown(void* arg);            // the interface
int lance_mediachange(ifnet* ifp);
void lance_mediastatus(ifnet* ifp, ifmediareq* req);
// The chain's bytes into the buffer at `boff`, zero-padded to 60; the length written. The
// chain is freed.
int lance_put(lance_softc* sc, int boff, mbuf* m);
// The frame of `len` bytes in the buffer at `boff`, checked, copied into mbufs and handed up.
void lance_get(lance_softc* sc, int boff, int len);
void lance_setladrf(ethercom* ec, uint16_t* af);
// The init block's mode word: promiscuous, and the 10BASE-T port when the flag asks for it.
uint32_t lance_mode(lance_softc* sc);

// Hooks for memory the host addresses directly, at sc_mem + offset.
void lance_copytobuf_contig(lance_softc* sc, const void* from, int off, int len);
void lance_copyfrombuf_contig(lance_softc* sc, void* to, int off, int len);
void lance_zerobuf_contig(lance_softc* sc, int off, int len);

// The memory of a front end whose chip reaches host memory by DMA: `size` bytes aligned to
// 4096 in one segment, mapped coherent, with a one-segment map loaded into *map; the
// record's memory fields and the contiguous copy hooks set. 0, or the failing step's error
// with its line printed and every earlier step undone.
[[nodiscard]] int lance_dmamem_setup(lance_softc* sc, bus_dma_tag* t, uint32_t size, bus_dma_segment* seg,
                                     bus_dmamap_t* map);
// Undoes lance_dmamem_setup.
void lance_dmamem_release(lance_softc* sc, bus_dma_tag* t, bus_dma_segment* seg, bus_dmamap_t* map);

// ---- The ring walks of both descriptor layers (lance_rings.cc). IPL_NET.

// The interrupt handler: 1 when the chip had raised an interrupt.
int lance_intr_rings(lance_softc* sc, const lance_descops* ops);
// The interface's start routine.
void lance_start_rings(ifnet* ifp, const lance_descops* ops);
