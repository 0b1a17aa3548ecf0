// A model of a Seagate ST01 / Future Domain TMC-950 class board for the sea driver's tests:
// its 8 KB memory window with the BIOS ROM (whose text the test chooses), the board RAM,
// the control and status registers and the 512-byte data-register window, on a bus of
// scripted targets (scsi_target.h). The host drives the bus: the board only arbitrates when
// told, drives what the control register says, and handshakes one byte with each access
// to the data register (REQ/ACK done by the board).
//
// The window is reached through the port-I/O model at `port` (the tests hand the driver the
// port space as its memory tag and place the ISA hole mapping so that the board's window
// lands there).
//
// A board may be a bare ROM (`registers` false): the emulator's option ROMs are such areas.
// Misbehaviour: RAM that does not keep what is written, arbitration lost or never complete,
// a parity error, a board that never shows REQ, a reselection with the wrong id bits, and a
// reset of the bus by another initiator.
#pragma once

#include "tests/host/dev/storage/scsi_target.h"

#include <string>

namespace storagetest {

struct sea_model {
    uint16_t port = 0x4000;                // where the window is seen
    int type = 1;                          // 1 Seagate (registers at 0x1a00/0x1c00), 2 Future Domain
    bool registers = true;                 // false: a ROM area with no board behind it
    int irq = 5;
    std::vector<uint8_t> rom = std::vector<uint8_t>(0x1800, 0xff);
    scsi_target targets[8];
    scsi_target& target(int id) { return targets[id]; }

    // ---- Misbehaviour.
    bool ram_broken = false;               // the RAM keeps nothing
    int arb_lost = 0;                      // arbitrations lost to another device (SEL seen)
    bool arb_never = false;                // arbitration never completes
    bool parity_next = false;              // the next status read in data in or reselection: parity error
    bool req_dead = false;                 // a connected target never shows REQ
    int req_dies_after = -1;               // REQ never comes again after this many data bytes
    int reselect_bits = -1;                // a reselection puts these bits on the data lines
    int reselect_first_byte = -1;          // the first message byte after it, for the IDENTIFY

    // ---- What the host did.
    std::vector<uint8_t> controls;         // every control-register write
    int stray_reads = 0;                   // data-register reads with no byte to take
    int stray_writes = 0;                  // data-register writes with nowhere to go
    int bus_resets = 0;
    int data_accesses = 0;                 // data-register accesses through the window
    int block_accesses = 0;                // ...at an offset past the window's first byte
    int data_bytes = 0;                    // bytes handshaken in data phases

    // Puts `text` into the ROM at `offset`.
    void sign(const std::string& text, size_t offset);
    void attach();                         // claims the window's ports

    int connected() { settle(); return connected_; }
    // A disconnected command of target `id` reselects now (the bus must be free); raises the
    // board's interrupt when enabled. False when it cannot. Targets with reselect_auto do
    // this by themselves as soon as the bus is free.
    bool reselect(int id, size_t which = 0);
    void external_bus_reset();
    uint8_t control() const { return ctl_; }

private:
    uint8_t ram_[0x200] = {};
    uint8_t ctl_ = 0;
    uint8_t latch_ = 0;                    // what the host put on the data lines outside a transfer
    uint8_t arb_id_ = 0;
    bool arb_won_ = false, arb_lost_now_ = false;
    int connected_ = -1;
    int reselecting_ = -1;
    size_t reselect_which_ = 0;
    uint32_t last_offset_ = 0;             // of the data-register access in hand
    bool reselected_ = false;              // no byte moved since a reselection was answered

    uint32_t csr() const { return type == 1 ? 0x1a00 : 0x1c00; }
    uint32_t dr() const { return type == 1 ? 0x1c00 : 0x1e00; }
    uint8_t read(uint32_t off);
    void write(uint32_t off, uint8_t v);
    // The target that let the bus go is no longer connected; a target that reselects by
    // itself starts to.
    void settle();
    void start_reselect(int id, size_t which);
    bool req();
    uint8_t status();
    void set_control(uint8_t v);
    uint8_t data_read();
    void data_write(uint8_t v);
    void reset_bus();
};

}  // namespace storagetest
