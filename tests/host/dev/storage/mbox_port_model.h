// The command interface of the 154x-compatible boards' firmware (the BusLogic and Adaptec
// models derive from it): the reset and self-test at the control port, the status port
// (idle, command port full, reply waiting, mailboxes not yet initialised, invalid command),
// parameter bytes through a command port that can stay full, reply bytes, command complete
// in the interrupt register, and commands the firmware does not know refused. A start
// command written while the interface is idle makes the board walk its outgoing ring from
// where it stopped: a start entry's command block runs (the derived board reads it), an
// abort entry ends a held block (code 2) or answers that there is none (code 3); finished
// blocks are posted to the incoming ring, and the interrupt raised.
//
// Faults are knobs: a board that never comes ready or reads a wrong status, boards that stop
// answering after some resets, per opcode a parameter port that stays full, a reply cut
// short, a command that never completes; blocks held (never ended), aborts ignored, outgoing
// entries released late, incoming entries posted past the next one, raw completions naming
// any address.
//
// Only mailbox events raise the interrupt line; host commands are polled.
#pragma once

#include "tests/host/support/hosted.h"

#include <deque>
#include <map>

#include "tests/host/dev/storage/scatter_dma.h"

namespace storagetest {

struct mbox_cmd_fault {
    int stall_param = -1;                  // the port stays full before this parameter byte
    int reply_bytes = -1;                  // only this many reply bytes come
    bool no_finish = false;                // command complete is never signalled
};

// Where a family keeps the parts of a mailbox entry.
struct mbox_entry_layout {
    uint32_t size;                         // bytes per entry
    uint32_t code;                         // offset of the action or completion code
    uint32_t addr;                         // offset of the block address
    bool big_endian_24;                    // 3 bytes, most significant first; else 4, least first
};

class mbox_port_model {
public:
    uint16_t base = 0x330;
    int irq = 11;
    scatter_dma* dma = nullptr;

    // ---- Faults.
    uint64_t ready_after_us = 2000;        // after a reset
    uint8_t ready_status = 0x30;           // what the status reads once ready
    int dead_after_resets = -1;            // resets after this many never come ready
    std::map<uint8_t, mbox_cmd_fault> faults;

    // ---- Records.
    std::vector<uint8_t> opcodes;          // host commands, in order
    std::vector<std::vector<uint8_t>> commands;   // with their parameters
    int resets = 0, interface_resets = 0;
    uint64_t now_us = 0;

    // ---- The mailbox rings.
    bool hold = false;                     // takes no blocks from the outgoing ring
    bool late_mbo_release = false;         // takes blocks but frees their outgoing entries late
    bool ignore_abort = false;
    int mbi_skip = 0;                      // free incoming entries left before the next post
    bool mbo_intr = false;                 // the mailbox-available interrupt asked for
    uint32_t mbox_addr = 0;
    int mbox_count = 0;
    std::vector<uint32_t> held;            // blocks taken and not ended
    std::vector<uint8_t> mbo_actions;      // every outgoing action taken, in order

    explicit mbox_port_model(mbox_entry_layout layout) : layout_(layout) {}
    virtual ~mbox_port_model() = default;
    void attach();                         // claims base..base+3
    void advance(uint64_t us) { now_us += us; }
    uint8_t intr_reg() const { return intr_; }
    // Ends a held block as the target would now (its command run).
    void finish_held(uint32_t block);
    // The late outgoing entries freed; the mailbox-available interrupt when asked for.
    void release_mbos();
    // An incoming mailbox with any address and code, and the interrupt.
    void post(uint32_t block, uint8_t code);
    // Walks the outgoing ring (after `hold` is dropped).
    void scan();

protected:
    bool inited_ = false;                  // the mailboxes handed over
    // The mailboxes handed over at `addr`, `count` of each ring.
    void init_rings(uint32_t addr, int count);
    // Runs a started block; ends it with post(), or keeps it in `held`.
    virtual void execute(uint32_t block) = 0;
    uint8_t* mem(uint32_t addr, uint32_t len) const { return dma->host(addr, len, true); }
    // Parameter bytes after `op`; -1: not a command.
    virtual int params(uint8_t op) const = 0;
    // Runs a whole command; its reply bytes.
    virtual std::vector<uint8_t> run(const std::vector<uint8_t>& cmd) = 0;
    // What else a board reset clears.
    virtual void on_reset() {}
    virtual uint8_t in_other(uint16_t) { return 0xff; }
    // The interrupt register gets `bits` and 0x80, and the line goes up.
    void raise(uint8_t bits);

private:
    mbox_entry_layout layout_;
    int mbo_ptr_ = 0, mbi_ptr_ = 0;
    std::vector<int> late_;                // outgoing entries taken but not yet freed
    uint64_t ready_at_ = 0;
    bool ready_() const { return now_us >= ready_at_; }
    std::vector<uint8_t> cmd_;
    size_t need_ = 0;
    std::deque<uint8_t> reply_;
    bool busy_ = false;                    // a command in progress
    bool finish_pending_ = false;          // command complete once the replies are read
    bool invalid_ = false;
    uint8_t intr_ = 0;

    uint8_t in(uint16_t port);
    void out(uint16_t port, uint8_t v);
    void reset();
    void command_byte(uint8_t v);
    void run_command();
    uint8_t* entry(bool incoming, int idx) const;
    uint32_t entry_addr(const uint8_t* e) const;
    void take(int idx);
};

}  // namespace storagetest
