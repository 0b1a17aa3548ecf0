// The SMC91C9x model of sm_model.h.
#include "tests/host/dev/nic/sm_model.h"

namespace smtest {

// Answers the driver's port accesses from plain members. in() and out() decode an offset within
// the selected bank, mmu() carries out the packet commands, and data_byte() and put_byte() move
// bytes between the data register and packet memory at the pointer. A packet number enters used
// through alloc() and leaves it by a release command, an MMU reset or an enqueue with automatic
// release. Events only set bits in status, so the test has to call the driver's interrupt routine
// itself.
sm_chip::sm_chip(uint16_t b) : base(b), base_reg(static_cast<uint16_t>(b << 3)) {
    // 2048 bytes is all that the pointer's 11 offset bits (mask 0x07ff) can reach.
    for (auto& m : mem) m.assign(2048, 0);
}

void sm_chip::attach() {
    // The handlers capture this, so the chip must stay at one address while its ports are
    // attached.
    hosted::ports_attach(base, static_cast<uint16_t>(base + 15),
                         {[this](uint16_t p, int w) { return in(p, w); },
                          [this](uint16_t p, uint32_t v, int w) { out(p, v, w); }});
}

void sm_chip::set_address(const uint8_t* ea) {
    // The first byte of each pair is the low half of its word: 0x52, 0x54 becomes 0x5452.
    for (int i = 0; i < 3; ++i) iar[i] = static_cast<uint16_t>(ea[2 * i] | ea[2 * i + 1] << 8);
}

int sm_chip::alloc() {
    // The lowest free number wins, so a packet just released is soon reused. out_of_memory is not
    // looked at here: receive() still gets a packet while the driver's allocations fail.
    for (int n = 0; n < packets; ++n)
        if (!used.count(n)) {
            used.insert(n);
            return n;
        }
    return -1;
}

void sm_chip::receive(const std::vector<uint8_t>& f, uint16_t st, int count) {
    const int n = alloc();
    ASSERT_GE(n, 0);
    auto& m = mem[n];
    // Packets are reused, and an earlier frame's bytes would otherwise show up behind a shorter
    // one.
    std::fill(m.begin(), m.end(), 0);
    // The count covers status, count and control words (6 bytes) plus the even part of the frame.
    // 59 bytes give 58 + 6 = 64, and the last byte lands at offset 62, the low half of the control
    // word. A count given by the caller is stored unchecked, so it may contradict the frame.
    const uint16_t c = static_cast<uint16_t>(count >= 0 ? count : int(f.size() & ~size_t(1)) + 6);
    m[0] = static_cast<uint8_t>(st);
    m[1] = static_cast<uint8_t>(st >> 8);
    m[2] = static_cast<uint8_t>(c);
    m[3] = static_cast<uint8_t>(c >> 8);
    for (size_t i = 0; i < f.size() && 4 + i < m.size(); ++i) m[4 + i] = f[i];
    rx_fifo.push_back(n);
    status |= IM_RCV_INT;
}

void sm_chip::memory_freed() {
    out_of_memory = false;
    // With no allocation waiting, only the flag changes and no interrupt is raised.
    if (!alloc_pending) return;
    alloc_pending = false;
    alloc_result = static_cast<uint8_t>(alloc());
    status |= IM_ALLOC_INT;
}

uint8_t sm_chip::fifo_status() const {
    uint8_t s = status;
    // Nothing clears the receive bit in status when a frame is removed, so it is masked here:
    // draining the FIFO is what withdraws the interrupt.
    if (rx_fifo.empty() && !rx_never_empty && !rcv_stuck) s &= static_cast<uint8_t>(~IM_RCV_INT);
    if (rcv_stuck) s |= IM_RCV_INT;
    return s;
}

std::vector<uint8_t>& sm_chip::addressed() {
    // The receive side follows the head of the FIFO and ignores pnr. An empty FIFO falls back to
    // packet 0, so that a driver misled by rx_never_empty or rcv_stuck still reads real memory.
    if (ptr_ & PTR_RCV) return mem[rx_fifo.empty() ? 0 : rx_fifo.front()];
    return mem[pnr & 0x1f];
}

uint8_t sm_chip::data_byte() {
    auto& m = addressed();
    const uint16_t off = ptr_ & 0x07ff;
    const uint8_t b = off < m.size() ? m[off] : 0;
    // Only the offset advances, wrapping from 0x7ff to 0; the five flag bits above it are kept.
    if (ptr_ & PTR_AUTOINC) ptr_ = static_cast<uint16_t>((ptr_ & 0xf800) | ((off + 1) & 0x07ff));
    return b;
}

void sm_chip::put_byte(uint8_t b) {
    auto& m = addressed();
    const uint16_t off = ptr_ & 0x07ff;
    if (off < m.size()) m[off] = b;
    if (ptr_ & PTR_AUTOINC) ptr_ = static_cast<uint16_t>((ptr_ & 0xf800) | ((off + 1) & 0x07ff));
}

uint32_t sm_chip::in(uint16_t port, int width) {
    const uint16_t off = static_cast<uint16_t>(port - base);
    // Decoded ahead of the switch because this register is reachable from every bank.
    if (off == BANK_SEL_REG_W) return BSR_DETECT_VALUE | bank_;
    switch (bank_) {
    case 0:
        if (off == TXMIT_CONTROL_REG_W) return tcr;
        if (off == RECV_CONTROL_REG_W) return rcr;
        if (off == COUNTER_REG_W) {
            // Reading clears the counter, so a second read does not count the same collisions
            // again.
            const uint16_t v = counter;
            counter = 0;
            return v;
        }
        if (off == MEM_INFO_REG_W) return mem_info;
        if (off == MEM_CFG_REG_W) return mem_cfg;
        break;
    case 1:
        if (off == CONFIG_REG_W) return config;
        if (off == BASE_ADDR_REG_W) return base_reg;
        if (off >= IAR_ADDR0_REG_W && off < IAR_ADDR0_REG_W + 6) return iar[(off - IAR_ADDR0_REG_W) / 2];
        if (off == CONTROL_REG_W) return control;
        break;
    case 2:
        if (off == MMU_CMD_REG_W) return mmu_stuck ? MMUCR_BUSY : 0;
        if (off == PACKET_NUM_REG_B && width == 1) return pnr;
        if (off == ALLOC_RESULT_REG_B && width == 1) return alloc_result;
        if (off == FIFO_PORTS_REG_W) {
            // The low bits carry the oldest finished transmit packet, and 0 when there is none,
            // which looks the same as packet 0.
            uint16_t v = tx_done.empty() ? 0 : static_cast<uint16_t>(tx_done.front());
            if (rx_fifo.empty() && !rx_never_empty) v |= FIFO_REMPTY;
            return v;
        }
        if (off == POINTER_REG_W) return ptr_;
        if (off == DATA_REG_W) {
            if (width == 1) return data_byte();
            // Two statements fix the order, low byte first; within one expression the two calls
            // could run in either order and swap the bytes.
            const uint8_t lo = data_byte();
            return static_cast<uint32_t>(lo | data_byte() << 8);
        }
        if (off == INTR_STAT_REG_B && width == 1) return fifo_status();
        if (off == INTR_MASK_REG_B && width == 1) return mask;
        break;
    case 3:
        if (off == MGMT_REG_W) return mgmt.read();
        if (off == REVISION_REG_W) return revision;
        break;
    default: break;
    }
    // Reached for an unknown offset and also for a known byte register read at the wrong width, so
    // either mistake fails the test.
    ADD_FAILURE() << "read of bank " << bank_ << " offset 0x" << std::hex << off << " width " << std::dec << width;
    return 0;
}

void sm_chip::out(uint16_t port, uint32_t v, int width) {
    const uint16_t off = static_cast<uint16_t>(port - base);
    if (off == BANK_SEL_REG_W) {
        EXPECT_EQ(width, 2);
        bank_ = v & 7;
        return;
    }
    switch (bank_) {
    case 0:
        if (off == TXMIT_CONTROL_REG_W) {
            tcr = static_cast<uint16_t>(v);
            return;
        }
        if (off == RECV_CONTROL_REG_W) {
            rcr = static_cast<uint16_t>(v);
            return;
        }
        break;
    case 1:
        if (off == CONFIG_REG_W) {
            config = static_cast<uint16_t>(v);
            return;
        }
        if (off >= IAR_ADDR0_REG_W && off < IAR_ADDR0_REG_W + 6) {
            iar[(off - IAR_ADDR0_REG_W) / 2] = static_cast<uint16_t>(v);
            return;
        }
        if (off == CONTROL_REG_W) {
            control = static_cast<uint16_t>(v);
            return;
        }
        break;
    case 2:
        if (off == MMU_CMD_REG_W) {
            mmu(static_cast<uint16_t>(v));
            return;
        }
        if (off == PACKET_NUM_REG_B && width == 1) {
            pnr = static_cast<uint8_t>(v);
            return;
        }
        if (off == POINTER_REG_W) {
            ptr_ = static_cast<uint16_t>(v);
            return;
        }
        if (off == DATA_REG_W) {
            put_byte(static_cast<uint8_t>(v));
            // The high byte goes second, to the next offset when auto-increment is on.
            if (width == 2) put_byte(static_cast<uint8_t>(v >> 8));
            return;
        }
        if (off == INTR_ACK_REG_B && width == 1) {
            // Only these three bits can be acknowledged. The receive bit goes away with the FIFO's
            // last frame, the allocation bit with the next allocate command.
            status &= static_cast<uint8_t>(~(v & (IM_TX_INT | IM_TX_EMPTY_INT | IM_RX_OVRN_INT)));
            return;
        }
        if (off == INTR_MASK_REG_B && width == 1) {
            mask = static_cast<uint8_t>(v);
            return;
        }
        break;
    case 3:
        if (off == MGMT_REG_W) {
            mgmt.write(v);
            return;
        }
        break;
    default: break;
    }
    ADD_FAILURE() << "write of bank " << bank_ << " offset 0x" << std::hex << off << " width " << std::dec << width;
}

void sm_chip::mmu(uint16_t cmd) {
    // The top three bits of the low byte select the command; the rest are ignored.
    switch (cmd & 0xe0) {
    case MMUCR_ALLOCATE: {
        // A completion left from an earlier allocation must not pass for this one's.
        status &= static_cast<uint8_t>(~IM_ALLOC_INT);
        const int n = out_of_memory ? -1 : alloc();
        if (n < 0) {
            alloc_result = ARR_FAILED;
            // The request stays open until memory_freed() completes it; releasing a packet does
            // not.
            alloc_pending = true;
        } else {
            alloc_result = static_cast<uint8_t>(n);
            status |= IM_ALLOC_INT;
        }
        return;
    }
    case MMUCR_RESET:
        // Packet contents, status bits and a waiting allocation survive the reset.
        ++mmu_resets;
        used.clear();
        rx_fifo.clear();
        tx_done.clear();
        return;
    case MMUCR_REMOVE_RELEASE:
        // On an empty FIFO the command does nothing.
        if (!rx_fifo.empty()) {
            used.erase(rx_fifo.front());
            rx_fifo.pop_front();
        }
        return;
    case MMUCR_RELEASE:
        // Recorded ahead of the check, so a wrong release is also visible to the test.
        released.push_back(pnr & 0x1f);
        EXPECT_TRUE(used.count(pnr & 0x1f)) << "packet " << int(pnr) << " released twice or never allocated";
        used.erase(pnr & 0x1f);
        return;
    case MMUCR_ENQUEUE: {
        const int n = pnr & 0x1f;
        auto& m = mem[n];
        sent_frame f;
        f.status_word = static_cast<uint16_t>(m[0] | m[1] << 8);
        f.count = static_cast<uint16_t>(m[2] | m[3] << 8);
        // The count includes the 6 bytes of the three words: 66 means a 60-byte body with its
        // control word at offset 64. A count below 6 gives an empty body instead of wrapping
        // around.
        const size_t body = f.count >= 6 ? f.count - 6u : 0;
        f.bytes.assign(m.begin() + 4, m.begin() + 4 + static_cast<long>(body));
        f.control_word = static_cast<uint16_t>(m[4 + body] | m[5 + body] << 8);
        sent.push_back(f);
        // A failure is armed for one frame. Its status replaces the packet's first word, the
        // packet stays allocated for the driver to release, and the transmitter is turned off
        // until the driver enables it again.
        if (fail_next) {
            m[0] = static_cast<uint8_t>(fail_next);
            m[1] = static_cast<uint8_t>(fail_next >> 8);
            fail_next = 0;
            tx_done.push_back(n);
            status |= IM_TX_INT;
            tcr &= static_cast<uint16_t>(~TCR_ENABLE);
        } else if (control & CTR_AUTO_RELEASE) {
            // Without automatic release a sent packet stays in used until the driver releases it.
            used.erase(n);
        }
        // Set after a failure too, since no frame is ever left waiting in the model.
        status |= IM_TX_EMPTY_INT;
        return;
    }
    default: ADD_FAILURE() << "MMU command 0x" << std::hex << cmd;
    }
}

}  // namespace smtest
