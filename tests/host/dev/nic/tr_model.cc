/*
 * Answers the driver's port accesses as the adapter would, with all state held in the register
 * array, the window bytes and the shared RAM. A write to register 0x0b reaches isra(), which runs
 * the mailbox command, the mailbox answer or the fast-path completion that its bits ask for. Each
 * of these finishes before the write returns: it leaves its result in the RAM and sets a bit in
 * register 0x09. The model never calls the interrupt handler itself, so a test has to do so after
 * the bit is set.
 */
#include "tests/host/dev/nic/tr_model.h"

#include "tests/host/support/hosted.h"

#include <gtest/gtest.h>

namespace trtest {
namespace {
constexpr uint32_t ACA = 0x1e00;
// Ring pointers name the link word, 16 bytes into a buffer; the length is at +4 from there and the
// data at +6, so 16 + 6 + 514 = 536.
constexpr int FP_STRIDE = 536;             // header 16 + link, length and 514 data bytes
}  // namespace

tr_adapter::tr_adapter() : ram(65536, 0) {}

// The bytes sit at every second offset. The bad variant flips one bit of the sixth byte after the
// loop has rewritten them all, so repeated calls do not undo it.
void tr_adapter::set_id(bool good) {
    static constexpr uint8_t id[24] = {0x05, 0x00, 0x04, 0x09, 0x04, 0x03, 0x04, 0x0f, 0x03, 0x06, 0x03, 0x01,
                                       0x03, 0x01, 0x03, 0x00, 0x03, 0x09, 0x03, 0x09, 0x03, 0x00, 0x02, 0x00};
    for (int i = 0; i < 24; ++i) window[0x1f30 + 2 * i] = id[i];
    if (!good) window[0x1f30 + 2 * 5] ^= 1;
}

// High nibble first, two offsets apart: 0x5a as the third byte puts 5 at 0x1f08 and 0x0a at
// 0x1f0a.
void tr_adapter::set_address(const uint8_t* a) {
    for (int i = 0; i < 6; ++i) {
        window[0x1f00 + 4 * i] = a[i] >> 4;
        window[0x1f02 + 4 * i] = a[i] & 0x0f;
    }
}

void tr_adapter::attach() {
    // Clears the RAM, so a test writes its own contents only after this call.
    ram.assign(sram_size, 0);
    int code = 0;
    // Counts the doublings above 8 KB: 16384 gives 1 and a register value of 0x04, 65536 gives 3
    // and 0x0c.
    for (uint32_t s = sram_size; s > 8192; s >>= 1) ++code;
    aca[0x01] = static_cast<uint8_t>(code << 2);
    hosted::ports_attach(pio, static_cast<uint16_t>(pio + 3),
                         {[this](uint16_t p, int) -> uint32_t { return p == pio ? switches : 0xff; },
                          [this](uint16_t p, uint32_t, int) {
                              switch (p - pio) {
                              case 1: break;
                              case 2:
                                  ++resets;
                                  // Drops pending interrupts first, so a silent reset leaves
                                  // nothing for the driver to find. Otherwise the answer is
                                  // written at srb0, and its address goes into registers 0x02 and
                                  // 0x03, high byte first, before bit 0x20 announces it.
                                  aca[0x09] = 0;
                                  if (reset_silent) break;
                                  w8(srb0, init_cmd);
                                  w8(srb0 + 1u, init_status);
                                  w8(srb0 + 6u, bring_up);
                                  aca[0x02] = static_cast<uint8_t>(srb0 >> 8);
                                  aca[0x03] = static_cast<uint8_t>(srb0);
                                  aca[0x09] |= 0x20;
                                  break;
                              case 3: ++rearms; break;
                              default: break;
                              }
                          }});
    hosted::ports_attach(TR_MODEL_MMIO, TR_MODEL_MMIO + 0x1fff,
                         {[this](uint16_t p, int w) -> uint32_t {
                              // A wider access fails the test, since the driver is expected to use
                              // bytes only.
                              EXPECT_EQ(w, 1);
                              return mmio_in(p - TR_MODEL_MMIO);
                          },
                          [this](uint16_t p, uint32_t v, int w) {
                              EXPECT_EQ(w, 1);
                              mmio_out(p - TR_MODEL_MMIO, static_cast<uint8_t>(v));
                          }});
    // Offsets 0x0000-0x7fff at ports 0x8000-0xffff; a 64 KB RAM's top 8 KB wraps to 0x6000.
    hosted::ports_attach(0x6000, 0xffff,
                         {[this](uint16_t p, int w) -> uint32_t {
                              EXPECT_EQ(w, 1);
                              // The subtraction wraps at 16 bits: port 0x8000 is offset 0, and
                              // port 0x6000 is offset 0xe000.
                              const uint16_t a = static_cast<uint16_t>(p - TR_MODEL_SRAM);
                              // This is the low byte of the completion mark; the growing count
                              // makes two reads in a row disagree.
                              if (unstable_mark && a == txca + 11u) return static_cast<uint8_t>(r8(a) + ++mark_reads);
                              return r8(a);
                          },
                          [this](uint16_t p, uint32_t v, int w) {
                              EXPECT_EQ(w, 1);
                              w8(static_cast<uint16_t>(p - TR_MODEL_SRAM), static_cast<uint8_t>(v));
                          }});
}

uint8_t tr_adapter::mmio_in(uint32_t off) const {
    // Checked before the register array, so clearing the bits has no visible effect.
    if (off == ACA + 0x09 && stuck_isrp_odd >= 0) return static_cast<uint8_t>(stuck_isrp_odd);
    if (off >= ACA && off < ACA + 0x20) return aca[off - ACA];
    return window[off];
}

// Each register has three addresses: plain, AND at +0x20 and OR at +0x40. Writing 0xdf to 0x1e29
// clears only bit 0x20 of register 0x09.
void tr_adapter::mmio_out(uint32_t off, uint8_t v) {
    if (off < ACA || off >= ACA + 0x60) {
        window[off] = v;
        return;
    }
    const uint32_t r = off - ACA;
    if (r >= 0x40) {
        aca[r - 0x40] |= v;
        // Only the bits in this write are acted on. The AND address can only clear bits and
        // therefore starts nothing.
        if (r - 0x40 == 0x0b) isra(v);
    } else if (r >= 0x20) {
        aca[r - 0x20] &= v;
    } else {
        aca[r] = v;
        if (r == 0x0b) isra(v);
    }
}

void tr_adapter::isra(uint8_t bits) {
    isra_writes.push_back(bits);
    // Cleared before the work, so a request is not seen again with the next write.
    aca[0x0b] = 0;
    if (bits & 0x20) srb_command();
    if (bits & 0x10) asb_answer();
    if (bits & 0x40) fast_complete();
}

void tr_adapter::srb_command() {
    if (srb_silent) return;
    // The command is read where registers 0x02 and 0x03 point, which is srb0 after a reset and srb
    // after a successful open.
    const uint16_t cur = static_cast<uint16_t>(aca[0x02] << 8 | aca[0x03]);
    auto respond = [&](uint16_t next) {
        aca[0x02] = static_cast<uint8_t>(next >> 8);
        aca[0x03] = static_cast<uint8_t>(next);
        aca[0x09] |= 0x20;
    };
    switch (r8(cur)) {
    case 0x12:
        // The request must be read before the answer overwrites cur + 8. A buffer takes 67 units
        // of 8 bytes (536), so a request of 820 makes (820 - 16) / 67 = 12 buffers.
        fp_configure((r16(cur + 8u) - 16) / 67);
        w8(cur + 2u, cfg_rc);
        w16(cur + 8u, txca);
        w16(cur + 0x0au, cur);
        respond(cur);
        break;
    case 0x03: {
        ++opens;
        // The parameters are saved first, because the mailbox addresses of a good answer overwrite
        // cur + 8 to cur + 0x0f.
        open_options = r16(cur + 8u);
        open_nrbuf = r16(cur + 0x18u);
        open_rblen = r16(cur + 0x1au);
        open_dhblen = r16(cur + 0x1cu);
        open_ndhb = r8(cur + 0x1eu);
        open_saps = r8(cur + 0x20u);
        open_stations = r8(cur + 0x21u);
        uint8_t rc = 0;
        if (!open_rcs.empty()) {
            rc = open_rcs.front();
            open_rcs.pop_front();
        }
        w8(cur + 2u, rc);
        // A failed open names no mailboxes and leaves the command block where it was, so a retry
        // uses the same one.
        if (rc != 0) {
            respond(cur);
            break;
        }
        w16(cur + 8u, asb);
        w16(cur + 0x0au, srb);
        w16(cur + 0x0cu, arb);
        w16(cur + 0x0eu, ssb);
        // The same value asb_answer() leaves once it has taken an answer.
        w8(asb + 2u, 0xff);
        respond(srb);
        break;
    }
    case 0x15:
        w8(cur + 2u, 0);
        w16(cur + 4u, station);
        respond(cur);
        break;
    case 0x04:
        ++closes;
        w8(cur + 2u, close_rc);
        respond(cur);
        break;
    case 0x08:
        ++log_reads;
        w8(cur + 2u, 0);
        respond(cur);
        break;
    case 0x21:
        ++speeds_set;
        last_speed = r16(cur + 6u);
        w8(cur + 2u, speed_rc);
        // Kept in init_status so that the next reset reports the new speed: 16 turns 0x20 into
        // 0x21.
        if (speed_rc == 0) init_status = static_cast<uint8_t>((init_status & ~1) | (last_speed == 16 ? 1 : 0));
        respond(cur);
        break;
    case 0x0d:
        // Only a provisional code; the final one comes through the SSB when asb_answer() has taken
        // the frame.
        w8(cur + 2u, 0xff);
        respond(cur);
        // The adapter asks for the frame.
        w8(arb, 0x82);
        w8(arb + 1u, 0x11);
        w16(arb + 4u, r16(cur + 4u));
        // The buffer address where the driver is to put the frame; asb_answer() reads it back from
        // here, so no other ARB event may come in between.
        w16(arb + 6u, 0x1800);
        aca[0x09] |= 0x08;
        break;
    default: respond(cur); break;
    }
}

void tr_adapter::asb_answer() {
    const uint8_t cmd = r8(asb);
    if (cmd == 0x0d || cmd == 0x0e || cmd == 0x11) {
        const uint16_t len = r16(asb + 6u), dhb = r16(arb + 6u);
        sent_hdrlen.push_back(r8(asb + 8u));
        // An empty answer records its header length but no frame, so sent_hdrlen can be longer
        // than sent.
        if (len > 0) {
            std::vector<uint8_t> f;
            for (uint32_t i = 0; i < len; ++i) f.push_back(r8(dhb + i));
            sent.push_back(f);
        }
        w8(ssb, 0x0d);
        w8(ssb + 2u, xmit_rc);
        w8(ssb + 6u, 0xcc);
        aca[0x09] |= 0x04;
    } else if (cmd == 0x81) {
        rx_answers.push_back(r8(asb + 2u));
    }
    // Comes last, as a receive answer's return code is in this same byte.
    w8(asb + 2u, 0xff);
}

void tr_adapter::fp_configure(int n) {
    fp_count = n;
    auto a = [&](int i) { return static_cast<uint16_t>(fp_base + 16 + i * FP_STRIDE); };
    // Links the buffers in a circle. With fp_base 0x0400 the first pointer is 0x0410 and the
    // second 0x0628.
    for (int i = 0; i < n; ++i) w16(a(i), a((i + 1) % n));
    w16(txca, static_cast<uint16_t>(n));
    w16(txca + 2u, a(0));
    w16(txca + 4u, a(n - 1));
    // The mark names the last buffer completed. Starting it at the end of the ring makes the first
    // buffer the next one to send.
    w16(txca + 10u, a(n - 1));
}

void tr_adapter::fast_complete() {
    if (hold_fast) return;
    bool any = false;
    // At most one pass for each buffer, so even a full ring ends the loop.
    for (int k = 0; k < fp_count; ++k) {
        const uint16_t first = r16(r16(txca + 10u));   // the buffer after the adapter's mark
        const uint32_t h = first - 16u;
        // The frame header starts 16 bytes before the pointer. The first header without both
        // values ends the run, so frames complete strictly in ring order.
        if (r8(h) != 0x0a || r8(h + 2) != 0xfe) break;
        const uint16_t len = r16(h + 6), last = r16(h + 12);
        std::vector<uint8_t> f;
        uint16_t b = first;
        // Bounded as well, so a last pointer that matches no buffer cannot loop forever.
        for (int i = 0; i < fp_count; ++i) {
            const uint16_t n = r16(b + 4u);
            for (uint32_t j = 0; j < n; ++j) f.push_back(r8(b + 6u + j));
            if (b == last) break;
            b = r16(b);
        }
        // The header's total length decides: surplus data is cut off, and missing data shows up as
        // zeros.
        f.resize(len);
        sent.push_back(f);
        w8(h + 2, xmit_rc);
        // Clearing the command keeps the frame from being sent again when the ring comes round;
        // moving the mark to its last buffer makes that buffer's successor the next start.
        w8(h, 0);
        w16(txca + 10u, last);
        any = true;
    }
    // One interrupt for the whole batch, and none when nothing was pending.
    if (any) aca[0x09] |= 0x02;
}

void tr_adapter::receive(const std::vector<uint8_t>& frame, const std::vector<int>& lens, uint16_t at) {
    size_t pos = 0;
    uint32_t b = at;
    for (size_t k = 0; k < lens.size(); ++k) {
        // Buffers follow each other directly, and a link points at the next buffer's own link
        // field, 2 bytes in. At 0x1000 with 100 data bytes the next buffer is at 0x106c and the
        // link is 0x106e; the last link is 0.
        const uint32_t next = b + 8 + static_cast<uint32_t>(lens[k]);
        w16(b + 2, k + 1 < lens.size() ? static_cast<uint16_t>(next + 2) : 0);
        w16(b + 6, static_cast<uint16_t>(lens[k]));
        for (int i = 0; i < lens[k] && pos < frame.size(); ++i) w8(b + 8 + static_cast<uint32_t>(i), frame[pos++]);
        b = next;
    }
    // Announces the full frame size, even if the buffers hold less.
    arb_event(0x81, at, static_cast<uint16_t>(frame.size()));
}

void tr_adapter::arb_event(uint8_t cmd, uint16_t w6, uint16_t w10) {
    // There is one ARB, so an event overwrites the previous one; the driver must have handled that
    // first.
    w8(arb, cmd);
    w16(arb + 4u, station);
    w16(arb + 6u, w6);
    w16(arb + 10u, w10);
    aca[0x09] |= 0x08;
}

void tr_adapter::check(uint16_t reason) {
    // The reason is stored high byte first, before the bit that reports it.
    aca[0x06] = static_cast<uint8_t>(reason >> 8);
    aca[0x07] = static_cast<uint8_t>(reason);
    aca[0x09] |= 0x40;
}

}  // namespace trtest
