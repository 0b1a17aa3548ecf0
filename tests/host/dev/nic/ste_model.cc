// The ST-201 register model of ste_model.h.
#include "tests/host/dev/nic/ste_model.h"

#include "tests/host/dev/nic/dma_model.h"

namespace stetest {

using nictest::dma_model;

// Plays the chip from two sides. Port accesses arrive in in() and out(), which keep most registers
// as bytes in regs and single out those with side effects. transmit() and receive() act as the DMA
// engine, walking the driver's descriptors from txptr and rxptr. A register write moves no frame:
// that waits for a call of either method, whose completions gather in isr until the driver reads
// them.
ste_model::ste_model() = default;
ste_model::~ste_model() = default;

void ste_model::attach() {
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(static_cast<uint32_t>(p - base), w); },
                          [this](uint16_t p, uint32_t v, int w) { out(static_cast<uint32_t>(p - base), v, w); }});
}

uint32_t ste_model::reg(uint32_t off, int width) const {
    uint32_t v = 0;
    // Registers are little-endian: bytes 0x34, 0x12 read as 0x1234.
    for (int i = 0; i < width; ++i) v |= uint32_t(regs[off + i]) << (8 * i);
    return v;
}

int ste_model::writes_to(uint32_t off) const {
    int n = 0;
    for (const auto& w : writes) n += w.first == off;
    return n;
}

uint32_t ste_model::in(uint32_t off, int width) {
    switch (off) {
    case STE_DMACTL: {
        uint32_t v = reg(off, 4) & ~STE_DMACTL_DMA_HALTINPROG;
        // A positive count shows the halt as busy for that many reads, so 2 means busy, busy,
        // done. A negative one is never counted down and stays busy for good.
        if (halt_busy_reads != 0) {
            if (halt_busy_reads > 0) --halt_busy_reads;
            v |= STE_DMACTL_DMA_HALTINPROG;
        }
        return v;
    }
    case STE_TX_DMALIST_PTR: return txptr;
    case STE_RX_DMALIST_PTR: return rxptr;
    // out() stores the busy bit with each reset; hiding it here makes the reset look finished at
    // the first read.
    case STE_ASICCTL: return reg(off, 4) & (reset_sticks ? ~0u : ~STE_ASICCTL_RESET_BUSY);
    case STE_EEPROM_CTL: return (reg(off, 2) & ~STE_EEPROM_BUSY) | (eeprom_busy ? STE_EEPROM_BUSY : 0u);
    case STE_TX_STATUS: {
        EXPECT_EQ(width, 1);
        // Reading only peeks; the entry is removed by a write to this register.
        return tx_status.empty() ? 0 : tx_status.front();
    }
    case STE_ISR_ACK: {
        EXPECT_EQ(width, 2);
        // Reading here takes the pending events and clears them, whereas STE_ISR below leaves them
        // pending.
        uint16_t v = isr;
        isr = 0;
        return v;
    }
    case STE_ISR: return isr != 0 ? STE_ISR_INTLATCH | isr : 0;
    case STE_PHYCTL: return (regs[off] & ~STE_PHYCTL_MDATA) | (mdio.read() & STE_PHYCTL_MDATA);
    default: break;
    }
    if (off >= STE_STATS) {
        uint32_t v = 0;
        for (int i = 0; i < width; ++i) {
            v |= uint32_t(stats[off + i]) << (8 * i);
            // Statistics clear byte by byte as they are read, so a narrow read leaves the
            // neighbouring bytes alone.
            stats[off + i] = 0;
        }
        return v;
    }
    return reg(off, width);
}

void ste_model::out(uint32_t off, uint32_t v, int width) {
    // Logged before decoding, so writes_to() also counts writes that return early below.
    writes.emplace_back(off, v);
    switch (off) {
    case STE_TX_DMALIST_PTR: txptr = v; return;
    case STE_RX_DMALIST_PTR: rxptr = v; return;
    case STE_ASICCTL:
        if (v & STE_ASICCTL_RESET) {
            ++resets;
            v |= STE_ASICCTL_RESET_BUSY;
        }
        break;
    case STE_EEPROM_CTL:
        if (v & STE_EEPROM_READ) {
            // The data register is filled at once, even while eeprom_busy keeps the busy bit
            // showing.
            uint16_t w = eeprom[v & 0xff];
            regs[STE_EEPROM_DATA] = static_cast<uint8_t>(w);
            regs[STE_EEPROM_DATA + 1] = static_cast<uint8_t>(w >> 8);
        }
        break;
    case STE_TX_STATUS:
        EXPECT_EQ(width, 2);
        if (!tx_status.empty()) tx_status.pop_front();
        return;
    case STE_PHYCTL: mdio.write(v & (STE_PHYCTL_MCLK | STE_PHYCTL_MDATA | STE_PHYCTL_MDIR)); break;
    default: break;
    }
    for (int i = 0; i < width; ++i) regs[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

int ste_model::transmit(int n) {
    int done = 0;
    // A negative n sends until the list ends; the guard stops a list linked into a ring after 1024
    // frames.
    for (int guard = 0; guard < 1024 && txptr != 0 && (n < 0 || done < n); ++guard) {
        auto* d = dma_model::at<ste_tfd>(txptr);
        // The control word is copied before the done bit goes in, so the test sees what the driver
        // wrote.
        tx_frame f{{}, d->tfd_ctl, txptr};
        for (int i = 0; i < STE_NTXFRAGS; ++i) {
            const ste_frag& fr = d->tfd_frags[i];
            // The low 13 bits are the length; the last-fragment flag shares the word.
            uint32_t len = fr.frag_len & 0x1fff;
            const uint8_t* p = dma_model::at(fr.frag_addr);
            f.bytes.insert(f.bytes.end(), p, p + len);
            if (fr.frag_len & STE_FRAG_LAST) break;
        }
        d->tfd_ctl |= STE_TXCTL_DMADONE;
        if (f.ctl & STE_TXCTL_DMAINTR) isr |= STE_INT_TX_DMADONE;
        sent.push_back(std::move(f));
        ++done;
        txptr = d->tfd_next;               // 0: the engine has run off the list
    }
    return done;
}

bool ste_model::receive(const std::vector<uint8_t>& frame, const rx_options& o) {
    // With no list there is nowhere to put the frame, and this is not counted as an overrun.
    if (rxptr == 0) return false;
    auto* d = dma_model::at<ste_rfd>(rxptr);
    if (d->rfd_status != 0) {              // not handed back yet
        // rxptr stays put, so the next frame tries the same descriptor again.
        ++overruns;
        return false;
    }
    uint32_t room = d->rfd_frag.frag_len & 0x1fff;
    // A frame larger than the buffer is cut to fit.
    uint32_t n = std::min<uint32_t>(room, static_cast<uint32_t>(frame.size()));
    memcpy(dma_model::at(d->rfd_frag.frag_addr), frame.data(), n);
    // lie_len changes only the reported length, not the bytes copied; a negative value reports the
    // true one.
    uint32_t len = o.lie_len >= 0 ? static_cast<uint32_t>(o.lie_len) : n;
    d->rfd_status = STE_RXSTAT_DMADONE | (len & STE_RXSTAT_LEN_MASK) | o.status;
    isr |= STE_INT_RX_DMADONE;
    rxptr = d->rfd_next;
    return true;
}

}  // namespace stetest
