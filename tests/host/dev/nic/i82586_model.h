// A model of the Intel 82586 for the i82586 core's hosted tests, working in the board
// memory the host shares with it: on channel attention it reads the system control block,
// takes the acknowledged causes off, runs the command unit over the command list (configure,
// address, multicast setup, cable test, transmit through buffer descriptors) and starts,
// resumes, suspends or aborts the receive unit. Frames arrive when the test says so: into
// the receive frame descriptor the unit stands at, across 256-byte buffers, with the
// status, counts and bits the test chooses. The first channel attention after a reset
// reads the configuration pointers and clears the busy word.
//
// Also the 3C507 board around it: the register window (signature, station address, part
// number and revision banks, control, interrupt clear, channel attention, memory and IRQ
// configuration) at a port, and the board memory at its place in the ISA hole.
#pragma once

#include "tests/host/support/hosted.h"

#include "dev/nic/i82586reg.h"

namespace ietest {

struct i82586_chip {
    uint8_t* mem = nullptr;                // board memory, as the host sees it
    uint32_t size = 0;
    bool initialised = false;
    bool dead = false;                     // never clears the busy word or the command word
    uint16_t sticky = 0;                   // causes raised again at every channel attention
    int scb = -1;
    int rfd = -1;                          // the frame descriptor the receive unit stands at
    bool ru_ready = false;
    uint16_t tdr_result = IE_TDR_SUCCESS;
    uint16_t fail_status = 0;              // a transmit's status instead of OK, once
    std::vector<uint16_t> commands;        // SCB commands accepted
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint8_t> config, address;
    std::vector<uint8_t> multicast;        // the last multicast setup's addresses
    int mcast_setups = 0, configures = 0;

    uint16_t rd16(int off) const { return static_cast<uint16_t>(mem[off] | mem[off + 1] << 8); }
    void wr16(int off, uint16_t v) {
        mem[off] = static_cast<uint8_t>(v);
        mem[off + 1] = static_cast<uint8_t>(v >> 8);
    }
    int board(uint32_t chip_addr) const { return static_cast<int>(chip_addr - (0x1000000u - size)); }
    uint32_t rd32(int off) const { return rd16(off) | uint32_t(rd16(off + 2)) << 16; }
    void channel_attention();
    void reset() { initialised = false; ru_ready = false; }
    // A frame into the receive ring: `counts` overrides the buffer counts the chip writes
    // (-1: the frame's), `last` whether the final buffer carries the last bit.
    bool receive(const std::vector<uint8_t>& f, uint16_t fd_status = IE_FD_COMPLETE | IE_FD_OK,
                 std::vector<int> counts = {}, bool last = true);
    // The SCB's receive unit out of resources after the frame (as the chip does at the list's end).
    void raise(uint16_t causes, uint16_t units = 0);
};

struct ef_board {
    uint16_t port;
    uint32_t maddr;
    uint32_t msize;
    int irq = 9;
    uint8_t memctrl;                       // register 0x0e
    uint8_t media = 0x80;                  // register 0x0d
    uint8_t part[3] = {0x00, 0x50, 0x70};
    uint8_t revision = 0x12;
    uint8_t station[6] = {};
    uint8_t ctrl = 0;
    bool ctrl_written = false;
    int attentions = 0, latch_clears = 0;
    i82586_chip chip;

    ef_board(uint16_t port, uint8_t memctrl, int irq);
    ef_board(const ef_board&) = delete;
    ef_board& operator=(const ef_board&) = delete;
    void attach();
};

// A StarLAN board: reset and channel attention registers, the configuration byte (type + 1,
// revision), and board memory of `size` bytes at `maddr`.
struct ai_board {
    uint16_t port;
    uint32_t maddr, size;
    uint8_t config;
    int resets = 0;
    i82586_chip chip;
    ai_board(uint16_t port, uint32_t maddr, uint32_t size, uint8_t config);
    ai_board(const ai_board&) = delete;
    ai_board& operator=(const ai_board&) = delete;
    void attach();
};

// An EtherExpress 16: the auto-identification nibbles, the three-wire EEPROM behind the
// EEPROM control register, the memory-decode registers, the pointers and data port over the
// board memory (memory beyond the board reads all ones and keeps nothing), and the board
// memory in the hole when the decode makes it visible there.
struct ix_board {
    uint16_t port;
    uint32_t size;
    uint16_t eeprom[64] = {};
    std::vector<uint8_t> ram;              // programmed-I/O view
    bool in_hole = false;                  // memory mode: the 82586 works on the hole's bytes
    uint32_t hole_base = 0;
    std::map<int, std::vector<uint8_t>> writes;   // register writes by offset
    int id_pos = 0;
    uint16_t wptr = 0, rptr = 0;
    i82586_chip chip;
    ix_board(uint16_t port, uint32_t size);
    ix_board(const ix_board&) = delete;
    ix_board& operator=(const ix_board&) = delete;
    void checksum();                       // word 63 so that the words add up to 0xbaba
    void attach();

private:
    uint8_t ee_ctrl_ = 0;
    bool do_ = false;
    int bits_in_ = 0, out_pos_ = 0;
    uint16_t shift_ = 0, data_ = 0;
    void ee_write(uint8_t v);
    uint8_t* mem_at(uint32_t off);
};

}  // namespace ietest
