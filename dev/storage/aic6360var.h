// aic: the Adaptec AIC-6360 SCSI protocol chip as a host adapter. The chip has no DMA: every
// byte passes through the processor, data and commands through the chip's 128-byte host
// FIFO, status and messages through its SCSI data latch. One untagged command per LUN,
// disconnection and reselection, asynchronous narrow transfers only.
//
// A bus front end maps the 32 ports, stores tag and handle, checks the chip with aic_find,
// establishes aicintr at IPL_BIO and calls aicattach.
//
// Rules:
// - The ACB lists, the nexus, the state and the target records change only at IPL_BIO; the
//   interrupt routine runs there, the request entry and time-outs raise to it.
// - An ACB is on exactly one list (free, ready, disconnected) or is the nexus.
// - Every wait on the chip (REQ, ACK, the FIFOs) is bounded: about 100 ms. One that runs out
//   prints its message and resets the SCSI bus; the active commands end with a time-out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/lib/queue.h"
#include "core/subr_autoconf.h"
#include "dev/scsipi/scsipiconf.h"

struct aic_acb {                           // 48 bytes, fields in this order
    uint8_t scsipi_cmd[12];
    int scsipi_cmd_length;
    uint8_t* data_addr;
    int data_length;                       // bytes left
    uint8_t target_stat;
    list_link<aic_acb> chain;
    scsipi_xfer* xs;
    int flags;                             // ACB_*
    int timeout;                           // ms
};
static_assert(sizeof(aic_acb) == 48);
using aic_acb_list = tailq_head<aic_acb, &aic_acb::chain>;

enum : int {
    ACB_ALLOC = 0x01,
    ACB_NEXUS = 0x02,                      // selected: holds its LUN busy
    ACB_SENSE = 0x04,                      // a REQUEST SENSE
    ACB_ABORT = 0x40,
    ACB_RESET = 0x80,                      // send BUS DEVICE RESET
};

struct aic_tinfo {
    uint32_t cmds, dconns, touts, perrs, senses;
    uint16_t lubusy;                       // bit n: LUN n selected or disconnected
    uint8_t flags, period, offset, width;  // always 0 here
};

// States.
enum : uint8_t {
    AIC_INIT = 0, AIC_IDLE = 1, AIC_SELECTING = 2, AIC_RESELECTED = 3, AIC_CONNECTED = 4, AIC_DISCONNECT = 5,
    AIC_CMDCOMPLETE = 6, AIC_CLEANING = 7,
};
// Flags.
enum : int { AIC_DROP_MSGIN = 0x01, AIC_ABORTING = 0x02 };
// Pending messages, sent lowest bit first.
enum : uint8_t {
    AIC_SEND_DEV_RESET = 0x01, AIC_SEND_PARITY_ERROR = 0x02, AIC_SEND_INIT_DET_ERR = 0x04, AIC_SEND_REJECT = 0x08,
    AIC_SEND_IDENTIFY = 0x10, AIC_SEND_ABORT = 0x20,
};

constexpr int AIC_NACB = 8;
constexpr int AIC_MSG_MAX = 8;
constexpr int AIC_ABORT_TIMEOUT = 2000;    // ms
constexpr uint32_t AIC_WAIT_US = 100000;   // every wait on the chip
constexpr int AIC_SENSE_LEN = 32;

struct aic_softc {                         // fields in this order
    device sc_dev;
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    scsipi_adapter sc_adapter;
    scsipi_channel sc_channel;
    aic_acb_list free_list, ready_list, nexus_list;
    aic_acb* sc_nexus;
    aic_acb sc_acb[AIC_NACB];
    aic_tinfo sc_tinfo[8];
    uint8_t* sc_dp;                        // data pointer
    int sc_dleft;
    uint8_t* sc_cp;                        // command pointer
    int sc_cleft;
    uint8_t sc_phase, sc_prevphase;
    uint8_t sc_state;
    int sc_flags;                          // AIC_DROP_MSGIN, AIC_ABORTING
    uint8_t sc_selid;
    device* sc_child;
    uint8_t sc_msgpriq, sc_msgoutq, sc_lastmsg, sc_currmsg;
    uint8_t sc_omess[AIC_MSG_MAX];
    uint8_t* sc_omp;
    uint8_t sc_imess[AIC_MSG_MAX];
    uint8_t* sc_imp;
    int sc_initiator;                      // own SCSI id
    bool sc_wait_expired;                  // a wait on the chip ran out: the bus is to be reset
};

// Debug mask: 0x04 requests, 0x08 miscellany, 0x10 routine entries, 0x20 probe details,
// 0x40 warnings panic.
extern int aic_debug;
enum : int { AIC_SHOWSTART = 0x04, AIC_SHOWMISC = 0x08, AIC_SHOWTRACE = 0x10, AIC_SHOWPROBE = 0x20, AIC_PANIC_WARN = 0x40 };

// ---- aic6360.cc
[[nodiscard]] int aic_find(bus_space_tag iot, bus_space_handle ioh);
void aicattach(aic_softc* sc);
int aic_activate(device* self, int event);
int aic_detach(device* self, int flags);
void aic_init(aic_softc* sc, int bus_reset);
void aic_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg);
void aic_minphys(buf* bp);
void aic_timeout(void* arg);
void aic_sched(aic_softc* sc);
void aic_select(aic_softc* sc, aic_acb* acb);
void aic_done(aic_softc* sc, aic_acb* acb);
void aic_request_sense(aic_softc* sc, aic_acb* acb);
void aic_dequeue(aic_softc* sc, aic_acb* acb);
void aic_dump_registers(aic_softc* sc);
void aic_dump_state(aic_softc* sc);
void aic_print_queues(aic_softc* sc);
// A warning that panics under AIC_PANIC_WARN.
void aic_warned();

// ---- aic6360_intr.cc
int aicintr(void* arg);
// The nexus the caller needs; without one prints the assertion line and returns false (the
// caller resets the bus).
bool aic_nexus_ok(aic_softc* sc, int line);
// Raises ATN when nothing is pending yet, then adds the messages.
void aic_sched_msgout(aic_softc* sc, uint8_t m);

// ---- aic_isa.cc
extern const cfattach aic_isa_ca;
extern const cfattach aic_isapnp_ca;
extern cfdriver aic_cd;
int aic_isa_match(device* parent, cfdata* cf, void* aux);
void aic_isa_attach(device* parent, device* self, void* aux);
int aic_isapnp_match(device* parent, cfdata* cf, void* aux);
void aic_isapnp_attach(device* parent, device* self, void* aux);
