// The RTL8129/8139 register model of rtk_model.h.
#include "tests/host/dev/nic/rtk_model.h"

#include "tests/host/dev/nic/dma_model.h"

namespace rtktest {

using nictest::dma_model;

namespace {
// The width the chip decodes at each register the driver uses; 0 for none.
int width_of(uint32_t off) {
    if (off < 6) return 1;
    switch (off) {
    case RTK_MAR0: case RTK_MAR4: case RTK_RXADDR: case RTK_TXCFG: case RTK_RXCFG: case RTK_MISSEDPKT: return 4;
    case RTK_COMMAND: case RTK_EECMD: case RTK_CFG1: case RTK_MII: return 1;
    case RTK_CURRXADDR: case RTK_CURRXBUF: case RTK_IMR: case RTK_ISR:
    case RTK_BMCR: case RTK_BMSR: case RTK_ANAR: case RTK_LPAR: case RTK_ANER: return 2;
    default: break;
    }
    if (off >= RTK_TXSTAT0 && off < RTK_TXADDR0 + 16 && off % 4 == 0) return 4;
    return 0;
}
int internal_reg(uint32_t off) {
    switch (off) {
    case RTK_BMCR: return MII_BMCR;
    case RTK_BMSR: return MII_BMSR;
    case RTK_ANAR: return MII_ANAR;
    case RTK_LPAR: return MII_ANLPAR;
    case RTK_ANER: return MII_ANER;
    default: return -1;
    }
}
}  // namespace

rtk_model::rtk_model() { internal.set_link(true); }

void rtk_model::attach() {
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(static_cast<uint32_t>(p - base), w); },
                          [this](uint16_t p, uint32_t v, int w) { out(static_cast<uint32_t>(p - base), v, w); }});
}

void rtk_model::reset() {
    ++resets;
    // The write address starts over; the read address stays where the driver left it, so
    // the ring holds whatever lies between them until the driver writes it again.
    cbr = 0;
    imr = isr = 0;
    command = reset_sticks ? RTK_CMD_RESET : 0;
    txcfg = rxcfg = 0;
    next_tx = 0;
    for (int i = 0; i < 4; ++i) {
        started[i] = false;
        txstat[i] = 0;
    }
}

uint8_t* rtk_model::ring() const { return dma_model::at(rxaddr); }

uint32_t rtk_model::in(uint32_t off, int w) {
    EXPECT_EQ(w, width_of(off)) << "read of register 0x" << std::hex << off;
    if (off < 6) return idr[off];
    if (int r = internal_reg(off); r >= 0) {
        ++phy_accesses;
        return rtl8129 ? 0 : internal.read(r);
    }
    if (off >= RTK_TXSTAT0 && off < RTK_TXSTAT0 + 16) return txstat[(off - RTK_TXSTAT0) / 4];
    if (off >= RTK_TXADDR0 && off < RTK_TXADDR0 + 16) return txaddr[(off - RTK_TXADDR0) / 4];
    switch (off) {
    case RTK_MAR0: return mar[0];
    case RTK_MAR4: return mar[1];
    case RTK_RXADDR: return rxaddr;
    case RTK_COMMAND: return uint32_t(command) | (ring_empty() ? RTK_CMD_EMPTY_RXBUF : 0);
    case RTK_CURRXADDR: return capr;
    case RTK_CURRXBUF: return cbr;
    case RTK_IMR: return imr;
    case RTK_ISR: return uint32_t(isr | isr_stuck);
    case RTK_TXCFG: return txcfg;
    case RTK_RXCFG: return rxcfg;
    case RTK_MISSEDPKT: return missed;
    case RTK_EECMD: return uint32_t(eecmd & ~RTK_EE_DATAOUT) | (ee_dataout() ? RTK_EE_DATAOUT : 0);
    case RTK_CFG1: return cfg1;
    case RTK_MII: return uint32_t(mii_reg & ~RTK_MII_DATAIN) | (mii_level ? RTK_MII_DATAIN : 0);
    default: return 0;
    }
}

void rtk_model::out(uint32_t off, uint32_t v, int w) {
    EXPECT_EQ(w, width_of(off)) << "write of register 0x" << std::hex << off;
    if (off < 6) {
        idr[off] = static_cast<uint8_t>(v);
        return;
    }
    if (int r = internal_reg(off); r >= 0) {
        ++phy_accesses;
        if (!rtl8129) internal.write(r, static_cast<uint16_t>(v));
        return;
    }
    if (off >= RTK_TXSTAT0 && off < RTK_TXSTAT0 + 16) {
        int i = static_cast<int>((off - RTK_TXSTAT0) / 4);
        txstat[i] = v;
        started[i] = true;                 // the write starts the slot
        if (send_at_once) transmit();
        return;
    }
    if (off >= RTK_TXADDR0 && off < RTK_TXADDR0 + 16) {
        txaddr[(off - RTK_TXADDR0) / 4] = v;
        return;
    }
    switch (off) {
    case RTK_MAR0: mar[0] = v; return;
    case RTK_MAR4: mar[1] = v; return;
    case RTK_RXADDR: rxaddr = v; return;
    case RTK_COMMAND:
        if (v & RTK_CMD_RESET) {
            reset();
            return;
        }
        command = static_cast<uint8_t>(v & (RTK_CMD_TX_ENB | RTK_CMD_RX_ENB));
        return;
    case RTK_CURRXADDR: capr = static_cast<uint16_t>(v); ++capr_writes; return;
    case RTK_CURRXBUF: return;             // read-only
    case RTK_IMR: imr = static_cast<uint16_t>(v); ++imr_writes; return;
    case RTK_ISR: isr = static_cast<uint16_t>(isr & ~v); return;
    case RTK_TXCFG: txcfg = v; txcfg_writes.push_back(v); return;
    case RTK_RXCFG: rxcfg = v; return;
    case RTK_MISSEDPKT: missed = 0; return;
    case RTK_EECMD: ee_write(static_cast<uint8_t>(v)); return;
    case RTK_CFG1: cfg1 = static_cast<uint8_t>(v); return;
    case RTK_MII: mii_write(static_cast<uint8_t>(v)); return;
    default: return;
    }
}

int rtk_model::transmit(uint32_t status, int n) {
    int frames = 0;
    while (started[next_tx] && (n < 0 || frames < n)) {
        int i = next_tx;
        uint32_t len = txstat[i] & RTK_TXSTAT_LENMASK;
        const uint8_t* p = dma_model::at(txaddr[i]);
        sent.push_back({i, std::vector<uint8_t>(p, p + len), txstat[i]});
        started[i] = false;
        txstat[i] = (txstat[i] & ~(RTK_TXSTAT_TX_OK | RTK_TXSTAT_TX_UNDERRUN | RTK_TXSTAT_TXABRT)) | status;
        isr |= (status & RTK_TXSTAT_TX_OK) ? RTK_ISR_TX_OK : RTK_ISR_TX_ERR;
        next_tx = (next_tx + 1) % 4;
        ++frames;
    }
    return frames;
}

void rtk_model::write_ring(uint32_t pos, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) ring()[(pos + i) & RTK_RXBUF_MASK] = p[i];
}

bool rtk_model::receive(const std::vector<uint8_t>& frame) {
    if ((command & RTK_CMD_RX_ENB) == 0) return false;
    uint32_t total = static_cast<uint32_t>(frame.size()) + 4;
    uint32_t need = RTK_RXHDR_LEN + ((total + 3) & ~3u);
    uint32_t unread = uint16_t(cbr - uint16_t(capr + RTK_CURRXADDR_BIAS));
    if (need + unread > RTK_RXBUFLEN - 4) {   // the chip keeps a gap: a full ring is never empty
        ++overflows;
        isr |= RTK_ISR_RX_OVERRUN;
        return false;
    }
    uint32_t header = RTK_RXSTAT_RXOK | total << 16;
    write_ring(cbr, reinterpret_cast<const uint8_t*>(&header), 4);
    write_ring(cbr + 4u, frame.data(), frame.size());
    const uint8_t crc[4] = {0xcc, 0xcc, 0xcc, 0xcc};
    write_ring(cbr + 4u + static_cast<uint32_t>(frame.size()), crc, 4);
    cbr = static_cast<uint16_t>(cbr + need);
    isr |= RTK_ISR_RX_OK;
    return true;
}

void rtk_model::scribble(uint16_t pos, uint32_t header, uint16_t new_cbr) {
    write_ring(pos, reinterpret_cast<const uint8_t*>(&header), 4);
    cbr = new_cbr;
    isr |= RTK_ISR_RX_OK;
}

void rtk_model::park(uint16_t pos) {
    capr = static_cast<uint16_t>(pos - RTK_CURRXADDR_BIAS);
    cbr = pos;
}

// ---- The serial EEPROM: zeros before the start bit are ignored; then two opcode bits and
// the address; a read answers a dummy zero, then the word's bits and, clocked on, the next
// word's.

bool rtk_model::ee_dataout() const {
    if (!ee_cs) return true;
    if (ee_out == -1) return false;
    if (ee_out >= 0) {
        uint16_t word = ee_addr < eeprom.size() ? eeprom[ee_addr] : 0xffff;
        return (word >> ee_out) & 1;
    }
    return true;
}

void rtk_model::ee_write(uint8_t v) {
    eecmd = v;
    bool program = v & RTK_EEMODE_PROGRAM;
    bool cs = program && (v & RTK_EE_SEL), sk = program && (v & RTK_EE_CLK);
    if (cs && !ee_cs) {                    // selected: a new command
        ee_started = false;
        ee_bits = 0;
        ee_shift = 0;
        ee_out = -2;
    }
    if (cs && sk && !ee_sk) {              // a rising clock edge
        bool bit = v & RTK_EE_DATAIN;
        if (ee_out == -1 || ee_out >= 0) {
            if (ee_out == 0) {
                ee_addr = (ee_addr + 1) & ((1u << ee_width) - 1);
                ee_out = 15;
            } else {
                ee_out = ee_out == -1 ? 15 : ee_out - 1;
            }
        } else if (!ee_started) {
            ee_started = bit;
        } else {
            ee_shift = ee_shift << 1 | (bit ? 1u : 0u);
            if (++ee_bits == 2 + ee_width && (ee_shift >> ee_width) == 2) {   // read opcode 10
                ee_addr = ee_shift & ((1u << ee_width) - 1);
                ee_out = -1;
            }
        }
    }
    ee_cs = cs;
    ee_sk = sk;
}

// ---- RTL8129 management frames. Bits are taken on rising clock edges: after 32 ones of
// preamble a frame's header; once a read's header is in, the PHY drives the line and
// changes it on falling edges: the acknowledging zero, then the 16 data bits, then it lets
// go.

void rtk_model::mii_write(uint8_t v) {
    bool rising = !(mii_reg & RTK_MII_CLK) && (v & RTK_MII_CLK);
    bool falling = (mii_reg & RTK_MII_CLK) && !(v & RTK_MII_CLK);
    mii_reg = v;
    if (!rtl8129) return;
    bool host = v & RTK_MII_DIR;
    if (falling && !host && mii_falls >= 0) {
        ++mii_falls;
        if (mii_falls == 1) mii_level = !mii_present;
        else if (mii_falls <= 17) mii_level = !mii_present || ((mii_value >> (17 - mii_falls)) & 1);
        else {
            mii_level = true;
            mii_falls = -1;
        }
        return;
    }
    // A rising edge takes the line as it is: the host's bit, or high when nobody drives it
    // (the released line after a read counts towards the next preamble).
    if (!rising || mii_falls >= 0) return;
    bool bit = host ? (v & RTK_MII_DATAOUT) != 0 : mii_level;
    if (mii_bits < 0) {
        if (bit) {
            ++mii_ones;
            return;
        }
        if (mii_ones >= 32) {
            mii_bits = 1;                  // this zero is the start field's first bit
            mii_header = 0;
            mii_falls = -1;
        }
        mii_ones = 0;
        return;
    }
    mii_header = mii_header << 1 | (bit ? 1u : 0u);
    ++mii_bits;
    uint32_t op = (mii_header >> 10) & 3;
    if (mii_bits == 14 && op == 2) {       // a read: the PHY answers after the turnaround
        int phy = static_cast<int>((mii_header >> 5) & 31), reg = static_cast<int>(mii_header & 31);
        mii_present = phys != nullptr && phys->phys.count(phy) != 0;
        mii_value = mii_present ? static_cast<uint16_t>(phys->read(phy, reg)) : 0;
        mii_bits = -1;
        mii_falls = 0;
        return;
    }
    if (mii_bits == 32) {
        op = (mii_header >> 28) & 3;
        if (op == 1 && phys != nullptr && ((mii_header >> 16) & 3) == 2)
            phys->write(static_cast<int>((mii_header >> 23) & 31), static_cast<int>((mii_header >> 18) & 31),
                        static_cast<int>(mii_header & 0xffff));
        mii_bits = -1;
    }
}

std::vector<uint16_t> rtk_eeprom(const uint8_t (&ea)[6]) {
    std::vector<uint16_t> w(256, 0);
    w[RTK_EE_ID] = RTK_EE_SIGNATURE;
    for (int i = 0; i < 3; ++i) w[RTK_EE_EADDR + i] = static_cast<uint16_t>(ea[2 * i] | ea[2 * i + 1] << 8);
    w[1] = 0x10ec;                         // what a board carries besides: vendor and product
    w[2] = 0x8139;
    return w;
}

}  // namespace rtktest
