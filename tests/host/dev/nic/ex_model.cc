// The 3c90x register model of ex_model.h.
#include "tests/host/dev/nic/ex_model.h"

#include "tests/host/dev/nic/dma_model.h"

namespace extest {

using nictest::dma_model;

namespace {
uint32_t bytes_in(const uint8_t* p, int w) {
    uint32_t v = 0;
    for (int i = 0; i < w; ++i) v |= uint32_t(p[i]) << (8 * i);
    return v;
}
}  // namespace

ex_model::ex_model() : mii_bb(0, ELINK_PHY_DATA, ELINK_PHY_DATA, ELINK_PHY_CLK, ELINK_PHY_DIR) {}

void ex_model::attach(miitest::mii_bus_model* phys) {
    mii_bb.bus = phys;
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(static_cast<uint32_t>(p - base), w); },
                          [this](uint16_t p, uint32_t v, int w) { out(static_cast<uint32_t>(p - base), v, w); }});
    hosted::ports_attach(func_base, static_cast<uint16_t>(func_base + func_span - 1),
                         {[](uint16_t, int) -> uint32_t { return 0; },
                          [this](uint16_t p, uint32_t v, int) {
                              if (p - func_base == 4) func_writes.push_back(v);
                          }});
}

void ex_model::set_address(const uint8_t* a, int first) {
    for (int i = 0; i < 3; ++i) eeprom[first + i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
}

void ex_model::command(uint16_t c) {
    commands.push_back(c);
    uint16_t arg = c & 0x7ff;
    switch (c & 0xf800) {
    case GLOBAL_RESET:
        ++resets;
        window = 0;
        status = 0;
        tx_on = rx_on = false;
        intr_mask = indication_mask = 0;
        rx_filter = 0;
        hash_bits.clear();
        dnlistptr = uplistptr = 0;
        tx_status.clear();
        busy_left = busy_reads;
        return;
    case WINDOW_SELECT: window = arg & 7; return;
    case RX_DISABLE: rx_on = false; return;
    case RX_ENABLE: rx_on = true; return;
    case RX_RESET:
    case TX_RESET: busy_left = busy_reads; return;
    case 0x3000:
        if (arg == 1) uppktstatus &= ~ELINK_UPPKTSTATUS_STALLED;
        return;
    case TX_ENABLE: tx_on = true; return;
    case TX_DISABLE: tx_on = false; return;
    case ACK_INTR: status = static_cast<uint16_t>(status & ~arg); return;
    case SET_INTR_MASK: intr_mask = arg; return;
    case SET_RD_0_MASK: indication_mask = arg; return;
    case SET_RX_FILTER: rx_filter = arg; return;
    case 0xc800:
        if (arg & 0x400) hash_bits.insert(arg & 0xff);
        return;
    default: return;
    }
}

uint32_t ex_model::window_in(uint32_t off, int w) {
    switch (window) {
    case 0:
        if (off == ELINK_W0_EEPROM_COMMAND) {
            if (eeprom_busy_left != 0) {
                if (eeprom_busy_left > 0) --eeprom_busy_left;
                return ELINK_EEBUSY;
            }
            return 0;
        }
        if (off == ELINK_W0_EEPROM_DATA) return eeprom_data;
        break;
    case 2:
        if (off < 6) return bytes_in(station + off, w);
        if (off < 12) return bytes_in(station_mask + off - 6, w);
        if (off == ELINK_W2_RESET_OPTIONS) return reset_options;
        break;
    case 3:
        if (off == ELINK_W3_INTERNAL_CONFIG) return w == 4 ? internal_config : internal_config & 0xffff;
        if (off == ELINK_W3_MAC_CONTROL) return mac_control;
        if (off == ELINK_W3_MEDIA_OPTIONS) return media_options;
        break;
    case 4:
        if (off == ELINK_W4_PHYSMGMT) return mii_bb.read() & 0xffff;
        if (off == ELINK_W4_MEDIA_STATUS) return media_status;
        if (off == ELINK_W4_BADSSD) {
            ++badssd_reads;
            return 0;
        }
        break;
    case 6:
        if (off < 10) {
            uint32_t v = bytes_in(stats + off, w);
            memset(stats + off, 0, size_t(w));
            return v;
        }
        if (off == 0x0a || off == 0x0c) {
            uint32_t v = stats_wide[(off - 0x0a) / 2];
            stats_wide[(off - 0x0a) / 2] = 0;
            return v;
        }
        break;
    default: break;
    }
    return 0;
}

void ex_model::window_out(uint32_t off, uint32_t v, int w) {
    switch (window) {
    case 0:
        if (off == ELINK_W0_EEPROM_COMMAND) {
            eeprom_commands.push_back(static_cast<uint16_t>(v));
            // The wide command takes an 8-bit address, the old one six bits.
            uint32_t addr = (v & READ_EEPROM_WIDE) ? v & 0xff : v & 0x3f;
            eeprom_data = eeprom[addr];
            eeprom_busy_left = eeprom_busy_reads;
        }
        return;
    case 2:
        for (int i = 0; i < w; ++i) {
            uint32_t o = off + i;
            uint8_t b = static_cast<uint8_t>(v >> (8 * i));
            if (o < 6) station[o] = b;
            else if (o < 12) station_mask[o - 6] = b;
        }
        if (off == ELINK_W2_RESET_OPTIONS) reset_options = static_cast<uint16_t>(v);
        return;
    case 3:
        if (off == ELINK_W3_INTERNAL_CONFIG && w == 4) internal_config = v;
        if (off == ELINK_W3_MAC_CONTROL) mac_control = static_cast<uint16_t>(v);
        return;
    case 4:
        if (off == ELINK_W4_PHYSMGMT) mii_bb.write(v & 0xffff);
        if (off == ELINK_W4_MEDIA_STATUS) media_status = static_cast<uint16_t>(v);
        return;
    default: return;
    }
}

uint32_t ex_model::in(uint32_t off, int w) {
    if (off < ELINK_STATUS) return window_in(off, w);
    switch (off) {
    case ELINK_STATUS: {
        status |= status_stuck;
        uint16_t v = status;
        if (busy_left != 0) {
            if (busy_left > 0) --busy_left;
            v |= S_COMMAND_IN_PROGRESS;
        }
        return v;
    }
    case ELINK_TXSTATUS: return tx_status.empty() ? 0 : tx_status.front();
    case ELINK_DMACTRL: return dmactrl;
    case ELINK_DNLISTPTR: return dnlistptr;
    case ELINK_TXFREETHRESH: return txfreethresh;
    case ELINK_UPPKTSTATUS: return uppktstatus;
    case ELINK_UPLISTPTR: return uplistptr;
    default: return 0;
    }
}

void ex_model::out(uint32_t off, uint32_t v, int w) {
    if (off < ELINK_COMMAND) {
        window_out(off, v, w);
        return;
    }
    switch (off) {
    case ELINK_COMMAND: command(static_cast<uint16_t>(v)); return;
    case ELINK_TXSTATUS:
        if (!tx_status.empty()) tx_status.pop_front();
        return;
    case ELINK_DMACTRL: dmactrl = v; return;
    case ELINK_DNLISTPTR: dnlistptr = v; return;
    case ELINK_TXFREETHRESH: txfreethresh = static_cast<uint8_t>(v); return;
    case ELINK_UPLISTPTR: uplistptr = v; return;
    default: return;
    }
}

int ex_model::transmit(int n, uint8_t error) {
    if (!tx_on) return 0;
    int done = 0;
    for (int guard = 0; guard < 256 && dnlistptr != 0 && (n < 0 || done < n); ++guard) {
        auto* d = dma_model::at<ex_dpd>(dnlistptr);
        ex_sent s{{}, d->dpd_fsh, 0};
        for (int f = 0; f < EX_NTFRAGS; ++f) {
            uint32_t len = d->dpd_frags[f].fr_len & 0x1fff;
            const uint8_t* p = dma_model::at(d->dpd_frags[f].fr_addr);
            s.bytes.insert(s.bytes.end(), p, p + len);
            ++s.frags;
            if (d->dpd_frags[f].fr_len & EX_FR_LAST) break;
        }
        EXPECT_EQ(s.bytes.size(), d->dpd_fsh & EX_DPD_LEN_MASK) << "the frame length is the fragments' sum";
        sent.push_back(s);
        if (d->dpd_fsh & EX_DPD_DNIND) status |= S_DN_COMPLETE | S_INTR_LATCH;
        dnlistptr = d->dpd_nextptr;
        ++done;
    }
    if (error != 0 && done != 0) {
        tx_status.push_back(static_cast<uint8_t>(TXS_COMPLETE | error));
        status |= S_TX_COMPLETE | S_INTR_LATCH;
        tx_on = false;
    }
    return done;
}

bool ex_model::receive(const std::vector<uint8_t>& frame, const ex_rx_options& o) {
    if (!rx_on) return false;
    if (uplistptr == 0) {
        ++missed;
        return false;
    }
    auto* u = dma_model::at<ex_upd>(uplistptr);
    if (u->upd_pktstatus & EX_UPD_COMPLETE) {
        ++missed;
        uppktstatus |= ELINK_UPPKTSTATUS_STALLED;
        return false;
    }
    uint32_t room = u->upd_frags[0].fr_len & 0x1fff;
    uint8_t* buf = dma_model::at(u->upd_frags[0].fr_addr);
    uint32_t n = frame.size() < room ? uint32_t(frame.size()) : room;
    memcpy(buf, frame.data(), n);
    uint32_t len = o.lie_len >= 0 ? static_cast<uint32_t>(o.lie_len) : uint32_t(frame.size());
    u->upd_pktstatus = EX_UPD_COMPLETE | (len & EX_UPD_PKTLENMASK) | o.status;
    uplistptr = u->upd_nextptr;
    status |= S_UP_COMPLETE | S_INTR_LATCH;
    return true;
}

}  // namespace extest
