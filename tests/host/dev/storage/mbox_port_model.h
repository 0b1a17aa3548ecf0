// The command interface of the 154x-compatible boards' firmware (the BusLogic and Adaptec
// models derive from it): the reset and self-test at the control port, the status port
// (idle, command port full, reply waiting, mailboxes not yet initialised, invalid command),
// parameter bytes through a command port that can stay full, reply bytes, command complete
// in the interrupt register, and commands the firmware does not know refused. A start
// command written while the interface is idle goes to the mailbox side.
//
// Faults are knobs: a board that never comes ready or reads a wrong status, boards that stop
// answering after some resets, per opcode a parameter port that stays full, a reply cut
// short, a command that never completes.
//
// Only mailbox events raise the interrupt line; host commands are polled.
#pragma once

#include "tests/host/support/hosted.h"

#include <deque>
#include <map>

namespace storagetest {

struct mbox_cmd_fault {
    int stall_param = -1;                  // the port stays full before this parameter byte
    int reply_bytes = -1;                  // only this many reply bytes come
    bool no_finish = false;                // command complete is never signalled
};

class mbox_port_model {
public:
    uint16_t base = 0x330;
    int irq = 11;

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

    virtual ~mbox_port_model() = default;
    void attach();                         // claims base..base+3
    void advance(uint64_t us) { now_us += us; }
    uint8_t intr_reg() const { return intr_; }

protected:
    bool inited_ = false;                  // the mailboxes handed over
    // Parameter bytes after `op`; -1: not a command.
    virtual int params(uint8_t op) const = 0;
    // Runs a whole command; its reply bytes.
    virtual std::vector<uint8_t> run(const std::vector<uint8_t>& cmd) = 0;
    // The start command, written while no host command runs.
    virtual void start() = 0;
    // What else a board reset clears.
    virtual void on_reset() {}
    virtual uint8_t in_other(uint16_t) { return 0xff; }
    // The interrupt register gets `bits` and 0x80, and the line goes up.
    void raise(uint8_t bits);

private:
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
};

}  // namespace storagetest
