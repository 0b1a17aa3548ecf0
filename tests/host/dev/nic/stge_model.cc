// The TC9021 register model of stge_model.h.
#include "tests/host/dev/nic/stge_model.h"

#include "tests/host/dev/nic/dma_model.h"

namespace stgetest {

using nictest::dma_model;

// Plays the chip's side of the register file and the two descriptor rings. Driver accesses arrive
// through the port handlers at in() and out(), which keep plain registers in regs and give a few
// offsets side effects. The list pointer writes set txpos and rxpos, and transmit() and receive()
// then walk the rings from there when a test calls them. Both leave causes in isr, which stay
// until the driver reads the acknowledging status register; no interrupt is delivered from here.
stge_model::stge_model() = default;
stge_model::~stge_model() = default;

void stge_model::attach() {
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(static_cast<uint32_t>(p - base), w); },
                          [this](uint16_t p, uint32_t v, int w) { out(static_cast<uint32_t>(p - base), v, w); }});
}

uint32_t stge_model::reg(uint32_t off, int width) const {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= uint32_t(regs[off + i]) << (8 * i);
    return v;
}

void stge_model::set_reg(uint32_t off, uint32_t v, int width) {
    for (int i = 0; i < width; ++i) regs[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

int stge_model::writes_to(uint32_t off) const {
    int n = 0;
    for (const auto& w : writes) n += w.first == off;
    return n;
}

uint32_t stge_model::in(uint32_t off, int width) {
    switch (off) {
    // Busy bits are masked out of the reads, so a halt or reset looks finished at the first poll.
    case STGE_DMACTL: return reg(off, 4) & ~STGE_DMACTL_DMA_HALTBUSY;
    case STGE_ASICCTRL: return reg(off, 4) & ~STGE_ASICCTRL_RESET_BUSY;
    case STGE_TX_STATUS: {
        EXPECT_EQ(width, 4);
        if (tx_status.empty()) return 0;
        uint32_t v = tx_status.front();
        tx_status.pop_front();
        return v;
    }
    case STGE_ISR_ACK: {
        uint16_t v = isr;
        isr = 0;
        return v;
    }
    // This status read leaves the causes pending, unlike the acknowledging one above, and shows
    // the latch bit whenever there are some.
    case STGE_ISR: return isr != 0 ? STGE_ISR_INTLATCH | isr : 0;
    case STGE_PHYCTRL: return (regs[off] & ~STGE_PHYCTRL_MDATA) | (mdio.read() & STGE_PHYCTRL_MDATA);
    default: break;
    }
    // Offsets from 0xa8 up are counters: one that no test has set reads as 0, and a read clears it
    // whatever its width.
    if (off >= 0xa8) {
        uint32_t v = stats[off];
        stats[off] = 0;
        return v;
    }
    return reg(off, width);
}

void stge_model::out(uint32_t off, uint32_t v, int width) {
    // Logged ahead of the switch, so writes with side effects are recorded too, in the order the
    // driver made them.
    writes.emplace_back(off, v);
    switch (off) {
    case STGE_ASICCTRL:
        if (v & STGE_ASICCTRL_RESET) {
            ++resets;
            last_reset_mask = v & STGE_ASICCTRL_RESET_WIDE;
        }
        break;
    case STGE_DMACTL:
        if (v & STGE_DMACTL_TXPOLLNOW) ++tx_polls;
        break;
    case STGE_TFDLISTPTR_LO: txpos = v; break;
    case STGE_RFDLISTPTR_LO: rxpos = v; break;
    case STGE_PHYCTRL: mdio.write(v & (STGE_PHYCTRL_MCLK | STGE_PHYCTRL_MDATA | STGE_PHYCTRL_MDIR)); break;
    default: break;
    }
    set_reg(off, v, width);
}

int stge_model::transmit(int n) {
    int done = 0;
    // A descriptor already marked done ends the walk with txpos still on it, so a later call
    // resumes there once the driver hands it over again. The guard bounds a ring that never ends.
    for (int guard = 0; guard < 1024 && txpos != 0 && (n < 0 || done < n); ++guard) {
        auto* d = dma_model::at<stge_tfd>(txpos);
        if (d->tfd_control & TFD_TFDDONE) break;   // nothing more handed over
        int nfrags = static_cast<int>((d->tfd_control >> 24) & 0xf);
        EXPECT_LE(nfrags, STGE_NTXFRAGS);
        tx_frame f{{}, d->tfd_control, static_cast<int>(d->tfd_control & 0xff)};
        for (int i = 0; i < nfrags && i < STGE_NTXFRAGS; ++i) {
            uint64_t fr = d->tfd_frags[i];
            const uint8_t* p = dma_model::at(static_cast<uint32_t>(fr));
            f.bytes.insert(f.bytes.end(), p, p + STGE_FRAG_LEN_OF(fr));
        }
        // Set after f took its copy of the control word, so the recorded frame shows what the
        // driver wrote.
        d->tfd_control |= TFD_TFDDONE;
        if (f.control & TFD_TXDMAINDICATE) isr |= STGE_INT_TX_DMADONE;
        sent.push_back(std::move(f));
        ++done;
        txpos = static_cast<uint32_t>(d->tfd_next);
    }
    return done;
}

// Works in two passes: the first adds up posted buffers without changing them, so a frame that
// does not fit is refused whole. A nonzero status means the driver has not reposted that
// descriptor.
bool stge_model::receive(const std::vector<uint8_t>& frame, const rx_options& o) {
    // Enough posted buffers for the whole frame?
    size_t room = 0;
    uint32_t a = rxpos;
    for (int i = 0; i < 256 && room < frame.size(); ++i) {
        auto* d = dma_model::at<stge_rfd>(a);
        if (a == 0 || d->rfd_status != 0) {
            ++overruns;
            isr |= STGE_INT_RFD_LISTEND;
            return false;
        }
        room += STGE_FRAG_LEN_OF(d->rfd_frag);
        a = static_cast<uint32_t>(d->rfd_next);
    }
    size_t off = 0;
    while (off < frame.size()) {
        auto* d = dma_model::at<stge_rfd>(rxpos);
        size_t n = std::min<size_t>(STGE_FRAG_LEN_OF(d->rfd_frag), frame.size() - off);
        memcpy(dma_model::at(static_cast<uint32_t>(d->rfd_frag)), frame.data() + off, n);
        off += n;
        bool last = off == frame.size() && !o.no_end;
        // The length is the running total, not this buffer's share: 3000 bytes over 2048-byte
        // buffers give 2048, then 3000 with the frame end bit.
        uint64_t len = last && o.lie_len >= 0 ? static_cast<uint64_t>(o.lie_len) : off;
        d->rfd_status = RFD_RFDDONE | (len & RFD_LEN_MASK) | (last ? RFD_FRAMEEND | o.status : 0);
        rxpos = static_cast<uint32_t>(d->rfd_next);
    }
    isr |= STGE_INT_RX_DMADONE;
    return true;
}

}  // namespace stgetest
