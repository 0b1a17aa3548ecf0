// A register model of the SMC91C9x for the sm driver's hosted tests, reached through the
// port-I/O model: the banks behind the bank-select register (its high byte 0x33), the MMU
// with numbered packets in the chip's memory (allocate, release, remove-and-release,
// enqueue, reset), the transmit-done and receive FIFOs, the pointer and data registers
// with auto-increment, the interrupt status and mask, and the bit-banged management lines
// of bank 3 with PHYs behind them.
//
// A queued frame is sent at once: successfully (released by the chip, as automatic release
// asks) unless the test arms a failure. Received frames are put into packets by the test.
// The chip can misbehave: no memory for an allocation (completed later), an MMU that stays
// busy, hostile byte counts, a receive FIFO that never empties.
#pragma once

#include "tests/host/dev/mii/phy_model.h"

#include "dev/nic/smc91cxxreg.h"

#include <deque>
#include <set>

namespace smtest {

struct sm_chip {
    static constexpr int packets = 32;

    uint16_t base;
    uint16_t revision = 0x3300 | (4 << 4);  // high byte 0x33, chip id 4, revision 0
    uint16_t base_reg;                     // bank 1 offset 2: the I/O base << 3
    uint16_t mem_info = 0x0004, mem_cfg = 0x0200;
    uint16_t config = 0;
    uint16_t iar[3] = {};
    uint16_t control = 0, rcr = 0, tcr = 0, counter = 0;
    uint8_t mask = 0, status = 0;
    bool mmu_stuck = false;
    int mmu_resets = 0;
    // Packets: memory and which are in use.
    std::vector<uint8_t> mem[packets];
    std::set<int> used;
    bool out_of_memory = false;            // allocations fail until memory_freed()
    bool alloc_pending = false;
    uint8_t alloc_result = ARR_FAILED;
    uint8_t pnr = 0;
    std::vector<int> released;             // packet numbers released by command 0xa0
    std::deque<int> rx_fifo, tx_done;
    struct sent_frame {
        std::vector<uint8_t> bytes;        // the frame as the byte count says, padding included
        uint16_t count;
        uint16_t status_word, control_word;
    };
    std::vector<sent_frame> sent;
    uint16_t fail_next = 0;                // the status a failed transmission leaves; 0: none
    bool rx_never_empty = false;           // the FIFO port always shows a frame
    bool rcv_stuck = false;                // the receive bit stays set with the FIFO empty
    miitest::bitbang_bus_model mgmt{0, MR_MDO, MR_MDI, MR_MCLK, MR_MDOE};

    explicit sm_chip(uint16_t base);
    sm_chip(const sm_chip&) = delete;
    sm_chip& operator=(const sm_chip&) = delete;
    void attach();
    void set_address(const uint8_t* ea);
    int bank() const { return bank_; }

    // A frame in a fresh packet on the receive FIFO: status, byte count (frame + 6 unless
    // given), the bytes, the control word holding an odd last byte.
    void receive(const std::vector<uint8_t>& f, uint16_t status = 0, int count = -1);
    // Memory again after a failed allocation: the pending allocation completes.
    void memory_freed();
    int live_packets() const { return static_cast<int>(used.size()); }

    uint32_t in(uint16_t port, int width);
    void out(uint16_t port, uint32_t v, int width);

private:
    int bank_ = 0;
    uint16_t ptr_ = 0;
    int alloc();
    void mmu(uint16_t cmd);
    std::vector<uint8_t>& addressed();
    uint8_t data_byte();
    void put_byte(uint8_t b);
    uint8_t fifo_status() const;
};

}  // namespace smtest
