// The siop driver for the Symbios Logic 53c8xx SCSI chips: its records, the values a bus
// front end fills in, and the routines of the core (chip set-up, program and switches,
// command path, interrupt and negotiation).
//
// Rules:
// - Everything that touches the command lists, the scheduler slots, the switches or the
//   script memory runs at IPL_BIO: the request entry raises to it, the interrupt handler and
//   the time-out callout run at it.
// - Script words are written second word first where the chip may be reading them, so that
//   it never sees half of an instruction.
// - Attach runs once, during autoconfiguration; the driver never detaches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "core/lib/queue.h"
#include "core/subr_autoconf.h"
#include "core/util.h"
#include "dev/scsipi/scsipiconf.h"

struct proc;
struct siop_softc;
struct siop_target;
struct siop_cmd_block;

// ---- Chip features (`siop_features`, the front end's chip-table word).
enum : uint32_t {
    SF_BUS_WIDE = 0x1,                     // 16 targets, wide negotiation allowed
    SF_ULTRA3 = 0x8,                       // SCNTL4 exists; SCNTL3's ultra bit is never set
    SF_LED0 = 0x100,                       // activity LED on general-purpose pin 0
    SF_DOUBLER = 0x400,                    // clock doubler
    SF_QUADRUPLER = 0x800,                 // clock quadrupler: wait for its lock
    SF_LARGE_FIFO = 0x1000,                // 10-bit DMA FIFO byte counter
    SF_PREFETCH = 0x2000,                  // prefetch unit
    SF_RAM = 0x4000,                       // the program runs from on-board RAM
    SF_FIFO_COUNT = 0x20000,               // 16-bit FIFO byte count register at 0xf0
    SF_DISC_WIDE_ONLY = 0x80000,           // disconnection only for targets running wide
};

// ---- Sizes.
constexpr int SIOP_NTARGETS = 16;
constexpr int SIOP_NLUNS = 8;
constexpr int SIOP_NTAGS = 16;             // tag 0 untagged, 1-15 the framework's tag ids + 1
constexpr int SIOP_CMDS_PER_BLOCK = 12;    // one 4096-byte page of tables
constexpr int SIOP_NSLOTS = 40;            // scheduler slots in the program
constexpr int SIOP_NTARGET_SLOTS = 15;     // slots of the reselection target switch
constexpr int SIOP_NDATA = 17;             // data entries per table
constexpr uint32_t SIOP_MAX_XFER = 65536;
constexpr int SIOP_OPENINGS_PER_PERIPH = 15;
constexpr uint32_t SIOP_HOST_SCRIPT_SIZE = 4096;
constexpr uint32_t SIOP_TABLE_PAGE = 4096;

// ---- The per-command table the chip reads through DSA (332 bytes, little-endian).
struct siop_table_entry {
    uint32_t count;
    uint32_t addr;
};
constexpr int SIOP_LOAD_DSA_WORDS = 25;
struct siop_xfer_table {                   // fields in this order
    uint8_t msg_out[16];                   // identify, tag and negotiation bytes to send
    uint8_t msg_in[16];                    // message byte, extended length, code, body
    uint32_t status;                       // 0xff until the status byte lands in the low byte
    uint32_t reserved0;
    uint32_t select_word;                  // SCNTL3, target, SXFER, SCNTL4: SELECT reads it
    uint32_t reserved1;
    siop_table_entry msg_in_entry;         // {1, msg_in}
    siop_table_entry ext_entry;            // {2, msg_in + 1}
    siop_table_entry ext_data_entry;       // {length - 1, msg_in + 3}
    siop_table_entry msg_out_entry;        // {count, msg_out}
    siop_table_entry cmd_entry;            // {CDB length, CDB}
    siop_table_entry status_entry;         // {1, status}
    siop_table_entry data[SIOP_NDATA];
    uint32_t load_dsa[SIOP_LOAD_DSA_WORDS];   // the command's load-DSA code
};
static_assert(size_is<siop_xfer_table, 332>() && offsetof(siop_xfer_table, select_word) == 0x28 &&
              offsetof(siop_xfer_table, msg_in_entry) == 0x30 && offsetof(siop_xfer_table, msg_out_entry) == 0x48 &&
              offsetof(siop_xfer_table, data) == 0x60 && offsetof(siop_xfer_table, load_dsa) == 0xe8);
// Offsets in the table that the program and the switches jump to.
constexpr uint32_t SIOP_TABLE_RESELECT = 0x110;   // load DSA, resume the command
constexpr uint32_t SIOP_TABLE_SELECT = 0x120;     // load DSA, select, free the slot
constexpr uint32_t SIOP_TABLE_SLOT_FREE = 0x144;  // the free-slot word copied into the slot
static_assert(offsetof(siop_xfer_table, load_dsa) + 10 * 4 == SIOP_TABLE_RESELECT &&
              offsetof(siop_xfer_table, load_dsa) + 14 * 4 == SIOP_TABLE_SELECT &&
              offsetof(siop_xfer_table, load_dsa) + 23 * 4 == SIOP_TABLE_SLOT_FREE);
// The part of a table page past the twelfth table: no command lives there, and it serves
// as the discard area for message bytes the driver does not keep.
constexpr uint32_t SIOP_PAGE_TAIL = SIOP_TABLE_PAGE - SIOP_CMDS_PER_BLOCK * sizeof(siop_xfer_table);
static_assert(SIOP_PAGE_TAIL == 112);
// The program's data phases advance only DSA's two low bytes, one entry at a time: a table
// page is allocated on its own alignment, and the last table's DSA, advanced past all its
// entries, stays inside it.
static_assert((SIOP_TABLE_PAGE & (SIOP_TABLE_PAGE - 1)) == 0 && SIOP_TABLE_PAGE <= 0x10000 &&
              (SIOP_CMDS_PER_BLOCK - 1) * sizeof(siop_xfer_table) + SIOP_NDATA * sizeof(siop_table_entry) <
                  SIOP_TABLE_PAGE);

// Select word fields.
constexpr uint8_t siop_select_scntl3(uint32_t w) { return static_cast<uint8_t>(w >> 24); }
constexpr uint8_t siop_select_sxfer(uint32_t w) { return static_cast<uint8_t>(w >> 8); }
constexpr uint32_t SELECT_SCNTL3_SHIFT = 24, SELECT_SXFER_SHIFT = 8, SELECT_SCNTL4_MASK = 0xff;

// ---- Commands.
enum : int { CMD_FREE = 0, CMD_READY = 1, CMD_ACTIVE = 2, CMD_DONE = 3 };   // siop_cmd state
// siop_cmd flags; the third marks a refused extended message whose body is being dropped.
enum : int { CMDF_TIMED_OUT = 0x01, CMDF_TAGGED = 0x02, CMDF_DISCARDING = 0x04 };

struct siop_cmd {                          // fields in this order
    list_link<siop_cmd> link;              // the free list, or a unit's waiting list
    siop_softc* sc;
    siop_target* target;
    scsipi_xfer* xs;
    siop_xfer_table* table;                // kernel address
    uint32_t dsa;                          // the table's bus address
    bus_dmamap_t cmd_map;                  // the CDB: 16 bytes, one segment
    bus_dmamap_t data_map;                 // 64 KB, up to 17 segments
    int state;                             // CMD_*
    int flags;                             // CMDF_*
    int tag;                               // 0 untagged, else the framework's tag id + 1
    siop_cmd_block* block;
    uint32_t discard;                      // bytes of a refused extended message still to come
};
using siop_cmd_list = tailq_head<siop_cmd, &siop_cmd::link>;

struct siop_cmd_block {                    // fields in this order
    list_link<siop_cmd_block> link;
    siop_cmd* cmds;                        // SIOP_CMDS_PER_BLOCK of them
    siop_xfer_table* tables;               // the table page, kernel address
    bus_dmamap_t map;                      // its DMA map
    bus_dma_segment seg;
};
using siop_cmd_block_list = tailq_head<siop_cmd_block, &siop_cmd_block::link>;

// ---- Targets, units and the reselection switches.
enum : int {                               // siop_target neg_state
    NEG_PROBING = 0, NEG_DUE = 1, NEG_WIDE_SENT = 2, NEG_SYNC_SENT = 3, NEG_DONE = 5,
};
enum : int { TARF_SYNC = 0x01, TARF_WIDE = 0x02, TARF_TAG = 0x04, TARF_ISWIDE = 0x10 };

struct siop_lun_switch {                   // 16 bytes, fields in this order
    list_link<siop_lun_switch> link;
    uint32_t first_word;                   // in script memory
    uint32_t length;                       // words
};
static_assert(size_is<siop_lun_switch, 16>());
using siop_lun_switch_list = tailq_head<siop_lun_switch, &siop_lun_switch::link>;

struct siop_tag {
    siop_cmd* active;
    uint32_t patch_word;                   // the JUMP whose address word selects this tag; 0 none
};

struct siop_lun {                          // fields in this order
    siop_tag tags[SIOP_NTAGS];
    uint32_t entry_word;                   // this unit's JUMP in the target's LUN switch; 0 none
    siop_cmd_list untagged_wait;           // untagged commands waiting for tag 0 to end
};

struct siop_target {                       // fields in this order
    int neg_state;                         // NEG_*
    int flags;                             // TARF_*
    uint32_t select_word;                  // SCNTL3 << 24 | id << 16 | SXFER << 8 | SCNTL4
    int period;                            // negotiated factor; 0 asynchronous
    int offset;
    siop_lun* lun_table[SIOP_NLUNS];
    uint32_t switch_slot;                  // word of its entry in the reselect target switch
    siop_lun_switch* lun_switch;
};

// ---- The adapter.
enum : int { SIOP_FROZEN_NO_SLOT = 0x1 };  // softc flags: channel frozen for want of a slot

struct siop_softc {                        // fields in this order
    device sc_dev;
    scsipi_channel sc_chan;
    scsipi_adapter sc_adapt;
    uint32_t chip_features;                // SF_*
    uint32_t script_mem_size;              // bytes
    int max_burst;
    int max_offset;                        // largest synchronous offset
    int clock_divisor;                     // SCNTL3 for asynchronous transfers
    int clock_tenths_ns;                   // chip clock period: 250, 125 or 62
    int sync_factor_min;                   // synchronous period factors the clock allows
    int sync_factor_max;
    int bus_mode;                          // STEST4 & 0xc0
    bus_space_tag sc_rt;                   // registers
    bus_space_handle sc_rh;
    bus_size_t sc_rs;
    bus_space_tag sc_ramt;                 // on-board RAM
    bus_space_handle sc_ramh;
    bus_dma_tag* sc_dmat;
    void (*reset_hook)(siop_softc* sc);    // the front end's part of every chip reset
    bus_dmamap_t script_map;
    uint32_t script_bus_addr;
    uint32_t* script_kva;                  // host script memory
    siop_target* target_table[SIOP_NTARGETS];
    // This driver's own state.
    int last_slot;                         // the scheduler slot used last, 0-39
    siop_cmd_block_list cmd_blocks;
    siop_cmd_list free_cmds;
    siop_lun_switch_list free_lun_switches;
    uint32_t free_low;                     // words bounding the free area of script memory
    uint32_t free_high;
    int targets_in_switch;
    int flags;                             // SIOP_FROZEN_NO_SLOT
    bus_dma_segment script_seg;            // host script memory
};

// ---- Chip set-up, negotiation and data pointers (siop_common.cc).
[[nodiscard]] int siop_common_attach(siop_softc* sc);
// 0, or 60 when the clock quadrupler did not lock within 10 ms (a message is printed).
[[nodiscard]] int siop_chip_reset(siop_softc* sc);
void siop_reset_bus(siop_softc* sc);
void siop_clear_fifo(siop_softc* sc);
// 1 when the new bus mode was taken, 0 on failure.
int siop_bus_mode_change(siop_softc* sc);
void siop_build_wdtr(siop_cmd* cmd, int at, int width);
void siop_build_sdtr(siop_cmd* cmd, int at, int period, int offset);
void siop_sdp(siop_cmd* cmd);
// 1: a message is to be sent; 2: the program acknowledges and goes on.
int siop_wdtr_neg(siop_cmd* cmd);
int siop_sdtr_neg(siop_cmd* cmd);
void siop_report_xfer_mode(siop_softc* sc, int target);
// The sync-period table: {clock period in tenths of a ns, period factor, SCNTL3 divisor code}.
struct siop_sync_period {
    int clock_tenths_ns;
    int factor;
    int divisor;
};
extern const siop_sync_period siop_sync_periods[13];

// ---- Program and switches (siop_script.cc).
// 0, or the chip reset's error.
[[nodiscard]] int siop_reset_and_load(siop_softc* sc);
siop_lun_switch* siop_lun_switch_get(siop_softc* sc);
void siop_target_switch_add(siop_softc* sc, int target);
void siop_lun_switch_add(siop_softc* sc, int target, int lun);
void siop_lun_switch_regs(siop_softc* sc, siop_target* target);
void siop_lun_release(siop_softc* sc, int target, int lun);
uint32_t siop_script_read(siop_softc* sc, uint32_t word);
void siop_script_write(siop_softc* sc, uint32_t word, uint32_t value);
// Host script memory: the map synchronised over its 4096 bytes; nothing with on-board RAM.
void siop_script_sync(siop_softc* sc, int ops);
// Where a tag's switch entry points while no command holds the tag: its switch's own
// interrupt. `lun` must have a switch entry for the tag (patch_word set).
uint32_t siop_tag_idle_addr(const siop_softc* sc, const siop_lun* lun, int tag);
// The tag's command is gone: no active pointer, and its switch entry back at the interrupt.
void siop_tag_release(siop_softc* sc, siop_lun* lun, int tag);

// ---- Command path (siop.cc).
void siop_attach(siop_softc* sc);
void siop_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg);
int siop_scsipi_ioctl(scsipi_channel* chan, uint32_t cmd, void* data, int flags, proc* p);
void siop_alloc_cmd_block(siop_softc* sc);
void siop_setup_xfer_table(siop_cmd* cmd);
void siop_start(siop_softc* sc, siop_cmd* cmd);
void siop_cmd_end(siop_cmd* cmd);
void siop_unqueue_lun(siop_softc* sc, int target, int lun);
void siop_timeout(void* cmd);
void siop_table_sync(siop_cmd* cmd, int ops);
// The command whose table DSA points into, or none.
siop_cmd* siop_cmd_of_dsa(siop_softc* sc, uint32_t dsa);

// ---- Interrupts (siop_intr.cc).
int siop_intr(void* sc);
// 0, or -1 when the unit already runs an untagged command.
int siop_tag_rejected(siop_cmd* cmd);
void siop_bus_was_reset(siop_softc* sc);
