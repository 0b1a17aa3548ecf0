// bha: BusLogic BT-series SCSI host adapters, driven through their firmware's mailbox
// interface. The core is bus-independent: a PCI and an ISA front end find the board, map its
// four ports and call bha_find/bha_probe_inquire, then bha_attach.
//
// The board: four byte ports (status/control, command/data, interrupt, and a probe port);
// host commands pass an opcode and parameter bytes through the command port and read reply
// bytes back (bha_cmd). Transfers run through CCBs in host memory: the driver writes a CCB's
// bus address into a ring of outgoing mailboxes and learns of its end from a ring of
// incoming mailboxes.
//
// Rules:
// - Queue, mailbox and CCB work runs at IPL_BIO; bha_cmd polls and never sleeps.
// - A CCB belongs to exactly one of: the allocating list, the free list, the waiting list,
//   or the board (allocated, in or past an outgoing mailbox).
// - A command that times out twice is not left with the board: the board is reset and
//   initialised again, that transfer ends with a time-out and every other outstanding one
//   with a reset error.
// - A completion naming a CCB that is not allocated, or a bus address that names no CCB, is
//   reported and skipped.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "core/subr_autoconf.h"
#include "core/lib/queue.h"
#include "dev/scsipi/scsipiconf.h"

struct intr_handler;
struct buf;

// ---- Ports.
enum : uint32_t { BHA_CTRL_PORT = 0, BHA_STAT_PORT = 0, BHA_CMD_PORT = 1, BHA_DATA_PORT = 1, BHA_INTR_PORT = 2,
                  BHA_EXTGEOM_PORT = 3 };
enum : uint8_t { BHA_CTRL_HRST = 0x80, BHA_CTRL_SRST = 0x40, BHA_CTRL_IRST = 0x20 };
enum : uint8_t { BHA_STAT_IDLE = 0x10, BHA_STAT_CDF = 0x08, BHA_STAT_DF = 0x04, BHA_STAT_READY = 0x30 };
enum : uint8_t { BHA_INTR_ANYINTR = 0x80, BHA_INTR_HACC = 0x04, BHA_INTR_MBOA = 0x02, BHA_INTR_MBIF = 0x01 };
constexpr int BHA_NPORTS = 4;

// ---- Host commands.
enum : uint8_t {
    BHA_START_SCSI = 0x02, BHA_INQUIRE_REVISION = 0x04, BHA_MBO_INTR_EN = 0x05, BHA_INQUIRE_DEVICES = 0x0a,
    BHA_INQUIRE_CONFIG = 0x0b, BHA_INQUIRE_SETUP = 0x0d, BHA_INQUIRE_DEVICES_2 = 0x23, BHA_INIT_EXTENDED_MBOX = 0x81,
    BHA_INQUIRE_REVISION_3 = 0x84, BHA_INQUIRE_REVISION_4 = 0x85, BHA_INQUIRE_MODEL = 0x8b,
    BHA_INQUIRE_PERIOD = 0x8c, BHA_INQUIRE_EXTENDED = 0x8d, BHA_ROUND_ROBIN = 0x8f, BHA_MODIFY_IOPORT = 0x95,
};

// ---- Mailboxes.
struct bha_mbx_out {
    uint8_t ccb_addr[4];
    uint8_t reserved[3];
    uint8_t cmd;                           // 0 free, 1 start, 2 abort
};
struct bha_mbx_in {
    uint8_t ccb_addr[4];
    uint8_t host_stat, target_stat, reserved;
    uint8_t comp_stat;                     // 0 free, 1 and 4 done, 2 and 3 abort done
};
static_assert(sizeof(bha_mbx_out) == 8 && sizeof(bha_mbx_in) == 8);
enum : uint8_t { BHA_MBO_FREE = 0, BHA_MBO_START = 1, BHA_MBO_ABORT = 2 };
enum : uint8_t { BHA_MBI_FREE = 0, BHA_MBI_OK = 1, BHA_MBI_ABORT = 2, BHA_MBI_UNKNOWN = 3, BHA_MBI_ERROR = 4 };

// ---- CCBs.
constexpr int BHA_NSEG = 33;
constexpr uint32_t BHA_MAXXFER = 131072;
struct bha_scat_gath {
    uint8_t seg_len[4];
    uint8_t seg_addr[4];
};
struct bha_ccb_hw {                        // what the board reads and writes
    uint8_t opcode;                        // 0x00 no data, 0x02 scatter/gather, 0x81 device reset
    uint8_t flags;                         // bits 3-4 cleared on every command
    uint8_t scsi_cmd_length;
    uint8_t req_sense_length;
    uint8_t data_length[4];
    uint8_t data_addr[4];
    uint8_t reserved1[2];
    uint8_t host_stat;
    uint8_t target_stat;
    uint8_t target;
    uint8_t lun_tag;                       // bits 0-4 LUN, 5 tagged, 6-7 tag type
    uint8_t scsi_cmd[12];
    uint8_t reserved2;
    uint8_t link_id;
    uint8_t link_addr[4];
    uint8_t sense_ptr[4];
    uint8_t sense[32];
    bha_scat_gath scat_gath[BHA_NSEG];
};
static_assert(sizeof(bha_ccb_hw) == 336);
enum : uint8_t { BHA_INITIATOR = 0x00, BHA_INIT_SCAT_GATH_CCB = 0x02, BHA_RESET_CCB = 0x81 };
enum : uint8_t { BHA_OK = 0x00, BHA_SEL_TIMEOUT = 0x11 };
constexpr uint32_t BHA_CCB_SENSE_OFF = 40, BHA_CCB_SG_OFF = 72;

struct bha_ccb {
    bha_ccb_hw hw;                         // first: its bus address is the CCB's
    list_link<bha_ccb> link;               // free, waiting or allocating list
    bha_ccb* nexthash;
    uint32_t hashkey;                      // the CCB's bus address
    scsipi_xfer* xs;
    int flags;                             // CCB_*
    int timeout;                           // ms
    bus_dmamap_t dmamap_xfer;
};
enum : int { CCB_ALLOC = 0x1, CCB_ABORT = 0x2 };
using bha_ccb_list = tailq_head<bha_ccb, &bha_ccb::link>;

constexpr int CCB_HASH_SIZE = 32;
constexpr int CCB_HASH_SHIFT = 9;
constexpr uint32_t ccb_hash(uint32_t addr) { return (addr >> CCB_HASH_SHIFT) & (CCB_HASH_SIZE - 1); }
constexpr uint32_t BHA_CCB_GROUP_SIZE = 4096;
extern int bha_ccbs_per_group;             // 0: attach makes it 11

// ---- The board's record.
enum : int { BHAF_WIDE = 0x01, BHAF_TAGGED_QUEUEING = 0x08, BHAF_STRICT_ROUND_ROBIN = 0x20 };
struct bha_softc {
    device sc_dev;
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    bus_dma_tag* sc_dmat;
    bus_dmamap_t sc_dmamap_mbox;
    int sc_dmaflags;                       // 0, or BUS_DMA_BUS1 for an ISA board addressing 32 bits
    intr_handler* sc_ih;
    int sc_scsi_id;
    int sc_flags;                          // BHAF_*
    int sc_hw_ccbs;
    int sc_cur_ccbs;
    bha_mbx_out* sc_mbo;                   // the outgoing ring
    bha_mbx_in* sc_mbi;                    // the incoming ring
    int sc_tmbo;                           // next outgoing entry to collect
    int sc_cmbo;                           // next outgoing entry to fill
    int sc_mbox_count;
    int sc_mbofull;
    int sc_tmbi;                           // next incoming entry to look at
    bha_ccb* sc_ccbhash[CCB_HASH_SIZE];
    bha_ccb_list sc_free_ccb, sc_waiting_ccb, sc_allocating_ccbs;
    scsipi_adapter sc_adapter;
    scsipi_channel sc_channel;
    char sc_model[7];
    char sc_firmware[6];
    // Where the mailbox area lives, for a reset that starts the board afresh.
    bus_dma_segment sc_mbox_seg;
    void* sc_mbox_kva;
};

struct bha_probe_data {
    int sc_irq, sc_drq;
};

// ---- Board interface (bha.cc).
// The board reset of the probe: true when the status reads exactly "ready" within 2 s.
bool bha_reset_board(bus_space_tag iot, bus_space_handle ioh);
int bha_cmd(bus_space_tag iot, bus_space_handle ioh, const char* name, int icnt, const uint8_t* ibuf, int ocnt,
            uint8_t* obuf);
int bha_find(bus_space_tag iot, bus_space_handle ioh);
int bha_inquire_config(bus_space_tag iot, bus_space_handle ioh, bha_probe_data* sc);
int bha_probe_inquire(bus_space_tag iot, bus_space_handle ioh, bha_probe_data* sc);
int bha_info(bha_softc* sc);
void bha_disable_isacompat(bha_softc* sc);
void bha_set_xfer_mode(bha_softc* sc, scsipi_xfer_mode* xm);

// ---- Mailboxes and the command path (bha_ccb.cc).
void bha_attach(bha_softc* sc);
int bha_intr(void* arg);
void bha_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg);
void bha_minphys(buf* bp);
bha_ccb* bha_ccb_phys_kv(bha_softc* sc, uint32_t addr);
void bha_timeout(void* arg);
int bha_poll(bha_softc* sc, scsipi_xfer* xs, int count);
bha_mbx_out* bha_next_mbo(bha_softc* sc, bha_mbx_out* mbo);
bha_mbx_in* bha_next_mbi(bha_softc* sc, bha_mbx_in* mbi);
void bha_reset_ccb_flags(bha_ccb* ccb);

// ---- Front ends.
extern cfdriver bha_cd;
extern const cfattach bha_pci_ca, bha_isa_ca;
int bha_pci_match(device* parent, cfdata* cf, void* aux);
void bha_pci_attach(device* parent, device* self, void* aux);
int bha_isa_match(device* parent, cfdata* cf, void* aux);
void bha_isa_attach(device* parent, device* self, void* aux);
constexpr uint16_t PCI_VENDOR_BUSLOGIC = 0x104b;
constexpr uint16_t PCI_PRODUCT_BUSLOGIC_MULTIMASTER_NC = 0x0140;
constexpr uint16_t PCI_PRODUCT_BUSLOGIC_MULTIMASTER = 0x1040;
