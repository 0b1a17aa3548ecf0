// The PCnet-PCI register model of pcn_model.h.
#include "tests/host/dev/nic/pcn_model.h"

#include "tests/host/dev/nic/dma_model.h"

namespace pcntest {

using nictest::dma_model;

namespace {
constexpr uint32_t CAUSES = LE_C0_BABL | LE_C0_MISS | LE_C0_MERR | LE_C0_RINT | LE_C0_TINT | LE_C0_IDON;
constexpr uint32_t W1C = CAUSES | LE_C0_CERR;
constexpr uint32_t LE_C3_DXSUFLO = 0x0040;     // the transmitter stays on after an underrun
constexpr uint32_t LE_C5_LTINTEN = 0x4000;     // completion interrupts only where asked for
constexpr uint32_t LE_C5_TOKINTD = 0x8000;     // no interrupt for a frame sent well
constexpr uint32_t LE_T1_RETRIES = LE_T1_ONE | LE_T1_MORE;
// 16-bit mode registers.
constexpr uint32_t PCN16_RDP = 0x10, PCN16_RAP = 0x12, PCN16_BDP = 0x16;

uint32_t buffer_len(uint32_t ctl) {
    EXPECT_EQ(ctl & LE_D1_ONES, LE_D1_ONES) << "bits 12-15 of a control word must be ones";
    return (0x1000u - (ctl & LE_D1_BCNT_MASK)) & 0xfff;
}
}  // namespace

pcn_model::pcn_model() {
    bcr[LE_BCR18] = 0x9001;                // the chip's own burst settings
    reset();
    resets = 0;
}

void pcn_model::attach() {
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(static_cast<uint32_t>(p - base), w); },
                          [this](uint16_t p, uint32_t v, int w) { out(static_cast<uint32_t>(p - base), v, w); }});
}

void pcn_model::reset() {
    ++resets;
    csr[LE_CSR0] = LE_C0_STOP;
    csr[LE_CSR3] = 0;
    csr[LE_CSR4] = 0x0115;
    csr[LE_CSR5] = 0;
    csr[LE_CSR15] = 0;
    csr[LE_CSR80] = 0x1410;
    rap = 0;
}

uint32_t pcn_model::csr0() const {
    uint32_t v = csr[LE_CSR0] & ~(LE_C0_INTR | LE_C0_ERR);
    if (v & CAUSES & ~csr[LE_CSR3]) v |= LE_C0_INTR;
    if (v & (LE_C0_BABL | LE_C0_CERR | LE_C0_MISS | LE_C0_MERR)) v |= LE_C0_ERR;
    return v | csr0_stuck;
}

uint32_t pcn_model::in(uint32_t off, int w) {
    if (!dwio) {
        if (off < 16) {
            uint32_t v = 0;
            for (int i = 0; i < w; ++i) v |= uint32_t(prom[(off + i) & 15]) << (8 * i);
            return v;
        }
        if (w != 2) return 0xffffffffu;
        switch (off) {
        case PCN16_RDP: return csr_read(rap) & 0xffff;
        case PCN16_RAP: return rap;
        case PCN16_RESET: reset(); return 0;
        case PCN16_BDP: return bcr_read(rap) & 0xffff;
        default: return 0xffff;
        }
    }
    if (w != 4) {
        // The reset register's 16-bit place is read by a reset that finds the chip in either
        // mode; everything else narrow is a driver's mistake here.
        if (!(off == PCN16_RESET && w == 2)) ++narrow_in_dwio;
        return w == 1 ? 0xff : 0xffff;
    }
    if (off < 16) return uint32_t(prom[off & 12]) | uint32_t(prom[(off & 12) + 1]) << 8 |
                         uint32_t(prom[(off & 12) + 2]) << 16 | uint32_t(prom[(off & 12) + 3]) << 24;
    switch (off) {
    case PCN32_RDP: return csr_read(rap);
    case PCN32_RAP: return rap;
    case PCN32_RESET: reset(); return 0;
    case PCN32_BDP: return bcr_read(rap);
    default: return 0xffffffffu;
    }
}

void pcn_model::out(uint32_t off, uint32_t v, int w) {
    if (!dwio) {
        if (w == 4 && off == PCN32_RDP) {
            dwio = true;                   // and the write goes to the selected CSR
            csr_write(rap, v);
            return;
        }
        if (w != 2) return;
        switch (off) {
        case PCN16_RDP: csr_write(rap, v & 0xffff); return;
        case PCN16_RAP: rap = v & 0x7f; return;
        case PCN16_BDP: bcr_write(rap, v & 0xffff); return;
        default: return;
        }
    }
    if (w != 4) {
        ++narrow_in_dwio;
        return;
    }
    switch (off) {
    case PCN32_RDP: csr_write(rap, v); return;
    case PCN32_RAP: rap = v & 0x7f; return;
    case PCN32_BDP: bcr_write(rap, v); return;
    default: return;
    }
}

uint32_t pcn_model::csr_read(uint32_t r) {
    if (r == LE_CSR0) return csr0();
    if (r == LE_CSR88) return chip_id;
    return csr[r & 0x7f];
}

void pcn_model::csr_write(uint32_t r, uint32_t v) {
    r &= 0x7f;
    csr_writes.emplace_back(r, v);
    if (r == LE_CSR0) {
        csr0_write(v);
        return;
    }
    if (r == LE_CSR5) {
        // Suspend takes effect (and reads back) unless the chip is told to misbehave.
        uint32_t spnd = (v & LE_C5_SPND) && !never_suspends ? LE_C5_SPND : 0;
        csr[r] = (v & ~LE_C5_SPND) | spnd;
        return;
    }
    if (r == LE_CSR88) return;             // read-only
    csr[r] = v;
}

void pcn_model::csr0_write(uint32_t v) {
    uint32_t& c = csr[LE_CSR0];
    c &= ~(v & W1C);
    if (v & LE_C0_STOP) {
        c = LE_C0_STOP;
        return;
    }
    c = (c & ~LE_C0_INEA) | (v & LE_C0_INEA);
    if (v & LE_C0_INIT) {
        c &= ~LE_C0_STOP;
        c |= LE_C0_INIT;
        if (!never_inits) {
            uint32_t addr = (csr[LE_CSR2] & 0xffff) << 16 | (csr[LE_CSR1] & 0xffff);
            pcn_init_block ib;
            memcpy(&ib, dma_model::at(addr), sizeof ib);
            inits.push_back(ib);
            EXPECT_TRUE(style() == 2 || style() == 3) << "descriptors of style " << style();
            tx_at = rx_at = 0;
            c |= LE_C0_IDON;
        }
    }
    if (v & LE_C0_STRT) {
        c &= ~LE_C0_STOP;
        c |= LE_C0_STRT | LE_C0_TXON | LE_C0_RXON;
    }
    if (v & LE_C0_TDMD) ++tdmd;
}

uint32_t pcn_model::bcr_read(uint32_t r) {
    r &= 0x3f;
    if (r == LE_BCR34) {
        ++mii_frames;
        int phy = static_cast<int>((bcr[LE_BCR33] >> LE_B33_PHYAD_SHIFT) & 31), reg = static_cast<int>(bcr[LE_BCR33] & 31);
        return phys != nullptr ? static_cast<uint32_t>(phys->read(phy, reg)) & 0xffff : 0xffff;
    }
    return bcr[r];
}

void pcn_model::bcr_write(uint32_t r, uint32_t v) {
    r &= 0x3f;
    if (r == LE_BCR34) {
        ++mii_frames;
        int phy = static_cast<int>((bcr[LE_BCR33] >> LE_B33_PHYAD_SHIFT) & 31), reg = static_cast<int>(bcr[LE_BCR33] & 31);
        if (phys != nullptr) phys->write(phy, reg, static_cast<int>(v & 0xffff));
        return;
    }
    bcr[r] = v;
}

int pcn_model::tx_size() const { return inits.empty() ? 0 : 1 << ((inits.back().init_mode >> 28) & 0xf); }
int pcn_model::rx_size() const { return inits.empty() ? 0 : 1 << ((inits.back().init_mode >> 20) & 0xf); }
pcn_desc* pcn_model::tx_desc(int i) const { return dma_model::at<pcn_desc>(inits.back().init_tdra + 16u * i); }
pcn_desc* pcn_model::rx_desc(int i) const { return dma_model::at<pcn_desc>(inits.back().init_rdra + 16u * i); }

int pcn_model::transmit(const tx_result& r, int n) {
    if ((csr[LE_CSR0] & LE_C0_TXON) == 0) return 0;
    int frames = 0;
    for (; n < 0 || frames < n; ++frames) {
        int size = tx_size();
        pcn_desc* d = tx_desc(tx_at);
        if ((d->d_word[1] & LE_D1_OWN) == 0) break;
        EXPECT_TRUE(d->d_word[1] & LE_D1_STP) << "a frame begins at descriptor " << tx_at;
        // The frame's descriptors, all the chip's, up to the end of packet.
        std::vector<int> idx;
        for (int i = tx_at, k = 0; k < size; i = (i + 1) % size, ++k) {
            if ((tx_desc(i)->d_word[1] & LE_D1_OWN) == 0) return frames;   // not all handed over
            idx.push_back(i);
            if (tx_desc(i)->d_word[1] & LE_D1_ENP) break;
        }
        pcn_sent s{{}, tx_at, static_cast<int>(idx.size()), false};
        for (int i : idx) {
            pcn_desc* e = tx_desc(i);
            const uint8_t* p = dma_model::at(addr_of(e));
            s.bytes.insert(s.bytes.end(), p, p + buffer_len(e->d_word[1]));
            if (e->d_word[1] & LE_T1_LTINT) s.interrupt = true;
        }
        sent.push_back(s);
        // Written back: the ownership given up, the last descriptor's outcome.
        for (int i : idx) tx_desc(i)->d_word[1] &= ~(LE_D1_OWN | LE_T1_RETRIES);
        pcn_desc* last = tx_desc(idx.back());
        last->d_word[1] |= r.retries;
        status_of(last) = r.status;
        if (r.status & (LE_T2_BUFF | LE_T2_UFLO | LE_T2_LCOL | LE_T2_RTRY)) last->d_word[1] |= LE_D1_ERR;
        bool error = (last->d_word[1] & LE_D1_ERR) != 0;
        if (ok_interrupts_unless_disabled) {
            // The compatible chip's rule: every good frame interrupts unless told not to.
            if (!(csr[LE_CSR5] & LE_C5_TOKINTD) || error || ((csr[LE_CSR5] & LE_C5_LTINTEN) && s.interrupt))
                csr[LE_CSR0] |= LE_C0_TINT;
        } else if (!(csr[LE_CSR5] & LE_C5_LTINTEN) || s.interrupt) {
            csr[LE_CSR0] |= LE_C0_TINT;
        }
        tx_at = (idx.back() + 1) % size;
        if ((r.status & LE_T2_UFLO) && !(csr[LE_CSR3] & LE_C3_DXSUFLO)) {
            csr[LE_CSR0] &= ~LE_C0_TXON;
            return frames + 1;
        }
    }
    return frames;
}

bool pcn_model::receive(const std::vector<uint8_t>& frame, const rx_options& o) {
    if ((csr[LE_CSR0] & LE_C0_RXON) == 0) return false;
    int size = rx_size();
    std::vector<uint8_t> bytes = frame;
    bytes.insert(bytes.end(), 4, 0xcc);    // the CRC
    int pieces = o.spill ? 2 : 1;
    for (int k = 0; k < pieces; ++k) {
        if ((rx_desc((rx_at + k) % size)->d_word[1] & LE_D1_OWN) == 0) {
            ++missed;
            csr[LE_CSR0] |= LE_C0_MISS;
            return false;
        }
    }
    size_t off = 0;
    for (int k = 0; k < pieces; ++k) {
        pcn_desc* d = rx_desc(rx_at);
        uint32_t cap = buffer_len(d->d_word[1]);
        size_t n = k + 1 == pieces ? bytes.size() - off : std::min<size_t>(cap, bytes.size() / 2);
        if (n > cap) n = cap;
        memcpy(dma_model::at(addr_of(d)), bytes.data() + off, n);
        off += n;
        uint32_t ctl = (d->d_word[1] & ~LE_D1_OWN & 0xffff) | (k == 0 ? uint32_t(LE_D1_STP) : 0u);
        if (k + 1 == pieces) {
            ctl |= LE_D1_ENP;
            if (o.errors != 0) ctl |= LE_D1_ERR | o.errors;
            status_of(d) = static_cast<uint32_t>(o.lie_mcnt >= 0 ? o.lie_mcnt : static_cast<int>(bytes.size()));
        } else {
            status_of(d) = 0;
        }
        d->d_word[1] = ctl;
        rx_at = (rx_at + 1) % size;
    }
    csr[LE_CSR0] |= LE_C0_RINT;
    return true;
}

}  // namespace pcntest
