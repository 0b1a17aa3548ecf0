// The CS8900 model of cs_model.h.
#include "tests/host/dev/nic/cs_model.h"

namespace cstest {

// Answers the driver's port accesses from queues and flags that a test sets up beforehand. in()
// and out() decode the port offset; the pointer port selects the register that pp_read and
// pp_write then act on, while the data port feeds received frames and collects transmitted ones.
// Register reads can have side effects, such as popping the event queue or clearing a counter.
// Construction goes through reset(), so resets is already 1 before the driver does anything.
cs_chip::cs_chip(uint16_t b) : base(b) { reset(); }

void cs_chip::attach() {
    // The handlers capture this, so the chip must stay at the same address while attached.
    hosted::ports_attach(base, static_cast<uint16_t>(base + 15),
                         {[this](uint16_t p, int w) { return in(p, w); },
                          [this](uint16_t p, uint32_t v, int w) { out(p, v, w); }});
}

void cs_chip::set_address(const uint8_t* ea) {
    // The first byte of each pair goes in the low half: 0x02, 0x60 becomes 0x6002.
    for (int i = 0; i < 3; ++i) eeprom[EEPROM_IND_ADDR_H + i] = static_cast<uint16_t>(ea[2 * i] | ea[2 * i + 1] << 8);
}

void cs_chip::reset() {
    ++resets;
    // Only the PacketPage and the read position are cleared. Queued events, frames and the EEPROM
    // survive a reset.
    std::fill(std::begin(pp), std::end(pp), 0);
    pp[PKTPG_SELF_CTL / 2] = 0;
    rx_pos = 0;
}

void cs_chip::receive(const std::vector<uint8_t>& f, uint16_t length) {
    // A length of 0xffff means the real size; any other value is reported as it is, even if it
    // disagrees with the bytes.
    rx.push_back({static_cast<uint16_t>(RX_EVENT_RX_OK | ISQ_RX_EVENT),
                  length == 0xffff ? static_cast<uint16_t>(f.size()) : length, f});
    isq.push_back(RX_EVENT_RX_OK | ISQ_RX_EVENT);
}

void cs_chip::dma_frame(const std::vector<uint8_t>& f, uint16_t status, uint16_t length) {
    ASSERT_NE(dma_buf, nullptr);
    const uint16_t len = length == 0xffff ? static_cast<uint16_t>(f.size()) : length;
    auto put = [&](uint8_t b) {
        // Wrapping byte by byte lets even the four header bytes straddle the end of the buffer.
        dma_buf[dma_write] = b;
        dma_write = (dma_write + 1) % dma_size;
    };
    put(static_cast<uint8_t>(status));
    put(static_cast<uint8_t>(status >> 8));
    put(static_cast<uint8_t>(len));
    put(static_cast<uint8_t>(len >> 8));
    // Zeros then pad to a 4-byte boundary: from offset 0, a 61-byte frame ends at 65 and the next
    // starts at 68.
    for (uint8_t b : f) put(b);
    while (dma_write % 4) put(0);
    // No event is queued here; the test has to raise one itself.
    ++dma_count;
}

void cs_chip::show_window() {
    ASSERT_NE(window, nullptr);
    auto put = [&](uint16_t off, uint16_t v) {
        window[off] = static_cast<uint8_t>(v);
        window[off + 1] = static_cast<uint8_t>(v >> 8);
    };
    put(PKTPG_EISA_NUM, EISA_REG_CODE);
    put(PKTPG_PRODUCT_ID, product);
    // This is a snapshot that pops nothing, so it must be taken again once the queues change.
    put(PKTPG_ISQ, isq.empty() ? 0 : isq.front());
    put(PKTPG_BUS_ST, bus_st.empty() ? BUS_ST_RDY4TXNOW : bus_st.front());
    if (!rx.empty()) {
        put(PKTPG_RX_STATUS, rx.front().status);
        put(PKTPG_RX_LENGTH, rx.front().length);
        for (size_t i = 0; i < rx.front().bytes.size(); ++i) window[PKTPG_RX_FRAME + i] = rx.front().bytes[i];
    }
}

uint16_t cs_chip::window_word(uint16_t off) const { return static_cast<uint16_t>(window[off] | window[off + 1] << 8); }

uint32_t cs_chip::in(uint16_t port, int width) {
    const uint16_t off = static_cast<uint16_t>(port - base);
    switch (off) {
    case PORT_RXTX_DATA: return data_read();
    case PORT_ISQ: {
        if (isq.empty()) return 0;
        const uint16_t v = isq.front();
        isq.pop_front();
        return v;
    }
    case PORT_PKTPG_PTR:
    case PORT_PKTPG_PTR + 1:
        EXPECT_EQ(width, 1);
        return off == PORT_PKTPG_PTR ? (ptr_ & 0xff) : ptr_ >> 8;
    case PORT_PKTPG_DATA:
        if (width == 1) {
            ++byte_reads;
            // The register is read once and the whole word kept, because a second read could see a
            // counter already cleared. With 0x1240, this read gives 0x40 and the next port gives
            // 0x12.
            latched_ = pp_read(ptr_);
            return latched_ & 0xff;
        }
        return pp_read(ptr_);
    case PORT_PKTPG_DATA + 1:
        EXPECT_EQ(width, 1);
        ++byte_reads;
        // The high byte of the value the low-byte read fetched.
        return latched_ >> 8;
    default: ADD_FAILURE() << "read of port 0x" << std::hex << off; return 0;
    }
}

void cs_chip::out(uint16_t port, uint32_t v, int width) {
    const uint16_t off = static_cast<uint16_t>(port - base);
    EXPECT_EQ(width, 2) << "port 0x" << std::hex << off << " written as " << width << " bytes";
    switch (off) {
    case PORT_RXTX_DATA:
        txbuf.push_back(static_cast<uint8_t>(v));
        txbuf.push_back(static_cast<uint8_t>(v >> 8));
        // Data arrives in words, so an odd length is rounded up: 61 waits for 62 bytes, and the
        // pad byte is left out of sent.
        if (!tx_lens.empty() && txbuf.size() >= ((tx_lens.back() + 1u) & ~1u)) {
            sent.emplace_back(txbuf.begin(), txbuf.begin() + tx_lens.back());
            txbuf.clear();
        }
        return;
    case PORT_TX_CMD: tx_cmds.push_back(static_cast<uint16_t>(v)); return;
    case PORT_TX_LENGTH: tx_lens.push_back(static_cast<uint16_t>(v)); return;
    case PORT_PKTPG_PTR: ptr_ = static_cast<uint16_t>(v); return;
    case PORT_PKTPG_DATA: pp_write(ptr_, static_cast<uint16_t>(v)); return;
    default: ADD_FAILURE() << "write of port 0x" << std::hex << off;
    }
}

uint16_t cs_chip::data_read() {
    if (rx.empty()) return 0;
    frame& f = rx.front();
    const size_t w = rx_pos++;
    if (w == 0) return f.status;
    if (w == 1) return f.length;
    // Words 0 and 1 were status and length, so word 2 starts at byte 0.
    const size_t i = 2 * (w - 2);
    // Both bytes are copied out before the pop below, which destroys the frame f refers to.
    const uint8_t lo = i < f.bytes.size() ? f.bytes[i] : 0;
    const uint8_t hi = i + 1 < f.bytes.size() ? f.bytes[i + 1] : 0;
    // The end comes from the bytes held, not the reported length. A 5-byte frame is popped on its
    // third data word, and later reads see the next frame.
    if (i + 2 >= f.bytes.size()) {
        rx.pop_front();                    // the frame read to its end
        rx_pos = 0;
    }
    return static_cast<uint16_t>(lo | hi << 8);
}

uint16_t cs_chip::pp_read(uint16_t r) {
    switch (r) {
    case PKTPG_EISA_NUM:
        ++id_reads;
        // With id_late 2, the first two reads give 0x1234 and the third gives the real code.
        if (id_late < 0 || id_reads <= id_late) return 0x1234;
        return EISA_REG_CODE;
    case PKTPG_PRODUCT_ID: return product;
    case PKTPG_SELF_ST: {
        ++self_st_reads;
        uint16_t v = 0;
        if (!reset_sticks) v |= SELF_ST_INIT_DONE;
        if (ee_busy_left_ != 0) v |= SELF_ST_SI_BUSY;
        // A count of -1 is never decremented, so the EEPROM stays busy forever; 2 shows busy on
        // two reads.
        if (ee_busy_left_ > 0) --ee_busy_left_;
        if (eeprom_present) v |= SELF_ST_EEP_PRES;
        if (eeprom_ok) v |= SELF_ST_EEP_OK;
        if (memtest) v |= SELF_ST_MEMBASE_TEST;
        return v;
    }
    case PKTPG_BUS_ST: {
        if (bus_st.empty()) return BUS_ST_RDY4TXNOW;
        const uint16_t v = bus_st.front();
        // The last answer stays: a queue of A, B reads as A, B, B.
        if (bus_st.size() > 1) bus_st.pop_front();
        return v;
    }
    case PKTPG_FRAME_BYTE_COUNT: {
        if (byte_counts.empty()) return 0;
        const uint16_t v = byte_counts.front();
        if (byte_counts.size() > 1) byte_counts.pop_front();
        return v;
    }
    case PKTPG_RX_EVENT: return rx_event;
    case PKTPG_RX_MISS:
    case PKTPG_TX_COL: {
        const uint16_t v = pp[r / 2];
        // These counters clear on read.
        pp[r / 2] = 0;
        return v;
    }
    case PKTPG_DMA_FRAME_COUNT: {
        // Runs before the count is taken, so a frame added by the callback is included in this
        // read.
        if (on_dma_count) on_dma_count();
        const uint16_t v = dma_count;
        dma_count = 0;
        return v;
    }
    case PKTPG_ISQ: {
        if (isq.empty()) return 0;
        const uint16_t v = isq.front();
        isq.pop_front();
        return v;
    }
    default: break;
    }
    // Reading a frame this way does not consume it; it stays at the front until a skip or a full
    // read through the data port.
    if (r >= PKTPG_RX_STATUS && r < PKTPG_TX_FRAME && !rx.empty()) {
        frame& f = rx.front();
        if (r == PKTPG_RX_STATUS) return f.status;
        if (r == PKTPG_RX_LENGTH) return f.length;
        const size_t i = r - PKTPG_RX_FRAME;
        const uint8_t lo = i < f.bytes.size() ? f.bytes[i] : 0;
        const uint8_t hi = i + 1 < f.bytes.size() ? f.bytes[i + 1] : 0;
        return static_cast<uint16_t>(lo | hi << 8);
    }
    if (r >= sizeof pp) return 0;
    return pp[r / 2];
}

void cs_chip::pp_write(uint16_t r, uint16_t v) {
    // Logged before any decoding, so reset and skip commands appear here even though their bits
    // are not stored.
    writes.emplace_back(r, v);
    if (r == PKTPG_SELF_CTL && (v & SELF_CTL_RESET)) {
        reset();
        return;
    }
    if (r == PKTPG_EEPROM_CMD && (v & EEPROM_CMD_READ)) {
        // The word is ready at once; only the busy bit is delayed. The mask keeps the index within
        // the 256 words.
        pp[PKTPG_EEPROM_DATA / 2] = eeprom[v & 0xff];
        ee_busy_left_ = eeprom_busy_reads;
    }
    if (r == PKTPG_RX_CFG && (v & RX_CFG_SKIP)) {
        ++skips;
        if (!rx.empty()) rx.pop_front();
        rx_pos = 0;
        // The skip bit acts once and must not read back as set.
        v &= static_cast<uint16_t>(~RX_CFG_SKIP);
    }
    if (r < sizeof pp) pp[r / 2] = v;
}

}  // namespace cstest
