// iha: the Initio INI-9x00 family of PCI SCSI host adapters (narrow or wide, up to 16
// targets). The chip does the SCSI steps on command (select, FIFO transfers, the
// command-complete sequence, message accepted) and moves data by bus-master DMA with
// scatter/gather; the driver runs each command's phase machine in software from one main
// loop, entered from the interrupt routine or the request path, never twice at once.
//
// The PCI front end maps the I/O registers, stores tag, handle and DMA tag, establishes
// iha_intr at IPL_BIO and calls iha_attach, undoing both when it fails.
//
// Rules:
// - The SCB lists change only at IPL_BIO; the main loop runs at its caller's level with the
//   chip's interrupts masked and raises around list changes.
// - Every wait on the chip is bounded: about 100 ms for a byte-level step, 1 s for one that
//   may include a selection or DMA. One that runs out prints its message and resets the SCSI
//   bus, ending the active commands with a time-out.
// - Tag ids and target ids the chip reports at reselection are checked against the SCB and
//   target tables before use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "core/lib/queue.h"
#include "core/subr_autoconf.h"
#include "dev/scsipi/scsipiconf.h"

struct intr_handler;

// ---- Registers (I/O window offsets; 8 bits unless noted).
enum : uint32_t {
    TUL_GCTRL0 = 0x54,                     // bit 0x04: EEPROM access
    TUL_GCTRL1 = 0x55,
    TUL_NVRAM = 0x5d,
    TUL_STCNT0 = 0x80,                     // 32 bits: SCSI transfer count (24)
    TUL_SFIFOCNT = 0x83,
    TUL_SISTAT = 0x84,                     // read: interrupt status; write: interrupt enable
    TUL_STAT0 = 0x85,                      // read: status 0; write: control 0
    TUL_STAT1 = 0x86,                      // read: status 1; write: control 1
    TUL_SCONFIG0 = 0x87,
    TUL_SYNCM = 0x88,
    TUL_SBID = 0x89,                       // read: reselecting target; write: own id << 4 | target
    TUL_SALVC = 0x8a,                      // read: reselection LUN; write: selection time-out
    TUL_SFIFO = 0x8c,
    TUL_SSIGI = 0x90,                      // read: bus signals; write: bus signals out
    TUL_SCMD = 0x91,
    TUL_DXPA = 0xc0,                       // 32 bits: DMA address
    TUL_DXC = 0xd0,                        // 32 bits: DMA count
    TUL_DCMD = 0xd8,
    TUL_ISTUS0 = 0xdc,
    TUL_ISTUS1 = 0xdd,
    TUL_IMSK = 0xe0,
    TUL_DCTRL0 = 0xe4,
    IHA_NPORTS = 0x100,
};
// Interrupt status.
enum : uint8_t {
    RSELED = 0x80, STIMEO = 0x40, FUNCCOMP = 0x20, SCSIRST = 0x10, DISCONNECTED = 0x08, SBSRV = 0x04,
    SCMDN = 0x01,
};
// Status 0 / control 0.
enum : uint8_t { INTPD = 0x80, SPERR = 0x08, STAT0_PHASE = 0x07, RSSEQ = 0x01, RSFIFO = 0x10, CTRL0_ATTACH = 0x02 };
// Status 1 / control 1.
enum : uint8_t { STRCV = 0x20, SXCMP = 0x04, ENRSEL = 0x04, ENMSGOUT_SEL = 0x05 };
// Configuration 0.
enum : uint8_t { CFG0_DEFAULT = 0xc3, CFG0_PARITY = 0x20, CFG0_ALTPD = 0x02 };
// Synchronous control.
enum : uint8_t { SYNCM_WIDE = 0x80 };
// Bus signals.
enum : uint8_t { SIG_REQ = 0x80, SIG_BSY = 0x20, SIG_SEL = 0x10, SIG_ATN = 0x08, SIG_KEEP = 0x47 };
// SCSI commands.
enum : uint8_t {
    XF_FIFO_OUT = 0x03, XF_FIFO_IN = 0x83, CMD_COMP = 0x84, MSG_ACCEPT = 0x0f, SEL_ATN = 0x11, SELATNSTOP = 0x1e,
    SEL_ATN3 = 0x31, XF_DMA_OUT = 0x43, XF_DMA_IN = 0xc3,
};
// DMA command and status.
enum : uint8_t { XSTART = 0x01, XDIR_IN = 0x20, XSG = 0x80, XABT = 0x04, XABTDONE = 0x04, XPEND = 0x01 };
enum : uint8_t { IMSK_ALL = 0x1f, IMSK_NORMAL = 0x0f, DCTRL0_FLUSH = 0x80 };
// Bus phases.
enum : int { PHASE_DATA_OUT = 0, PHASE_DATA_IN = 1, PHASE_CMD_OUT = 2, PHASE_STATUS_IN = 3, PHASE_MSG_OUT = 6,
             PHASE_MSG_IN = 7 };
// EEPROM lines.
enum : uint8_t { NVRCS = 0x08, NVRCK = 0x04, NVRDO = 0x02, NVRDI = 0x01 };

// ---- Records.
constexpr int IHA_MAX_SCB = 32;
constexpr int IHA_MAX_TARGETS = 16;
constexpr int IHA_MAX_SG_ENTRIES = 17;
constexpr uint32_t IHA_MAXPHYS = 65536;

struct iha_sg_element {                    // the chip's list entry, little-endian
    uint32_t sg_addr;
    uint32_t sg_len;
};
static_assert(sizeof(iha_sg_element) == 8);
constexpr uint32_t IHA_SG_SIZE = IHA_MAX_SG_ENTRIES * sizeof(iha_sg_element);
static_assert(IHA_SG_SIZE == 136);

// SCB status, flags and host status.
enum : int { STATUS_QUEUED = 0, STATUS_RENT = 1, STATUS_SELECT = 2, STATUS_BUSY = 3 };
enum : int { FLAG_DATAIN = 0x01, FLAG_DATAOUT = 0x02, FLAG_RSENS = 0x04, FLAG_SG = 0x08 };
enum : int {
    HOST_OK = 0, HOST_TIMED_OUT = 1, HOST_SPERR = 0x10, HOST_SEL_TOUT = 0x11, HOST_DO_DU = 0x12, HOST_BAD_PHAS = 0x14,
    HOST_SCSI_RST = 0x1b, HOST_DEV_RST = 0x1c,
};
// Target-control flags.
enum : uint16_t { FLAG_SCSI_RATE = 0x07, FLAG_NO_NEG_SYNC = 0x10, FLAG_NO_NEG_WIDE = 0x20, FLAG_WIDE_DONE = 0x100,
                  FLAG_SYNC_DONE = 0x200 };
// Controller flags.
enum : int { FLAG_EXPECT_DISC = 0x01, FLAG_EXPECT_DONE_DISC = 0x20 };

struct iha_target_control {
    uint16_t flags;
    uint8_t period;
    uint8_t offset;
    uint8_t tagcnt;
    struct iha_scb* ccb;                   // the untagged SCB outstanding
    uint8_t sconfig0;
    uint8_t syncm;
};

struct iha_scb {                           // fields in this order
    list_link<iha_scb> chain;
    bus_dmamap_t dmap;
    int status;                            // STATUS_*
    int nextstat;                          // 1-8
    int sg_index, sg_max;
    int flags;                             // FLAG_*
    int target, lun;
    uint32_t bufaddr;                      // data, or the current list entry's bus address
    uint32_t buflen;                       // bytes left
    int ha_stat;                           // HOST_*
    int ta_stat;
    scsipi_xfer* xs;
    iha_target_control* tcs;
    iha_sg_element* sglist;
    uint32_t sgoffset;
    uint32_t sg_addr;                      // the list's bus address
    int sg_size;                           // entries remaining
    int cmdlen;
    uint8_t cmd[12];
    uint8_t scb_id;                        // IDENTIFY
    uint8_t scb_tagmsg;                    // always 0: untagged
    uint8_t scb_tagid;
    bool timedout;                         // ended by its time-out: a reset keeps that status
};
using iha_scb_list = tailq_head<iha_scb, &iha_scb::chain>;

struct iha_softc {                         // fields in this order
    device sc_dev;
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    bus_dma_tag* sc_dmat;
    bus_dmamap_t sc_dmamap;                // the scatter/gather area
    scsipi_adapter sc_adapter;
    scsipi_channel sc_channel;
    int sc_id;
    int sc_semaph;                         // -1 while the main loop is not running
    int sc_phase;
    iha_scb* sc_scb;
    iha_scb* sc_actscb;
    iha_scb_list sc_freescb, sc_pendscb, sc_donescb;
    iha_sg_element* sc_sglist;
    iha_target_control sc_tcs[IHA_MAX_TARGETS];
    int sc_flags;
    uint8_t sc_msg[4];
    uint8_t sc_sistat, sc_status0, sc_status1;
    uint8_t sc_sconf1;                     // the default configuration 0
    intr_handler* sc_ih;                   // the front end's interrupt
    bus_dma_segment sc_sgseg;              // the scatter/gather area's memory
};

extern const uint8_t iha_rate_table[8];

// ---- iha.cc
[[nodiscard]] int iha_attach(iha_softc* sc);   // 0, or 1 with everything it took released
int iha_intr(void* arg);
void iha_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg);
void iha_timeout(void* arg);
[[nodiscard]] int iha_read_eeprom(iha_softc* sc, uint16_t* buf);
void iha_reset_bus(iha_softc* sc);
void iha_reset_dma(iha_softc* sc);
void iha_reset_cleanup(iha_softc* sc);
void iha_reset_tcs(iha_target_control* tcs, uint8_t config0);
void iha_append_free_scb(iha_softc* sc, iha_scb* scb);
void iha_append_done_scb(iha_softc* sc, iha_scb* scb, int hastat);
void iha_append_pend_scb_head(iha_softc* sc, iha_scb* scb);
void iha_exec_scb(iha_softc* sc, iha_scb* scb);
void iha_update_xfer_mode(iha_softc* sc, int target);
int iha_mstohz(int ms);

// ---- iha_phase.cc: the phase machine, data, reselection and messages.
int iha_wait(iha_softc* sc, uint8_t cmd);
int iha_next_state(iha_softc* sc);
void iha_busfree(iha_softc* sc);
int iha_resel(iha_softc* sc);
void iha_bad_seq(iha_softc* sc);
// A wait on the chip ran out: the active and busy commands end with a time-out and the bus
// is reset.
void iha_wait_expired(iha_softc* sc, const char* what);

// ---- iha_pci.cc
extern const cfattach iha_pci_ca;
extern cfdriver iha_cd;
int iha_pci_match(device* parent, cfdata* cf, void* aux);
void iha_pci_attach(device* parent, device* self, void* aux);
