// A Mylex memory-mailbox controller as its documentation describes it, reached through the
// port-I/O model in either hardware interface (interface 1 with its doorbell bits inverted):
// the firmware handshake with its messages, the register mailbox of bring-up, the memory
// mailboxes (64 command mailboxes, 512 status mailboxes) and the health buffer once they are
// set, the controller requests the driver uses, the event log, and SCSI commands run on the
// memory adapter's units (physical channels, then logical drives).
//
// Hostile and faulty behaviour is scripted by the tests: completions held back (lost or
// late), completions for slots the driver never gave or gave back, sense lengths beyond the
// packet's, a command mailbox the controller stops reading, handshake messages, a handshake
// that never ends.
#pragma once

#include "tests/host/support/hosted.h"

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "tests/host/dev/scsipi/mem_adapter.h"

namespace mlytest {

struct mly_completion {
    uint16_t slot;
    uint8_t status, sense;
    uint32_t resid;
};

struct mly_pdev {                          // what a physical-device query answers
    uint8_t state = 0;                     // 0 unconfigured
    uint8_t width = 16;
    uint16_t speed = 80;
    uint16_t tags = 0;
};
struct mly_ldev {
    uint8_t state = 0x01;                  // online
    uint8_t raid = 0x05;
};

struct mly_model {
    static constexpr uint16_t base = 0x5000;
    static constexpr uint32_t span = 0x80;
    int hwif = 0;
    int irq = 9;

    // ---- Bring-up.
    int init_polls = 0;                    // doorbell reads that still show initialisation
    std::deque<uint8_t> messages;          // handshake codes, one per error-status read
    bool never_ready = false;

    // ---- Controller.
    uint16_t max_commands = 36;
    uint8_t phys_channels = 2, virt_channels = 1;
    uint8_t own_id = 7;
    uint32_t health_change = 5, next_event = 100;
    std::map<uint32_t, std::vector<uint8_t>> event_log;   // number: 64-byte record
    std::map<std::pair<int, int>, mly_pdev> pdevs;         // {channel, target}
    std::map<int, mly_ldev> ldevs;                         // logical drive number
    scsipi_test::mem_adapter chans[6];     // units per channel, logical drives included
    uint8_t status_override = 0;           // non-zero: SCSI commands end with this status
    int sense_override = -1;               // >= 0: the sense length reported with a check

    // ---- Completion.
    bool hold = false;                     // completions wait in `held`
    bool stall = false;                    // the command mailboxes are not read
    std::deque<mly_completion> held;

    // ---- What the model saw.
    std::vector<std::vector<uint8_t>> packets;   // every packet taken
    std::vector<int> mailbox_index;              // the command mailbox each came from (-1: register)
    std::vector<uint8_t> idbr_writes;
    uint8_t imask = 0;
    bool mmbox = false;
    int completions_posted = 0;

    void attach();
    // Posts a completion (into the memory status mailboxes once set) and interrupts.
    void complete(mly_completion c);
    void release(int n = -1);
    // Logs an event and updates the health buffer's counters.
    void log_event(uint32_t code, uint8_t chan, uint8_t target, uint8_t lun, uint8_t key = 0, uint8_t asc = 0,
                   uint8_t ascq = 0);
    // Reads the command mailboxes (after a stall).
    void take_mailboxes();
    uint8_t* health() const { return health_; }
    int status_index() const { return sts_idx_; }
    int command_index() const { return cmd_idx_; }

private:
    uint8_t hm_status_[8] = {};
    uint8_t odbr_ = 0;
    uint32_t cmd_mbox_[2] = {};
    uint8_t* cmd_boxes_ = nullptr;
    uint8_t* sts_boxes_ = nullptr;
    uint8_t* health_ = nullptr;
    int cmd_idx_ = 0, sts_idx_ = 0;
    uint32_t in(uint32_t off, int width);
    void out(uint32_t off, uint32_t v, int width);
    mly_completion run(uint8_t* pkt);
    void raise();
    void move(const uint8_t* pkt, uint8_t* buf, size_t n, bool to_host);
};

}  // namespace mlytest
