// The i8254x register model of wm_model.h.
#include "tests/host/dev/nic/wm_model.h"

#include "tests/host/dev/nic/dma_model.h"

#include "arch/i386/cpufunc.h"

namespace wmtest {

using nictest::dma_model;

// Register accesses from the driver reach in() and out() through the port handlers that attach()
// installs. Ring bases and tails written there stay in regs, where transmit() and receive() look
// them up when a test moves the rings. Both walk descriptors in the DMA model's memory from tdh or
// rdh and leave interrupt causes in icr, which the next read of ICR hands over and clears. So
// attach() comes before any driver access, and the driver sets up a ring before a test works it.
wm_model::wm_model() = default;
wm_model::~wm_model() = default;

void wm_model::attach() {
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) {
                              EXPECT_EQ(w, 4);
                              return in(static_cast<uint32_t>(p - base));
                          },
                          [this](uint16_t p, uint32_t v, int w) {
                              EXPECT_EQ(w, 4);
                              out(static_cast<uint32_t>(p - base), v);
                          }});
}

wiseman_txdesc* wm_model::tx_desc(int i) const {
    // The method is const, so it cannot use operator[], which would insert a missing key. A base
    // never written counts as 0.
    uint32_t lo = regs.count(i82542 ? uint32_t(WMREG_OLD_TBDAL) : uint32_t(WMREG_TBDAL)) ? regs.at(i82542 ? uint32_t(WMREG_OLD_TBDAL) : uint32_t(WMREG_TBDAL)) : 0;
    return dma_model::at<wiseman_txdesc>(lo) + i;
}

wiseman_rxdesc* wm_model::rx_desc(int i) const {
    uint32_t lo = regs.count(i82542 ? uint32_t(WMREG_OLD_RDBAL0) : uint32_t(WMREG_RDBAL)) ? regs.at(i82542 ? uint32_t(WMREG_OLD_RDBAL0) : uint32_t(WMREG_RDBAL)) : 0;
    return dma_model::at<wiseman_rxdesc>(lo) + i;
}

uint32_t wm_model::in(uint32_t off) {
    switch (off) {
    case WMREG_CTRL: {
        uint32_t v = regs[WMREG_CTRL];
        // The stored word keeps the reset bit and only the answer drops it, so reset_sticks takes
        // effect at the read.
        if (!reset_sticks) v &= ~CTRL_RST;
        if (!signal) v |= CTRL_SWDPIN(1);
        else v &= ~CTRL_SWDPIN(1);
        // The i82543's management data pin, while the host does not drive it: the PHY's
        // answer, or high when no bus is modelled.
        if (!(v & CTRL_SWDPIO(2))) {
            bool mdio = bitbang_port == 0 || (inl(bitbang_port) & CTRL_SWDPIN(2));
            v = mdio ? v | CTRL_SWDPIN(2) : v & ~CTRL_SWDPIN(2);
        }
        return v;
    }
    case WMREG_ICR: {
        // Reading clears icr but not icr_stuck, so stuck causes come back at every read.
        uint32_t v = icr | icr_stuck;
        icr = 0;
        return v;
    }
    case WMREG_IMS: return ims;
    case WMREG_EECD: {
        // The output pins are worked out afresh at each read, so whatever the driver wrote to them
        // is ignored.
        uint32_t v = eecd & ~(EECD_DO | EECD_EE_GNT | EECD_EE_SIZE);
        if (eeprom_8bit) v |= EECD_EE_SIZE;
        // requests counts from 1. With grants {false, true} the first request is refused, the
        // second granted, and the third, past the end, granted too. Setting requests to 0 while
        // the request bit is held would index -1.
        if ((eecd & EECD_EE_REQ) && (requests > static_cast<int>(grants.size()) || grants[requests - 1]))
            v |= EECD_EE_GNT;
        // At 16 the word is loaded but no bit is presented yet, so DO reads 0 until the next clock
        // edge.
        if (out_bit >= 0 && out_bit <= 15 && ((out_word >> out_bit) & 1)) v |= EECD_DO;
        return v;
    }
    case WMREG_MDIC: return mdic;
    default: return regs[off];
    }
}

void wm_model::out(uint32_t off, uint32_t v) {
    ++writes[off];
    switch (off) {
    case WMREG_CTRL:
        if (bitbang_port != 0) outl(bitbang_port, v);
        if (v & CTRL_RST) {
            ++ctrl_resets;
            // Only the heads go back to 0; the ring bases and tails in regs keep their values.
            tdh = rdh = 0;
        }
        regs[off] = v;
        return;
    case WMREG_IMS: ims |= v; return;
    case WMREG_IMC: ims &= ~v; return;
    case WMREG_EECD: eecd_write(v); return;
    case WMREG_MDIC: {
        int phy = static_cast<int>((v >> MDIC_PHYADD_SHIFT) & 0x1f);
        int r = static_cast<int>((v >> MDIC_REGADD_SHIFT) & 0x1f);
        uint32_t data = v & MDIC_DATA_MASK;
        // The PHY access completes within this write, so the next read of MDIC already has the
        // result. With no PHY model a read gives all ones.
        if (v & MDIC_OP_READ) data = phys != nullptr ? static_cast<uint32_t>(phys->read(phy, r)) & 0xffff : 0xffff;
        else if ((v & MDIC_OP_WRITE) && phys != nullptr) phys->write(phy, r, static_cast<int>(data));
        mdic = data;
        if (!mdic_never_ready) mdic |= MDIC_READY;
        if (mdic_error) mdic |= MDIC_E;
        return;
    }
    case WMREG_TDH:
    case WMREG_OLD_TDH:
        tdh = v;
        break;
    case WMREG_RDH:
    case WMREG_OLD_RDH0:
        rdh = v;
        break;
    default: break;
    }
    regs[off] = v;
}

void wm_model::eecd_write(uint32_t v) {
    // Only the change from clear to set counts, so holding the request over many clock writes uses
    // one entry of grants.
    if ((v & EECD_EE_REQ) && !(eecd & EECD_EE_REQ)) ++requests;
    bool ncs = v & EECD_CS, nsk = v & EECD_SK;
    if (ncs && !cs) {
        bits_in = 0;
        shift_in = 0;
        out_bit = -1;
    }
    if (ncs && nsk && !sk) {               // a rising clock edge
        // After bit 0 one more edge brings out_bit to -1. bits_in is then past its target, so no
        // second read starts until chip select rises again.
        if (out_bit >= 0) {
            --out_bit;
        } else {
            shift_in = shift_in << 1 | ((v & EECD_DI) ? 1 : 0);
            int addrbits = eeprom_8bit ? 8 : 6;
            // Three bits of start and opcode come before the address. For word 5 with 6 address
            // bits, shift_in is 0x185 after 9 edges: opcode 6, address 5.
            if (++bits_in == 3 + addrbits) {
                uint32_t addr = shift_in & ((1u << addrbits) - 1);
                EXPECT_EQ(shift_in >> addrbits, UWIRE_OPC_READ);
                out_word = addr < eeprom.size() ? eeprom[addr] : 0xffff;
                out_bit = 16;              // the next rising edge presents bit 15
            }
        }
    }
    // Saved last, because the edge tests above need the previous levels.
    cs = ncs;
    sk = nsk;
    eecd = v;
}

int wm_model::transmit(int n) {
    uint32_t tdt = regs[i82542 ? uint32_t(WMREG_OLD_TDT) : uint32_t(WMREG_TDT)];
    int frames = 0;
    // The tail is exclusive, and n counts frames, not descriptors. The tail must be below 256,
    // where the head wraps, or the two never meet.
    while (tdh != tdt && (n < 0 || frames < n)) {
        wiseman_txdesc* d = tx_desc(static_cast<int>(tdh));
        uint32_t cmd = d->wtx_cmdlen;
        if ((cmd & WTX_CMD_DEXT) && (cmd & 0x00f00000) == WTX_DTYP_C) {
            auto* c = reinterpret_cast<wiseman_tx_ctx*>(d);
            have_ctx = true;
            ctx_ipcs = c->tcpip_ipcs;
            ctx_tucs = c->tcpip_tucs;
            ++contexts;
            ++ctx_since;
        } else {
            uint32_t len = cmd & WTX_LEN_MASK;
            EXPECT_EQ(d->wtx_addr_hi, 0u);
            const uint8_t* p = dma_model::at(d->wtx_addr_lo);
            // partial outlives the call, so a frame whose last descriptor is handed over later is
            // still joined up.
            partial.insert(partial.end(), p, p + len);
            partial_cmds.push_back(cmd);
            if (cmd & WTX_CMD_EOP) {
                // The fields word is copied before the status is written back, so the test sees
                // what the driver put there.
                sent.push_back({partial, partial_cmds, d->wtx_fields, have_ctx, ctx_ipcs, ctx_tucs, ctx_since});
                partial.clear();
                partial_cmds.clear();
                ctx_since = 0;
                ++frames;
            }
            if (cmd & WTX_CMD_RS) {
                uint32_t st = WTX_ST_DD;
                if (late_collision) st |= WTX_ST_LC;
                if (excessive_collisions) st |= WTX_ST_EC;
                // Only the low status byte is replaced; the driver's upper bits stay.
                d->wtx_fields = (d->wtx_fields & ~0xffu) | st;
            }
        }
        tdh = (tdh + 1) % 256;
    }
    if (frames > 0) icr |= ICR_TXDW;
    return frames;
}

bool wm_model::receive(const std::vector<uint8_t>& frame, const rx_options& o) {
    uint32_t rdt = regs[i82542 ? uint32_t(WMREG_OLD_RDT0) : uint32_t(WMREG_RDT)];
    // Rounds up: 4000 bytes in buffers of 2046 take 2 pieces. An empty frame still uses one.
    size_t pieces = frame.empty() ? 1 : (frame.size() + o.buffer_len - 1) / o.buffer_len;
    // Modulo the ring size: head 250 and tail 4 leave 10 descriptors. Equal indices mean none are
    // posted.
    size_t avail = (rdt - rdh) & 0xff;
    // Decided before any descriptor is touched, so a frame is stored whole or not at all.
    if (pieces > avail) {
        ++overruns;
        icr |= ICR_RXO;
        return false;
    }
    size_t off = 0;
    for (size_t i = 0; i < pieces; ++i) {
        wiseman_rxdesc* d = rx_desc(static_cast<int>(rdh));
        size_t n = std::min(frame.size() - off, static_cast<size_t>(o.buffer_len));
        memcpy(dma_model::at(d->wrx_addr_lo), frame.data() + off, n);
        off += n;
        // The false length goes into the first descriptor only, and the bytes copied are still the
        // true count.
        d->wrx_len = static_cast<uint16_t>(i == 0 && o.lie_len >= 0 ? o.lie_len : static_cast<int>(n));
        d->wrx_status = WRX_ST_DD;
        d->wrx_errors = 0;
        if (i + 1 == pieces) {
            d->wrx_status |= (o.no_eop ? 0 : WRX_ST_EOP) | o.status;
            d->wrx_errors = o.errors;
        }
        rdh = (rdh + 1) & 0xff;
    }
    icr |= ICR_RXT0;
    return true;
}

void wm_model::scribble_rx(int index, uint16_t len, uint8_t status, uint8_t errors) {
    // Neither rdh nor icr changes, so a test that wants an interrupt raises the cause itself.
    wiseman_rxdesc* d = rx_desc(index);
    d->wrx_len = len;
    d->wrx_status = status;
    d->wrx_errors = errors;
}

std::vector<uint16_t> eeprom_with_address(const uint8_t (&ea)[6]) {
    std::vector<uint16_t> w(64, 0xffff);
    // The first address byte is the low half of each word: 0x00, 0x1b gives 0x1b00.
    for (int i = 0; i < 3; ++i) w[i] = static_cast<uint16_t>(ea[2 * i] | ea[2 * i + 1] << 8);
    w[EEPROM_OFF_CFG1] = 0x0000;
    w[EEPROM_OFF_SWDPIN] = 0x0000;
    return w;
}

}  // namespace wmtest
