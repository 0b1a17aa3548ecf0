// A register model of a RealTek RTL8129 or RTL8139 chip for the rtk driver's hosted tests,
// reached through the port-I/O model: the register file with the widths the chip decodes
// (a wrong width is a test failure), a three-wire 93C46 or 93C56 EEPROM behind the EEPROM
// control register, the RTL8139's internal PHY behind its PHY registers or the RTL8129's
// external PHYs behind its bit-banged management register, the four transmit slots taken
// strictly in turn, and the 64 KB receive ring written through the bus addresses of
// dma_model.h.
//
// Nothing moves until the test says so: transmit() sends the started slots, receive() puts
// a frame into the ring, scribble() writes what a chip gone wrong would. A frame goes into
// the ring only where the read address leaves room: a reset moves the write address to the
// ring's start and leaves the read address alone, as the chip does.
#pragma once

#include "tests/host/dev/mii/phy_model.h"

#include "dev/nic/rtl81x9reg.h"

namespace rtktest {

struct rtk_sent {                          // one frame the chip sent
    int slot;
    std::vector<uint8_t> bytes;            // as many as the status register asked for
    uint32_t started_with;                 // the status word that started it
};

struct rtk_model {
    static constexpr uint16_t base = 0x7000;
    static constexpr uint32_t span = 0x80;

    // EEPROM: 6 address bits (93C46) or 8 (93C56).
    int ee_width = 6;
    std::vector<uint16_t> eeprom = std::vector<uint16_t>(256, 0xffff);
    // PHYs: the RTL8139's own (identifier 0), or on an RTL8129 the management bus `phys`.
    bool rtl8129 = false;
    miitest::phy_model internal{0, 0, 0x7809};
    miitest::mii_bus_model* phys = nullptr;
    int phy_accesses = 0;                  // reads and writes of the internal PHY registers
    // Registers.
    uint8_t idr[6] = {};
    uint32_t mar[2] = {};
    uint32_t txstat[4] = {}, txaddr[4] = {};
    uint32_t rxaddr = 0;
    uint8_t command = 0;
    uint16_t capr = 0xfff0, cbr = 0;       // read and write addresses in the ring
    uint16_t imr = 0, isr = 0;
    uint16_t isr_stuck = 0;                // causes every status read answers
    uint32_t txcfg = 0, rxcfg = 0;
    uint8_t cfg1 = 0;
    uint32_t missed = 0;
    bool reset_sticks = false;             // the reset bit never clears
    int resets = 0;
    int capr_writes = 0;
    int imr_writes = 0;
    std::vector<uint32_t> txcfg_writes;
    // Transmission: a slot started by its status register waits until transmit() reaches
    // it; the chip looks at one slot after the other, whatever the driver starts.
    bool started[4] = {};
    int next_tx = 0;
    // The emulated PC's chip: a slot is sent, and finished with transmit OK, as its status
    // register is written.
    bool send_at_once = false;
    std::vector<rtk_sent> sent;
    int overflows = 0;                     // frames the ring had no room for

    rtk_model();
    void attach();                         // claims the port range
    uint32_t in(uint32_t off, int width);
    void out(uint32_t off, uint32_t v, int width);

    // Sends the started slots in the chip's order, up to n of them (all when n < 0), each
    // finished with `status` (transmit OK by default): the frames sent.
    int transmit(uint32_t status = RTK_TXSTAT_TX_OK, int n = -1);
    // Writes a frame with its header and a 4-byte CRC at the write address; false when the
    // receiver is off or the ring has no room.
    bool receive(const std::vector<uint8_t>& frame);
    // Writes a raw header at `pos`, moves the write address to `new_cbr` and raises
    // receive OK, as a chip gone wrong would.
    void scribble(uint16_t pos, uint32_t header, uint16_t new_cbr);
    // The ring as if everything before `pos` had been read: both addresses there.
    void park(uint16_t pos);
    uint8_t* ring() const;
    // The interrupt line: a cause flagged and unmasked.
    bool line() const { return ((isr | isr_stuck) & imr) != 0; }
    bool ring_empty() const { return uint16_t(capr + RTK_CURRXADDR_BIAS) == cbr; }

private:
    void reset();
    void write_ring(uint32_t pos, const uint8_t* p, size_t n);
    // EEPROM serial state.
    bool ee_cs = false, ee_sk = false, ee_started = false;
    int ee_bits = 0;                       // opcode and address bits taken after the start bit
    uint32_t ee_shift = 0;
    int ee_out = -2;                       // -2 idle; -1 the dummy zero; 15..0 the data bit shown
    uint32_t ee_addr = 0;
    uint8_t eecmd = 0;
    void ee_write(uint8_t v);
    bool ee_dataout() const;
    // Management frame state (RTL8129).
    uint8_t mii_reg = 0;
    int mii_ones = 0;
    int mii_bits = -1;                     // header bits of the frame in progress; -1 none
    uint32_t mii_header = 0;
    int mii_falls = -1;                    // falling edges since a read's header; -1 none
    bool mii_present = false;
    uint16_t mii_value = 0;
    bool mii_level = true;                 // the data line as the PHY drives it
    void mii_write(uint8_t v);
};

// The EEPROM words of a board with this station address: the signature at word 0 and the
// address at words 7-9, low byte first.
std::vector<uint16_t> rtk_eeprom(const uint8_t (&ea)[6]);

}  // namespace rtktest
