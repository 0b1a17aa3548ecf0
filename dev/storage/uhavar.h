// uha: the bus-independent core of the host adapters that take commands as MSCPs, command
// packets in host memory whose bus address the board is handed. The core owns the MSCP
// pool, builds MSCPs from the framework's transfers, maps their status and handles
// time-outs; everything that touches the board (posting an MSCP, polling, initialising and
// resetting it, the interrupt handler) comes from the bus front end through hooks.
//
// Rules:
// - The MSCP pool and its hash change at IPL_BIO; the hooks run at IPL_BIO.
// - An MSCP is free, or allocated: built, posted to the board, or returned by it.
// - A command that times out twice is not left with the board: the board is reset and
//   initialised again, that transfer ends with a time-out and every other outstanding one
//   with a reset error, and the channel is thawed. A board that stays busy for a new MSCP
//   is reset the same way; the MSCP it would not take ends with a driver error.
// - A completion naming an MSCP that is not allocated is reported and skipped.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "core/lib/queue.h"
#include "core/subr_autoconf.h"
#include "dev/scsipi/scsipiconf.h"

struct intr_handler;
struct buf;

constexpr int UHA_NSEG = 33;
constexpr uint32_t UHA_MAXXFER = 131072;
constexpr int UHA_MSCP_MAX = 32;

// ---- MSCPs: multi-byte fields least significant byte first.
struct uha_dma_seg {
    uint8_t seg_addr[4];
    uint8_t seg_len[4];
};
struct uha_mscp_hw {                       // what the board reads and writes
    uint8_t opcode;                        // bits 0-2 opcode, 6 always set, 7 list used
    uint8_t xdir_lun;                      // bits 0-2 target, 5-7 LUN
    uint8_t data_addr[4];
    uint8_t data_length[4];
    uint8_t link_addr[4];
    uint8_t link_id;
    uint8_t sgth;                          // scatter/gather entries
    uint8_t req_sense_length;              // 32
    uint8_t scsi_cmd_length;
    uint8_t scsi_cmd[12];
    uint8_t host_stat;
    uint8_t target_stat;
    uint8_t sense_ptr[4];                  // bus address of `sense`
    uha_dma_seg uha_dma[UHA_NSEG];
    uint8_t sense[32];
};
static_assert(sizeof(uha_mscp_hw) == 332 && offsetof(uha_mscp_hw, uha_dma) == 36 &&
              offsetof(uha_mscp_hw, sense) == 300);
enum : uint8_t { UHA_SDET = 2, UHA_RESET_DEV = 4, UHA_MSCP_ALWAYS = 0x40, UHA_MSCP_SG = 0x80 };
enum : uint8_t { UHA_HS_OK = 0x00, UHA_HS_SEL_TIMEOUT = 0x91 };
constexpr uint32_t UHA_MSCP_SG_OFF = 36, UHA_MSCP_SENSE_OFF = 300;

struct uha_mscp {
    uha_mscp_hw hw;                        // first: its bus address is the MSCP's
    list_link<uha_mscp> link;              // free list
    uha_mscp* nexthash;
    uint32_t hashkey;                      // the MSCP's bus address
    scsipi_xfer* xs;
    int flags;                             // UHA_MSCP_*
    int timeout;                           // ms
    bus_dmamap_t dmamap_xfer;
};
static_assert(sizeof(uha_mscp) == 364);
enum : int { UHA_MSCP_ALLOC = 0x1, UHA_MSCP_ABORT = 0x2 };
using uha_mscp_list = tailq_head<uha_mscp, &uha_mscp::link>;

constexpr int UHA_MSCP_HASH_SIZE = 32;
constexpr uint32_t uha_mscp_hash(uint32_t addr) { return (addr >> 9) & (UHA_MSCP_HASH_SIZE - 1); }
constexpr uint32_t UHA_MSCP_AREA = sizeof(uha_mscp) * UHA_MSCP_MAX;
static_assert(UHA_MSCP_AREA == 11648);

// ---- The board's record.
struct uha_softc {
    device sc_dev;
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    bus_dma_tag* sc_dmat;
    intr_handler* sc_ih;
    int sc_dmaflags;                       // 0, or BUS_DMA_BUS1 for a board addressing 32 bits
    // The board's side, from the front end. IPL_BIO.
    void (*start_mbox)(uha_softc* sc, uha_mscp* mscp);
    int (*poll)(uha_softc* sc, scsipi_xfer* xs, int count);   // 0 when done within count ms
    void (*init)(uha_softc* sc);
    bus_dmamap_t sc_dmamap_mscp;
    uha_mscp* sc_mscps;
    uha_mscp* sc_mscphash[UHA_MSCP_HASH_SIZE];
    uha_mscp_list sc_free_mscp;
    scsipi_adapter sc_adapter;
    scsipi_channel sc_channel;
    // The board reset before `init` brings it back after a time-out; true once it is ready.
    bool (*reset)(uha_softc* sc);
};

struct uha_probe_data {
    int sc_irq, sc_drq, sc_scsi_dev;
};

// ---- The core (uha.cc).
void uha_attach(uha_softc* sc, const uha_probe_data* upd);
void uha_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg);
void uha_minphys(buf* bp);
uha_mscp* uha_mscp_phys_kv(uha_softc* sc, uint32_t addr);
void uha_done(uha_softc* sc, uha_mscp* mscp);
void uha_timeout(void* arg);
// The board reset and initialised again; `mscp` (allocated) ends with `error`, every other
// outstanding MSCP with a reset error. IPL_BIO.
void uha_reset_and_end(uha_softc* sc, uha_mscp* mscp, int error);

// ---- The ISA front end and the board routines (uha_isa.cc).
extern cfdriver uha_cd;
extern const cfattach uha_isa_ca;
int uha_isa_match(device* parent, cfdata* cf, void* aux);
void uha_isa_attach(device* parent, device* self, void* aux);
int u14_find(bus_space_tag iot, bus_space_handle ioh, uha_probe_data* sc);
void uha_start_mbox(uha_softc* sc, uha_mscp* mscp);
int u14_poll(uha_softc* sc, scsipi_xfer* xs, int count);
int u14_intr(void* arg);
void u14_init(uha_softc* sc);
bool u14_reset(uha_softc* sc);
constexpr int UHA_ISA_NPORTS = 16;
