// The 83C170 register model of epic_model.h.
#include "tests/host/dev/nic/epic_model.h"

#include "tests/host/dev/nic/dma_model.h"

namespace epictest {

using nictest::dma_model;

void epic_model::attach(miitest::mii_bus_model* bus) {
    phys = bus;
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(static_cast<uint32_t>(p - base), w); },
                          [this](uint16_t p, uint32_t v, int w) { out(static_cast<uint32_t>(p - base), v, w); }});
}

void epic_model::set_eeprom(const uint8_t* addr, const char* name12) {
    for (int i = 0; i < 3; ++i) eeprom[i] = static_cast<uint16_t>(addr[2 * i] | addr[2 * i + 1] << 8);
    for (int i = 0; i < 6; ++i)
        eeprom[44 + i] = static_cast<uint16_t>(uint8_t(name12[2 * i]) | uint8_t(name12[2 * i + 1]) << 8);
}

// A 93C46 in 16-bit mode: a start bit, a two-bit opcode and six address bits clocked in on
// rising edges while chip select is high; a read then shifts the word out, high bit first,
// one bit per rising edge.
void epic_model::eeprom_write(uint32_t v) {
    bool rising = !(eectl & EECTL_EESK) && (v & EECTL_EESK);
    eectl = v;
    if ((v & EECTL_EECS) == 0) {
        ee_bits = 0;
        ee_in = 0;
        ee_out = -1;
        return;
    }
    if (!rising) return;
    if (ee_out >= 0) {
        ee_do = (ee_word >> ee_out) & 1;
        --ee_out;
        return;
    }
    if (ee_bits == 0 && (v & EECTL_EEDI) == 0) return;   // waiting for the start bit
    ee_in = ee_in << 1 | ((v & EECTL_EEDI) ? 1 : 0);
    if (++ee_bits == 9) {
        if (((ee_in >> 6) & 7) == 6) {     // start, read
            ee_word = eeprom[ee_in & 0x3f];
            ee_out = 15;
        }
        ee_bits = 0;
        ee_in = 0;
    }
}

uint32_t epic_model::in(uint32_t off, int) {
    switch (off) {
    case EPIC_INTSTAT: {
        ++intstat_reads;
        intstat |= intstat_stuck;
        uint32_t v = intstat & ~INTSTAT_INT_ACTV;
        if (v & intmask & 0x1fff) v |= INTSTAT_INT_ACTV;
        return v;
    }
    case EPIC_INTMASK: return intmask;
    case EPIC_GENCTL: return genctl;
    case EPIC_NVCTL: return nvctl;
    case EPIC_EECTL:
        return (eectl & ~(EECTL_EERDY | EECTL_EEDO)) | (eeprom_never_ready ? 0u : uint32_t(EECTL_EERDY)) |
               (ee_do ? uint32_t(EECTL_EEDO) : 0u);
    case EPIC_MMCTL:
        if (mii_stuck) return mmctl | MMCTL_READ | MMCTL_WRITE;
        if (mii_busy_left > 0 && --mii_busy_left > 0) return mmctl;
        return mmctl & ~(MMCTL_READ | MMCTL_WRITE);
    case EPIC_MMDATA: return mmdata;
    case EPIC_MIICFG: return miicfg;
    case EPIC_LAN0: return lan[0];
    case EPIC_LAN0 + 4: return lan[1];
    case EPIC_LAN0 + 8: return lan[2];
    case EPIC_RXCON: return rxcon;
    case EPIC_TXCON: return txcon;
    case EPIC_TXSTAT: return txstat;
    case EPIC_PRCDAR: return prcdar;
    case EPIC_PTCDAR: return ptcdar;
    default:
        if (off >= EPIC_MC0 && off < EPIC_MC0 + 16) return mc[(off - EPIC_MC0) / 4];
        return 0;
    }
}

void epic_model::out(uint32_t off, uint32_t v, int) {
    switch (off) {
    case EPIC_COMMAND:
        commands.push_back(v);
        if (v & COMMAND_TXQUEUED) ++tx_queued;
        if ((v & COMMAND_START_RX) == COMMAND_START_RX) rx_on = true;
        if (v == COMMAND_STOP) rx_on = false;
        return;
    case EPIC_INTSTAT: intstat &= ~v; return;
    case EPIC_INTMASK: intmask = v; return;
    case EPIC_GENCTL:
        genctl_writes.push_back(v);
        genctl = v;
        return;
    case EPIC_NVCTL:
        nvctl = v;
        nvctl_writes.push_back(v);
        return;
    case EPIC_EECTL: eeprom_write(v); return;
    case EPIC_TEST: ++test_writes; return;
    case EPIC_MMCTL: {
        mmctl = v;
        int phy = static_cast<int>((v >> 9) & 31), reg = static_cast<int>((v >> 4) & 31);
        if (v & MMCTL_READ) mmdata = phys != nullptr ? static_cast<uint32_t>(phys->read(phy, reg)) & 0xffff : 0xffff;
        else if (v & MMCTL_WRITE && phys != nullptr) phys->write(phy, reg, static_cast<int>(mmdata & 0xffff));
        mii_busy_left = mii_busy_reads + 1;
        return;
    }
    case EPIC_MMDATA: mmdata = v; return;
    case EPIC_MIICFG: miicfg = v; return;
    case EPIC_LAN0: lan[0] = v; return;
    case EPIC_LAN0 + 4: lan[1] = v; return;
    case EPIC_LAN0 + 8: lan[2] = v; return;
    case EPIC_RXCON: rxcon = v; return;
    case EPIC_TXCON: txcon = v; return;
    case EPIC_TXSTAT: txstat = v; return;
    case EPIC_PRCDAR: prcdar = v; return;
    case EPIC_PTCDAR: ptcdar = v; return;
    default:
        if (off >= EPIC_MC0 && off < EPIC_MC0 + 16) mc[(off - EPIC_MC0) / 4] = v;
        return;
    }
}

int epic_model::transmit(uint16_t status, int n) {
    int done = 0;
    for (int guard = 0; guard < EPIC_NTXDESC && ptcdar != 0 && (n < 0 || done < n); ++guard) {
        auto* d = dma_model::at<epic_txdesc>(ptcdar);
        if ((d->et_txstatus & ET_TXSTAT_OWNER) == 0) break;
        auto* fl = dma_model::at<epic_fraglist>(d->et_bufaddr);
        EXPECT_LE(fl->ef_nfrags, uint32_t(EPIC_NFRAGS));
        epic_sent s{{}, static_cast<int>(fl->ef_nfrags), d->et_control};
        const uint8_t* p = nullptr;
        for (uint32_t f = 0; f < fl->ef_nfrags && f < EPIC_NFRAGS && s.bytes.size() < d->et_txlength; ++f) {
            p = dma_model::at(fl->ef_frags[f].ef_addr);
            uint32_t len = fl->ef_frags[f].ef_length;
            for (uint32_t i = 0; i < len && s.bytes.size() < d->et_txlength; ++i) s.bytes.push_back(p[i]);
            p += len;
        }
        // The frame length is what goes out: short fragments leave the chip reading on.
        while (p != nullptr && s.bytes.size() < d->et_txlength) s.bytes.push_back(*p++);
        sent.push_back(s);
        d->et_txstatus = static_cast<uint16_t>(status & ~ET_TXSTAT_OWNER);
        if (d->et_control & ET_TXCTL_IAF) intstat |= INTSTAT_TXC;
        ptcdar = d->et_nextdesc;
        ++done;
    }
    return done;
}

bool epic_model::receive(const std::vector<uint8_t>& frame, const epic_rx_options& o) {
    if (!rx_on || prcdar == 0) return false;
    auto* d = dma_model::at<epic_rxdesc>(prcdar);
    if ((d->er_rxstatus & ER_RXSTAT_OWNER) == 0) {
        ++missed;
        intstat |= INTSTAT_RQE;
        return false;
    }
    uint32_t len = static_cast<uint32_t>(frame.size()) + 4;
    uint8_t* buf = dma_model::at(d->er_bufaddr);
    for (uint32_t i = 0; i < len && i < d->er_buflength; ++i) buf[i] = i < frame.size() ? frame[i] : uint8_t(0xc0 + i - frame.size());
    d->er_rxlength = static_cast<uint16_t>(o.lie_len >= 0 ? o.lie_len : int(len));
    d->er_rxstatus = o.status;
    prcdar = d->er_nextdesc;
    intstat |= INTSTAT_RCC;
    return true;
}

}  // namespace epictest
