// The NCR 53C9x SCSI core: a host adapter of the SCSI mid-layer over the 53C9x family of
// protocol chips. The core knows the chip's registers, commands and phase sequencing; a bus
// front end supplies register access and the DMA engine through the glue table, fills the
// chip facts and calls ncr53c9x_attach.
//
// Its records: the controller (one per chip), a target record per target 0-7, a LUN record
// per addressed LUN (allocated on first use, freed when idle for ten minutes or after a
// selection time-out), and an ECB per command (from the "ncr53c9x_ecb" pool).
//
// Rules:
// - Every entry point runs at IPL_BIO: the interrupt routine by its establishment, the
//   request entry, the callouts and polling by raising the level around queue and state
//   changes. One processor; the level is the lock.
// - The glue's operations are called only from the core, at IPL_BIO.
// - An ECB is on the ready queue (ECB_READY), or is the nexus, or sits in its LUN's untagged
//   or tagged slot, until ncr53c9x_done frees it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/callout.h"
#include "core/lib/queue.h"
#include "core/subr_autoconf.h"
#include "core/util.h"
#include "dev/scsipi/scsipiconf.h"
#include "dev/storage/ncr53c9xreg.h"

struct ncr53c9x_softc;
struct pool;

// The front end's operations, slots in this order. The core calls nothing of the front end
// except through these.
struct ncr53c9x_glue {
    uint8_t (*gl_read_reg)(ncr53c9x_softc* sc, int reg);
    void (*gl_write_reg)(ncr53c9x_softc* sc, int reg, uint8_t v);
    // Non-zero when the chip or its DMA engine wants service.
    int (*gl_dma_isintr)(ncr53c9x_softc* sc);
    // The DMA engine idle and reset.
    void (*gl_dma_reset)(ncr53c9x_softc* sc);
    // Called while DMA is active and the chip interrupted: finishes the transfer and advances
    // the pointer and length the last set-up was given. -1 on a DMA error, else 0.
    int (*gl_dma_intr)(ncr53c9x_softc* sc);
    // Prepares a transfer of at most *dmasize bytes from or to *addr (datain 1: to memory);
    // may lower *dmasize. The front end keeps addr and len and advances them when the DMA
    // ends. 0, or an error when nothing was prepared.
    int (*gl_dma_setup)(ncr53c9x_softc* sc, uint8_t** addr, int32_t* len, int datain, uint32_t* dmasize);
    void (*gl_dma_go)(ncr53c9x_softc* sc);
    void (*gl_dma_stop)(ncr53c9x_softc* sc);
    // Non-zero while a set-up transfer has not been finished.
    int (*gl_dma_isactive)(ncr53c9x_softc* sc);
    // Optional (null): called after the interrupt register was read.
    void (*gl_clear_latched_intr)(ncr53c9x_softc* sc);
};

// Chip variants (the front end sets one), in the order of ncr53c9x_variant_names.
enum : int {
    NCR_VARIANT_ESP100 = 0,
    NCR_VARIANT_ESP100A = 1,
    NCR_VARIANT_ESP200 = 2,
    NCR_VARIANT_NCR53C94 = 3,
    NCR_VARIANT_NCR53C96 = 4,
    NCR_VARIANT_ESP406 = 5,
    NCR_VARIANT_FAS408 = 6,
    NCR_VARIANT_FAS216 = 7,
    NCR_VARIANT_AM53C974 = 8,
    NCR_VARIANT_FAS366 = 9,
    NCR_VARIANT_NCR53C90_86C01 = 10,
    NCR_VARIANT_MAX = 11,
};
extern const char* const ncr53c9x_variant_names[NCR_VARIANT_MAX];

// Feature bits.
enum : int {
    NCR_F_HASCFG3 = 0x01,
    NCR_F_FASTSCSI = 0x02,
    NCR_F_DMASELECT = 0x04,                // the DMA engine sends selection bytes and commands
    NCR_F_SELATN3 = 0x08,
};

// Adapter states.
enum : uint8_t {
    NCR_UNINIT = 0,
    NCR_IDLE = 1,
    NCR_SELECTING = 2,
    NCR_RESELECTED = 3,                    // reselection seen, IDENTIFY not yet complete
    NCR_IDENTIFIED = 4,                    // IDENTIFY seen, waiting for the tag message
    NCR_CONNECTED = 5,
    NCR_DISCONNECT = 6,                    // the target sent DISCONNECT
    NCR_CMDCOMPLETE = 7,
    NCR_CLEANING = 8,                      // commands being cancelled
    NCR_SBR = 9,                           // bus reset issued, waiting for it
};

// Controller flags.
enum : uint8_t {
    NCR_DROP_MSGI = 0x01,                  // drop the rest of the incoming message
    NCR_ABORTING = 0x02,                   // a BUS DEVICE RESET or ABORT was sent
    NCR_SYNCHNEGO = 0x08,                  // synchronous negotiation started by us
    NCR_ICCS = 0x10,                       // command-complete sequence in progress
    NCR_WAITI = 0x20,                      // waiting for a message byte
    NCR_ATN = 0x40,                        // ATN raised for a pending message
    NCR_EXPECT_ILLCMD = 0x80,              // the ESP100 reselection work-around
};

// Messages to send, lowest bit first, one per message-out phase.
enum : uint16_t {
    SEND_DEV_RESET = 0x001,
    SEND_PARITY_ERROR = 0x002,
    SEND_INIT_DET_ERR = 0x004,
    SEND_REJECT = 0x008,
    SEND_IDENTIFY = 0x010,
    SEND_ABORT = 0x020,
    SEND_WDTR = 0x040,
    SEND_SDTR = 0x080,
    SEND_TAG = 0x100,
};

// Configuration-row flags, per target: bits 0-7 no disconnection, 8-15 no synchronous
// transfer, 16-23 no tagged queueing.
constexpr int ncr_cf_nodisc(int t) { return 1 << t; }
constexpr int ncr_cf_nosync(int t) { return 1 << (t + 8); }
constexpr int ncr_cf_notag(int t) { return 1 << (t + 16); }

constexpr int NCR_NTARG = 8;
constexpr int NCR_NLUN = 8;
constexpr int NCR_NTAGS = 256;
constexpr int NCR_MSGOUT_LEN = 8;          // the message-out buffer
constexpr int NCR_MSGIN_LEN = 9;           // 8 message bytes, and the selection id in front
constexpr int NCR_MAX_MSG_LEN = 8;
constexpr int NCR_SENSE_TIMEOUT = 1000;    // ms
constexpr int NCR_ABORT_TIMEOUT = 2000;    // ms
constexpr int NCR_SENSE_LEN = 32;
constexpr int NCR_CMDBLK_LEN = 12;         // the longest command an ECB carries

// ECB flags.
enum : int {
    ECB_ALLOC = 0x01,
    ECB_READY = 0x02,                      // on the ready queue
    ECB_SENSE = 0x04,                      // a REQUEST SENSE
    ECB_ABORT = 0x40,                      // being aborted
    ECB_RESET = 0x80,                      // send BUS DEVICE RESET
    ECB_TENTATIVE_DONE = 0x100,            // all data moved before a DISCONNECT
};

// One command. The three message bytes lie directly before the command block, so that the
// IDENTIFY and tag bytes go out with the command in one piece.
struct ncr53c9x_ecb {                      // 52 bytes, fields in this order
    list_link<ncr53c9x_ecb> chain;         // on the ready queue
    scsipi_xfer* xs;
    int flags;                             // ECB_*
    int timeout;                           // ms
    struct {
        uint8_t msg[3];                    // IDENTIFY, tag message, tag id
        uint8_t cmd[NCR_CMDBLK_LEN];
    } cmd;
    uint8_t* daddr;                        // saved data pointer
    int clen;                              // command length
    int dleft;                             // bytes left (saved pointer state)
    uint8_t status;                        // SCSI status byte
    uint8_t tag[2];                        // tag message and tag id; tag[0] 0: untagged
};
static_assert(size_is<ncr53c9x_ecb, 52>() && offsetof(ncr53c9x_ecb, cmd) == 20 &&
              offsetof(ncr53c9x_ecb, daddr) == 36);

using ncr53c9x_ecb_queue = tailq_head<ncr53c9x_ecb, &ncr53c9x_ecb::chain>;

// LUN busy states.
enum : uint8_t { LUN_FREE = 0, LUN_BUSY = 1, LUN_SENSE = 2 };

// One LUN of a target.
struct ncr53c9x_linfo {                    // 1052 bytes, fields in this order
    int64_t lun;
    list_link<ncr53c9x_linfo> link;        // on its target's list
    int32_t last_used;                     // seconds
    uint16_t used;                         // tagged commands outstanding (up to 256)
    uint8_t busy;                          // LUN_*
    ncr53c9x_ecb* untagged;
    ncr53c9x_ecb* queued[NCR_NTAGS];       // by tag id
};
static_assert(size_is<ncr53c9x_linfo, 1052>() && offsetof(ncr53c9x_linfo, untagged) == 24);

using ncr53c9x_lun_list = list_head<ncr53c9x_linfo, &ncr53c9x_linfo::link>;

// Target flags.
enum : uint8_t {
    T_NEGOTIATE = 0x02,                    // negotiate synchronous transfer at the next selection
    T_SYNCMODE = 0x08,                     // synchronous mode is on
    T_SYNCHOFF = 0x10,                     // synchronous transfer permanently off
    T_RSELECTOFF = 0x20,                   // the target may not disconnect
    T_TAG = 0x40,                          // tagged queueing on
    T_WIDE = 0x80,                         // negotiate wide transfer
};

struct ncr53c9x_tinfo {                    // one per target, fields in this order
    int cmds;                              // commands completed
    int dconns;                            // disconnects
    int senses;                            // REQUEST SENSEs sent
    uint8_t flags;                         // T_*
    uint8_t period;                        // sync factor (4 ns units)
    uint8_t offset;
    uint8_t cfg3;                          // extra configuration-3 bits
    uint8_t width;                         // 1: 16 bits
    ncr53c9x_lun_list luns;
    ncr53c9x_linfo* lun[NCR_NLUN];         // LUNs 0-7 directly
};

struct ncr53c9x_softc {                    // fields in this order
    device sc_dev;
    uint64_t sc_intrcnt;                   // passes of the interrupt loop
    scsipi_adapter sc_adapter;
    scsipi_channel sc_channel;
    device* sc_child;                      // the SCSI bus
    callout sc_watchdog;                   // the one-minute watch
    const ncr53c9x_glue* sc_glue;
    int sc_cfflags;                        // from the configuration row
    // Shadows of write-only registers.
    uint8_t sc_cfg1, sc_cfg2, sc_cfg3, sc_cfg3_fscsi, sc_cfg4, sc_cfg5;
    uint8_t sc_ccf;                        // clock conversion factor
    uint8_t sc_timeout;                    // selection time-out
    // The registers read at the last interrupt.
    uint8_t sc_espintr, sc_espstat, sc_espstep, sc_espstat2;
    uint8_t sc_espfflags;
    ncr53c9x_ecb_queue ready_list;
    ncr53c9x_ecb* sc_nexus;                // the ECB on the bus, or none
    ncr53c9x_tinfo sc_tinfo[NCR_NTARG];
    // The current nexus's data pointer and bytes left (negative: the target sent more).
    uint8_t* sc_dp;
    int32_t sc_dleft;
    int sc_phase, sc_prevphase;
    uint8_t sc_state;                      // NCR_UNINIT ...
    uint8_t sc_flags;                      // NCR_DROP_MSGI ...
    uint8_t sc_selid;                      // the selection id byte of a reselection
    uint8_t sc_lastcmd;
    uint16_t sc_msgify;                    // the IDENTIFY of the reselection in progress
    uint16_t sc_msgout;                    // the message being sent (SEND_*)
    uint16_t sc_msgpriq;                   // pending messages
    uint16_t sc_msgoutq;                   // sent in this message-out phase
    uint8_t* sc_omess;                     // message-out buffer, NCR_MSGOUT_LEN bytes
    uint8_t* sc_omp;
    int32_t sc_omlen;
    uint8_t* sc_imess;                     // message-in buffer, NCR_MSGIN_LEN bytes
    uint8_t* sc_imp;
    int32_t sc_imlen;
    uint8_t* sc_cmdp;                      // a command sent by DMA
    int32_t sc_cmdlen;
    // Chip facts, set by the front end.
    int sc_freq;                           // MHz
    int sc_id;                             // own SCSI id
    int sc_rev;                            // NCR_VARIANT_*
    int sc_features;                       // NCR_F_*
    int sc_minsync;                        // sync factor; 0: no synchronous transfers
    int sc_maxxfer;                        // bytes per DMA
    // Whether the message buffers were allocated here (freed by detach).
    bool sc_own_omess, sc_own_imess;
};

// Debug trace mask: 0x04 requests, 0x08 interrupt registers and miscellany, 0x10 routine
// entries, 0x40 bus phases, 0x100 every chip command, 0x200 messages. 0 by default.
extern int ncr53c9x_debug;
enum : int {
    NCR_SHOWREQ = 0x04, NCR_SHOWINTS = 0x08, NCR_SHOWTRAC = 0x10, NCR_SHOWPHASE = 0x40,
    NCR_SHOWCMDS = 0x100, NCR_SHOWMSGS = 0x200, NCR_SHOWDMA = 0x80,
};

// ---- Register access through the glue.
inline uint8_t ncr_read_reg(ncr53c9x_softc* sc, int reg) { return sc->sc_glue->gl_read_reg(sc, reg); }
inline void ncr_write_reg(ncr53c9x_softc* sc, int reg, uint8_t v) { sc->sc_glue->gl_write_reg(sc, reg, v); }
// Issues a chip command and remembers it as the last one; `site` names the caller in traces.
void ncr53c9x_cmd(ncr53c9x_softc* sc, uint8_t cmd, int site = __builtin_LINE());
// Writes the transfer count: low, middle, and the high byte with the 24-bit count (and a 0
// to register 15 on the FAS366).
void ncr53c9x_set_count(ncr53c9x_softc* sc, uint32_t count);
// Whether the chip is a FAS366 (its FIFO is 16 bits wide, its ids are numbers).
inline bool ncr_is_fas366(const ncr53c9x_softc* sc) { return sc->sc_rev == NCR_VARIANT_FAS366; }

// ---- Glue, initialisation and reset (ncr53c9x.cc).
void ncr53c9x_attach(ncr53c9x_softc* sc);
[[nodiscard]] int ncr53c9x_detach(ncr53c9x_softc* sc, int flags);
void ncr53c9x_init(ncr53c9x_softc* sc, int doreset);
void ncr53c9x_reset(ncr53c9x_softc* sc);
void ncr53c9x_scsi_reset(ncr53c9x_softc* sc);
int ncr53c9x_scsipi_ioctl(scsipi_channel* chan, uint32_t cmd, void* data, int flags, proc* p);
void ncr53c9x_watch(void* arg);
// Status, step, status 2 (FAS366) and then the interrupt register, in this order (reading
// the interrupt register clears it); the phase from them.
void ncr53c9x_readregs(ncr53c9x_softc* sc);
void ncr53c9x_wrfifo(ncr53c9x_softc* sc, const uint8_t* p, int len);
void ncr53c9x_flushfifo(ncr53c9x_softc* sc);
// how: 0 start afresh, 1 append. The message-in count after the read.
enum : int { NCR_RDFIFO_START = 0, NCR_RDFIFO_CONTINUE = 1 };
int ncr53c9x_rdfifo(ncr53c9x_softc* sc, int how);
// The pool every controller takes its ECBs from (made by the first ncr53c9x_init).
extern pool ncr53c9x_ecb_pool;

// ---- Commands (ncr53c9x.cc).
void ncr53c9x_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg);
ncr53c9x_ecb* ncr53c9x_get_ecb(ncr53c9x_softc* sc, uint32_t control);
void ncr53c9x_free_ecb(ncr53c9x_softc* sc, ncr53c9x_ecb* ecb);
void ncr53c9x_sched(ncr53c9x_softc* sc);
void ncr53c9x_select(ncr53c9x_softc* sc, ncr53c9x_ecb* ecb);
int ncr53c9x_poll(ncr53c9x_softc* sc, scsipi_xfer* xs, int count);
void ncr53c9x_done(ncr53c9x_softc* sc, ncr53c9x_ecb* ecb);
void ncr53c9x_request_sense(ncr53c9x_softc* sc, ncr53c9x_ecb* ecb);
void ncr53c9x_dequeue(ncr53c9x_softc* sc, ncr53c9x_ecb* ecb);
void ncr53c9x_timeout(void* arg);
void ncr53c9x_abort(ncr53c9x_softc* sc, ncr53c9x_ecb* ecb);
void ncr53c9x_update_xfer_mode(ncr53c9x_softc* sc, int target);
ncr53c9x_linfo* ncr53c9x_lun_lookup(ncr53c9x_tinfo* ti, int64_t lun);
// Unlinks and frees a LUN record (its direct-table slot cleared).
void ncr53c9x_free_linfo(ncr53c9x_tinfo* ti, ncr53c9x_linfo* li);
// The callout ticks of a time-out in ms.
constexpr int ncr_mstohz(int ms, int hz) { return ms < 0x20000 ? ms * hz / 1000 : ms / 1000 * hz; }
static_assert(ncr_mstohz(1000, 100) == 100 && ncr_mstohz(0x20000, 100) == 13100);

// ---- The interrupt routine (ncr53c9x_intr.cc).
int ncr53c9x_intr(void* arg);

// ---- Messages and negotiation (ncr53c9x_msg.cc).
void ncr53c9x_sched_msgout(ncr53c9x_softc* sc, uint16_t m);
void ncr53c9x_msgin(ncr53c9x_softc* sc);
void ncr53c9x_msgout(ncr53c9x_softc* sc);
int ncr53c9x_reselect(ncr53c9x_softc* sc, int message, int tagtype, int tagid);
void ncr53c9x_setsync(ncr53c9x_softc* sc, ncr53c9x_tinfo* ti);
// Clocks per byte for a sync factor at the chip's frequency, and back.
int ncr53c9x_stp2cpb(const ncr53c9x_softc* sc, int period);
int ncr53c9x_cpb2stp(const ncr53c9x_softc* sc, int cpb);
