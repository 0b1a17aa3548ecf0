// A memory host adapter for hosted tests of the SCSI/ATAPI mid-layer and the unit drivers
// above it: one channel of up to 16 targets × 8 units, each unit an INQUIRY identity over an
// image of blocks in host memory.
//
//     scsipi_test::mem_adapter a;
//     a.init();                                  // SCSI bus type, 8 targets, 8 luns, id 7
//     auto& u = a.unit(0, 0);
//     u.present = true; u.make_disk(2048);       // a fixed disk of 2048 × 512 bytes
//     a.script(0, 0, {.error = XERR_BUSY});      // the next command of that unit is busy
//
// Commands the units answer: INQUIRY, TEST UNIT READY, READ CAPACITY, MODE SENSE (6, 10),
// MODE SELECT (6, 10), REQUEST SENSE, READ/WRITE (6, 10), SYNCHRONIZE CACHE, START STOP UNIT, PREVENT ALLOW, READ
// TOC; anything else is ILLEGAL REQUEST (asc 0x20). Ranges beyond the image are ILLEGAL
// REQUEST (asc 0x21); writes to a write-protected unit are DATA PROTECT; a unit without a
// medium answers NOT READY (asc 0x3a). A command whose opcode has an entry in `answers`
// succeeds with those bytes as its data (cut to the transfer's length), whatever it asks.
//
// Sense: with `autosense` (the default) a check condition ends with XERR_SENSE and the sense
// bytes; without it, with XERR_BUSY and status CHECK CONDITION, and the sense waits for the
// mid-layer's REQUEST SENSE.
//
// Completion: inline (scsipi_done before the request entry returns; always so for polled
// transfers), by callout after `callout_ticks` ticks (hosted::clock_tick runs them), or
// held until the test ends it with release(). Targets with no unit end with
// XERR_SELTIMEOUT. Scripted outcomes replace the next commands of a unit, in order.
#pragma once

#include "tests/host/support/hosted.h"

#include <deque>
#include <map>

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/subr_autoconf.h"
#include "dev/scsipi/scsipiconf.h"

namespace scsipi_test {

// One scripted outcome: what the next command of the unit (or the next with `opcode`) ends
// with instead of being run.
struct outcome {
    int error = XERR_NONE;                 // XERR_*
    uint8_t status = 0;                    // SCSI status byte
    uint8_t key = 0, asc = 0, ascq = 0;    // sense for XERR_SENSE / check conditions
    int resid = -1;                        // -1: the whole length (nothing moved) on error, 0 on success
    int opcode = -1;                       // -1: whatever comes next
    bool run = false;                      // run the command as well (data moves), then end so
};

struct mem_unit {
    bool present = false;
    uint8_t device = 0;                    // INQUIRY byte 0 (qualifier and type)
    bool removable = false;
    uint8_t version = 2;
    uint8_t flags3 = 0;                    // INQUIRY byte 7
    uint8_t flags4 = 0;                    // INQUIRY byte 56
    std::string vendor = "MIRAST", product = "MEMDISK", revision = "1.0";
    int inquiry_len = 74;                  // bytes the unit answers (at least 5)
    uint32_t block_size = 512;
    std::vector<uint8_t> image;
    bool medium = true;
    bool write_protect = false;
    bool started = true, prevented = false;
    int unit_attention = 0;                // the next commands answer UNIT ATTENTION (asc 0x28)
    std::deque<outcome> script;
    std::map<uint8_t, std::vector<uint8_t>> answers;   // opcode: the data every such command gets
    std::vector<std::vector<uint8_t>> cmds;   // every command received, as sent
    std::vector<uint32_t> controls;           // the transfer control flags, per command
    std::vector<uint8_t> tags;                // tag_type, per command
    std::vector<uint8_t> tag_ids;
    std::vector<uint8_t> pending_sense;       // for REQUEST SENSE (no autosense)
    // MODE SENSE answers: a page listed here goes out as given (its code and length bytes
    // included; the changeable-values form from `changeable_pages`), others as 22 zero bytes.
    // MODE SELECT stores each parameter list and takes its page into `mode_pages`.
    std::map<uint8_t, std::vector<uint8_t>> mode_pages, changeable_pages;
    int mode_bdesc_len = 8;                // 0: no block descriptor
    int64_t mode_blksize = -1;             // the descriptor's block length; -1: block_size
    int mode_reply_limit = -1;             // at most this many bytes move (-1: as asked)
    int64_t capacity_last_lba = -1;        // READ CAPACITY's last block; -1: from the image
    std::vector<std::vector<uint8_t>> mode_selects;

    void make_disk(uint32_t blocks, uint32_t bsize = 512);
    void make_cdrom(uint32_t blocks);      // type 5, removable, 2048-byte blocks
    std::vector<uint8_t> opcodes() const {
        std::vector<uint8_t> v;
        for (auto& c : cmds) v.push_back(c.empty() ? 0xff : c[0]);
        return v;
    }
};

enum class completion { inline_done, by_callout, held };

struct mem_adapter {
    device dev{};                          // "memscsi0"
    scsipi_adapter adapt{};
    scsipi_channel chan{};
    mem_unit units[16][8];
    completion mode = completion::inline_done;
    int callout_ticks = 1;
    bool autosense = true;
    int grow_by = 0;                       // openings REQ_GROW_RESOURCES adds; 0 clears CF_CAN_GROW
    int grow_requests = 0;
    std::vector<scsipi_xfer_mode> mode_requests;
    std::vector<scsipi_xfer*> held;        // transfers in `held` mode, oldest first
    std::vector<scsipi_xfer*> received;    // every transfer handed in, in order
    struct sent { int target, lun; uint8_t opcode; };
    std::vector<sent> sent_log;            // every command executed, present unit or not
    std::vector<uint32_t> ioctls;          // commands reaching the adapter's ioctl
    int ioctl_answer = 0;
    int enable_calls[2] = {};              // enable(0), enable(1)
    int enable_error = 0;

    // Fills the records: bus type, targets, units, own id, openings (in the channel unless
    // `adapter_openings`), flags. Does not start the channel (scsipi_channel_init).
    void init(const scsipi_bustype* bt = &scsi_bustype, int ntargets = 8, int nluns = 8, int id = 7,
              int openings = 4, bool adapter_openings = false);
    mem_unit& unit(int target, int lun = 0) { return units[target][lun]; }
    void script(int target, int lun, outcome o) { units[target][lun].script.push_back(o); }
    // Ends the i-th held transfer now (running the command or its scripted outcome).
    void release(size_t i = 0);
    void release_all() { while (!held.empty()) release(0); }
    // Runs the command against the unit and fills the transfer's results; no scsipi_done.
    void execute(scsipi_xfer* xs);
    // Makes the adapter's records the current one for the static hooks.
    static mem_adapter* current;
};

// The channel's completion thread as a fiber of its own (curproc of a fresh process): what
// the deferred thread creation would start. Returns once the thread sleeps on "sccomp".
// Linking this file makes kthread_exit end the calling fiber (so not with the process
// life-cycle library, which has the real one).
void start_completion_thread(scsipi_channel* chan);

}  // namespace scsipi_test
