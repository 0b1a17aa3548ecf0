// Register models of the 3Com Etherlink III cards for the ep driver's hosted tests, reached
// through the port-I/O model.
//
// ep_card: one card's 16-port window (family 4: the window-1 registers 0x10 higher and the
// EEPROM at 0x200a), banked in windows by the select command; the command and status
// register; the EEPROM with its busy and test-mode bits; the transmit FIFO parsed into
// frames (length, 0xffff, bytes, padding) and the transmit status stack; the receive FIFO
// of frames with their status words, read by any width and discarded by command; the FIFO
// diagnostic, the media registers and the bit-banged management lines of window 4. Nothing
// arrives until the test says so; the card can be told to misbehave: a threshold that
// reads back wrong, commands or the EEPROM that stay busy, hostile receive status words, a
// card that reads all ones.
//
// elink_id_port: the ID port at 0x100 with any number of 3C509 cards listening: the ID
// sequence detected byte by byte, tags, the EEPROM read back one bit per read with
// contention between the cards (a card that drives 1 while the line reads 0 drops out),
// and activation at the base the card's EEPROM configures.
#pragma once

#include "tests/host/dev/mii/phy_model.h"

#include "dev/nic/elink3reg.h"

#include <deque>

namespace eptest {

struct ep_card {
    uint16_t base;
    bool cork = false;                     // family 4 register layout
    bool gone = false;                     // every read answers all ones

    // EEPROM.
    uint16_t eeprom[64] = {};
    int eeprom_busy_reads = 0;             // command-register reads showing busy per command; -1 forever
    bool eeprom_test_mode = false;
    // Commands: every word written, in order.
    std::vector<uint16_t> commands;
    int busy_reads = 0;                    // status reads showing a command running after a reset or
                                           // discard; -1 forever
    // The transmit-available threshold read back: the argument shifted left by this many
    // bits, with `readback_mask` applied; `readback_fixed` >= 0 answers that instead.
    int readback_shift = 0;
    uint16_t readback_mask = 0xffff;
    int readback_fixed = -1;

    // Window 0.
    uint16_t config_ctrl = IS_UTP;         // the media present bits
    std::vector<uint16_t> config_ctrl_writes;
    uint16_t address_cfg = 0x3f00;
    std::vector<uint16_t> address_cfg_writes;
    // Window 2.
    uint8_t station[6] = {}, station_mask[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Window 3.
    uint16_t internal_lo = 0x0003 | CONFIG_RAMWIDTH, internal_hi = 0;
    uint16_t mac_control = 0;
    uint8_t reset_options = 0;
    // Window 4.
    uint16_t fifo_diag = 0;
    bool link = false;
    uint16_t media_type = 0;
    std::vector<uint16_t> media_writes;
    miitest::bitbang_bus_model mgmt{0, PHYSMGMT_DATA, PHYSMGMT_DATA, PHYSMGMT_CLK, PHYSMGMT_DIR};

    // Command state.
    uint16_t avail_arg = TX_AVAIL_THRESH_OFF, start_arg = 0, filter = 0, intr_mask = 0, rd0_mask = 0;
    bool rx_enabled = false, tx_enabled = false;
    int global_resets = 0, rx_resets = 0, tx_resets = 0, discards = 0;

    // Transmit side.
    uint16_t free_tx = 2044;
    struct sent_frame {
        int len;                           // the preamble's length
        uint16_t marker;                   // the preamble's second word
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> pad;
    };
    std::vector<sent_frame> sent;
    std::vector<uint8_t> txbuf;            // the frame being written
    std::vector<uint8_t> tx_status;        // the stack; its top is the back
    // Receive side.
    struct rx_frame {
        uint16_t status;
        std::vector<uint8_t> bytes;
        size_t pos = 0;
    };
    std::deque<rx_frame> rx;
    int overreads = 0;                     // FIFO reads past the top frame's bytes
    // FIFO accesses by width, and those not made at IPL_CLOCK.
    int fifo_writes[5] = {}, fifo_reads[5] = {};
    int fifo_unguarded = 0;
    // Interrupt state: the latch and the latched causes; receive and transmit complete are
    // live conditions.
    bool latch = false, tx_avail = false, failure = false;

    explicit ep_card(uint16_t base, bool cork = false);
    ep_card(const ep_card&) = delete;
    ep_card& operator=(const ep_card&) = delete;
    void attach();                         // claims the ports
    int window() const { return window_; }

    // Events.
    void receive(const std::vector<uint8_t>& f, uint16_t status_bits = 0);   // a good frame
    void receive_status(uint16_t status, std::vector<uint8_t> bytes = {});   // any status word
    void tx_done(uint8_t status);          // a transmit status entry
    void fail();                           // adapter failure
    uint16_t status() const;
    // The station address words of EEPROM words 0-2.
    void set_address(const uint8_t* ea);

    uint32_t in(uint16_t port, int width);
    void out(uint16_t port, uint32_t v, int width);

private:
    int window_ = 0;
    int busy_left_ = 0;
    int ee_busy_left_ = 0;
    uint16_t ee_data_ = 0;
    uint32_t reg(uint16_t off, int width);
    void reg_write(uint16_t off, uint32_t v, int width);
    void command(uint16_t cmd);
    void fifo_in(uint32_t v, int width);
    uint32_t fifo_out(int width);
};

// An ISA card behind the ID port: its EEPROM words and what the port did with it.
struct elink_isa_card {
    uint16_t words[32] = {};
    int tag = 0;
    bool id_state = false, contending = false, active = false;
    int activations = 0;
};

// A 3C509 card's EEPROM: manufacturer, product (stored byte-swapped), I/O base code,
// IRQ, and Plug-and-Play words off.
elink_isa_card elink_3c509(int iobase, int irq, uint16_t product = 0x5090);

struct elink_id_port {
    std::vector<elink_isa_card> cards;
    uint8_t poly = ELINK_509_POLY;         // the ID sequence the cards answer to
    int read_width = 2;                    // the width the driver reads the port with
    int global_resets = 0;
    std::function<void(int card, int iobase)> on_activate;
    void attach();

private:
    int seq_pos_ = 0;
    uint8_t seq_next_ = 0xff;
    uint16_t shift_[32] = {};
    int bits_left_ = 0;
    void out(uint8_t v);
    uint32_t in();
};

}  // namespace eptest
