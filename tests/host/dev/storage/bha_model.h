// A BusLogic board as its firmware behaves at the four ports: the reset and self-test, the
// host command protocol (parameter bytes through a command port that can stay full, reply
// bytes, command complete, invalid commands refused), and the mailbox interface: the board
// walks the outgoing ring in its own order from where it stopped, reads each CCB and its
// scatter/gather list through the bus addresses, runs the command against a small disk
// per target, writes status and sense into the CCB and posts an incoming mailbox.
//
// Faults are knobs: a board that never comes ready or reads a wrong status, a command whose
// parameter port stays full, a reply cut short, a command that never completes; CCBs held
// (never ended), aborts ignored, outgoing entries released late, incoming entries posted
// past the next one, raw completions naming any address, and a residual the board writes
// over the CCB's data length that no driver may take as its own.
//
// Only mailbox events raise the interrupt line; host commands are polled.
#pragma once

#include "tests/host/support/hosted.h"

#include <deque>
#include <map>
#include <optional>

#include "tests/host/dev/storage/scatter_dma.h"

namespace storagetest {

struct bha_unit {
    bool present = false;
    std::vector<uint8_t> image;            // 512-byte blocks
    std::optional<uint8_t> host_stat_next; // the next command ends with this host status
    std::optional<uint8_t> status_next;    // ... or this target status (with `sense` on 2)
    bool hang_next = false;                // the next command is taken and never ended
    std::vector<std::vector<uint8_t>> cdbs;
    void make_disk(uint32_t blocks);
};

struct bha_cmd_fault {
    int stall_param = -1;                  // the port stays full before this parameter byte
    int reply_bytes = -1;                  // only this many reply bytes come
    bool no_finish = false;                // command complete is never signalled
};

struct bha_model {
    static constexpr uint16_t pci_base = 0xe000;
    uint16_t base = pci_base;
    int irq = 11;
    scatter_dma* dma = nullptr;

    // ---- Identity.
    char bus_type = 'E';
    bool wide = false;
    char fw[4] = {'3', '3', '6', ' '};     // major, minor, third and fourth characters
    char model_id[6] = {'9', '4', '6', ' ', 'C', ' '};
    uint8_t dma_bits = 0x00, irq_bits = 0x04, scsi_id = 7;
    uint8_t setup[34] = {0x03};
    uint8_t periods[16] = {};
    uint8_t installed[16] = {};            // a bit per LUN, targets 0-15

    // ---- Faults.
    uint64_t ready_after_us = 2000;        // after a reset
    uint8_t ready_status = 0x30;           // what the status reads once ready
    uint8_t probe_port = 0x00;             // base+3
    int dead_after_resets = -1;            // resets after this many never come ready
    std::map<uint8_t, bha_cmd_fault> faults;
    bool hold = false;                     // takes no CCBs from the outgoing ring
    bool late_mbo_release = false;         // takes CCBs but frees their outgoing entries late
    bool ignore_abort = false;
    int mbi_skip = 0;                      // free incoming entries left before the next post
    uint32_t residual = 0xffff0000;        // written over the data length of every ended CCB

    // ---- Records.
    std::vector<uint8_t> opcodes;          // host commands, in order
    std::vector<std::vector<uint8_t>> commands;   // with their parameters
    int resets = 0, interface_resets = 0;
    bool mbo_intr = false;
    uint32_t mbox_addr = 0;
    int mbox_count = 0;
    std::vector<uint32_t> held;            // CCBs taken and not ended
    std::vector<uint8_t> mbo_actions;      // every outgoing action taken, in order
    int sg_faults = 0;                     // scatter/gather entries outside loaded memory
    uint64_t now_us = 0;
    std::vector<bha_unit> units = std::vector<bha_unit>(16);

    void attach();                         // claims base..base+3
    void advance(uint64_t us) { now_us += us; }
    // Ends a held CCB as the target would now (its command run).
    void finish_held(uint32_t ccb);
    // The late outgoing entries freed; the mailbox-available interrupt when asked for.
    void release_mbos();
    // An incoming mailbox with any address and code, and the interrupt.
    void post(uint32_t ccb, uint8_t code);
    // Walks the outgoing ring (after `hold` is dropped).
    void scan();
    uint8_t intr_reg() const { return intr_; }

private:
    uint64_t ready_at_ = 0;
    bool ready_() const { return now_us >= ready_at_; }
    bool inited_ = false;
    std::vector<uint8_t> cmd_;
    size_t need_ = 0;
    std::deque<uint8_t> reply_;
    bool busy_ = false;                    // a command in progress
    bool finish_pending_ = false;          // command complete once the replies are read
    bool invalid_ = false;
    uint8_t intr_ = 0;
    int mbo_ptr_ = 0, mbi_ptr_ = 0;
    std::vector<int> late_;                // outgoing entries taken but not yet freed

    uint8_t in(uint16_t port);
    void out(uint16_t port, uint8_t v);
    void reset();
    void command_byte(uint8_t v);
    void run_command();
    void raise(uint8_t bits);
    uint8_t* mem(uint32_t addr, uint32_t len) const;
    void take(int idx);
    void execute(uint32_t ccb_addr);
    void end_ccb(uint32_t ccb_addr, uint8_t host, uint8_t target, const std::vector<uint8_t>* sense);
};

}  // namespace storagetest
