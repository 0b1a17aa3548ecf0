// A register model of an MB86960 board for the ate and fmv tests, reached through the
// port-I/O model: 32 ports, the chip's 16 (0-7 always, 8-15 the bank DLCR7 selects) and the
// board's 16 behind them.
//
// - The transmit buffer in two halves of the size DLCR6 gives: words written to the buffer
//   port fill one half; BMPR10 = 0x80 | n sends that half's n entries (length word, frame,
//   the frame padded to an even count) and the other half becomes the one filled. Sending
//   is at once or held for the test; a frame can fail with 16 collisions (the chip stops,
//   BMPR10 tells the frames not yet sent, BMPR11 = 0x03 skips the failed one and goes on).
// - The receive buffer as a queue of entries (status word, length word, the bytes), read
//   word by word through the buffer port; an entry is gone once its words are read or
//   BMPR14 = 0x05 skips it. DLCR5 shows 0x40 while it is empty.
// - The address filter on arrival (own address, broadcast, the multicast hash in MAR8-15,
//   or everything), so the test sees what the programmed chip would take.
// - The boards: ate's jumper register and its serial EEPROM, bit-banged through the control
//   and data registers; fmv's board type, configuration, interrupt enable and address
//   registers.
//
// It keeps score of what a driver must not do: fill a half beyond its size, start a half
// while the other is still going, stop the controller or switch banks with frames in the
// halves (which flushes them), write the station address or the filter while the
// controller runs, word accesses other than the buffer port. And it misbehaves on request:
// hostile BMPR10 counts and receive lengths, bad status, a receive buffer that never
// empties, a transmitter that never finishes, a board that reads all ones.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace mbtest {

enum class board_kind { ate, fmv };

struct mb86960_board {
    uint16_t base;
    board_kind kind;

    // The chip.
    uint8_t dlcr[8] = {};                  // as last written (status registers: what is set)
    uint8_t node[8] = {};                  // DLCR8-15
    uint8_t mar[8] = {};
    uint8_t bmpr[8] = {};                  // BMPR8-15 as last written
    int last_collisions = 0;               // DLCR4 bits 4-7 after the last frame

    // Transmit.
    std::vector<uint8_t> half[2];
    int fill = 0;                          // the half the buffer port writes into
    struct entry {
        uint16_t length;                   // the entry's length word
        std::vector<uint8_t> bytes;        // what it carried, padding included
    };
    std::deque<entry> going;               // entries of the half being sent, not yet out
    bool sending = false;
    bool stopped16 = false;                // stopped on a 16-collision failure
    std::vector<entry> sent;
    bool hold_tx = false;                  // the test sends with transmit()
    int fail16_at = -1;                    // this index into `sent` order fails once
    int collide = 0;                       // collisions the next completed frame reports
    int bmpr10_read = -1;                  // a hostile count BMPR10 answers (-1: the true one)

    // Receive.
    struct rx_entry {
        uint16_t status, length;
        std::vector<uint8_t> bytes;
    };
    std::deque<rx_entry> rx;
    int rx_word = 0;                       // words of the first entry read so far
    bool rx_never_empty = false;           // DLCR5 never shows empty, skips do nothing
    int skips = 0;

    // Whole-board faults.
    bool all_ones = false;
    int status_reads = 0;                  // reads of DLCR0, the interrupt's first look

    // Scores.
    int overflows = 0;                     // bytes written past a half's end
    int busy_starts = 0;                   // BMPR10 started while the other half was going
    int flushes = 0;                       // frames lost by a stop or bank switch with a half in use
    int unsafe_writes = 0;                 // DLCR8-15 or MAR written while the controller ran
    int bad_width = 0;                     // word access other than the buffer port
    std::vector<std::pair<uint8_t, uint8_t>> board_writes;   // board registers, in order
    std::vector<std::pair<uint8_t, uint8_t>> chip_writes;    // chip registers 0-7 and BMPR, in order

    // ate: the jumper register and the 32-byte EEPROM.
    uint8_t jumper = 0;
    uint8_t eeprom[32] = {};
    // fmv: the board registers 0x10-0x1f.
    uint8_t fmv_regs[16] = {};

    mb86960_board(uint16_t base, board_kind kind);
    void attach();

    // An ate board: jumpered to I/O index `io` and IRQ index `irq`, EEPROM byte 31 (the IRQ
    // table), byte 30 (the type), and the address.
    void ate_setup(int io, int irq, uint8_t irq_sel, uint8_t type, const uint8_t* ea);
    // An fmv board: type bits (5 FMV-181, 3 FMV-182), I/O and IRQ indexes, the address.
    void fmv_setup(uint8_t type, int io, int irq, const uint8_t* ea);

    uint32_t half_size() const;
    bool running() const { return (dlcr[6] & 0x80) == 0; }
    int bank() const { return (dlcr[7] >> 2) & 3; }

    // A frame from the wire: taken when the address filter passes it (and the controller
    // runs), with the status and length words the chip writes or the test's.
    bool arrive(const std::vector<uint8_t>& f);
    void receive(const std::vector<uint8_t>& f, uint16_t status = 0x20, int length = -1);
    // Sends what the going half holds (when held), up to a 16-collision failure.
    void transmit();
    // Would the programmed filter take this destination?
    bool filter_takes(const uint8_t* dst) const;
    // The EEPROM deselected with its data line low, as a finished read leaves it.
    bool ee_ctrl_idle() const { return ee_ctrl_ == 0 && ee_data_ == 0; }

    uint32_t in(uint16_t port, int width);
    void out(uint16_t port, uint32_t v, int width);

private:
    // The EEPROM's serial side.
    uint8_t ee_ctrl_ = 0, ee_data_ = 0;
    int ee_bits_ = 0;                      // bits clocked in since select
    uint16_t ee_shift_ = 0, ee_out_ = 0;
    int ee_out_bits_ = -1;                 // bits clocked out, -1 while taking the command
    bool ee_do_ = false;

    void ee_control(uint8_t v);
    void start_half(int n);
    void flush_if_busy();
    uint16_t rx_read_word();
};

// The CRC the filter hashes with: reflected 0xedb88320, from all ones, not inverted.
uint32_t crc32_le(const uint8_t* p, int n);

}  // namespace mbtest
