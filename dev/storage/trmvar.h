// trm: the Tekram DC395U, DC395UW/F and DC315/U PCI SCSI host adapters (TRM-S1040 chip). A
// complete driver: the chip runs one bus step per command and interrupts; the driver's
// software sequencer finishes the phase that ended and starts the one the target asks for.
// Data moves by bus-master DMA through a scatter/gather list per SRB; the serial EEPROM
// holds the own id and the per-target settings, and a damaged image is rewritten with the
// defaults.
//
// Rules:
// - Queues, lun records and the active SRB change only at IPL_BIO; the interrupt handler
//   runs there, polled transfers call it from their waiting loop.
// - Every wait on the chip is bounded: the EEPROM's write-ready about 100 ms, a DMA status
//   wait 1 s. A DMA wait that runs out prints its message and resets the SCSI bus, ending
//   the active commands with a time-out.
// - Target ids and tags a reselection names are checked against the target and tag tables
//   before use; an extended message longer than the 6-byte buffer is rejected and dropped.
// - A unit's untagged SRB is the one it runs (connected; or busy 1: disconnected, or taken
//   off the bus by a reset and left to its time-out) or one waiting on the ready list (busy
//   0, or 2 for its request sense); an SRB back on the free list is no unit's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "core/lib/queue.h"
#include "core/subr_autoconf.h"
#include "dev/scsipi/scsipiconf.h"

struct intr_handler;

// ---- Registers.
enum : uint32_t {
    TRM_SCSI_STATUS = 0x80,                // 16: read status, write control
    TRM_SCSI_FIFOCNT = 0x82,
    TRM_SCSI_INTSTATUS = 0x84,             // read; write: synchronous offset
    TRM_SCSI_OFFSET = 0x84,
    TRM_SCSI_SYNC = 0x85,
    TRM_SCSI_TARGETID = 0x86,
    TRM_SCSI_HOSTID = 0x87,                // write; read: the reselection's IDENTIFY
    TRM_SCSI_IDMSG = 0x87,
    TRM_SCSI_COUNTER = 0x88,               // 32
    TRM_SCSI_INTEN = 0x8c,
    TRM_SCSI_CONFIG0 = 0x8d,
    TRM_SCSI_CONFIG1 = 0x8e,
    TRM_SCSI_COMMAND = 0x90,
    TRM_SCSI_TIMEOUT = 0x91,
    TRM_SCSI_FIFO = 0x98,
    TRM_DMA_COMMAND = 0xa0,
    TRM_DMA_CONTROL = 0xa1,
    TRM_DMA_FIFOSTAT = 0xa2,
    TRM_DMA_STATUS = 0xa3,
    TRM_DMA_INTEN = 0xa4,
    TRM_DMA_CONFIG = 0xa6,                 // 16
    TRM_DMA_XCNT = 0xa8,                   // 32
    TRM_DMA_XLOWADDR = 0xb0,
    TRM_DMA_XHIGHADDR = 0xb4,
    TRM_GEN_CONTROL = 0xd4,
    TRM_GEN_STATUS = 0xd5,
    TRM_GEN_NVRAM = 0xd6,
    TRM_NPORTS = 0x100,
};
// SCSI status (read).
enum : uint16_t { SCSIINTERRUPT = 0x80, PARITYERROR = 0x08, SCSIXFERCNT_2_ZERO = 0x100, SCSIXFERDONE = 0x800,
                  PHASEMASK = 0x07 };
// SCSI control (write).
enum : uint16_t { DO_CLRATN = 0x400, DO_SETATN = 0x200, DO_RSTMODULE = 0x10, DO_RSTSCSI = 0x08, DO_CLRFIFO = 0x04,
                  DO_DATALATCH = 0x02, DO_HWRESELECT = 0x01 };
// Interrupt status.
enum : uint8_t { INT_SELTIMEOUT = 0x20, INT_DISCONNECT = 0x10, INT_RESELECTED = 0x08, INT_SCSIRESET = 0x04,
                 INT_BUSSERVICE = 0x02, INT_CMDDONE = 0x01 };
// SCSI commands.
enum : uint8_t { SCMD_COMP = 0x12, SCMD_SEL_ATN = 0x60, SCMD_SEL_ATN3 = 0x64, SCMD_SEL_ATNSTOP = 0xb8,
                 SCMD_FIFO_OUT = 0xc0, SCMD_DMA_OUT = 0xc1, SCMD_FIFO_IN = 0xc2, SCMD_DMA_IN = 0xc3,
                 SCMD_MSGACCEPT = 0xd8 };
// DMA.
enum : uint8_t { DMACMD_DIR_IN = 0x01, DMACMD_SG = 0x02, DMA_STOP = 0x08, DMA_CLRFIFO = 0x02, DMA_START = 0x01,
                 DMA_FIFO_EMPTY = 0x80, DMA_XFER_DONE = 0x02 };
enum : uint8_t { FIFO_EMPTY = 0x40, FIFO_COUNT = 0x1f };
enum : uint8_t { GSTAT_WIDECARD = 0x02, GCTRL_LED = 0x80, GCTRL_EEPROM = 0x10 };
enum : uint8_t { NVR_BITOUT = 0x08, NVR_BITIN = 0x04, NVR_CLOCK = 0x02, NVR_SELECT = 0x01 };

// ---- Records.
constexpr int TRM_MAX_SRB = 32;
constexpr int TRM_MAX_TARGETS = 16;
constexpr int TRM_MAX_LUNS = 8;
constexpr int TRM_MAX_SG_ENTRIES = 17;
constexpr uint32_t TRM_MAXPHYS = 65536;
constexpr int TRM_MSG_LEN = 6;

struct trm_sg_entry {
    uint32_t address;
    uint32_t length;
};
static_assert(sizeof(trm_sg_entry) == 8);
constexpr uint32_t TRM_SG_SIZE = TRM_MAX_SG_ENTRIES * sizeof(trm_sg_entry);
static_assert(TRM_SG_SIZE == 136);

// Bus states and phases.
enum : int { TRM_IDLE = 0, TRM_READY = 2, TRM_MSGOUT = 3, TRM_MSGIN = 4, TRM_EXTEND_MSGIN = 5, TRM_COMMAND = 6,
             TRM_START = 7, TRM_DISCONNECTED = 8, TRM_DATA_XFER = 9, TRM_XFERPAD = 10, TRM_STATUS = 11,
             TRM_COMPLETED = 12, TRM_ABORT_SENT = 13, TRM_UNEXPECT_RESEL = 14 };
enum : int { PH_DATA_OUT = 0, PH_DATA_IN = 1, PH_COMMAND = 2, PH_STATUS = 3, PH_BUS_FREE = 5, PH_MSG_OUT = 6,
             PH_MSG_IN = 7 };
// Run flags.
enum : int { RESET_DEV = 0x01, RESET_DONE = 0x04, WAIT_TAGMSG = 0x08 };
// Target flags.
enum : int { SYNC_ENABLE = 0x01, SYNC_NEGO_DOING = 0x02, SYNC_NEGO_DONE = 0x04, WIDE_NEGO_ENABLE = 0x08,
             WIDE_NEGO_DOING = 0x10, WIDE_NEGO_DONE = 0x20, USE_TAG_QUEUING = 0x40, NO_RESELECT = 0x80 };
// Target configuration (EEPROM).
enum : uint8_t { NTC_DO_SYNC_NEGO = 0x02, NTC_DO_DISCONNECT = 0x04, NTC_DO_WIDE_NEGO = 0x20 };
// Synchronous control.
enum : uint8_t { WIDE_SYNC = 0x10, ALT_SYNC = 0x08, PERIOD_MASK = 0x07 };
// SRB flags and statuses.
enum : int { AUTO_REQSENSE = 0x01, PARITY_ERROR = 0x02, SRB_TIMEOUT = 0x04 };
enum : int { H_SEL_TIMEOUT = 0x11, H_OVER_UNDER_RUN = 0x12 };
constexpr uint8_t SCSI_SEL_TIMEOUT = 0xff;

struct trm_srb {                           // fields in this order
    list_link<trm_srb> next;
    trm_sg_entry* sgentry;
    scsipi_xfer* xs;
    bus_dmamap_t dmap;
    uint32_t sgoffset;
    uint32_t buflen;                       // bytes left
    uint32_t sgaddr;
    int sgcnt;
    int sgindex;
    int hastat;
    int tastat;
    int flag;                              // AUTO_REQSENSE, PARITY_ERROR, SRB_TIMEOUT
    int cmdlen;
    uint8_t cmd[12];
    uint8_t tag[2];
};
using trm_srb_list = tailq_head<trm_srb, &trm_srb::next>;

struct trm_linfo {
    int used;                              // tagged commands
    int busy;                              // 0 idle, 1 running, 2 request sense
    trm_srb* untagged;
    trm_srb* queued[TRM_MAX_SRB];
};

struct trm_tinfo {
    int flag;
    trm_linfo* linfo[TRM_MAX_LUNS];
    uint8_t config0;
    uint8_t period;
    uint8_t synctl;
    uint8_t offset;
};

struct trm_softc {                         // fields in this order
    device sc_dev;
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    bus_dma_tag* sc_dmat;
    bus_dmamap_t sc_dmamap;
    trm_srb* sc_actsrb;
    trm_tinfo sc_tinfo[TRM_MAX_TARGETS];
    trm_srb_list sc_freesrb, sc_readysrb;
    trm_srb* sc_srb;
    trm_sg_entry* sc_sglist;
    int sc_maxid;
    scsipi_channel sc_channel;
    scsipi_adapter sc_adapter;
    int sc_id;
    int sc_state;
    int sc_phase;
    int sc_config;                         // HCC_WIDE_CARD
    int sc_flag;                           // run flags
    int sc_msgcnt;
    int resel_target, resel_lun;
    uint8_t* sc_msg;                       // next free byte of sc_msgbuf
    uint8_t sc_msgbuf[TRM_MSG_LEN];
    intr_handler* sc_ih;
    bus_dma_segment sc_sgseg;
    bool sc_msg_drop;                      // the rest of a message too long for the buffer is dropped
};
enum : int { HCC_WIDE_CARD = 0x20 };

extern const uint8_t trm_clock_period[8];

// The EEPROM image.
struct trm_nvram {                         // 128 bytes, fields in this order
    uint8_t subvendor_id[2];
    uint8_t subsys_id[2];
    uint8_t subclass;
    uint8_t vendor_id[2];
    uint8_t device_id[2];
    uint8_t reserved0;
    struct {
        uint8_t config0, period, config2, config3;
    } target[TRM_MAX_TARGETS];
    uint8_t scsi_id;
    uint8_t channel_cfg;
    uint8_t delay_time;
    uint8_t max_tag;
    uint8_t reserved1;
    uint8_t boot_target, boot_lun, reserved2;
    uint8_t reserved3[44];
    uint8_t checksum[2];
};
static_assert(sizeof(trm_nvram) == 128 && offsetof(trm_nvram, target) == 10 && offsetof(trm_nvram, scsi_id) == 74 &&
              offsetof(trm_nvram, checksum) == 126);
constexpr uint16_t TRM_NVRAM_SUM = 0x1234;

// ---- trm.cc
extern const cfattach trm_ca;
extern cfdriver trm_cd;
int trm_match(device* parent, cfdata* cf, void* aux);
void trm_attach(device* parent, device* self, void* aux);
void trm_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg);
void trm_reset_adapter(trm_softc* sc);
void trm_reset_bus(trm_softc* sc);
void trm_read_seeprom(trm_softc* sc, trm_nvram* eeprom);
void trm_start_next(trm_softc* sc);
void trm_select_target(trm_softc* sc, trm_srb* srb);
void trm_done(trm_softc* sc, trm_srb* srb);
void trm_release_lun(trm_softc* sc, trm_srb* srb);
void trm_timeout(void* arg);
void trm_announce_xfer_mode(trm_softc* sc, int target);
// A DMA wait ran out: the message, the active and disconnected commands end with a time-out,
// the bus is reset.
void trm_wait_expired(trm_softc* sc, const char* what);
// IPL_BIO. The connected command left the bus without ending (it disconnected, or a reset
// took it off): it is no longer active but stays its unit's running one (busy 1, its request
// sense too) until it is reselected or its time-out ends it.
void trm_drop_active(trm_softc* sc);

// ---- trm_intr.cc
int trm_intr(void* arg);
