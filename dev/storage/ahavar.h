// aha: Adaptec AHA-154x SCSI host adapters (and the 1540/1640/1740 boards that answer the
// same command set), driven through their mailbox interface. The core is bus-independent:
// an ISA and an ISA Plug-and-Play front end map the four ports, cascade the board's DMA
// channel, establish aha_intr and call aha_find, then aha_attach.
//
// Everything the board sees is 24-bit and big-endian: 16 outgoing and 16 incoming
// mailboxes and up to 16 CCBs live in one DMA-safe control area made at attach.
//
// Rules:
// - Queue, mailbox and CCB work runs at IPL_BIO; aha_cmd polls and never sleeps.
// - A CCB is on the free list, on the waiting list, or with the board (allocated, in or
//   past an outgoing mailbox).
// - A command that times out twice is not left with the board: the board is reset and its
//   mailboxes handed over again, that transfer ends with a time-out and every other
//   outstanding one with a reset error, and the channel is thawed.
// - A completion naming a CCB that is not allocated, or a bus address naming no CCB, is
//   reported and skipped.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "core/lib/queue.h"
#include "core/subr_autoconf.h"
#include "dev/scsipi/scsipiconf.h"
#include "dev/storage/mbox_board.h"

struct intr_handler;
struct buf;

// ---- Host commands.
enum : uint8_t {
    AHA_INIT_MBOX = 0x01, AHA_START_SCSI = 0x02, AHA_INQUIRE_REVISION = 0x04, AHA_MBO_INTR_EN = 0x05,
    AHA_INQUIRE_DEVICES = 0x0a, AHA_INQUIRE_CONFIG = 0x0b, AHA_INQUIRE_SETUP = 0x0d, AHA_EXT_BIOS = 0x28,
    AHA_MBX_ENABLE = 0x29,
};
constexpr int AHA_NPORTS = MBOX_NPORTS;

// ---- Mailboxes: 24-bit CCB addresses, most significant byte first.
constexpr int AHA_MBX_SIZE = 16;
struct aha_mbx_out {
    uint8_t cmd;                           // 0 free, 1 start, 2 abort
    uint8_t ccb_addr[3];
};
struct aha_mbx_in {
    uint8_t stat;                          // 0 free; 1 and 4 done; 2 and 3 an abort done
    uint8_t ccb_addr[3];
};
static_assert(sizeof(aha_mbx_out) == 4 && sizeof(aha_mbx_in) == 4);
enum : uint8_t { AHA_MBO_FREE = 0, AHA_MBO_START = 1, AHA_MBO_ABORT = 2 };
enum : uint8_t { AHA_MBI_FREE = 0, AHA_MBI_OK = 1, AHA_MBI_ABORT = 2, AHA_MBI_UNKNOWN = 3, AHA_MBI_ERROR = 4 };

// ---- CCBs.
constexpr int AHA_NSEG = 17;
constexpr uint32_t AHA_MAXXFER = 65536;
struct aha_scat_gath {
    uint8_t seg_len[3];
    uint8_t seg_addr[3];
};
constexpr int aha_cdb_max = 12;            // the board places its sense after the command
struct aha_ccb_hw {                        // what the board reads and writes
    uint8_t opcode;                        // 0x00 no data, 0x02 scatter/gather, 0x81 device reset
    uint8_t lun;                           // bits 5-7 target, 0-2 LUN
    uint8_t scsi_cmd_length;
    uint8_t req_sense_length;              // always 32
    uint8_t data_length[3];
    uint8_t data_addr[3];
    uint8_t link_addr[3];
    uint8_t link_id;
    uint8_t host_stat;
    uint8_t target_stat;
    uint8_t reserved[2];
    uint8_t scsi_cmd[aha_cdb_max + 32];             // the command, then the sense the board writes after it
    aha_scat_gath scat_gath[AHA_NSEG];
};
static_assert(sizeof(aha_ccb_hw) == 164 && offsetof(aha_ccb_hw, scsi_cmd) == 18 &&
              offsetof(aha_ccb_hw, scat_gath) == 62);
enum : uint8_t { AHA_INITIATOR_CCB = 0x00, AHA_INIT_SCAT_GATH_CCB = 0x02, AHA_RESET_CCB = 0x81 };
enum : uint8_t { AHA_HS_OK = 0x00, AHA_HS_SEL_TIMEOUT = 0x11 };
constexpr uint32_t AHA_CCB_SG_OFF = 62;

struct aha_ccb {
    aha_ccb_hw hw;                         // first: its bus address is the CCB's
    list_link<aha_ccb> link;               // free or waiting list
    aha_ccb* nexthash;
    uint32_t hashkey;                      // the CCB's bus address
    scsipi_xfer* xs;
    int flags;                             // AHA_CCB_*
    int timeout;                           // ms
    bus_dmamap_t dmamap_xfer;
};
static_assert(sizeof(aha_ccb) == 196);
enum : int { AHA_CCB_ALLOC = 0x1, AHA_CCB_ABORT = 0x2 };
using aha_ccb_list = tailq_head<aha_ccb, &aha_ccb::link>;

constexpr int AHA_CCB_MAX = 16;
constexpr int AHA_CCB_HASH_SIZE = 16;
constexpr uint32_t aha_ccb_hash(uint32_t addr) { return (addr >> 9) & (AHA_CCB_HASH_SIZE - 1); }

// The DMA-safe control area.
struct aha_control {
    aha_mbx_out mbo[AHA_MBX_SIZE];
    aha_mbx_in mbi[AHA_MBX_SIZE];
    aha_mbx_out* cmbo;                     // host only: next outgoing entry to collect
    aha_mbx_out* tmbo;                     // host only: next outgoing entry to fill
    aha_mbx_in* tmbi;                      // host only: next incoming entry to look at
    aha_ccb ccbs[AHA_CCB_MAX];
};
static_assert(sizeof(aha_control) == 3276);

// ---- The board's record.
struct aha_softc {
    device sc_dev;
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    bus_dma_tag* sc_dmat;
    bus_dmamap_t sc_dmamap_control;
    intr_handler* sc_ih;
    aha_control* sc_control;
    aha_ccb* sc_ccbhash[AHA_CCB_HASH_SIZE];
    aha_ccb_list sc_free_ccb, sc_waiting_ccb;
    int sc_mbofull;
    scsipi_adapter sc_adapter;
    scsipi_channel sc_channel;
    char sc_model[18];
    char sc_firmware[4];
};

struct aha_probe_data {
    int sc_irq, sc_drq, sc_scsi_dev;
};

// ---- The core (aha.cc).
int aha_cmd(bus_space_tag iot, bus_space_handle ioh, aha_softc* sc, int icnt, const uint8_t* ibuf, int ocnt,
            uint8_t* obuf);
int aha_find(bus_space_tag iot, bus_space_handle ioh, aha_probe_data* sc);
void aha_attach(aha_softc* sc, const aha_probe_data* apd);
int aha_intr(void* arg);
void aha_scsi_cmd(scsipi_channel* chan, scsipi_adapter_req req, void* arg);
void aha_minphys(buf* bp);
aha_ccb* aha_ccb_phys_kv(aha_softc* sc, uint32_t addr);
int aha_poll(aha_softc* sc, scsipi_xfer* xs, int count);
void aha_timeout(void* arg);

// ---- Front ends.
extern cfdriver aha_cd;
extern const cfattach aha_isa_ca, aha_isapnp_ca;
int aha_isa_match(device* parent, cfdata* cf, void* aux);
void aha_isa_attach(device* parent, device* self, void* aux);
int aha_isapnp_match(device* parent, cfdata* cf, void* aux);
void aha_isapnp_attach(device* parent, device* self, void* aux);
