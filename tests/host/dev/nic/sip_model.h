// A register model of the SiS 900/7016, DP83815 and DP83820 for the sip and gsip drivers'
// hosted tests, reached through the port-I/O model: the self-clearing reset, ISR cleared by
// reading, the receive-filter RAM behind RFCR/RFDR (with the SiS reload of the station
// address), the serial EEPROM behind MEAR, the SiS PHY engine (ENPHY), the DP83815's PHY
// registers at 0x80, the DP83820's bit-banged MII pins on MEAR, and the two descriptor rings
// followed through their link words.
//
// The rings move only when a test says so: transmit() works the transmit list from TXDP
// while the descriptors are the chip's; receive() stores a frame into the buffers from RXDP
// on. Both can be told to misbehave: error bits, lengths that do not match what was stored,
// frames whose end never comes, an engine that never finishes.
#pragma once

#include "tests/host/dev/mii/phy_model.h"

#include "dev/nic/if_sipreg.h"

namespace siptest {

enum class sip_chip { sis900, dp83815, dp83820 };

struct tx_frame {                          // one frame the chip sent
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> cmdsts;          // every descriptor's command/status as handed over
    std::vector<uint32_t> extsts;          // DP83820: every descriptor's extended status
};

struct rx_options {
    uint32_t status = 0;                   // added to the last descriptor's command/status
    uint32_t extsts = 0;                   // DP83820: the last descriptor's extended status
    int lie_len = -1;                      // a length written instead of the true one
    bool no_end = false;                   // every descriptor of the frame says MORE
};

struct sip_model {
    static constexpr uint16_t base = 0x5000;
    static constexpr uint32_t span = 0x100;

    sip_chip chip = sip_chip::sis900;
    std::map<uint32_t, uint32_t> regs;     // what plain reads answer
    std::vector<std::pair<uint32_t, uint32_t>> writes;   // every register write, in order
    uint32_t isr = 0;                      // causes pending
    uint32_t isr_stuck = 0;                // causes every read answers
    uint32_t cfg_reads = 0;                // bits CFG reads show beside what was written
    int resets = 0;
    bool reset_sticks = false;
    int tx_enables = 0;                    // CR writes with transmit enable

    // EEPROM (16-bit words, 6 address bits) and, for the SiS reload, the NVRAM's address.
    std::vector<uint16_t> eeprom = std::vector<uint16_t>(64, 0xffff);
    uint8_t nvram_address[6] = {};
    std::map<uint32_t, uint16_t> filter;   // filter RAM by RFCR selector
    std::vector<std::pair<uint32_t, uint16_t>> filter_writes;

    // PHYs.
    miitest::mii_bus_model* phys = nullptr;
    bool phy0_only = false;                // SiS 900 of revision 0x8f or lower: others read 0
    int enphy_busy_reads = 0;              // ENPHY reads still showing the access bit; -1: always
    std::vector<int> enphy_phys;           // PHY address of every ENPHY access
    int bmsr_zero_reads = 0;               // DP83815: status reads answering 0 first; -1: always
    void status_reads_zero(int n) { bmsr_zero_reads = bmsr_zero_left = n; }
    miitest::bitbang_bus_model mdio{0, EROM_MDIO, EROM_MDIO, EROM_MDC, EROM_MDDIR};

    // Rings.
    uint32_t txdp = 0, rxdp = 0;
    std::vector<tx_frame> sent;
    uint32_t tx_status = 0;                // added to the last descriptor of the next frames
    int overruns = 0;                      // frames lost for want of a posted buffer

    sip_model();
    ~sip_model();
    void attach();                         // claims the port range
    bool gigabit() const { return chip == sip_chip::dp83820; }

    uint32_t& reg(uint32_t off) { return regs[off]; }
    uint32_t in(uint32_t off);
    void out(uint32_t off, uint32_t v);
    int writes_to(uint32_t off) const;

    // Works the transmit list: every frame whose descriptors are the chip's; n < 0: all.
    int transmit(int n = -1);
    // Stores a frame (its check sequence added) into the posted buffers; false (an overrun
    // counted, receive idle raised) when too few were posted.
    bool receive(const std::vector<uint8_t>& frame, const rx_options& o = {});

    // The descriptors as the chip sees them, by bus address.
    uint32_t& cmdsts_at(uint32_t addr) const;
    uint32_t& extsts_at(uint32_t addr) const;
    uint32_t link_at(uint32_t addr) const;
    uint32_t bufptr_at(uint32_t addr) const;

private:
    bool cs = false, sk = false;
    int bits_in = 0;
    uint32_t shift_in = 0;
    int out_bit = -1;
    uint16_t out_word = 0;
    uint32_t mear = 0;
    uint32_t enphy = 0;
    int bmsr_zero_left = 0;
    void mear_write(uint32_t v);
};

// The DP83815 EEPROM words 0-11 holding this station address bit-serially, with a good
// checksum.
std::vector<uint16_t> dp83815_eeprom(const uint8_t (&ea)[6]);
// The DP83820 EEPROM words 0-13 with this address, GPIOR word and configuration word 5, and
// a good checksum.
std::vector<uint16_t> dp83820_eeprom(const uint8_t (&ea)[6], uint16_t gpior, uint16_t cfg);

}  // namespace siptest
