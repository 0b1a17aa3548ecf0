// The SCSI/ATAPI mid-layer: the transfer record, the records of a host adapter, one of its
// buses (channel) and one target/unit on it (periph), the bus-type operation table, and the
// routines of the transfer engine, error recovery and ready-made commands.
//
// Rules:
// - Queues, counts, flags and tag maps change at IPL_BIO; the adapter's request entry is
//   called with IPL_BIO left, so it may end a transfer (scsipi_done) before it returns.
// - scsipi_done runs at any level and never sleeps; failed asynchronous transfers are
//   completed in the channel's completion thread, because completion may sleep.
// - A transfer is on at most one of its channel's two lists (wait queue, completion queue).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/callout.h"
#include "core/lib/queue.h"
#include "core/util.h"

struct buf;
struct device;
struct proc;
struct scsipi_xfer;
struct scsipi_periph;
struct scsipi_channel;
struct scsipi_adapter;
struct scsipi_inquiry_pattern;
struct disk_parms;

// ---- Transfer control flags.
enum : uint32_t {
    XFER_NOSLEEP = 0x1,                    // never sleep for a record or an opening
    XFER_POLL = 0x2,                       // the adapter completes it before its entry returns
    XFER_DISCOVERY = 0x4,                  // issued while probing the bus
    XFER_ASYNC = 0x8,                      // nobody waits; completion frees the record
    XFER_USERCMD = 0x10,                   // pass-through command
    XFER_SILENT = 0x20,                    // print no sense information
    XFER_IGNORE_NOT_READY = 0x40,
    XFER_IGNORE_MEDIA_CHANGE = 0x80,
    XFER_IGNORE_ILLEGAL_REQUEST = 0x100,
    XFER_SILENT_NODEV = 0x200,             // no message when the medium is absent
    XFER_RESET = 0x400,                    // reset the target instead of sending cmd
    XFER_DATA_IN = 0x1000,
    XFER_DATA_OUT = 0x2000,
    XFER_PT_ADAPTER_0X20 = 0x4000,         // a pass-through request's flag 0x20, for the adapter
    XFER_PT_ADAPTER_0X10 = 0x8000,         // a pass-through request's flag 0x10, for the adapter
    XFER_URGENT = 0x10000,                 // recovery command: head of queue, passes openings
    XFER_SIMPLE_TAG = 0x20000,
    XFER_ORDERED_TAG = 0x40000,
    XFER_HEAD_TAG = 0x80000,
    XFER_THAW_PERIPH = 0x100000,           // thaw the unit by one once queued
    XFER_FREEZE_PERIPH = 0x200000,         // freeze the unit by one when ended
    XFER_DATA_ONSTACK = 0x400000,          // data on the caller's kernel stack
    XFER_REQSENSE = 0x800000,              // a REQUEST SENSE for another transfer
};
constexpr uint32_t XFER_TAGMASK = XFER_SIMPLE_TAG | XFER_ORDERED_TAG | XFER_HEAD_TAG;
static_assert(XFER_TAGMASK == 0xe0000);

// Transfer status, written at interrupt level.
enum : uint32_t { XFER_DONE = 0x1 };

// Result codes set by the adapter before scsipi_done.
enum : int {
    XERR_NONE = 0, XERR_SENSE = 1, XERR_SHORTSENSE = 2, XERR_DRIVER_ERROR = 3,
    XERR_RESOURCE_SHORTAGE = 4, XERR_SELTIMEOUT = 5, XERR_TIMEOUT = 6, XERR_BUSY = 7,
    XERR_RESET = 8, XERR_REQUEUE = 9,
};

// SCSI status bytes the mid-layer tests; tag message codes.
enum : uint8_t { SCSI_CHECK = 0x02, SCSI_QUEUE_FULL = 0x28 };
enum : uint8_t {
    MSG_SIMPLE_Q_TAG = 0x20, MSG_HEAD_OF_Q_TAG = 0x21, MSG_ORDERED_Q_TAG = 0x22,
};

// Fixed-format sense data (the 32-byte area of a transfer).
struct scsipi_sense_data {                 // 32 bytes, SCSI fixed format
    uint8_t response_code;                 // bit 7 information valid, low 7 bits the code
    uint8_t segment;                       // old formats: block number bits 16-20
    uint8_t flags;                         // low 4 bits the sense key
    uint8_t info[4];                       // big-endian
    uint8_t extra_len;                     // additional length
    uint8_t cmd_spec_info[4];
    uint8_t asc;
    uint8_t ascq;
    uint8_t fru;
    uint8_t sks[3];
    uint8_t extra_bytes[14];
};
static_assert(size_is<scsipi_sense_data, 32>() && offsetof(scsipi_sense_data, asc) == 12);
constexpr uint8_t SSD_ERRCODE_VALID = 0x80;
constexpr uint8_t SSD_ERRCODE = 0x7f;
constexpr uint8_t SSD_KEY = 0x0f;

struct scsipi_xfer {                       // fields in this order
    list_link<scsipi_xfer> channel_link;   // channel's wait queue or completion queue
    list_link<scsipi_xfer> periph_link;    // the unit's allocated transfers
    callout timer;                         // the adapter's (command time-outs)
    uint32_t control;
    uint32_t status;                       // XFER_DONE; set by scsipi_done at IPL_BIO
    scsipi_periph* periph;
    int retries;
    int requeue_count;
    int timeout;                           // ms
    uint8_t* cmd;                          // normally cmd_store
    int cmd_len;
    void* data;
    int data_len;
    int resid;
    int error;                             // XERR_*
    buf* bp;
    scsipi_sense_data sense;               // ATAPI: the first byte holds the ATA error register
    uint8_t scsi_status;
    uint8_t tag_type;
    uint8_t tag_id;
    alignas(4) uint8_t cmd_store[16];
};

// ---- Peripheral (one target and unit).
enum : int {
    PF_REMOVABLE = 0x1, PF_MEDIA_LOADED = 0x2, PF_WAITING = 0x4, PF_OPEN = 0x8,
    PF_WAITDRAIN = 0x10, PF_GROW_OPENINGS = 0x20, PF_MODE_VALID = 0x40, PF_RECOVERING = 0x80,
    PF_RECOVERY_ACTIVE = 0x100, PF_KEEP_LABEL = 0x200, PF_SENSE = 0x400, PF_UNTAGGED = 0x800,
};
// Capability bits (cap, mode).
enum : int {
    CAP_RELADR = 0x4, CAP_WIDE32 = 0x8, CAP_WIDE16 = 0x10, CAP_SYNC = 0x80, CAP_LINKED = 0x100,
    CAP_TAGGED = 0x200, CAP_SOFT_RESET = 0x400, CAP_CMD16 = 0x800, CAP_DT = 0x1000,
    CAP_QAS = 0x2000, CAP_IUS = 0x4000,
};
// ATAPI: the command-packet DRQ type from IDENTIFY word 0 bits 6-5, kept in `cap`.
enum : int { ATAPI_CFG_DRQ_MASK = 0x60, ATAPI_CFG_IRQ_DRQ = 0x20 };

// A peripheral driver's hooks; any may be empty.
struct scsipi_periphsw {                   // slots in this order
    int (*error)(scsipi_xfer* xs);         // -2: let the bus type interpret the sense
    void (*start)(scsipi_periph* periph);  // an opening became free
    int (*async)(scsipi_periph* periph, int code, void* arg);   // not called by the mid-layer
    void (*done)(scsipi_xfer* xs);
};

using scsipi_xfer_list = tailq_head<scsipi_xfer, &scsipi_xfer::channel_link>;
using scsipi_periph_xfers = tailq_head<scsipi_xfer, &scsipi_xfer::periph_link>;

struct scsipi_periph {                     // fields in this order; "devbuf" memory, zeroed
    device* dev;                           // the attached driver's device; none while probed
    scsipi_channel* channel;
    list_link<scsipi_periph> hash_link;
    const scsipi_periphsw* periphsw;
    int openings;                          // at most 256 (the tag space)
    int active;                            // allocated transfers, urgent ones excepted
    int sent;                              // with the adapter
    int mode;                              // negotiated CAP_*
    int period;
    int offset;
    uint8_t type;                          // INQUIRY device type, low five bits
    int cap;                               // CAP_* from INQUIRY
    int quirks;                            // QUIRK_*
    int flags;                             // PF_*
    int debug_flags;
    int target;                            // drive number on ATAPI
    int lun;
    int version;                           // ANSI version
    int freeze;
    uint32_t free_tags[8];                 // bit set = free
    scsipi_periph_xfers xfers;             // oldest first
    callout timer;                         // timed thaw
    scsipi_xfer* awaiting_sense;
};
constexpr int SCSIPI_MAX_OPENINGS = 256;

using scsipi_periph_bucket = list_head<scsipi_periph, &scsipi_periph::hash_link>;
constexpr int SCSIPI_CHAN_PERIPH_BUCKETS = 16;

// Channel flags; completion-thread requests.
enum : int { CF_OWN_OPENINGS = 0x1, CF_CAN_GROW = 0x2, CF_NO_SETTLE = 0x4, CF_THREAD_ACTIVE = 0x8 };
enum : int { CT_SHUTDOWN = 0x1, CT_CALLBACK = 0x2, CT_KICK = 0x4, CT_GROWRES = 0x8 };

struct scsipi_bustype;

struct scsipi_channel {                    // fields in this order
    const scsipi_bustype* bustype;
    const char* name;                      // the bus device's name; names the thread
    scsipi_adapter* adapter;
    scsipi_periph_bucket periph_hash[SCSIPI_CHAN_PERIPH_BUCKETS];
    int channel;
    int flags;                             // CF_*
    int openings;                          // with CF_OWN_OPENINGS
    int max_periph;
    int ntargets;
    int nluns;
    int id;                                // the adapter's own target number
    int default_quirks;
    proc* thread;                          // none until it runs and after it ends
    int thread_requests;                   // CT_*
    int freeze;
    scsipi_xfer_list queue;                // waiting for the adapter
    scsipi_xfer_list complete;             // failed asynchronous, for the thread; its channel
    void (*callback)(scsipi_channel* chan, void* arg);
    void* callback_arg;
};

// Adapter request codes.
enum scsipi_adapter_req : int { REQ_RUN_XFER = 0, REQ_GROW_RESOURCES = 1, REQ_SET_XFER_MODE = 2 };
enum : int { AF_POLL_ONLY = 0x1 };

struct scsipi_adapter {                    // fields in this order
    device* dev;
    int nchannels;
    int refcnt;
    int openings;                          // shared by the channels
    int max_periph;
    int flags;                             // AF_*
    void (*request)(scsipi_channel* chan, scsipi_adapter_req req, void* arg);
    void (*minphys)(buf* bp);
    int (*ioctl)(scsipi_channel* chan, uint32_t cmd, void* data, int flags, proc* p);   // optional
    int (*enable)(device* dev, int on);                                                 // optional
    int (*getgeom)(scsipi_periph* periph, disk_parms* dp, uint32_t secs);               // optional
    int (*accesschk)(scsipi_periph* periph, scsipi_inquiry_pattern* inq);               // optional
};

// An ATAPI adapter continues with the bus probe's hook.
struct atapi_adapter {
    scsipi_adapter _generic;
    void (*probe_device)(device* atapibus, int drive);
};
static_assert(offsetof(atapi_adapter, _generic) == 0);

// Asynchronous events and their arguments.
enum scsipi_async_event_t : int { ASYNC_MAX_OPENINGS = 0, ASYNC_XFER_MODE = 1, ASYNC_RESET = 2 };
struct scsipi_max_openings {
    int mo_target;
    int mo_lun;                            // -1: every unit of the target
    int mo_openings;
};
struct scsipi_xfer_mode {
    int xm_target;
    int xm_mode;                           // CAP_*
    int xm_period;                         // factor
    int xm_offset;
};

// Bus types.
enum : int { SCSIPI_BUSTYPE_SCSI = 0, SCSIPI_BUSTYPE_ATAPI = 1 };

struct scsipi_bustype {                    // slots in this order
    int bustype_type;
    int (*bustype_cmd)(scsipi_periph* periph, const uint8_t* cmd, int cmdlen, void* data,
                       int datalen, int retries, int timeout, buf* bp, uint32_t flags);
    int (*bustype_interpret_sense)(scsipi_xfer* xs);
    void (*bustype_printaddr)(scsipi_periph* periph);
    void (*bustype_kill_pending)(scsipi_periph* periph);
};
extern const scsipi_bustype scsi_bustype;

// Inquiry pattern: a row of a match table, followed by what the table's owner stores.
struct scsipi_inquiry_pattern {
    uint8_t type;                          // compared with the whole first inquiry byte
    int removable;
    const char* vendor;
    const char* product;
    const char* revision;
};

// ---- Transfer engine (scsipi_base.cc).
void scsipi_init();
[[nodiscard]] int scsipi_channel_init(scsipi_channel* chan);
void scsipi_create_completion_thread(void* chan);
void scsipi_completion_thread(void* chan);
void scsipi_channel_shutdown(scsipi_channel* chan);
scsipi_periph* scsipi_alloc_periph(int malloc_flags);
void scsipi_free_periph(scsipi_periph* periph);
uint32_t scsipi_chan_periph_hash(uint64_t target, uint64_t lun);
void scsipi_insert_periph(scsipi_channel* chan, scsipi_periph* periph);
void scsipi_remove_periph(scsipi_channel* chan, scsipi_periph* periph);
scsipi_periph* scsipi_lookup_periph(scsipi_channel* chan, int target, int lun);
scsipi_xfer* scsipi_get_xs(scsipi_periph* periph, uint32_t flags);
void scsipi_put_xs(scsipi_xfer* xs);
[[nodiscard]] int scsipi_execute_xs(scsipi_xfer* xs);
[[nodiscard]] int scsipi_enqueue(scsipi_xfer* xs);
void scsipi_run_queue(scsipi_channel* chan);
void scsipi_done(scsipi_xfer* xs);
// For an adapter's run request, before it takes any record: a command longer than the max
// bytes its command block carries cannot be sent, and a cut one would be another command
// (the transfer length of a 16-byte READ lies in its last bytes). Such a command is ended
// with a driver error; true when it was. A reset request carries no command and passes.
[[nodiscard]] bool scsipi_command_too_long(scsipi_xfer* xs, int max);
[[nodiscard]] int scsipi_complete(scsipi_xfer* xs);
int scsipi_get_resource(scsipi_channel* chan);
void scsipi_put_resource(scsipi_channel* chan);
int scsipi_grow_resources(scsipi_channel* chan);
void scsipi_get_tag(scsipi_xfer* xs);
void scsipi_put_tag(scsipi_xfer* xs);
void scsipi_wait_drain(scsipi_periph* periph);
[[nodiscard]] int scsipi_thread_call_callback(scsipi_channel* chan,
                                              void (*fn)(scsipi_channel*, void*), void* arg);
[[nodiscard]] int scsipi_adapter_addref(scsipi_adapter* adapt);
void scsipi_adapter_delref(scsipi_adapter* adapt);
[[nodiscard]] int scsipi_target_detach(scsipi_channel* chan, int target, int lun, int flags);
[[nodiscard]] int scsipi_command(scsipi_periph* periph, const uint8_t* cmd, int cmdlen, void* data,
                                 int datalen, int retries, int timeout, buf* bp, uint32_t flags);
// Ends a transfer that never reached the adapter (still on the wait queue, taken off it):
// the part of scsipi_done after the opening and tag, which it never held. IPL_BIO.
void scsipi_end_unsent(scsipi_xfer* xs);
// Checks a channel's queues against the transfers' states and the units' counts; the first
// broken rule, or null. For tests and test builds.
const char* scsipi_channel_check(const scsipi_channel* chan);

// ---- Error recovery and events (scsipi_error.cc).
void scsipi_request_sense(scsipi_xfer* xs);
// The mapping of an ended transfer to an error number, or -3 (queue it again).
[[nodiscard]] int scsipi_map_error(scsipi_xfer* xs);
[[nodiscard]] int scsipi_interpret_sense(scsipi_xfer* xs);
void scsipi_periph_freeze(scsipi_periph* periph, int n);
void scsipi_periph_thaw(scsipi_periph* periph, int n);
void scsipi_periph_timed_thaw(void* periph);
void scsipi_channel_freeze(scsipi_channel* chan, int n);
void scsipi_channel_thaw(scsipi_channel* chan, int n);
void scsipi_channel_timed_thaw(void* chan);
void scsipi_async_event(scsipi_channel* chan, scsipi_async_event_t event, void* arg);
void scsipi_set_xfer_mode(scsipi_channel* chan, int target, int immediate);
void scsipi_print_xfer_mode(scsipi_periph* periph);
int scsipi_sync_period_to_factor(int period);
int scsipi_sync_factor_to_period(int factor);
int scsipi_sync_factor_to_freq(int factor);
extern const char* const scsipi_sense_key_names[16];

// ---- Bus types and commands (scsipi_bustype.cc, scsipi_cmds.cc).
int scsi_scsipi_cmd(scsipi_periph* periph, const uint8_t* cmd, int cmdlen, void* data, int datalen,
                    int retries, int timeout, buf* bp, uint32_t flags);
int atapi_scsipi_cmd(scsipi_periph* periph, const uint8_t* cmd, int cmdlen, void* data, int datalen,
                     int retries, int timeout, buf* bp, uint32_t flags);
[[nodiscard]] int atapi_interpret_sense(scsipi_xfer* xs);
void scsi_print_addr(scsipi_periph* periph);
void atapi_print_addr(scsipi_periph* periph);
void scsi_kill_pending(scsipi_periph* periph);
void scsipi_kill_pending(scsipi_periph* periph);
// The peripheral's address prefix, through its bus type.
void scsipi_printaddr(scsipi_periph* periph);

[[nodiscard]] int scsipi_test_unit_ready(scsipi_periph* periph, uint32_t flags);
[[nodiscard]] int scsipi_inquire(scsipi_periph* periph, void* inqbuf, uint32_t flags);
[[nodiscard]] int scsipi_prevent(scsipi_periph* periph, int type, uint32_t flags);
[[nodiscard]] int scsipi_start(scsipi_periph* periph, int type, uint32_t flags);
// The unit's blocks, counted in 64 bits: READ CAPACITY's largest answer (last block
// 0xffffffff) gives 2^32, which means only "at least that many". 0 when it fails.
uint64_t scsipi_size(scsipi_periph* periph, uint32_t flags);
[[nodiscard]] int scsipi_mode_sense(scsipi_periph* periph, int byte2, int page, void* data, int len,
                                    uint32_t flags, int retries, int timeout);
[[nodiscard]] int scsipi_mode_sense_big(scsipi_periph* periph, int byte2, int page, void* data, int len,
                                        uint32_t flags, int retries, int timeout);
[[nodiscard]] int scsipi_mode_select(scsipi_periph* periph, int byte2, void* data, int len,
                                     uint32_t flags, int retries, int timeout);
[[nodiscard]] int scsipi_mode_select_big(scsipi_periph* periph, int byte2, void* data, int len,
                                         uint32_t flags, int retries, int timeout);
[[nodiscard]] int scsi_change_def(scsipi_periph* periph, uint32_t flags);
const void* scsipi_inqmatch(const scsipi_inquiry_pattern* inqbuf, const void* base, size_t nmatches,
                            size_t matchsize, int* bestpriority);
const char* scsipi_dtype(int type);
void scsipi_strvis(char* dst, int dlen, const uint8_t* src, int slen);

// ---- Pass-through (scsipi_ioctl.cc).
[[nodiscard]] int scsipi_do_ioctl(scsipi_periph* periph, uint32_t dev, uint32_t cmd, void* data,
                                  int flag, proc* p);
void scsipi_user_strat(buf* bp);
void scsipi_user_done(scsipi_xfer* xs);
