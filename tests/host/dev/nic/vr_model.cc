// The VIA Rhine register model of vr_model.h.
#include "tests/host/dev/nic/vr_model.h"

#include "tests/host/dev/nic/dma_model.h"

namespace vrtest {

using nictest::dma_model;

// Turns port accesses into changes of plain fields. in() and out() decode the offset, and command
// writes pass through command_write(), which may end in reset(). transmit() and receive() work on
// the same fields: each needs its enable bit in the command register and a non-zero list address,
// then moves that address along the descriptors' next words. Both report through isr, which keeps
// its bits until the driver writes them back.
vr_model::vr_model() : mii_bb(0, VR_MIICMD_DATAOUT, VR_MIICMD_DATAIN, VR_MIICMD_CLK, VR_MIICMD_DIR) {}

// The handlers capture this, so the model must stay at its address for as long as the ports are
// claimed.
void vr_model::attach(miitest::mii_bus_model* phys) {
    mii_bb.bus = phys;
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(static_cast<uint32_t>(p - base), w); },
                          [this](uint16_t p, uint32_t v, int w) { out(static_cast<uint32_t>(p - base), v, w); }});
}

// Clears the rings' places and the configuration but keeps the station address and the test's
// counters. With reset_reads at 0 the reset bit never shows.
void vr_model::reset() {
    ++resets;
    rxcfg = txcfg = 0;
    isr = imr = 0;
    mar[0] = mar[1] = 0;
    rxaddr = txaddr = 0;
    reset_left = reset_reads;
    command = reset_left != 0 ? VR_CMD_RESET : 0;
}

void vr_model::command_write(uint16_t v) {
    command_writes.push_back(v);
    // A write with the reset bit does nothing else: enable and demand bits in the same value are
    // dropped, though the log above has the full value.
    if (v & VR_CMD_RESET) {
        reset();
        return;
    }
    if (v & VR_CMD_TX_GO) ++tx_demands;
    if (v & VR_CMD_RX_GO) ++rx_demands;
    command = static_cast<uint16_t>(v & ~(VR_CMD_TX_GO | VR_CMD_RX_GO));
}

uint32_t vr_model::in(uint32_t off, int w) {
    auto wide = [&](uint32_t v) { return w == 4 ? v : w == 2 ? v & 0xffff : v & 0xff; };
    if (off < 6) return par[off];
    switch (off) {
    case VR_RXCFG: return rxcfg;
    case VR_TXCFG: return txcfg;
    case VR_COMMAND:
        // The count drops before the value is returned. With reset_reads 1 the first read already
        // shows the bit clear, with 3 two reads show it set, and -1 moves away from zero, so it
        // stays.
        if (reset_left != 0 && --reset_left == 0) command = static_cast<uint16_t>(command & ~VR_CMD_RESET);
        return wide(command);
    case VR_ISR:
        ++isr_reads;
        // Put back on every read, so the driver's acknowledgement never lasts and a handler that
        // loops until the status is empty has to limit itself.
        isr |= isr_stuck;
        return wide(isr);
    case VR_IMR: return wide(imr);
    case VR_MAR0: return mar[0];
    case VR_MAR1: return mar[1];
    case VR_RXADDR: return rxaddr;
    case VR_TXADDR: return txaddr;
    case VR_MIICMD: return mii_bb.read() & 0xff;
    case VR_EECSR: return eecsr;
    default: return w == 4 ? 0xffffffffu : w == 2 ? 0xffffu : 0xffu;
    }
}

void vr_model::out(uint32_t off, uint32_t v, int w) {
    if (off < 6 && w == 1) {
        par[off] = static_cast<uint8_t>(v);
        return;
    }
    switch (off) {
    case VR_RXCFG: rxcfg = static_cast<uint8_t>(v); return;
    case VR_TXCFG: txcfg = static_cast<uint8_t>(v); return;
    case VR_COMMAND: command_write(static_cast<uint16_t>(v)); return;
    case VR_ISR: isr = static_cast<uint16_t>(isr & ~v); return;
    case VR_IMR: imr = static_cast<uint16_t>(v); return;
    case VR_MAR0: mar[0] = v; return;
    case VR_MAR1: mar[1] = v; return;
    case VR_RXADDR: rxaddr = v; return;
    case VR_TXADDR: txaddr = v; return;
    case VR_MIICMD: mii_bb.write(v & 0xff); return;
    case VR_EECSR:
        // The reload fills the station address and clears the bit when done.
        if (v & VR_EECSR_LOAD) {
            memcpy(par, eeprom_addr, 6);
            ++reloads;
        }
        eecsr = static_cast<uint8_t>(v & ~VR_EECSR_LOAD);
        return;
    default: return;
    }
}

int vr_model::transmit(uint32_t status, int n) {
    if ((command & VR_CMD_TX_ON) == 0 || txaddr == 0) return 0;
    int done = 0;
    bool fint = false;
    // Bounded by the ring: a list whose next words make a loop of owned descriptors ends too.
    for (int guard = 0; guard < VR_NTXDESC && (n < 0 || done < n); ++guard) {
        auto* d = dma_model::at<vr_desc>(txaddr);
        if ((d->vr_status & VR_OWN) == 0) break;
        uint32_t len = d->vr_ctl & VR_TXCTL_BUFLEN;
        const uint8_t* p = dma_model::at(d->vr_data);
        sent.push_back({std::vector<uint8_t>(p, p + len), txaddr, d->vr_ctl});
        d->vr_status = status & ~VR_OWN;
        if (d->vr_ctl & VR_TXCTL_FINT) fint = true;
        txaddr = d->vr_next;
        ++done;
    }
    // One interrupt bit covers the whole batch, and only if some descriptor in it asked.
    if (fint) isr |= VR_ISR_TX_OK;
    return done;
}

bool vr_model::receive(const std::vector<uint8_t>& frame, const vr_rx_options& o) {
    if ((command & VR_CMD_RX_ON) == 0 || rxaddr == 0) return false;
    auto* d = dma_model::at<vr_desc>(rxaddr);
    if ((d->vr_status & VR_OWN) == 0) {
        ++missed;
        isr |= VR_ISR_RX_NOBUF;
        return false;
    }
    uint32_t len = static_cast<uint32_t>(frame.size()) + 4;
    uint32_t room = d->vr_ctl & 0x7ff;
    uint8_t* buf = dma_model::at(d->vr_data);
    uint32_t n = len < room ? len : room;
    // The four bytes after the frame stand for the CRC: a 60-byte frame has c0 to c3 at offsets 60
    // to 63. A smaller buffer cuts the copy short, but the length reported below stays the full
    // one.
    for (uint32_t i = 0; i < n; ++i) buf[i] = i < frame.size() ? frame[i] : uint8_t(0xc0 + i - frame.size());
    uint32_t field = o.lie_len >= 0 ? static_cast<uint32_t>(o.lie_len) : len;
    // The length goes in from bit 16, so 64 gives 0x00400000. Replacing the whole word also takes
    // VR_OWN away, which hands the descriptor to the driver.
    d->vr_status = (field & 0x7ff) << 16 | (o.error != 0 ? (o.error | VR_RXSTAT_ERR) & 0xff : 0u);
    rxaddr = d->vr_next;
    isr |= o.error != 0 ? VR_ISR_RX_ERR : VR_ISR_RX_OK;
    return true;
}

}  // namespace vrtest
