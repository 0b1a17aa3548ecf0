// The i82586 core: the Intel 82586 Ethernet coprocessor on boards whose private memory the
// host reaches too. The host builds control structures in board memory, writes a command
// into the system control block and pulses channel attention; the core knows board memory
// only as 16-bit offsets and reaches it through the front end's hooks.
//
// i82586.cc holds command issue and waiting, the probe, initialisation (configure, address,
// multicast, cable test), the buffer layout, reset, stop, the ioctl and the multicast list;
// i82586_data.cc the interrupt, the receive ring walk and the two transmit buffers.
//
// Rules:
// - Everything runs at IPL_NET (the front ends establish i82586_intr there); one
//   asynchronous command may be outstanding and every later command waits for it first.
// - Every wait on the chip is bounded. What the chip writes into board memory is not
//   trusted: counts are clamped to the buffer size, frame lengths checked against a
//   frame's, and ring walks bounded by the ring's size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/subr_autoconf.h"
#include "dev/nic/i82586reg.h"
#include "net/if_ether.h"
#include "net/if_media.h"

struct intr_handler;

// Why the reset and channel-attention hooks are called; where the interrupt hook is.
enum : int { CARD_RESET = 1, CHIP_PROBE = 0 };
enum : int { CHAN_ATTN_PROBE = 0, CHAN_ATTN_CMD = 1 };
enum : int { INTR_ENTER = 0, INTR_EXIT = 1, INTR_LOOP = 2, INTR_ACK = 3 };
enum : int { BUS_BARRIER_READ = 1, BUS_BARRIER_WRITE = 2 };

struct i82586_softc {                      // the head of every front end's record; in this order
    device sc_dev;
    intr_handler* sc_ih;
    bus_space_tag bt;                      // the front end's words: board memory or ports
    bus_space_handle bh;
    uint32_t sc_maddr;
    uint32_t sc_msize;
    ethercom sc_ethercom;
    ifmedia sc_media;
    // The front end's hooks.
    void (*hwreset)(i82586_softc*, int why);
    void (*hwinit)(i82586_softc*);
    void (*chan_attn)(i82586_softc*, int why);
    int (*intrhook)(i82586_softc*, int where);
    void (*memcopyin)(i82586_softc*, void* dst, int offset, size_t size);
    void (*memcopyout)(i82586_softc*, const void* src, int offset, size_t size);
    uint16_t (*ie_bus_read16)(i82586_softc*, int offset);
    void (*ie_bus_write16)(i82586_softc*, int offset, uint16_t value);
    void (*ie_bus_write24)(i82586_softc*, int offset, int addr);
    void (*ie_bus_barrier)(i82586_softc*, int offset, int length, int flags);
    int (*sc_mediachange)(i82586_softc*);
    void (*sc_mediastatus)(i82586_softc*, ifmediareq*);
    // Board offsets set by the front end.
    int scp, iscp, scb;
    int buf_area, buf_area_sz;
    // The layout of i82586_layout_buffers.
    int rframes, rbds, rbufs;
    int rfhead, rftail, rbhead, rbtail;
    int nframes, nrxbuf;
    int rnr_expect;
    int nop_cmds, xmit_cmds, xbds, xbufs;
    int xchead, xctail, xmit_busy;
    int do_xmitnopchain;                   // 0 on every front end of this system
    // The multicast list.
    uint8_t* mcast_addrs;
    int mcast_addrs_size;
    int mcast_count;
    int want_mcsetup;
    int promisc;
    int async_cmd_inprogress;
};

inline ifnet* ie_ifp(i82586_softc* sc) { return &sc->sc_ethercom.ec_if; }
// Board offsets of the layout's elements.
inline int IE_RFRAME_ADDR(const i82586_softc* sc, int i) { return sc->rframes + i * IE_RFRAME_SZ; }
inline int IE_RBD_ADDR(const i82586_softc* sc, int i) { return sc->rbds + i * IE_RBD_SZ; }
inline int IE_RBUF_ADDR(const i82586_softc* sc, int i) { return sc->rbufs + i * IE_RBUF_SIZE; }
inline int IE_CMD_XMIT_ADDR(const i82586_softc* sc, int i) { return sc->xmit_cmds + i * IE_CMD_XMIT_SZ; }
inline int IE_XBD_ADDR(const i82586_softc* sc, int i) { return sc->xbds + i * IE_XBD_SZ; }
inline int IE_XBUF_ADDR(const i82586_softc* sc, int i) { return sc->xbufs + i * IE_TBUF_SIZE; }

constexpr int IE_CMD_WAIT_POLLS = 900000;  // 1 us apart
constexpr int IE_CMD_BLOCK_POLLS = 369000;
constexpr int IE_MCAST_MAX = 252;

void i82586_attach(i82586_softc* sc, const char* name, const uint8_t* etheraddr, const uint32_t* media, int nmedia,
                   int defmedia);
int i82586_proberam(i82586_softc* sc);
// The start-up layout of a board of `size` bytes at the top of the chip's address space:
// ISCP at 0, SCB behind it, the SCP at the top, the buffer area between.
void i82586_board_layout(i82586_softc* sc, uint32_t size);
// The SCP and ISCP of that layout written through the hooks (the memory zeroed before).
void i82586_write_startup(i82586_softc* sc);
// The receive frames the buffer area holds after the transmit half; a front end refuses
// a board with none.
int i82586_rx_frames_fit(const i82586_softc* sc);
int i82586_intr(void* arg);
void i82586_start(ifnet* ifp);
int i82586_ioctl(ifnet* ifp, uint32_t cmd, void* data);
int i82586_init(ifnet* ifp);
void iestop(ifnet* ifp, int disable);
void i82586_watchdog(ifnet* ifp);
int i82586_mediachange(ifnet* ifp);
void i82586_mediastatus(ifnet* ifp, ifmediareq* req);
[[nodiscard]] int i82586_start_cmd(i82586_softc* sc, int cmd, int iecmdbuf, int mask, int async);
[[nodiscard]] int i82586_cmd_wait(i82586_softc* sc);
void i82586_reset(i82586_softc* sc, int hard);
void i82586_rx_start(i82586_softc* sc);
void i82586_layout_buffers(i82586_softc* sc);
void i82586_multicast_list(i82586_softc* sc);
[[nodiscard]] int i82586_load_multicast(i82586_softc* sc, int cmdbuf);
void i82586_ack(i82586_softc* sc);
// Board memory in a memory window (bt, bh), the board sc_msize bytes at the top of the
// chip's address space: the hooks of the front ends that map it.
uint16_t ie_mem_read16(i82586_softc* sc, int off);
void ie_mem_write16(i82586_softc* sc, int off, uint16_t v);
void ie_mem_write24(i82586_softc* sc, int off, int addr);
void ie_mem_copyin(i82586_softc* sc, void* dst, int off, size_t len);
void ie_mem_copyout(i82586_softc* sc, const void* src, int off, size_t len);
// The data path.
int i82586_rint(i82586_softc* sc, int scbstatus);
int i82586_tint(i82586_softc* sc, int scbstatus);
int i82586_rx_frame(i82586_softc* sc, int num);
int i82586_rbd_chain_scan(i82586_softc* sc, int* pstart, int* pend, int* plen);
void i82586_rbd_chain_free(i82586_softc* sc, int start, int end);
int i82586_skip_frame(i82586_softc* sc);
int i82586_rx_ring_check(i82586_softc* sc);
void iexmit(i82586_softc* sc);
extern int ie_stats_countdown;             // receive passes before the error counters are read
