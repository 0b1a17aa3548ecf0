// A register model of a 765/82077 floppy controller at port 0x3f0 with one 1.44 MB drive,
// the 8237 status port it finishes its transfers through, and the NVRAM drive byte.
//
// Commands collect their parameter bytes from the data port and run when complete; READ,
// WRITE and FORMAT move their data through the DMA map of channel 2 of the test's ISA DMA
// state (whose fake tag hands out host addresses) and leave a terminal count behind.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

struct isa_dma_state;

namespace fd_test {

struct fdc_model {
    static constexpr uint16_t base = 0x3f0;
    static constexpr int sectrac = 18, heads = 2, cyls = 80;
    std::vector<uint8_t> media = std::vector<uint8_t>(1474560);
    isa_dma_state* ids = nullptr;
    int drq = 2;
    uint8_t nvram_diskette = 0x40;         // drive 0 1.44MB, drive 1 none
    unsigned drives_present = 0x1;

    // Fault injection: the next `fail_transfers` READ/WRITE/FORMAT commands end abnormally
    // with st1 = fail_st1; a dead controller takes commands and never interrupts.
    int fail_transfers = 0;
    uint8_t fail_st1 = 0x20;
    bool dead = false;
    // As an 82077 with implied seeks: transfer results carry the seek-end bit.
    bool seek_end_in_results = false;

    uint8_t dor = 0, ccr = 0xff;
    bool irq = false;                      // an interrupt is pending
    int pcn[4] = {};
    std::vector<std::vector<uint8_t>> commands;   // every complete command, in order
    std::vector<uint8_t> format_ids;       // the ID bytes of the last FORMAT
    int resets = 0;

    void attach();                         // claims the ports
    bool irq_enabled() const { return (dor & 0x08) != 0; }
    // Command bytes (first byte) of the commands since `from`.
    std::vector<uint8_t> opcodes(size_t from = 0) const;

private:
    std::vector<uint8_t> cmd_;
    std::deque<uint8_t> result_;
    std::deque<std::pair<uint8_t, uint8_t>> sense_;   // pending interrupt statuses
    bool tc_ = false;
    bool ready_changed_ = false;
    uint8_t nvidx_ = 0;
    void out(uint16_t port, uint8_t v);
    uint8_t in(uint16_t port);
    void run_command();
    void interrupt();
    void transfer(bool read, int drive, int head);
    void format(int drive, int head);
};

}  // namespace fd_test
