// A register model of the DP8390 Ethernet controller for the DP8390 drivers' hosted tests:
// pages 0-2 of its registers (and the RealTek clones' page 3), the remote DMA engine behind
// a board's data port, the receive ring it writes frames into with their 4-byte headers,
// the transmit of a frame from a page of its memory, and the interrupt status with its
// mask. Registers are bytes; a wider access is a test failure.
//
// The chip reaches its local memory through the board: `mem_read` and `mem_write` take the
// chip's addresses (page number × 256 + offset). Nothing moves until the test says so:
// receive() stores a frame, complete_tx() ends the transmission the driver started.
// Knobs make it misbehave: remote writes that never report completion, a stop that never
// shows the reset bit, headers with a wrong high length byte, raw headers.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "dev/nic/dp8390reg.h"

namespace dp8390test {

struct dp8390_sent {                       // one frame the chip was told to send
    uint8_t page;
    std::vector<uint8_t> bytes;            // as many as the byte count said
};

struct dp8390_write {                      // one register write, with the page it went to
    int page;
    uint32_t reg;
    uint8_t value;
};

struct dp8390_model {
    // Local memory, by chip address; unset: nothing answers (reads all ones).
    std::function<uint8_t(uint32_t)> mem_read;
    std::function<void(uint32_t, uint8_t)> mem_write;
    // Whether the board's data path answers remote DMA in this mode (word: 16-bit
    // transfers); unset: both.
    std::function<bool(bool word)> remote_ok;

    // Registers.
    uint8_t cr = ED_CR_RD2 | ED_CR_STP;
    uint8_t pstart = 0, pstop = 0, bnry = 0, tpsr = 0, curr = 0;
    uint16_t tbcr = 0, rsar = 0, rbcr = 0;
    uint8_t isr = ED_ISR_RST, imr = 0, rcr = 0, tcr = 0, dcr = 0;
    uint8_t par[6] = {}, mar[8] = {};
    uint8_t tsr = 0, ncr = 0;
    uint8_t cntr[3] = {};
    // Page 0 registers 10 and 11 as read (an RTL8019 shows 'P' and 'p').
    uint8_t id0 = 0xff, id1 = 0xff;
    // A 16-bit 3C503 forces word transfers in the data configuration page 2 shows.
    bool force_wts = false;
    // The RealTek clones' page 3: CONFIG2 and CONFIG3 take writes only while 9346CR is
    // 0xc0.
    bool rtl = false;
    uint8_t rtl_9346cr = 0, config0 = 0, config2 = 0, config3 = 0;
    int config_writes_refused = 0;

    // Misbehaviour.
    // Remote writes (numbered from 0) that never report completion; unset: none.
    std::function<bool(int n)> rdc_fails;
    bool stop_silent = false;              // a stop never shows the reset bit
    bool dup_high_byte = false;            // headers carry the low length byte twice

    // What happened.
    std::vector<dp8390_sent> sent;
    int tx_pending = 0;                    // transmissions started and not completed
    int width_errors = 0;                  // register accesses wider than a byte, data port
                                           // accesses of the wrong width
    int remote_overruns = 0;               // data port accesses after the count ran out
    int overwrites = 0;                    // frames the ring had no room for
    std::vector<dp8390_write> writes;      // every register write, in order
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> remote_writes;   // address, bytes

    int page() const { return cr >> 6; }
    bool started() const { return (cr & (ED_CR_STA | ED_CR_STP)) == ED_CR_STA; }
    // The ring's last page + 1; PSTOP 0 is page 256 on a 64 KB board.
    int ring_end() const { return pstop == 0 ? 256 : pstop; }

    uint8_t in(uint32_t reg);
    void out(uint32_t reg, uint8_t v);
    // The data port, `width` 1 or 2 bytes.
    uint32_t data_in(int width);
    void data_out(uint32_t v, int width);
    // The board's reset: stopped, remote DMA aborted, reset status set.
    void reset();

    // Stores a frame at CURR and raises "received": the 4-byte header, the frame and its
    // 4-byte CRC, the header's count covering frame and CRC (the next-page pointer counts
    // all three). False (nothing stored) while stopped or in monitor mode, and with
    // "overwrite" raised when the ring from CURR up to BNRY cannot hold it.
    bool receive(const std::vector<uint8_t>& frame, uint8_t rsr = 0x01);
    // A raw header at CURR's page, CURR moved to `new_curr`, "received" raised.
    void scribble(uint8_t rsr, uint8_t next, uint16_t count, uint8_t new_curr);
    // A raw header at a page.
    void put_header(uint8_t page, uint8_t rsr, uint8_t next, uint16_t count);
    // Ends the transmission in progress: "transmitted", or "transmit error" when `tsr` has
    // no 0x01 bit; NCR gets `collisions`.
    void complete_tx(uint8_t tsr_value = 0x01, uint8_t collisions = 0);
    // Bytes of local memory.
    std::vector<uint8_t> read_mem(uint32_t addr, size_t n) const;
    // Pages the ring holds unread: from BNRY + 1 up to CURR.
    int unread_pages() const;

private:
    bool remote_active_ = false;
    bool remote_write_ = false;
    bool rdc_suppressed_ = false;
    bool got_first_ = false;               // this access moved its first byte
    void remote_step(uint32_t& v, int bytes, bool write);
    uint8_t mem(uint32_t a) const { return mem_read ? mem_read(a) : 0xff; }
};

// Ethernet frames for the tests: to the board's address from a fixed sender, the type 0x0800,
// the payload counting up from `seed`.
std::vector<uint8_t> test_frame(int len, uint8_t seed = 0);

}  // namespace dp8390test
