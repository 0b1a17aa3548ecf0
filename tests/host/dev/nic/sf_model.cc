// The AIC-6915 register model of sf_model.h.
#include "tests/host/dev/nic/sf_model.h"

#include "tests/host/dev/nic/dma_model.h"

namespace sftest {

using nictest::dma_model;

// Plays the chip's side of the sf driver's register and ring traffic. Port accesses arrive at in
// and out, which serve the functional registers from func and pass the indirect data port on to
// gen_read and gen_write. The test calls transmit and receive, which find the rings through the
// addresses the driver wrote into those registers and keep their own positions in txcons and
// rxcons. Completions add causes to isr, which stay pending until the status register is read.
void sf_model::attach(miitest::mii_bus_model* bus) {
    phys = bus;
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(static_cast<uint32_t>(p - base), w); },
                          [this](uint16_t p, uint32_t v, int w) { out(static_cast<uint32_t>(p - base), v, w); }});
}

void sf_model::set_address(const uint8_t* a) {
    // The address lies backwards: a[0] goes to store[20] and a[5] to store[15].
    for (int k = 0; k < 6; ++k) store[20 - k] = a[k];
}

uint32_t sf_model::gen_read(uint32_t addr) {
    if (addr >= SF_STATION_STORE && addr < SF_STATION_STORE + sizeof store) {
        uint32_t o = addr - SF_STATION_STORE;
        // The lowest byte address lands in the low bits, so offset 16 gives a[4], a[3], a[2], a[1]
        // from the low byte up.
        return uint32_t(store[o]) | uint32_t(store[o + 1]) << 8 | uint32_t(store[o + 2]) << 16 | uint32_t(store[o + 3]) << 24;
    }
    if (addr >= 0x52000 && addr < 0x53000) {
        // Each PHY takes 128 bytes and each register 4, so 0x52084 is PHY 1, register 1.
        int phy = static_cast<int>((addr - 0x52000) / 128), reg = static_cast<int>((addr & 127) / 4);
        if (mii_write_busy) return MiiBusy;
        if (mii_never_valid) return 0;
        int v = phys != nullptr ? phys->read(phy, reg) : 0xffff;
        return MiiDataValid | (static_cast<uint32_t>(v) & 0xffff);
    }
    auto it = gen.find(addr);
    return it == gen.end() ? 0 : it->second;
}

void sf_model::gen_write(uint32_t addr, uint32_t v) {
    if (addr >= 0x52000 && addr < 0x53000) {
        int phy = static_cast<int>((addr - 0x52000) / 128), reg = static_cast<int>((addr & 127) / 4);
        if (phys != nullptr) phys->write(phy, reg, static_cast<int>(v & 0xffff));
        return;
    }
    if (addr == SF_MacConfig1) macconfig_writes.push_back(v);
    gen[addr] = v;
}

uint32_t sf_model::in(uint32_t off, int) {
    switch (off) {
    case SF_IndirectIoDataPort:
        ++indirect_accesses;
        // The address used is whatever was last written to the indirect address register; it does
        // not advance by itself.
        return gen_read(fr(SF_IndirectIoAccess));
    case SF_PciDeviceConfig: {
        uint32_t v = fr(off);
        if (reset_left != 0) {
            // v was taken before the countdown, so the read that ends the reset still shows the
            // bit. With reset_reads 1, one read shows it and the next does not; a negative count
            // never runs down.
            if (reset_left > 0 && --reset_left == 0) fr(off) &= ~PDC_SoftReset;
        }
        return (v & ~PDC_System64) | (slot64 ? PDC_System64 : 0u);
    }
    case SF_InterruptStatus: {
        ++isr_reads;
        uint32_t v = isr | isr_stuck;
        if (v != 0) v |= IS_PCIPadInt;
        // Only isr is cleared; causes in isr_stuck come back on the next read.
        isr = 0;
        return v;
    }
    // An index of 200 reads back as 72, while transmit() takes the full 8 bits from the stored
    // register.
    case SF_TxDescQueueProducerIndex: return fr(off) & (0x7fu << 20);
    case SF_CompletionQueueProducerIndex: return (tcd_prod & 0x7ff) << 16 | (rcd_prod & 0x7ff);
    default: return fr(off);
    }
}

void sf_model::out(uint32_t off, uint32_t v, int) {
    switch (off) {
    case SF_IndirectIoDataPort:
        ++indirect_accesses;
        gen_write(fr(SF_IndirectIoAccess), v);
        return;
    case SF_PciDeviceConfig:
        fr(off) = v;
        if (v & PDC_SoftReset) {
            ++resets;
            reset_left = reset_reads;
            if (reset_left == 0) fr(off) &= ~PDC_SoftReset;
            // A reset rewinds the ring positions but leaves func, gen and pending interrupt causes
            // as they were.
            txcons = rxcons = 0;
            tcd_prod = rcd_prod = 0;
        }
        return;
    case SF_TxDescQueueProducerIndex:
        txprod_writes.push_back(v);
        fr(off) = v;
        return;
    default: fr(off) = v; return;
    }
}

int sf_model::transmit(int n) {
    if ((fr(SF_GeneralEthernetCtrl) & GEC_RUN) != GEC_RUN) return 0;
    int prod = static_cast<int>((fr(SF_TxDescQueueProducerIndex) >> 20) & 0xff);
    uint32_t descs = fr(SF_TxDescQueueHighAddr);
    uint32_t comps = fr(SF_TxCompletionQueueCtrl);
    int done = 0;
    // Equal indexes mean an empty ring, and guard limits one call to a single trip around it.
    for (int guard = 0; guard < SF_NTXDESC && txcons != prod && (n < 0 || done < n); ++guard) {
        auto* td = dma_model::at<sf_txdesc0>(descs + 128u * uint32_t(txcons));
        int nfrags = static_cast<int>(td->td_word1);
        EXPECT_GE(nfrags, 1);
        EXPECT_LE(nfrags, SF_NTXFRAGS);
        sf_sent s{{}, txcons, td->td_word0, nfrags};
        // A fragment count above the limit has already failed the check above; the second bound
        // keeps the walk inside td_frags.
        for (int f = 0; f < nfrags && f < SF_NTXFRAGS; ++f) {
            const uint8_t* p = dma_model::at(td->td_frags[f].fr_addr);
            s.bytes.insert(s.bytes.end(), p, p + td->td_frags[f].fr_len);
        }
        EXPECT_EQ(s.bytes.size(), td->td_word0 & 0xffff) << "the frame length is the fragments' sum";
        EXPECT_EQ((td->td_word0 & TD_W0_END) != 0, txcons == SF_NTXDESC - 1) << "the end mark";
        sent.push_back(s);
        // A completion names its descriptor by byte offset: descriptor 3 is written as 384.
        dma_model::at<uint32_t>(comps)[tcd_prod] = uint32_t(txcons) * 128;
        tcd_prod = (tcd_prod + 1) & (SF_NTCD - 1);
        // The completion entry is written for each frame, but the interrupt is raised only if the
        // descriptor asks for it.
        if (td->td_word0 & TD_W0_INTR) raise(IS_TxFrameCompleteInt);
        txcons = (txcons + 1) & (SF_NTXDESC - 1);
        ++done;
    }
    return done;
}

bool sf_model::receive(const std::vector<uint8_t>& frame, const sf_rx_options& o) {
    if ((fr(SF_GeneralEthernetCtrl) & GEC_RUN) != GEC_RUN) return false;
    // Reaching the driver's producer index means no buffer is posted: the frame counts as missed,
    // with no completion and no interrupt.
    if (uint32_t(rxcons) == (fr(SF_RxDescQueue1Ptrs) & 0xff)) {
        ++missed;
        return false;
    }
    uint32_t d = dma_model::at<uint32_t>(fr(SF_RxDescQueue1LowAddress))[rxcons];
    EXPECT_TRUE(d & RD_V) << "a descriptor without its valid bit";
    uint8_t* buf = dma_model::at(d & ~RD_V);
    // The copy stops at the buffer size, but the length reported below is still the whole frame's.
    memcpy(buf, frame.data(), std::min<size_t>(frame.size(), SF_RXBUF_LEN));
    uint32_t len = o.lie_len >= 0 ? uint32_t(o.lie_len) : uint32_t(frame.size());
    uint32_t idx = o.lie_index >= 0 ? uint32_t(o.lie_index) : uint32_t(rxcons);
    // The length sits in the low 16 bits and the index from bit 16 up: 64 bytes in descriptor 5
    // give 0x00050040, plus the OK bit.
    complete_rx((len & 0xffff) | (idx & 0x7ff) << 16 | (o.ok ? RCD_W0_OK : 0u));
    rxcons = (rxcons + 1) & (SF_NRXDESC - 1);
    return true;
}

// The entry is stored unchecked and txcons does not move, so a test can report a descriptor that
// was never sent.
void sf_model::complete_tx(uint32_t entry) {
    dma_model::at<uint32_t>(fr(SF_TxCompletionQueueCtrl))[tcd_prod] = entry;
    tcd_prod = (tcd_prod + 1) & (SF_NTCD - 1);
    raise(IS_TxFrameCompleteInt);
}

void sf_model::complete_rx(uint32_t word0) {
    // The low eight bits of this register are not part of the ring address.
    auto* rc = dma_model::at<sf_rcd_full>(fr(SF_RxCompletionQueue1Ctrl) & ~0xffu);
    rc[rcd_prod].rcd_word0 = word0;
    rcd_prod = (rcd_prod + 1) & (SF_NRCD - 1);
    raise(IS_RxQ1DoneInt);
}

}  // namespace sftest
