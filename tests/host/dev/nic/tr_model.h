// A model of an IBM-compatible Token-Ring adapter for the tr driver's tests: the reset and
// switch ports, the 8 KB window with the control area (each interrupt register ANDed and
// ORed through its +0x20 and +0x40 offsets) and the identification PROM, and the shared
// RAM with the four mailboxes, the fast-path transmit ring, receive chains and
// data-holding buffers.
//
// The window and the shared RAM are memory on a real bus. Here they are port models, so
// that the model sees every access: the tests hand the driver the port space as its memory
// tag and map the window at port TR_MODEL_MMIO, the shared RAM at TR_MODEL_SRAM. Port
// numbers are 16 bits, so a 64 KB shared RAM's offsets 0xe000-0xffff land on ports
// 0x6000-0x7fff; the tests of that size touch nothing at offsets 0x8000-0xdfff.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace trtest {

constexpr uint16_t TR_MODEL_MMIO = 0x4000;
constexpr uint16_t TR_MODEL_SRAM = 0x8000;

struct tr_adapter {
    // Configuration.
    uint16_t pio = 0xa20;
    uint8_t switches = 0x98 | 0x01;        // window 0xcc000, interrupt index 1
    uint32_t sram_size = 16384;
    uint8_t init_status = 0x00;            // bit 0 16 Mbit/s, bit 5 fast path
    uint8_t bring_up = 0;
    uint8_t init_cmd = 0x80;
    bool reset_silent = false;             // no answer to a reset
    bool srb_silent = false;               // no answer to SRB commands
    uint16_t srb0 = 0x0100;                // the SRB after reset
    // The open answer's mailboxes and the fast-path control block and buffers.
    uint16_t asb = 0x0200, srb = 0x0240, arb = 0x0280, ssb = 0x02c0, txca = 0x0300, fp_base = 0x0400;
    std::deque<uint8_t> open_rcs;          // return codes of the next opens (0 when empty)
    uint8_t cfg_rc = 0, close_rc = 0, speed_rc = 0, xmit_rc = 0;
    uint16_t station = 0x0400;             // the link station the open-SAP answer names
    bool hold_fast = false;                // fast-path frames stay pending
    int stuck_isrp_odd = -1;               // ISRP odd reads this whatever is written
    bool unstable_mark = false;            // the fast-path completion mark differs on every read
    mutable int mark_reads = 0;

    // The window: the control-area registers and the PROM bytes.
    uint8_t aca[0x20] = {};
    uint8_t window[8192] = {};
    std::vector<uint8_t> ram;

    // What the adapter saw.
    int resets = 0, rearms = 0, opens = 0, closes = 0, log_reads = 0, speeds_set = 0, last_speed = 0;
    uint16_t open_nrbuf = 0, open_rblen = 0, open_dhblen = 0, open_options = 0;
    uint8_t open_ndhb = 0, open_saps = 0, open_stations = 0;
    int fp_count = 0;                      // transmit buffers the fast-path configuration made
    std::vector<std::vector<uint8_t>> sent;             // frames transmitted
    std::vector<uint8_t> sent_hdrlen;                   // mailbox path: header length announced
    std::vector<uint8_t> rx_answers;                    // receive answers' return codes
    std::vector<uint8_t> isra_writes;                   // bits the host set in ISRA odd

    tr_adapter();
    void attach();                         // claims the ports
    void set_id(bool good = true);         // the identification PROM bytes
    void set_address(const uint8_t* a);    // the station address nibbles
    uint8_t& isrp_odd() { return aca[0x09]; }
    uint8_t& isrp_even() { return aca[0x08]; }

    uint8_t r8(uint32_t a) const { return a < ram.size() ? ram[a] : 0xff; }
    uint16_t r16(uint32_t a) const { return static_cast<uint16_t>(r8(a) << 8 | r8(a + 1)); }
    void w8(uint32_t a, uint8_t v) { if (a < ram.size()) ram[a] = v; }
    void w16(uint32_t a, uint16_t v) { w8(a, static_cast<uint8_t>(v >> 8)); w8(a + 1, static_cast<uint8_t>(v)); }

    // Events the adapter raises.
    // A received frame in receive buffers of these data lengths, at `at` onwards (each
    // buffer 8 header bytes then its data); the ARB indication follows.
    void receive(const std::vector<uint8_t>& frame, const std::vector<int>& lens, uint16_t at = 0x1000);
    void arb_event(uint8_t cmd, uint16_t w6, uint16_t w10 = 0);
    void check(uint16_t reason);
    // Fast path: completes every pending frame (unless held).
    void fast_complete();

private:
    uint8_t mmio_in(uint32_t off) const;
    void mmio_out(uint32_t off, uint8_t v);
    void isra(uint8_t bits);
    void srb_command();
    void asb_answer();
    void fp_configure(int n);
};

}  // namespace trtest
