// sea: Seagate ST01 and Future Domain TMC-950 class ISA SCSI boards. The board has no SCSI
// protocol chip and no DMA: the host arbitrates, selects and walks every bus phase itself
// through a control register (write) and a status register (read), and moves data through
// a 512-byte data-register window, all inside the board's 8 KB memory window in the ISA hole.
// Boards are recognised by the text of their BIOS ROM at the start of the window.
//
// Transfers queue in software: one connected command (the nexus) per board, a list of
// disconnected ones, and a ready list that the scheduling loop `sea_main` walks. The phase
// loop polls; it runs from the request path, the poll loop and the reselection interrupt,
// never twice at once (the driver-wide running flag).
//
// Rules:
// - The SCB lists, the nexus and the busy bitmap change only at IPL_BIO.
// - The phase loop runs with interrupts enabled; only the running flag guards it.
// - Every wait on the board is bounded in time: a byte-level wait about 100 ms, the answer to
//   a selection 250 ms. A byte wait or the phase loop running out prints its message and
//   resets the SCSI bus, which ends the connected and disconnected commands with a time-out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/lib/queue.h"
#include "core/subr_autoconf.h"
#include "dev/scsipi/scsipiconf.h"

struct intr_handler;

// ---- The board window.
constexpr uint32_t SEA_WINDOW_SIZE = 0x2000;
constexpr uint32_t SEA_RAM = 0x1800;          // board RAM, checked at attach
constexpr uint32_t SEA_DATA_WINDOW = 512;     // every byte of it is the data register

enum : int { SEA_TYPE_NONE = 0, SEA_TYPE_SEAGATE = 1, SEA_TYPE_FD = 2 };

// Control register (write).
enum : uint8_t {
    CMD_RST = 0x01,                        // SCSI bus reset
    CMD_SEL = 0x02,
    CMD_BSY = 0x04,
    CMD_ATTN = 0x08,
    CMD_START_ARB = 0x10,
    CMD_EN_PARITY = 0x20,
    CMD_INTR = 0x40,
    CMD_DRVR_ENABLE = 0x80,
    BASE_CMD = CMD_INTR | CMD_EN_PARITY,   // 0x60, the resting value
};
static_assert(BASE_CMD == 0x60);

// Status register (read).
enum : uint8_t {
    STAT_BSY = 0x01,
    STAT_MSG = 0x02,
    STAT_IO = 0x04,
    STAT_CD = 0x08,
    STAT_REQ = 0x10,
    STAT_SEL = 0x20,
    STAT_PARITY = 0x40,
    STAT_ARB_CMPL = 0x80,
};

// Bus phases: the status register AND 0x0e.
enum : uint8_t {
    PH_DATAOUT = 0x00,
    PH_DATAIN = STAT_IO,
    PH_CMDOUT = STAT_CD,
    PH_STATIN = STAT_CD | STAT_IO,
    PH_MSGOUT = STAT_MSG | STAT_CD,
    PH_MSGIN = STAT_MSG | STAT_CD | STAT_IO,
    PH_MASK = STAT_MSG | STAT_CD | STAT_IO,
    PH_INVALID = 0xff,
};
static_assert(PH_MSGOUT == 0x0a && PH_MSGIN == 0x0e && PH_STATIN == 0x0c);

// One row of the BIOS signature table.
struct sea_signature {
    const char* text;
    int offset;                            // into the ROM window
    int length;                            // bytes compared
    int type;
};
constexpr int SEA_NSIGNATURES = 11;
extern const sea_signature sea_signatures[SEA_NSIGNATURES];

// ---- Software command blocks.
enum : int {
    SEA_SCB_ACTIVE = 0x01,
    SEA_SCB_ABORTED = 0x02,                    // timed out or aborted
    SEA_SCB_TIMEOUT = 0x04,                    // selection or transfer time-out
    SEA_SCB_ERROR = 0x08,
};

struct sea_scb {                           // fields in this order
    uint8_t* data;                         // where the next data byte goes or comes from
    int32_t datalen;                       // bytes still to move
    list_link<sea_scb> chain;              // on the free, ready or disconnected list
    scsipi_xfer* xs;
    int flags;                             // SCB_*
};
using sea_scb_list = tailq_head<sea_scb, &sea_scb::chain>;

constexpr int SCB_TABLE_SIZE = 8;          // built in
constexpr int SEA_MAX_SCBS = 32;           // grown on request up to this

struct sea_softc {                         // fields in this order
    device sc_dev;
    intr_handler* sc_ih;
    int type;                              // SEA_TYPE_*
    bus_space_tag sc_memt;                 // the board window
    bus_space_handle sc_memh;
    bus_size_t sc_csr;                     // control/status register, in the window
    bus_size_t sc_dr;                      // data-register window, in the window
    scsipi_adapter sc_adapter;
    scsipi_channel sc_channel;
    sea_scb_list free_list, ready_list, nexus_list;   // nexus_list: the disconnected ones
    sea_scb* nexus;                        // the connected SCB, or none
    int numscbs;
    sea_scb scb[SCB_TABLE_SIZE];
    int our_id;                            // 7 (Seagate) or 6 (Future Domain)
    uint8_t our_id_mask;
    uint8_t busy[8];                       // per target, a bit per lun with a command
};
static_assert(offsetof(sea_softc, sc_dev) == 0);

// Poll bounds, in microseconds of polling.
constexpr uint32_t SEA_BYTE_WAIT_US = 100000;
constexpr uint32_t SEA_SELECT_WAIT_US = 250000;

extern const cfattach sea_ca;
extern cfdriver sea_cd;

int sea_match(device* parent, cfdata* cf, void* aux);
void sea_attach(device* parent, device* self, void* aux);
int seaintr(void* arg);
void sea_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg);
void sea_main();
void sea_timeout(void* arg);
// The board type whose signature the ROM window at `h` holds (the first row that matches),
// or SEA_TYPE_NONE.
int sea_find_type(bus_space_tag t, bus_space_handle h);
