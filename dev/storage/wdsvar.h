// wds: a family of ISA bus-master SCSI host adapters that exchange work with the host
// through 16 outgoing and 16 incoming mailboxes in host memory, each naming a command block
// (SCB) by its 24-bit physical address; commands to the board itself go byte by byte
// through a command port. The SCBs are single-segment or scatter/gather according to the
// firmware revision.
//
// Rules:
// - Mailbox, SCB list and hash work runs at IPL_BIO; nothing here sleeps, and every wait on
//   the board is bounded.
// - An SCB is free, waiting, started (in an outgoing mailbox) or completed.
// - A missing mailbox page, SCB or map fails the attach with its message; it never stops
//   the system.
// - A command that times out twice is not left with the board: the board is reset and
//   initialised again, that transfer ends with a time-out and every other outstanding one
//   with a reset error, and the channel is thawed.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "core/lib/queue.h"
#include "core/subr_autoconf.h"
#include "dev/scsipi/scsipiconf.h"

struct intr_handler;

constexpr int WDS_NPORTS = 8;
constexpr int WDS_MBX_SIZE = 16;
constexpr int WDS_SCB_MAX = 32;
constexpr int WDS_NSEG = 17;
constexpr uint32_t WDS_MAXXFER = 65536;

// ---- Ports.
enum : uint32_t { WDS_STAT = 0, WDS_CMD = 0, WDS_IRQSTAT = 1, WDS_IRQACK = 1, WDS_HCR = 2 };
enum : uint8_t { WDSS_IRQ = 0x80, WDSS_RDY = 0x40, WDSS_REJ = 0x20, WDSS_INIT = 0x10 };
enum : uint8_t { WDSI_MASK = 0xc0, WDSI_MFREE = 0x80, WDSI_MSVC = 0xc0 };
enum : uint8_t { WDSH_ASCRESET = 0x03, WDSH_DRQEN = 0x04, WDSH_IRQEN = 0x08 };

// ---- Board commands.
enum : uint8_t { WDSC_NOOP = 0x00, WDSC_INIT = 0x01, WDSC_DISUNSOL = 0x02, WDSC_IRQMFREE = 0x04,
                 WDSC_MSTART = 0x80 };
// ---- SCB opcodes.
enum : uint8_t { WDS_OP_SCSI = 0x00, WDS_OP_SCSI_SG = 0x01, WDS_OP_GETFW = 0x8c };

// ---- Mailboxes: 24-bit SCB addresses, most significant byte first.
struct wds_mbx_out {
    uint8_t cmd;                           // 0 free, 1 start
    uint8_t scb_addr[3];
};
struct wds_mbx_in {
    uint8_t stat;                          // 0 empty
    uint8_t scb_addr[3];
};
struct wds_mbx {
    wds_mbx_out mbo[WDS_MBX_SIZE];
    wds_mbx_in mbi[WDS_MBX_SIZE];
    wds_mbx_out* cmbo;                     // next outgoing mailbox to reclaim
    wds_mbx_out* tmbo;                     // next outgoing mailbox to use
    wds_mbx_in* tmbi;                      // next incoming mailbox to read
};
static_assert(sizeof(wds_mbx) == 140);

// ---- SCBs.
struct wds_scat_gath {
    uint8_t seg_len[3];
    uint8_t seg_addr[3];
};
struct wds_scb_hw {                        // what the board reads and writes
    uint8_t opcode;
    uint8_t targ;                          // target << 5 | LUN (firmware reply: major revision)
    uint8_t scb[12];                       // the CDB (firmware reply: minor, then text)
    uint8_t stat;                          // SCSI status, set by the board
    uint8_t venderr;                       // vendor error code, set by the board
    uint8_t len[3];                        // data or list length
    uint8_t data[3];                       // data or list address
    uint8_t linkaddr[3];                   // cleared
    uint8_t write;                         // 0x80: data in
    uint8_t pad[6];
    uint8_t scb2[32];                      // the second command block
    wds_scat_gath scat_gath[WDS_NSEG];
};
static_assert(sizeof(wds_scb_hw) == 166 && offsetof(wds_scb_hw, scb2) == 32 &&
              offsetof(wds_scb_hw, scat_gath) == 64);
constexpr uint32_t WDS_SCB_SG_OFF = 64, WDS_SCB_ALIAS_OFF = 32;

struct wds_scb {
    wds_scb_hw hw;                         // first: its physical address is the SCB's
    list_link<wds_scb> link;               // free or waiting list
    wds_scb* nexthash;
    uint32_t hashkey;                      // the SCB's physical address
    scsipi_xfer* xs;                       // none for internal commands
    int flags;                             // WDS_SCB_*
    int timeout;                           // ms
    bus_dmamap_t dmamap_self;              // the whole record, one segment
    bus_dmamap_t dmamap_xfer;
};
enum : int { WDS_SCB_ALLOC = 0x01, WDS_SCB_ABORT = 0x02, WDS_SCB_POLLED = 0x08, WDS_SCB_DONE = 0x20 };
using wds_scb_list = tailq_head<wds_scb, &wds_scb::link>;
constexpr int WDS_SCB_HASH_SIZE = 32;
constexpr uint32_t wds_scb_hash(uint32_t addr) { return (addr >> 9) & (WDS_SCB_HASH_SIZE - 1); }

// ---- The board's record.
struct wds_softc {
    device sc_dev;
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    bus_dma_tag* sc_dmat;
    bus_dmamap_t sc_dmamap_mbox;
    intr_handler* sc_ih;
    wds_mbx* sc_mbx;                       // the mailbox page, SCBs after the structure
    wds_scb* sc_scbhash[WDS_SCB_HASH_SIZE];
    wds_scb_list sc_free_scb, sc_waiting_scb;
    int sc_numscbs;
    int sc_mbofull;
    scsipi_adapter sc_adapter;
    scsipi_channel sc_channel;
    int sc_revision;
    int sc_maxsegs;                        // 1, or WDS_NSEG from revision 0x800
};

struct wds_probe_data {
    int sc_scsi_dev;
};

int wds_match(device* parent, cfdata* cf, void* aux);
void wds_attach(device* parent, device* self, void* aux);
int wds_find(bus_space_tag iot, bus_space_handle ioh, wds_probe_data* sc);
// 0 when every byte was taken, 1 when the board refused one or never got ready.
int wds_cmd(bus_space_tag iot, bus_space_handle ioh, const uint8_t* bytes, int count);
int wdsintr(void* arg);
void wds_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg);
wds_scb* wds_scb_phys_kv(wds_softc* sc, uint32_t addr);
void wds_timeout(void* arg);
int wds_poll(wds_softc* sc, scsipi_xfer* xs, int count);
int wds_ipoll(wds_softc* sc, wds_scb* scb, int count);
extern cfdriver wds_cd;
extern const cfattach wds_ca;
