// The ahc core for Adaptec AIC-7xxx SCSI chips: the controller record, the SCB records
// (host side and the 64-byte chip side), per-target transfer state, the shared-memory area,
// the fixed tables, and the core's entry points used by its bus front ends.
//
// The chip's sequencer runs a downloaded program that fetches SCBs from host memory,
// selects targets and moves data; the host feeds the input queue, drains the completion
// queue and takes over on the sequencer's and the SCSI interrupts.
//
// Rules:
// - Everything that touches the record, the queues or the chip runs at IPL_BIO: the request
//   entry and the callouts raise the level, the interrupt is established at it.
// - Pausing waits a bounded time for the chip's acknowledgement; unpausing is refused by
//   the chip model of the driver while a sequencer, SCSI or break interrupt is pending.
// - SCB tags the chip hands back are checked (below the SCB count, active) before use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "core/lib/queue.h"
#include "core/subr_autoconf.h"
#include "core/util.h"
#include "dev/scsipi/scsipiconf.h"

struct ahc_softc;
struct ahc_scb;

constexpr int AHC_SCB_MAX = 255;
constexpr int AHC_NSEG = 17;               // segments per transfer: 64 KB on any alignment
constexpr uint32_t AHC_MAXXFER = 65536;
constexpr int AHC_SCBS_PER_SG_PAGE = 30;
constexpr uint32_t AHC_SHARED_SIZE = 768;
constexpr uint32_t AHC_SENSE_SIZE = 32;

// Chip word: id in bits 0-7, bus type bits.
enum : uint32_t {
    AHC_NONE = 0, AHC_AIC7770 = 1, AHC_AIC7850 = 2, AHC_AIC7855 = 3, AHC_AIC7859 = 4, AHC_AIC7860 = 5,
    AHC_AIC7870 = 6, AHC_AIC7880 = 7, AHC_AIC7890 = 8, AHC_AIC7892 = 9, AHC_AIC7895 = 10, AHC_AIC7896 = 11,
    AHC_AIC7899 = 12, AHC_CHIPID_MASK = 0xff, AHC_VL = 0x100, AHC_PCI = 0x400,
};
extern const char* const ahc_chip_name_table[13];

// Feature bits.
enum : uint32_t {
    AHC_ULTRA = 0x0001, AHC_ULTRA2 = 0x0002, AHC_WIDE = 0x0004, AHC_TWIN = 0x0008, AHC_MORE_SRAM = 0x0010,
    AHC_CMD_CHAN = 0x0020, AHC_QUEUE_REGS = 0x0040, AHC_SG_PRELOAD = 0x0080, AHC_SPIOCAP = 0x0100,
    AHC_MULTI_TID = 0x0200, AHC_HS_MAILBOX = 0x0400, AHC_DT = 0x0800, AHC_NEW_TERMCTL = 0x1000,
    AHC_MULTI_FUNC = 0x2000, AHC_TARGETMODE = 0x4000,
};
// Flag bits.
enum : uint32_t {
    AHC_PAGESCBS = 0x00001, AHC_CHANNEL_B_PRIMARY = 0x00002, AHC_USEDEFAULTS = 0x00004,
    AHC_LARGE_SEEPROM = 0x00020, AHC_RESET_BUS_A = 0x00040, AHC_RESET_BUS_B = 0x00080,
    AHC_EXTENDED_TRANS_A = 0x00100, AHC_EXTENDED_TRANS_B = 0x00200, AHC_TERM_ENB_A = 0x00400,
    AHC_TERM_ENB_B = 0x00800, AHC_INITIATORMODE = 0x01000, AHC_TARGETROLE = 0x02000,
    AHC_NEWEEPROM_FMT = 0x04000, AHC_INT50_SPEEDFLEX = 0x20000,
};

// SCB flags (host side).
enum : uint32_t {
    SCB_OTHERTCL_TIMEOUT = 0x0002, SCB_DEVICE_RESET = 0x0004, SCB_SENSE = 0x0008, SCB_FREEZE_QUEUE = 0x0010,
    SCB_REQUEUE = 0x0020, SCB_RECOVERY_SCB = 0x0040, SCB_ABORT = 0x1000, SCB_QUEUED_FOR_DONE = 0x2000,
    SCB_ACTIVE = 0x4000,
};

struct ahc_dma_seg {                       // one SG element as the chip reads it
    uint32_t addr;
    uint32_t len;
};
static_assert(size_is<ahc_dma_seg, 8>());

// The chip-side SCB, little-endian in the DMA array; bytes 0-31 are what the sequencer
// copies into its on-chip window 0xa0-0xbf.
struct ahc_hw_scb {                        // 64 bytes, fields in this order
    uint8_t control;
    uint8_t tcl;                           // target << 4 | 0x08 channel B | lun
    uint8_t status;
    uint8_t sg_count;                      // first segment included
    uint32_t sg_pointer;                   // the SG list's second element
    uint8_t residual_sg_count;
    uint8_t residual_data_count[3];
    uint32_t data_pointer;
    uint32_t data_count;
    uint32_t cdb_pointer;
    uint8_t cdb_len;
    uint8_t tag;
    uint8_t next;
    uint8_t scsirate;
    uint8_t scsioffset;
    uint8_t spare[3];
    uint8_t cdb32[16];                     // the CDB store
    uint32_t cdb32_busaddr;
    uint8_t reserved[12];
};
static_assert(size_is<ahc_hw_scb, 64>() && offsetof(ahc_hw_scb, cdb_len) == 24 &&
              offsetof(ahc_hw_scb, cdb32) == 32 && offsetof(ahc_hw_scb, cdb32_busaddr) == 48);

struct ahc_scb {                           // 40 bytes, index = tag
    ahc_hw_scb* hscb;
    ahc_scb* free_next;                    // on the SCB data's free list
    list_link<ahc_scb> pending;            // on the softc's pending list
    scsipi_xfer* xs;
    uint32_t flags;                        // SCB_*
    bus_dmamap_t dmamap;                   // AHC_NSEG segments, 64 KB
    ahc_dma_seg* sg_list;                  // AHC_NSEG elements in an SG page
    uint32_t sg_list_phys;                 // bus address of element 1
    uint32_t sg_count;
};
static_assert(size_is<ahc_scb, 40>());

struct ahc_sg_page {                       // 28 bytes; the page holds 30 SCBs' SG lists
    bus_dmamap_t map;
    uint32_t busaddr;
    bus_dma_segment seg;
    int nseg;
    ahc_dma_seg* vaddr;
    ahc_sg_page* next;
};
static_assert(size_is<ahc_sg_page, 28>());

struct ahc_scb_data {                      // zeroed
    ahc_hw_scb* hscbs;                     // AHC_SCB_MAX, DMA memory
    ahc_scb* scbarray;                     // AHC_SCB_MAX, ordinary memory
    ahc_scb* free_scbs;
    uint8_t* sense;                        // AHC_SCB_MAX x 32, DMA memory
    bus_dmamap_t hscb_map;
    uint32_t hscb_busaddr;
    bus_dma_segment hscb_seg;
    int hscb_nseg;
    bus_dmamap_t sense_map;
    uint32_t sense_busaddr;
    bus_dma_segment sense_seg;
    int sense_nseg;
    ahc_sg_page* sg_first;                 // the SG pages, newest last
    ahc_sg_page* sg_last;
    uint8_t numscbs;                       // usable SCBs
    uint8_t maxhscbs;                      // on-chip slots
    uint8_t init_level;                    // 1 hardware SCBs, 2 sense area, 3 first SCBs
};
static_assert(size_is<ahc_scb_data, 68>());   // the 72 of the layout note counts padding this ABI lacks

struct ahc_xfer_settings {                 // 4 bytes
    uint8_t width;                         // 0 8-bit, 1 16-bit
    uint8_t period;                        // factor; 0 asynchronous
    uint8_t offset;
    uint8_t reserved;
};
static_assert(size_is<ahc_xfer_settings, 4>());

struct ahc_tinfo {                         // 13 bytes
    uint8_t scsirate;                      // Ultra2 code or rate nibble | offset nibble; 0x80 wide
    ahc_xfer_settings current;
    ahc_xfer_settings goal;
    ahc_xfer_settings user;
};
static_assert(size_is<ahc_tinfo, 13>());

struct tmode_tstate {                      // 216 bytes
    ahc_tinfo transinfo[16];
    uint16_t ultraenb;
    uint16_t discenable;
    uint16_t tagenable;
    uint16_t tagdisable;
};
static_assert(size_is<tmode_tstate, 216>());

enum : uint8_t { ROLE_INITIATOR = 1, ROLE_TARGET = 2 };
struct ahc_target_addr {                   // built on the stack
    uint8_t our_id;
    uint8_t target;
    uint8_t lun;
    uint8_t target_offset;                 // target + 8 on channel B
    uint16_t target_mask;
    char channel;
    uint8_t role;
};

// Settings groups of ahc_tinfo that an update writes.
enum : int { AHC_TRANS_CUR = 0x1, AHC_TRANS_ACTIVE = 0x3, AHC_TRANS_GOAL = 0x4, AHC_TRANS_USER = 0x8 };

struct ahc_syncrate {
    uint8_t sxfr_u2;                       // Ultra2 rate value
    uint16_t sxfr;                         // 0x100 Ultra timing, bits 4-6 the rate field
    uint8_t period;                        // factor
    const char* rate;                      // null ends the table
};
extern const ahc_syncrate ahc_sync_table[15];
enum : int { AHC_SYNCRATE_DT = 0, AHC_SYNCRATE_ULTRA2 = 1, AHC_SYNCRATE_ULTRA = 3, AHC_SYNCRATE_FAST = 6 };

struct ahc_phase_entry {
    uint8_t phase;
    uint8_t mesg_out;                      // sent after a parity error in the phase
    const char* phasemsg;
};
extern const ahc_phase_entry ahc_phase_names[8];
extern const char* const ahc_error_names[8];
const ahc_phase_entry* ahc_phase_lookup(uint8_t phase);

// Host-driven message exchange in progress.
enum : uint32_t { MSG_TYPE_NONE = 0, MSG_TYPE_INITIATOR_MSGOUT = 1, MSG_TYPE_INITIATOR_MSGIN = 2,
                  MSG_TYPE_TARGET_MSGIN = 3, MSG_TYPE_TARGET_MSGOUT = 4 };
constexpr int AHC_MSG_BUF = 8;

struct ahc_softc {                         // fields in this order
    device sc_dev;
    scsipi_channel sc_channel;
    scsipi_channel sc_channel_b;
    scsipi_adapter sc_adapter;
    bus_space_tag tag;
    bus_space_handle bsh;
    ahc_scb_data* scb_data;
    uint8_t inited_targets[16];            // 0 nothing, 1 negotiation computed, 2 mode asked for
    uint8_t inited_channels[2];
    device* sc_child;
    list_head<ahc_scb, &ahc_scb::pending> pending_ccbs;
    tmode_tstate* enabled_targets[16];
    uint32_t chip;
    uint32_t features;
    uint32_t flags;
    uint8_t unpause;
    uint8_t pause;
    uint8_t qoutfifonext;
    uint8_t qinfifonext;
    uint8_t* qoutfifo;                     // shared + 0
    uint8_t* qinfifo;                      // shared + 256
    uint8_t* untagged_scbs;                // shared + 512
    char channel;
    char channel_b;
    uint8_t our_id;
    uint8_t our_id_b;
    uint16_t targ_msg_req;
    uint8_t send_msg_perror;
    uint32_t msg_type;
    uint8_t msgout_buf[AHC_MSG_BUF];
    uint8_t msgin_buf[AHC_MSG_BUF];
    uint32_t msgout_len;
    uint32_t msgout_index;
    uint32_t msgin_index;
    void* ih;
    bus_dma_tag* parent_dmat;
    int sc_dmaflags;                       // added to every map the core creates
    bus_dmamap_t shared_data_dmamap;
    uint32_t shared_data_busaddr;
    bus_dma_segment shared_data_seg;
    int shared_data_nseg;
    uint32_t shared_data_size;
    int init_level;
    uint16_t user_discenable;
    uint16_t user_tagenable;
    void* bus_data;
    int (*bus_intr)(ahc_softc*);
};

inline const char* ahc_name(ahc_softc* sc) { return sc->sc_dev.dev_name; }
inline uint8_t ahc_inb(ahc_softc* sc, uint32_t reg) { return bus_space_read_1(sc->tag, sc->bsh, reg); }
inline void ahc_outb(ahc_softc* sc, uint32_t reg, uint8_t v) { bus_space_write_1(sc->tag, sc->bsh, reg, v); }
inline bool ahc_is_twin(const ahc_softc* sc) { return (sc->features & AHC_TWIN) != 0; }
inline bool ahc_is_ultra2(const ahc_softc* sc) { return (sc->features & AHC_ULTRA2) != 0; }
inline uint8_t ahc_chipid(const ahc_softc* sc) { return static_cast<uint8_t>(sc->chip & AHC_CHIPID_MASK); }
// The SCB an on-chip tag names, when it is a live one: below the count and active.
inline ahc_scb* ahc_scb_of_tag(ahc_softc* sc, uint32_t tag) {
    if (tag >= sc->scb_data->numscbs) return nullptr;
    ahc_scb* scb = &sc->scb_data->scbarray[tag];
    return (scb->flags & SCB_ACTIVE) ? scb : nullptr;
}
inline char ahc_scb_channel(const ahc_scb* scb) { return (scb->hscb->tcl & 0x08) ? 'B' : 'A'; }
inline int ahc_scb_target(const ahc_scb* scb) { return scb->hscb->tcl >> 4; }
inline int ahc_scb_lun(const ahc_scb* scb) { return scb->hscb->tcl & 0x07; }

// ---- Sequencer program, patch table and loader (aic7xxx_seq.cc).
struct ahc_patch {                         // 8 bytes
    int (*patch_func)(ahc_softc*);
    uint32_t packed;                       // begin bits 0-9, skip_instr 10-19, skip_patch 20-31
};
static_assert(size_is<ahc_patch, 8>());
constexpr uint32_t ahc_patch_pack(uint32_t begin, uint32_t skip_instr, uint32_t skip_patch) {
    return (begin & 0x3ff) | (skip_instr & 0x3ff) << 10 | (skip_patch & 0xfff) << 20;
}
constexpr uint32_t ahc_patch_begin(const ahc_patch& p) { return p.packed & 0x3ff; }
constexpr uint32_t ahc_patch_skip_instr(const ahc_patch& p) { return (p.packed >> 10) & 0x3ff; }
constexpr uint32_t ahc_patch_skip_patch(const ahc_patch& p) { return p.packed >> 20; }
static_assert(ahc_patch_skip_patch({nullptr, ahc_patch_pack(711, 9, 24)}) == 24);

struct ahc_program {                       // what the loader downloads
    const uint32_t* words;
    uint32_t nwords;
    const ahc_patch* patches;
    uint32_t npatches;
};
// The program shipped with the kernel; the loader downloads whatever ahc_seqprog names.
extern const ahc_program ahc_shipped_program;
extern const ahc_program* ahc_seqprog;

int ahc_patch_is_aic7895(ahc_softc* sc);
int ahc_patch_wide(ahc_softc* sc);
int ahc_patch_hs_mailbox(ahc_softc* sc);
int ahc_patch_no_cmd_chan(ahc_softc* sc);
int ahc_patch_no_ultra2(ahc_softc* sc);
int ahc_patch_multi_tid(ahc_softc* sc);
int ahc_patch_initiator(ahc_softc* sc);
int ahc_patch_ultra(ahc_softc* sc);
int ahc_patch_ultra2(ahc_softc* sc);
int ahc_patch_target(ahc_softc* sc);
int ahc_patch_no_paging(ahc_softc* sc);
int ahc_patch_paging(ahc_softc* sc);
int ahc_patch_queue_regs(ahc_softc* sc);
int ahc_patch_twin(ahc_softc* sc);
int ahc_patch_no_queue_regs(ahc_softc* sc);
int ahc_patch_cmd_chan(ahc_softc* sc);
int ahc_patch_never(ahc_softc* sc);

// 0, or -1 when there is no program to download (nothing written to the chip).
[[nodiscard]] int ahc_loadseq(ahc_softc* sc);
int ahc_check_patch(ahc_softc* sc, const ahc_patch** cursor, uint32_t instr, uint32_t* skip_addr);
void ahc_download_instr(ahc_softc* sc, uint32_t instr, const uint8_t* dconsts);
// The word ahc_download_instr writes for instruction `instr`.
uint32_t ahc_convert_instr(ahc_softc* sc, uint32_t instr, const uint8_t* dconsts);
void ahc_seq_restart(ahc_softc* sc);
// Puts the slot under the SCB pointer at the head of the chip's free list.
void ahc_free_list_add_current(ahc_softc* sc);

// ---- Chip access and bring-up (aic7xxx.cc).
// Pauses the sequencer; false (after a message) when the chip never acknowledged.
bool ahc_pause(ahc_softc* sc);
void ahc_unpause(ahc_softc* sc);
[[nodiscard]] int ahc_alloc(ahc_softc* sc, bus_space_handle bsh, bus_space_tag tag, bus_dma_tag* dmat,
                            uint32_t chip, uint32_t features, uint32_t flags);
[[nodiscard]] int ahc_reset(ahc_softc* sc);
int ahc_probe_scbs(ahc_softc* sc);
[[nodiscard]] int ahc_init_scb_data(ahc_softc* sc);
void ahc_scb_grow(ahc_softc* sc);
tmode_tstate* ahc_alloc_tstate(ahc_softc* sc, uint8_t own_id, char channel);
[[nodiscard]] int ahc_dmamem_create(bus_dma_tag* tag, uint32_t size, int flags, bus_dmamap_t* mapp, void** vaddr,
                                    uint32_t* baddr, bus_dma_segment* seg, int* nseg, const char* myname,
                                    const char* what);
void ahc_dmamem_destroy(bus_dma_tag* tag, uint32_t size, bus_dmamap_t map, void* vaddr, bus_dma_segment* seg,
                        int nseg);
[[nodiscard]] int ahc_init(ahc_softc* sc);
int ahc_attach(ahc_softc* sc);
void ahc_free(ahc_softc* sc);
void ahc_scb_data_release(ahc_softc* sc);
void ahc_shutdown(void* sc);
int ahc_detach(ahc_softc* sc, int flags);
int ahc_activate(ahc_softc* sc, int action);

// ---- Command path (aic7xxx_cmd.cc).
void ahc_action(scsipi_channel* chan, scsipi_adapter_req req, void* arg);
void ahc_minphys(buf* bp);
int ahc_scsipi_ioctl(scsipi_channel* chan, uint32_t cmd, void* data, int flags, proc* p);
int ahc_tagged_enabled(ahc_softc* sc, scsipi_xfer* xs);
void ahc_scb_map_data(ahc_softc* sc, scsipi_xfer* xs, ahc_scb* scb);
void ahc_scb_start(ahc_scb* scb, bus_dma_segment* segs, int nsegs);
[[nodiscard]] int ahc_poll_intr(ahc_softc* sc, int ms);
void ahc_drain_qoutfifo(ahc_softc* sc);
void ahc_scb_done(ahc_softc* sc, ahc_scb* scb);
void ahc_scb_release(ahc_softc* sc, ahc_scb* scb);
void ahc_residual_compute(ahc_scb* scb);
void ahc_tags_set(ahc_softc* sc, const ahc_target_addr* addr, bool enable);
// Callout ticks for a time-out in milliseconds.
int ahc_ms_to_ticks(uint32_t ms);
// The transfer state and tinfo of a target.
tmode_tstate* ahc_tstate_of(ahc_softc* sc, char channel);
ahc_tinfo* ahc_tinfo_of(ahc_softc* sc, const ahc_target_addr* addr, tmode_tstate** tstatep);
// The softc of an SCB (through its transfer's channel).
ahc_softc* ahc_softc_of_scb(const ahc_scb* scb);

// ---- Interrupts (aic7xxx_intr.cc).
int ahc_intr(void* sc);
void ahc_seqint(ahc_softc* sc, uint8_t intstat);
void ahc_scsiint(ahc_softc* sc, uint8_t intstat);
void ahc_target_addr_fetch(ahc_softc* sc, ahc_target_addr* addr);
void ahc_intstat_clear(ahc_softc* sc);

// ---- Host message loop (aic7xxx_msg.cc).
void ahc_msg_state_clear(ahc_softc* sc);
void ahc_msg_out_setup(ahc_softc* sc, const ahc_target_addr* addr, ahc_scb* scb);
void ahc_msg_target_setup(ahc_softc* sc, const ahc_target_addr* addr);
void ahc_msg_build_negotiation(ahc_softc* sc, const ahc_target_addr* addr);
void ahc_msg_phase(ahc_softc* sc, const ahc_target_addr* addr);
// 0 in progress, 1 complete, 2 exchange terminated.
int ahc_msg_parse(ahc_softc* sc, const ahc_target_addr* addr);
int ahc_msg_reject_handle(ahc_softc* sc, const ahc_target_addr* addr);
void ahc_wide_residue(ahc_softc* sc, const ahc_target_addr* addr);
bool ahc_msg_was_sent(ahc_softc* sc, uint8_t subcode, bool full);
void ahc_msg_put_sdtr(ahc_softc* sc, uint32_t period, uint32_t offset);
void ahc_msg_put_wdtr(ahc_softc* sc, uint32_t width);

// ---- Error recovery (aic7xxx_recover.cc).
enum : int { SEARCH_COMPLETE = 0, SEARCH_COUNT = 1, SEARCH_REMOVE = 2 };
constexpr int AHC_TAG_ANY = 0xff;
bool ahc_scb_matches(const ahc_scb* scb, int target, char channel, int lun, int tag);
int ahc_qinfifo_search(ahc_softc* sc, int target, char channel, int lun, int tag, int role, uint32_t flags,
                       int action);
int ahc_scbs_abort(ahc_softc* sc, int target, char channel, int lun, int tag, int role, int error);
int ahc_disc_list_search(ahc_softc* sc, int target, char channel, int lun, int tag, bool stop_on_first,
                         bool remove, bool save_state);
uint8_t ahc_disc_list_remove(ahc_softc* sc, uint8_t prev, uint8_t slot);
uint8_t ahc_waiting_list_remove(ahc_softc* sc, uint8_t slot, uint8_t prev);
void ahc_devq_freeze(ahc_softc* sc, scsipi_periph* periph);
void ahc_bus_reset_pulse(ahc_softc* sc);
int ahc_channel_reset(ahc_softc* sc, char channel, bool drive_reset);
void ahc_device_reset_done(ahc_softc* sc, const ahc_target_addr* addr, int error, const char* message, int verbosity);
void ahc_recovery_begin(ahc_softc* sc, ahc_scb* scb);
void ahc_scb_timeout(void* scb);
// The SCB's peripheral freezes by one unless it already holds a freeze for it.
void ahc_scb_freeze_periph(ahc_scb* scb);

// ---- Serial EEPROM settings and termination (aic7xxx_seeprom.cc).
struct seeprom_descriptor;
void ahc_seeprom_config(ahc_softc* sc, int* sxfrctl1);
int ahc_seeprom_acquire(ahc_softc* sc, seeprom_descriptor* sd);
void ahc_seeprom_release(seeprom_descriptor* sd);
void ahc_termination_configure(ahc_softc* sc, seeprom_descriptor* sd, uint16_t adapter_control, int* sxfrctl1);
void ahc_brdctl_write(ahc_softc* sc, uint8_t value);
uint8_t ahc_brdctl_read(ahc_softc* sc);

// ---- Messages and negotiation (aic7xxx_msg.cc).
const ahc_syncrate* ahc_sync_lookup(ahc_softc* sc, uint32_t* period, int entry);
const ahc_syncrate* ahc_sync_limit(ahc_softc* sc, uint32_t* period);
uint8_t ahc_sync_period_of_rate(ahc_softc* sc, uint8_t rate, int entry);
void ahc_offset_clamp(ahc_softc* sc, const ahc_syncrate* row, uint32_t* offset, int wide);
void ahc_sync_set(ahc_softc* sc, const ahc_target_addr* addr, const ahc_syncrate* row, uint32_t period,
                  uint32_t offset, int type, bool paused);
void ahc_width_set(ahc_softc* sc, const ahc_target_addr* addr, uint32_t width, int type, bool paused);
void ahc_msg_request_update(ahc_softc* sc, const ahc_target_addr* addr, ahc_tinfo* tinfo, bool force, bool paused);
void ahc_xfer_mode_report(ahc_softc* sc, const ahc_target_addr* addr);
void ahc_pending_rates_update(ahc_softc* sc);
void ahc_target_addr_make(ahc_target_addr* addr, uint8_t our_id, uint8_t target, uint8_t lun, char channel,
                          uint8_t role);

// ---- aic7770 (aic77xx.cc).
int ahc_aic77xx_irq(bus_space_tag tag, bus_space_handle bsh);
int ahc_aic77xx_attach(ahc_softc* sc);
