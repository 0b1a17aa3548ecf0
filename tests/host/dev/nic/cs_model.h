// A register model of the CS8900 (or CS8920) for the cs driver's hosted tests, reached
// through the port-I/O model: the PacketPage behind the pointer and data ports, the
// configuration EEPROM behind the EEPROM command and SelfST's busy bit, the reset, the
// interrupt status queue, the receive frame read through the data port (status, length,
// words) or through the PacketPage, transmit bids and frames written through the data
// port, the early-receive byte count, and the cyclic DMA buffer with its frame count.
//
// In memory mode the driver reads and writes the 4 KB window in the ISA hole directly: the
// model writes what the window should show into it (show_window) and reads back what the
// driver wrote there (window_word).
//
// Nothing arrives until the test says so; the chip can misbehave: an identification that
// comes late or never, a busy EEPROM, a reset that never ends, hostile lengths and counts.
#pragma once

#include "tests/host/support/hosted.h"

#include "dev/nic/cs89x0reg.h"

#include <deque>

namespace cstest {

struct cs_chip {
    uint16_t base;
    uint16_t product = 0x0a00;             // CS8900 rev. K (bits 8-12: 10)
    int id_late = 0;                       // identification reads answering 0 first; -1 forever
    int id_reads = 0;
    // EEPROM.
    bool eeprom_present = true, eeprom_ok = true;
    uint16_t eeprom[256] = {};
    int eeprom_busy_reads = 0;             // SelfST reads showing busy per command; -1 forever
    int self_st_reads = 0;
    bool memtest = false;                  // SelfST 0x0800
    bool reset_sticks = false;             // initialisation never done after a reset
    int resets = 0;
    // The PacketPage as written (and read where nothing else answers).
    uint16_t pp[2048] = {};
    std::vector<std::pair<uint16_t, uint16_t>> writes;   // register, value
    int byte_reads = 0;                    // 8-bit reads of the data port
    // Interrupt status queue.
    std::deque<uint16_t> isq;
    // Receive: the frame at the chip, read as status, length, words.
    struct frame {
        uint16_t status, length;
        std::vector<uint8_t> bytes;
    };
    std::deque<frame> rx;
    size_t rx_pos = 0;                     // data-port words read of the top frame
    int skips = 0;
    std::deque<uint16_t> byte_counts;      // early receive: successive counts, the last sticking
    uint16_t rx_event = RX_EVENT_RX_OK | ISQ_RX_EVENT;
    // Transmit.
    std::vector<uint16_t> tx_cmds, tx_lens;
    std::deque<uint16_t> bus_st;           // successive BusST answers; empty: ready
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint8_t> txbuf;
    // DMA: the driver's buffer, the chip's write offset, frames waiting.
    uint8_t* dma_buf = nullptr;
    uint32_t dma_size = 0, dma_write = 0;
    uint16_t dma_count = 0;
    std::function<void()> on_dma_count;    // called at each frame-count read
    // Memory mode.
    uint8_t* window = nullptr;             // the 4 KB window's host bytes

    explicit cs_chip(uint16_t base);
    cs_chip(const cs_chip&) = delete;
    cs_chip& operator=(const cs_chip&) = delete;
    void attach();
    void set_address(const uint8_t* ea);   // EEPROM words 0x1c-0x1e

    // A frame at the chip and its receive event.
    void receive(const std::vector<uint8_t>& f, uint16_t length = 0xffff);
    // A frame in the DMA buffer (with wrap), counted.
    void dma_frame(const std::vector<uint8_t>& f, uint16_t status = RX_EVENT_RX_OK | ISQ_RX_EVENT,
                   uint16_t length = 0xffff);
    // What memory mode shows: identification, product, and the top frame at 0x0400.
    void show_window();
    uint16_t window_word(uint16_t off) const;
    bool bus_mode_memory() const { return (pp[PKTPG_BUS_CTL / 2] & BUS_CTL_MEM_MODE) != 0; }
    uint16_t reg(uint16_t r) const { return pp[r / 2]; }

    uint32_t in(uint16_t port, int width);
    void out(uint16_t port, uint32_t v, int width);

private:
    uint16_t ptr_ = 0;
    uint16_t latched_ = 0;
    int ee_busy_left_ = 0;
    uint16_t pp_read(uint16_t r);
    void pp_write(uint16_t r, uint16_t v);
    uint16_t data_read();
    void reset();
};

}  // namespace cstest
