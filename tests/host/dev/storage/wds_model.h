// A board of the wds driver as its firmware behaves at its ports: the status port (ready
// for a command byte, command rejected, initialised, interrupt pending), the interrupt
// status with its acknowledge, the host control port (reset, DMA and interrupt enables),
// and the command bytes: no-op, initialise (own id, the mailbox area's address, 16 and 16
// mailboxes), no unsolicited interrupts, interrupt when an outgoing mailbox frees, start
// outgoing mailbox n. A started SCB is read through its 24-bit physical address; the
// firmware-revision command writes the revision and its text into the SCB; SCSI commands
// run on the target's disk through the one data segment or the scatter/gather list, and
// end in an incoming mailbox with a status (1 good, 2 with the vendor error and SCSI status
// in the SCB, 4 selection time-out).
//
// Faults are knobs: ports that never get ready again, a status bit 0x10 that never comes,
// a diagnostic result other than 1 or 7, SCBs held for ever (every command of one target),
// outgoing mailboxes released late, incoming mailboxes posted past the next one, raw
// completions with any address and status, and the revision command left unanswered.
#pragma once

#include "tests/host/support/hosted.h"

#include <optional>

#include "tests/host/dev/storage/fw_disk.h"
#include "tests/host/dev/storage/scatter_dma.h"

namespace storagetest {

struct wds_model {
    uint16_t base = 0x350;
    int irq = 15;
    scatter_dma* dma = nullptr;

    // ---- Identity.
    uint8_t rev_major = 0x08, rev_minor = 0x00;
    const char* rev_text = "WD7000";

    // ---- Faults.
    uint64_t byte_us = 20;                 // busy after each command byte
    bool stuck = false;                    // never ready for a command byte again
    bool never_initialised = false;
    uint8_t diag = 0x01;                   // the interrupt status right after a reset
    int hang_target = -1;                  // every command to it is taken and never ended
    bool late_mbo_release = false;
    int mbi_skip = 0;
    bool answer_revision = true;
    std::optional<uint8_t> venderr_next;   // the next command ends with status 2 and this
    uint8_t scsi_status_next = 0;          // ... and this SCSI status

    // ---- Records.
    int resets = 0;
    uint8_t hcr = 0;
    std::vector<std::vector<uint8_t>> commands;   // whole board commands, in order
    bool inited = false;
    uint32_t mbox_addr = 0;
    bool mfree_intr = false;
    std::vector<uint32_t> held;
    std::vector<int> sg_counts;            // list entries of each scatter/gather command, 0 single
    int bad_addresses = 0;
    uint64_t now_us = 0;
    std::vector<fw_unit> units = std::vector<fw_unit>(8);

    void attach();
    void advance(uint64_t us) { now_us += us; }
    void finish_held(uint32_t scb);
    void post(uint32_t scb, uint8_t stat);
    void release_mbos();
    // The interrupt status `type` and the line.
    void raise(uint8_t type);

private:
    uint64_t ready_at_ = 0;
    bool rejected_ = false;
    uint8_t irqstat_ = 0;
    std::vector<uint8_t> cmd_;
    std::vector<int> late_;
    int mbi_ptr_ = 0;

    uint8_t in(uint16_t port);
    void out(uint16_t port, uint8_t v);
    void command_byte(uint8_t v);
    void start(int n);
    void execute(uint32_t addr);
};

}  // namespace storagetest
