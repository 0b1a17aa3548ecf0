// A register model of an Intel i8255x chip for the fxp driver's hosted tests, reached through
// the port-I/O model: the system control block (causes acknowledged by writing them back,
// the command byte cleared when a command is taken), a three-wire serial EEPROM of 6 or 8
// address bits, PHYs behind the MDI register, a command unit that runs command blocks from
// the bus addresses of dma_model.h, and a receive unit that fills receive frame areas.
//
// Set-up commands complete as soon as they are started; transmit blocks are held until the
// test calls transmit(), so that a test sees the ring with blocks pending.
#pragma once

#include "tests/host/dev/mii/phy_model.h"

#include "dev/nic/i82557reg.h"

namespace fxptest {

struct sent_frame {
    std::vector<uint8_t> bytes;
    int tbds;                              // buffer descriptors used
    uint8_t threshold;
    uint16_t command;
};

struct fxp_model {
    static constexpr uint16_t base = 0x6000;
    static constexpr uint32_t span = 0x20;

    // EEPROM.
    int width = 6;                         // address bits
    std::vector<uint16_t> eeprom = std::vector<uint16_t>(64, 0xffff);
    bool eeprom_absent = false;            // data out never goes low
    int eeprom_writes = 0;
    // Management bus.
    miitest::mii_bus_model* phys = nullptr;
    bool mdi_never_ready = false;
    // Control block.
    uint8_t statack = 0;
    bool scb_stuck = false;                // the command byte never clears
    bool cu_busy_forever = false;          // the status byte always shows an active unit
    bool blocks_never_complete = false;    // set-up commands never get their complete bit
    int port_resets = 0;
    std::vector<uint8_t> commands;         // every command written, in order
    // What the command unit ran.
    std::vector<std::vector<uint8_t>> configs;   // the 22 bytes of every configure
    std::vector<std::vector<uint8_t>> addresses; // every individual address
    std::vector<std::vector<std::vector<uint8_t>>> multicasts;   // every multicast list
    std::vector<std::vector<uint8_t>> ucodes;    // every microcode image loaded
    std::vector<sent_frame> sent;
    uint32_t dump_addr = 0;
    uint32_t stats[17] = {};               // counts the next dump writes
    // Receive unit: the next frame area, 0 when not ready.
    uint32_t ru_next = 0;

    fxp_model();
    void attach();                         // claims the port range
    uint32_t in(uint32_t off, int width);
    void out(uint32_t off, uint32_t v, int width);

    // Runs the held transmit blocks; returns the frames sent.
    int transmit();
    // Stores a frame into the next frame area (`actual` instead of the true count when set);
    // false when the receive unit has no area.
    bool receive(const std::vector<uint8_t>& frame, int actual = -1, uint16_t status_bits = 0);
    bool cu_suspended() const { return cu_state == cu_suspend; }

private:
    enum { cu_idle, cu_suspend, cu_held } cu_state = cu_idle;
    uint32_t cu_at = 0;                    // the block suspended on or held at
    bool draining = false;                 // transmit() runs the held blocks
    uint32_t general = 0;
    uint8_t command = 0;
    // EEPROM serial state.
    bool cs = false, sk = false;
    int nbits = 0;
    uint32_t shift = 0;
    int opcode = -1;
    int out_bit = -1;                      // 16: the dummy zero; 15..0 data; -1 none
    uint16_t out_word = 0;
    bool write_enabled = false;
    bool do_low = false;
    uint32_t mdi = 0;
    void run_cu(uint32_t addr);
    void eeprom_write(uint16_t v);
};

// The EEPROM words of a board with this station address and PHY type, with a good sum.
std::vector<uint16_t> fxp_eeprom(const uint8_t (&ea)[6], int phy_type, int words = 64, uint16_t id = 0);

}  // namespace fxptest
