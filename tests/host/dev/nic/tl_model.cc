// The ThunderLAN register model of tl_model.h.
#include "tests/host/dev/nic/tl_model.h"

#include "tests/host/dev/nic/dma_model.h"

namespace tltest {

using nictest::dma_model;

tl_model::tl_model() : mii_bb(0, TL_SIO_MDATA, TL_SIO_MDATA, TL_SIO_MCLK, TL_SIO_MTXEN) {}

void tl_model::attach(miitest::mii_bus_model* phys) {
    mii_bb.bus = phys;
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(static_cast<uint32_t>(p - base), w); },
                          [this](uint16_t p, uint32_t v, int w) { out(static_cast<uint32_t>(p - base), v, w); }});
}

uint32_t tl_model::int32(uint32_t reg) const {
    return uint32_t(intreg[reg]) | uint32_t(intreg[reg + 1]) << 8 | uint32_t(intreg[reg + 2]) << 16 |
           uint32_t(intreg[reg + 3]) << 24;
}

void tl_model::raise(uint32_t v) {
    for (uint32_t p : intrs)
        if ((p & TL_INTR_MASK) == (v & TL_INTR_MASK)) return;
    intrs.push_back(v);
}

void tl_model::sio_write(uint8_t v) {
    sio = v;
    mii_bb.write(v & (TL_SIO_MDATA | TL_SIO_MTXEN | TL_SIO_MCLK));
    eeprom.lines((v & TL_SIO_ECLOK) != 0, (v & TL_SIO_ETXEN) != 0, (v & TL_SIO_EDATA) != 0);
}

uint8_t tl_model::sio_read() {
    uint8_t v = sio;
    if ((v & TL_SIO_MTXEN) == 0) v = static_cast<uint8_t>((v & ~TL_SIO_MDATA) | (mii_bb.read() & TL_SIO_MDATA));
    if ((v & TL_SIO_ETXEN) == 0) v = static_cast<uint8_t>((v & ~TL_SIO_EDATA) | (eeprom.sda() ? TL_SIO_EDATA : 0));
    return v;
}

void tl_model::command(uint32_t v) {
    commands.push_back(v);
    if (v & HOST_CMD_Ad_Rst) {
        ++resets;
        tx_ch = 0;
        rx_on = false;
        intrs.clear();
        memset(intreg, 0, sizeof intreg);
        sio = 0;
        host_cmd = 0;
        return;
    }
    if (v & HOST_CMD_Ack) {
        acks.push_back(v);
        if (!intrs.empty()) intrs.pop_front();
    }
    if (v & HOST_CMD_IntOff) ints_on = false;
    if (v & HOST_CMD_IntOn) ints_on = true;
    bool rx = (v & HOST_CMD_RT) != 0;
    if (v & HOST_CMD_GO) {
        if (rx) {
            rx_on = true;
            rx_next = ch_parm;
            ++rx_starts;
        } else {
            tx_ch = ch_parm;
            ++tx_starts;
        }
    }
    if (v & HOST_CMD_STOP) {
        if (rx) rx_on = false;
        else tx_ch = 0;
    }
    host_cmd = v & ~(HOST_CMD_GO | HOST_CMD_STOP | HOST_CMD_Ack);
}

uint32_t tl_model::in(uint32_t off, int w) {
    switch (off) {
    case TL_HOST_CMD: return host_cmd;
    case TL_HOST_CH_PARM: return ch_parm;
    case TL_HOST_INT: return intrs.empty() ? 0 : intrs.front();
    default: break;
    }
    if (off < TL_HOST_DIO_DATA || off >= TL_HOST_DIO_DATA + 4) return 0xffffffffu;
    uint32_t reg = (dio_addr & 0xfffc) + (off - TL_HOST_DIO_DATA);
    if (reg + w > sizeof intreg) return 0;
    uint32_t v = 0;
    for (int i = 0; i < w; ++i) v |= uint32_t(reg + i == TL_INT_NET_SIO ? sio_read() : intreg[reg + i]) << (8 * i);
    // The statistics clear when read.
    if (w == 4 && reg >= TL_INT_STATS_TX && reg <= TL_INT_STATS_MISC) memset(intreg + reg, 0, 4);
    return v;
}

void tl_model::out(uint32_t off, uint32_t v, int w) {
    switch (off) {
    case TL_HOST_CMD: command(v); return;
    case TL_HOST_CH_PARM: ch_parm = v; return;
    case TL_HOST_DIO_ADDR: dio_addr = v; return;
    default: break;
    }
    if (off < TL_HOST_DIO_DATA || off >= TL_HOST_DIO_DATA + 4) return;
    uint32_t reg = (dio_addr & 0xfffc) + (off - TL_HOST_DIO_DATA);
    for (int i = 0; i < w && reg + i < sizeof intreg; ++i) {
        uint8_t b = static_cast<uint8_t>(v >> (8 * i));
        if (reg + i == TL_INT_NET_SIO) sio_write(b);
        else intreg[reg + i] = b;
    }
}

int tl_model::transmit(int n) {
    int done = 0;
    for (int guard = 0; guard < 64 && tx_ch != 0 && (n < 0 || done < n); ++guard) {
        auto* l = dma_model::at<tl_Tx_list>(tx_ch);
        if ((l->stat & TL_CSTAT_CPLT) || l->stat != TL_CSTAT_READY) break;
        tl_sent s{{}, {}, l->size};
        for (int i = 0; i < TL_NSEG; ++i) {
            uint32_t count = l->seg[i].data_count;
            s.counts.push_back(count);
            const uint8_t* p = dma_model::at(l->seg[i].data_addr);
            s.bytes.insert(s.bytes.end(), p, p + (count & ~TL_LAST_SEG));
            if (count & TL_LAST_SEG) break;
        }
        EXPECT_EQ(s.bytes.size(), l->size) << "the frame size is the segments' sum";
        sent.push_back(s);
        l->stat |= TL_CSTAT_CPLT;
        ++done;
        raise(TL_INTR_TxEOF);
        tx_ch = l->fwd;
        if (tx_ch == 0) raise(TL_INTR_TxEOC);
    }
    return done;
}

bool tl_model::receive(const std::vector<uint8_t>& frame, int lie_size) {
    if (!rx_on) {
        ++missed;
        return false;
    }
    auto* l = rx_next != 0 ? dma_model::at<tl_Rx_list>(rx_next) : nullptr;
    if (l == nullptr || l->stat != TL_CSTAT_READY) {
        ++missed;
        rx_on = false;
        raise(TL_INTR_RxEOC);
        return false;
    }
    uint8_t* buf = dma_model::at(l->seg_addr);
    memcpy(buf, frame.data(), std::min<size_t>(frame.size(), l->seg_size));
    l->size = static_cast<uint16_t>(lie_size >= 0 ? lie_size : int(frame.size()));
    l->stat |= TL_CSTAT_CPLT;
    raise(TL_INTR_RxEOF);
    // The forward pointer is taken when the list is done.
    rx_next = l->fwd;
    if (rx_next == 0) {
        rx_on = false;
        raise(TL_INTR_RxEOC);
    }
    return true;
}

}  // namespace tltest
