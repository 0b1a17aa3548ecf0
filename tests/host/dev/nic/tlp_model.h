// A register model of the DEC 21x4x family and its clones for the tlp driver's hosted tests,
// reached through the port-I/O model:
// - CSRn at n << shift (3, or 2 for the Winbond); ADMtek registers at their own offsets;
// - CSR0's reset bit (clears after a number of reads, or never), CSR5 written 1 to clear
//   with the process states, CSR6 whose start bits start and stop the processes (which may
//   refuse to stop);
// - CSR9: a MicroWire serial ROM of any address width (or one whose data line never goes
//   low), bit-banged MII frames onto the PHY bus, the 21040's byte-wide address ROM and the
//   Lite-On's word ROM behind CSR19 (either may never answer);
// - the Lite-On MII engine (CSR20) and NWay register (CSR23), the AL981's PHY registers;
// - a transmit process walking the ring (ring or chained mode) from CSR4 and a receive
//   process filling it from CSR3, with statuses, lengths and errors a test chooses.
//
// Every register write is logged. The transmit process runs when polled (CSR1) unless the
// test holds it; the receive process stores a frame only when the test hands one over.
#pragma once

#include "tests/host/dev/mii/phy_model.h"

#include <deque>

#include "dev/nic/tulipreg.h"

namespace tlptest {

struct tx_frame {
    std::vector<uint8_t> bytes;
    int descs;                             // descriptors the frame took
};

struct setup_frame {
    std::vector<uint8_t> bytes;            // the 192 bytes
    uint32_t filter;                       // the control word's filter-type bits
    uint32_t ctl;
};

struct reg_write {
    uint32_t reg;                          // CSR number, or the byte offset for raw registers
    uint32_t value;
};

// What the receive process stores: the frame, its checksum appended unless told otherwise.
struct rx_options {
    int length = -1;                       // the length field instead of the true one
    uint32_t status = 0;                   // error bits added to the status
    bool first_last = true;                // first and last descriptor (a whole frame)
};

struct tlp_model {
    static constexpr uint16_t default_base = 0x7000;
    static constexpr uint32_t span = 0x100;

    uint16_t base = default_base;
    int shift = 3;
    bool admtek = false;                   // offsets from 0xa4 are the ADMtek registers

    // ---- Serial ROMs behind CSR9.
    enum rom_kind { microwire, addr_rom_21040, pnic_rom } rom = microwire;
    int rom_width = 6;                     // MicroWire address bits; 0: data out never goes low
    std::vector<uint16_t> srom;            // MicroWire words (missing ones read 0xffff)
    std::vector<uint8_t> addr_rom;         // the 21040's bytes, in a circle
    bool rom_never_ready = false;          // 21040 and Lite-On ROMs: data never valid
    // ---- MII.
    miitest::mii_bus_model* phys = nullptr;
    int mii_busy_reads = 0;                // Lite-On CSR20: busy reads after a command; -1 forever
    // ---- Reset and processes.
    int reset_reads = 0;                   // CSR0 reads showing the reset bit; -1 forever
    int resets = 0;
    bool tx_stuck = false, rx_stuck = false;   // the process never stops
    uint32_t stuck_tx_state = 3, stuck_rx_state = 3;
    // ---- Inputs the chip reads from the board.
    std::function<uint32_t()> gpp_in;      // CSR12 reads (general-purpose pins / SIA status)
    uint32_t gpp_value = 0;                // CSR12 reads without gpp_in
    std::function<uint32_t()> siagen_in;   // CSR15 reads; else the last value written
    uint32_t nway_partner = 0;             // Lite-On CSR23 bits 27-31
    // ---- What the chip saw.
    std::vector<reg_write> writes;
    std::map<uint32_t, uint32_t> raw;      // ADMtek registers by offset
    uint8_t winb_par[6] = {};              // Winbond station address (CSR16 bytes)
    std::vector<tx_frame> sent;
    std::vector<setup_frame> setups;
    int polls = 0;                         // transmit polls (CSR1)
    int rx_polls = 0;                      // receive polls (CSR2)
    bool hold_tx = false;                  // polls only count; transmit() runs the ring
    std::deque<uint32_t> tx_status;        // status bits the next completed frames get
    bool status_sticky = false;            // CSR5 writes clear nothing

    uint32_t status = 0;                   // CSR5 without the state fields
    uint32_t opmode = 0;
    uint32_t inten = 0;
    uint32_t busmode = 0;
    uint32_t tx_at = 0, rx_at = 0;         // the descriptors the processes look at next
    uint32_t csr[32] = {};                 // the last value written to each CSR

    tlp_model();
    void attach();                         // claims the port range
    uint32_t in(uint32_t off, int width);
    void out(uint32_t off, uint32_t v, int width);

    // Runs the transmit process over owned descriptors; the frames sent.
    int transmit();
    // Stores a frame into the next receive descriptor; false (and receive-buffer-unavailable)
    // when the process is stopped or the descriptor is not the chip's.
    bool receive(const std::vector<uint8_t>& frame, const rx_options& o = {});
    // Writes to one register, in order.
    std::vector<uint32_t> writes_to(uint32_t reg) const;
    uint32_t read_csr(uint32_t reg);
    void write_csr(uint32_t reg, uint32_t v);

private:
    int reset_left = 0;
    // MicroWire state.
    uint32_t miirom = 0;
    enum { rom_idle, rom_cmd, rom_addr, rom_data, rom_ignore } rom_phase = rom_idle;
    int rom_bits = 0;
    uint32_t rom_shift = 0;
    uint32_t rom_word_addr = 0;
    int rom_dbit = 0;
    bool sdo = true;
    uint32_t addr_rom_at = 0;
    uint32_t pnic_word = 0;
    bool pnic_ready = false;
    miitest::bitbang_bus_model mii_bb;
    int mii_busy_left = 0;
    uint32_t csr20 = 0;
    void miirom_write(uint32_t v);
    void reset();
    uint32_t next_desc(uint32_t at, uint32_t list_base, const tlp_desc* d) const;
    uint32_t tx_base = 0, rx_base = 0;
};

// ---- Serial ROM images.
// The CRC the ISV layout keeps at byte 126 (bitwise reflected CRC-32, complemented, low 16).
uint16_t rom_crc16(const std::vector<uint8_t>& rom, size_t len);
// A 128-byte version-4 ISV ROM with a good CRC: controllers (device number, leaf) with the
// leaves placed right after the controller table, or from `leaf_at` on.
struct isv_controller {
    uint8_t devno;
    std::vector<uint8_t> leaf;
};
std::vector<uint8_t> isv_rom(const uint8_t (&ea)[6], const std::vector<isv_controller>& chips, int version = 4,
                             size_t leaf_at = 0);
// The usual leaf: connection type, media count and blocks (raw bytes), with the
// general-purpose direction byte first on chips that have one.
std::vector<uint8_t> leaf(const std::vector<std::vector<uint8_t>>& blocks, int gpdir = -1, uint16_t conn = 0x0800);
// An extended block of this type and data.
std::vector<uint8_t> ext_block(int type, const std::vector<uint8_t>& data);
std::vector<uint16_t> rom_words(const std::vector<uint8_t>& bytes, size_t words);

}  // namespace tlptest
