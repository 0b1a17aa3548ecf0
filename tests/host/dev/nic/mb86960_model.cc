// The MB86960 board model of mb86960_model.h.
#include "tests/host/dev/nic/mb86960_model.h"

#include "tests/host/support/hosted.h"

#include <cstring>

namespace mbtest {

// Simulates the chip and its board behind 32 I/O ports: attach() routes port accesses to in() and
// out(), which turn the offset, and for ports 8-15 the bank in DLCR7, into register accesses and
// their side effects. Words for the buffer port gather in half[fill]; a BMPR10 write with bit 7
// set has start_half() cut them into entries on `going`, and transmit() moves those to `sent`.
// Arriving frames queue in `rx` and leave through rx_read_word(). Scored mistakes are counted, not
// raised as errors.
uint32_t crc32_le(const uint8_t* p, int n) {
    uint32_t c = 0xffffffff;
    for (int i = 0; i < n; ++i) {
        c ^= p[i];
        for (int b = 0; b < 8; ++b) c = (c >> 1) ^ ((c & 1) ? 0xedb88320u : 0);
    }
    return c;
}

mb86960_board::mb86960_board(uint16_t b, board_kind k) : base(b), kind(k) {
    dlcr[6] = 0x80;                        // the controller comes up stopped
}

void mb86960_board::attach() {
    // Both callbacks capture `this`, so the board must neither move nor die while its ports are
    // attached.
    hosted::ports_attach(base, static_cast<uint16_t>(base + 31),
                         {[this](uint16_t p, int w) { return in(p, w); },
                          [this](uint16_t p, uint32_t v, int w) { out(p, v, w); }});
}

void mb86960_board::ate_setup(int io, int irq, uint8_t irq_sel, uint8_t type, const uint8_t* ea) {
    // I/O index in bits 0-2, IRQ index in bits 6-7: indexes 4 and 2 give 0x84.
    jumper = static_cast<uint8_t>((io & 7) | (irq << 6));
    eeprom[0] = jumper;
    memcpy(eeprom + 8, ea, 6);
    eeprom[30] = type;
    eeprom[31] = irq_sel;
}

void mb86960_board::fmv_setup(uint8_t type, int io, int irq, const uint8_t* ea) {
    fmv_regs[0x0] = static_cast<uint8_t>(0x50 | type);
    fmv_regs[0x1] = 0;
    fmv_regs[0x2] = static_cast<uint8_t>((io & 7) | (irq << 6));
    fmv_regs[0x3] = 0;
    memcpy(fmv_regs + 4, ea, 6);
}

uint32_t mb86960_board::half_size() const {
    // Bits 2-3 select the size: a DLCR6 of 0x5a masks to 0x08, so 4096.
    switch (dlcr[6] & 0x0c) {
    case 0x0c: return 8192;
    case 0x08: return 4096;
    default: return 2048;
    }
}

bool mb86960_board::filter_takes(const uint8_t* dst) const {
    if ((dlcr[5] & 3) == 3) return true;
    if (memcmp(dst, node, 6) == 0) return true;
    static constexpr uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (memcmp(dst, bcast, 6) == 0) return true;
    if ((dst[0] & 1) == 0 || (dlcr[5] & 3) != 2) return false;
    // The CRC's top six bits pick one of 64 filter bits: index 43 is bit 3 of mar[5].
    const uint32_t idx = crc32_le(dst, 6) >> 26;
    return (mar[idx >> 3] >> (idx & 7)) & 1;
}

bool mb86960_board::arrive(const std::vector<uint8_t>& f) {
    if (!running() || !filter_takes(f.data())) return false;
    receive(f);
    return true;
}

void mb86960_board::receive(const std::vector<uint8_t>& f, uint16_t status, int length) {
    // A length given by the test may disagree with the bytes queued; a negative one means the
    // frame's real size.
    rx.push_back({status, static_cast<uint16_t>(length >= 0 ? length : int(f.size())), f});
    dlcr[1] |= 0x80;
}

uint16_t mb86960_board::rx_read_word() {
    if (rx.empty()) return 0xffff;
    rx_entry& e = rx.front();
    const int w = rx_word++;
    if (w == 0) return e.status;
    if (w == 1) return e.length;
    // Data starts at word 2, low byte first. Bytes past the stored frame read as 0, so an overlong
    // length word reads nothing out of bounds.
    const size_t i = static_cast<size_t>(w - 2) * 2;
    const uint16_t v = static_cast<uint16_t>((i < e.bytes.size() ? e.bytes[i] : 0) |
                                             (i + 1 < e.bytes.size() ? e.bytes[i + 1] : 0) << 8);
    // The entry is done with its last data word.
    if (!rx_never_empty && rx_word == 2 + (e.length + 1) / 2) {
        rx.pop_front();
        rx_word = 0;
    }
    return v;
}

void mb86960_board::start_half(int n) {
    if (sending) ++busy_starts;
    std::vector<uint8_t>& h = half[fill];
    size_t pos = 0;
    // `n` comes from the driver, so the loop also ends when the half has no further length word.
    for (int i = 0; i < n && pos + 2 <= h.size(); ++i) {
        entry e;
        e.length = static_cast<uint16_t>(h[pos] | h[pos + 1] << 8);
        pos += 2;
        // An odd length takes its padding byte too (61 takes 62), but never more than the half
        // still holds.
        const size_t take = std::min<size_t>((e.length + 1u) & ~1u, h.size() - pos);
        e.bytes.assign(h.begin() + long(pos), h.begin() + long(pos + take));
        pos += take;
        going.push_back(e);
    }
    h.clear();
    fill ^= 1;
    sending = true;
    if (!hold_tx) transmit();
}

void mb86960_board::transmit() {
    while (!going.empty() && !stopped16) {
        // The index counts frames already sent. The failing frame stays at the front of `going`,
        // so the true BMPR10 count includes it until BMPR11 skips it.
        if (fail16_at == int(sent.size())) {
            fail16_at = -1;
            stopped16 = true;
            dlcr[0] |= 0x02;
            return;
        }
        sent.push_back(going.front());
        going.pop_front();
    }
    if (going.empty() && sending) {
        sending = false;
        dlcr[0] |= 0x80;
        // Only four bits are kept, so 16 collisions show as 0 while the collision bit is still set
        // below.
        last_collisions = collide & 15;
        if (collide > 0) dlcr[0] |= 0x04;
        collide = 0;
    }
}

void mb86960_board::flush_if_busy() {
    // An unsent half counts as one, however many frames were written into it.
    const size_t n = going.size() + (half[0].empty() ? 0 : 1) + (half[1].empty() ? 0 : 1);
    if (n == 0) return;
    flushes += static_cast<int>(n);
    going.clear();
    half[0].clear();
    half[1].clear();
    sending = false;
    stopped16 = false;
}

void mb86960_board::ee_control(uint8_t v) {
    // `was` must be read before ee_ctrl_ is overwritten, or no clock edge would be seen.
    const bool cs = v & 0x20, sk = v & 0x40, was = ee_ctrl_ & 0x40;
    ee_ctrl_ = v;
    if (!cs) {
        ee_bits_ = 0;
        ee_shift_ = 0;
        ee_out_bits_ = -1;
        ee_do_ = false;
        return;
    }
    if (!sk || was) return;                // only the rising edge counts
    if (ee_out_bits_ < 0) {
        const bool bit = ee_data_ & 0x80;
        if (ee_bits_ == 0) {
            if (bit) ee_bits_ = 1;         // the start bit
            return;
        }
        ee_shift_ = static_cast<uint16_t>((ee_shift_ << 1) | (bit ? 1 : 0));
        // The start bit made the count 1, so 9 means eight more bits are in. Command 0x84 reads
        // word 4, bytes 8 and 9, high byte first.
        if (++ee_bits_ == 9) {
            // A read: 1 0, then the word's address.
            const int w = (ee_shift_ & 0xc0) == 0x80 ? ee_shift_ & 0x0f : -1;
            ee_out_ = w < 0 ? 0xffff : static_cast<uint16_t>(eeprom[2 * w] << 8 | eeprom[2 * w + 1]);
            ee_out_bits_ = 0;
        }
        return;
    }
    // Each later rising edge puts out one bit, bit 15 first; after 16 the line stays low.
    ee_do_ = ee_out_bits_ < 16 && ((ee_out_ >> (15 - ee_out_bits_)) & 1);
    ++ee_out_bits_;
}

uint32_t mb86960_board::in(uint16_t port, int width) {
    const int off = port - base;
    // Counted ahead of the all-ones return, so polling of a dead board is measured too.
    if (off == 0) ++status_reads;
    if (all_ones) return width == 2 ? 0xffff : 0xff;
    if (off == 8 && bank() == 2) {
        if (width != 2) ++bad_width;
        return rx_read_word();
    }
    if (width != 1) ++bad_width;
    if (off < 8) {
        switch (off) {
        case 4: return static_cast<uint32_t>((last_collisions << 4) | (dlcr[4] & 0x07));
        // Bit 0x40 is worked out from the queue at each read, whatever the driver last wrote
        // there.
        case 5: return static_cast<uint32_t>((dlcr[5] & 0xbf) | ((rx.empty() && !rx_never_empty) ? 0x40 : 0));
        default: return dlcr[off];
        }
    }
    if (off < 16) {
        switch (bank()) {
        case 0: return node[off - 8];
        case 1: return mar[off - 8];
        case 2:
            if (off == 10) return bmpr10_read >= 0 ? uint32_t(bmpr10_read) : uint32_t(going.size());
            return bmpr[off - 8];
        default: return 0xff;
        }
    }
    if (kind == board_kind::fmv) return fmv_regs[off - 16];
    switch (off) {
    case 0x10: return ee_ctrl_;
    case 0x11: return ee_do_ ? 0x80 : 0x00;
    case 0x13: return jumper;
    default: return 0;
    }
}

void mb86960_board::out(uint16_t port, uint32_t v, int width) {
    const int off = port - base;
    const uint8_t b = static_cast<uint8_t>(v);
    if (off == 8 && bank() == 2) {
        if (width != 2) {
            ++bad_width;
            return;
        }
        std::vector<uint8_t>& h = half[fill];
        h.push_back(b);
        h.push_back(static_cast<uint8_t>(v >> 8));
        // One count for each word that ends past the limit; the bytes are stored all the same.
        if (h.size() > half_size()) ++overflows;
        return;
    }
    if (width != 1) ++bad_width;
    if (off < 8) {
        chip_writes.emplace_back(off, b);
        switch (off) {
        case 0:
        // Writing a 1 clears that status bit: 0x80 written over 0x82 leaves 0x02.
        case 1: dlcr[off] &= static_cast<uint8_t>(~b); return;
        case 6:
            if (b & 0x80) flush_if_busy();
            dlcr[6] = b;
            return;
        default: dlcr[off] = b; return;
        }
    }
    if (off < 16) {
        switch (bank()) {
        case 0:
            if (running()) ++unsafe_writes;
            node[off - 8] = b;
            return;
        case 1:
            if (running()) ++unsafe_writes;
            mar[off - 8] = b;
            return;
        case 2:
            chip_writes.emplace_back(off + 8, b);   // BMPR registers logged as 16-23
            bmpr[off - 8] = b;
            if (off == 10 && (b & 0x80)) start_half(b & 0x7f);
            // stopped16 is set only with the failed frame at the front of `going`, and a flush
            // clears both, so there is a frame to pop.
            if (off == 11 && b == 0x03 && stopped16) {
                going.pop_front();         // the failed frame is skipped
                stopped16 = false;
                if (!hold_tx) transmit();
            }
            // Resetting rx_word makes the next read start at the following entry's status word,
            // even if this one was half read.
            if (off == 14 && (b & 0x04) && !rx_never_empty && !rx.empty()) {
                rx.pop_front();
                rx_word = 0;
                ++skips;
            }
            return;
        default: return;
        }
    }
    board_writes.emplace_back(off, b);
    if (kind == board_kind::fmv) {
        fmv_regs[off - 16] = b;
        return;
    }
    if (off == 0x10) ee_control(b);
    // Only latched here; ee_control() samples bit 7 on the clock's rising edge, so data must be
    // written before the clock is raised.
    if (off == 0x11) ee_data_ = b;
}

}  // namespace mbtest
