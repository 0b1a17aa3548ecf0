// The 3ware board of twe_model.h.
#include "tests/host/dev/storage/twe/twe_model.h"

#include "tests/host/support/intr_model.h"

#include <algorithm>
#include <cstring>

#include "dev/storage/twe/twereg.h"

namespace twetest {

namespace {
uint8_t* at(uint32_t busaddr) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(busaddr)); }
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
}  // namespace

void twe_model::attach() {
    hosted::ports_attach(base, base + span - 1,
                         {[this](uint16_t p, int) -> uint32_t {
                              switch (p - base) {
                              case TWE_REG_STS: return status();
                              case TWE_REG_RESP_QUEUE: {
                                  ++resp_reads;
                                  if (responses.empty()) return 0;
                                  uint32_t w = responses.front();
                                  responses.pop_front();
                                  return w;
                              }
                              default: return 0xffffffffu;
                              }
                          },
                          [this](uint16_t p, uint32_t v, int) {
                              if (p - base == TWE_REG_CTL) control(v);
                              else if (p - base == TWE_REG_CMD_QUEUE) command(v);
                          }});
}

twe_unit& twe_model::add_unit(int n, uint32_t sectors) {
    twe_unit& u = units[n];
    u.sectors = sectors;
    u.media.resize(static_cast<size_t>(std::min<uint32_t>(sectors, 8192)) * 512);   // huge units: a prefix
    for (size_t i = 0; i < u.media.size(); ++i) u.media[i] = static_cast<uint8_t>(i * 7 + i / 512 + n);
    return u;
}

uint32_t twe_model::status() const {
    uint32_t s = error_bits;
    if (ready) s |= TWE_STS_READY;
    if (attention) s |= TWE_STS_ATTN;
    if (cmd_full) s |= TWE_STS_CMD_FULL;
    if (responses.empty() && !stuck_responses) s |= TWE_STS_RESP_EMPTY;
    else if (intr_enabled) s |= TWE_STS_RESP_INTR;
    return s;
}

void twe_model::interrupt() {
    if (intr_enabled) hosted::intr_raise_line(irq);
}

void twe_model::control(uint32_t v) {
    ctl_writes.push_back(v);
    if (v == TWE_CTL_DISABLE_INTRS) intr_enabled = 0;
    if (v == TWE_CTL_RESET) {
        responses.clear();
        held.clear();
        if (reset_reports) aens.push_front(TWE_AEN_SOFT_RESET);
        attention = reset_attention;
        intr_enabled = 0;
        return;
    }
    if (v == TWE_CTL_CONNECTED) intr_enabled = 1;
    if (v & TWE_CTL_CLEAR_ATTN) attention = !aens.empty();   // stays up while AENs are queued
}

void twe_model::post_aen(uint16_t aen) {
    aens.push_back(aen);
    attention = true;
    interrupt();
}

void twe_model::release(int n) {
    while (!held.empty() && n-- != 0) {
        responses.push_back(held.front());
        held.pop_front();
    }
    interrupt();
}

void twe_model::respond_raw(uint32_t word) {
    responses.push_back(word);
    interrupt();
}

void twe_model::command(uint32_t busaddr) {
    uint8_t* pkt = at(busaddr);
    packets.emplace_back(pkt, pkt + 512);
    pkt[4] = run(pkt);
    uint32_t word = static_cast<uint32_t>(pkt[2]) << 4;
    if (hold) {
        held.push_back(word);
        return;
    }
    responses.push_back(word);
    interrupt();
}

// Carries out a packet: the scatter/gather list at the word offset in bits 5-7 of byte 0,
// its entry count from the packet size.
uint8_t twe_model::run(uint8_t* pkt) {
    int op = pkt[0] & 0x1f, sgoff = pkt[0] >> 5;
    int unit = pkt[3] & 0xf;
    uint16_t count = static_cast<uint16_t>(pkt[6] | pkt[7] << 8);
    int nseg = (pkt[1] - sgoff) / 2;
    if (op == TWE_OP_INIT_CONNECTION) return count == 255 ? 0 : 0xc1;
    if (nseg <= 0 || nseg > TWE_SG_ENTRIES || sgoff < 2) return 0xc2;
    const uint8_t* sg = pkt + 4 * sgoff;
    if (op == (TWE_OP_GET_PARAM & 0x1f)) {
        if (nseg != 1 || le32(sg + 4) < 512) return 0xc3;
        uint8_t* p = at(le32(sg));
        uint16_t table = static_cast<uint16_t>(p[0] | p[1] << 8);
        uint8_t param = p[2];
        if (table == TWE_TABLE_UNIT_SUMMARY && param == TWE_PARAM_UNIT_SUMMARY) {
            if (summary_fails) return 0xc4;
            memset(p + 4, 0, 16);
            for (auto& [n, u] : units)
                if (n < 16 && u.present) p[4 + n] |= 1;
            return 0;
        }
        if (table >= TWE_TABLE_UNIT_INFO && table < TWE_TABLE_UNIT_INFO + 16 && param == TWE_PARAM_UNIT_CAPACITY) {
            auto it = units.find(table - TWE_TABLE_UNIT_INFO);
            if (it == units.end() || it->second.capacity_fails) return 0xc5;
            uint32_t s = it->second.sectors;
            memcpy(p + 4, &s, 4);
            return 0;
        }
        if (table == TWE_TABLE_AEN && param == TWE_PARAM_AEN) {
            ++aen_reads;
            if (shared_irq_in_reset && !intr_enabled) hosted::intr_raise_line(irq);
            if (aen_fails) return 0xc6;
            if (aen_read_fails_after >= 0 && aen_reads > aen_read_fails_after) return 0xc6;
            uint16_t aen = 0;
            if (aen_bottomless) aen = TWE_AEN_SOFT_RESET;
            else if (!aens.empty()) {
                aen = aens.front();
                aens.pop_front();
            }
            p[4] = static_cast<uint8_t>(aen);
            p[5] = static_cast<uint8_t>(aen >> 8);
            return 0;
        }
        return 0xc7;
    }
    if (op != (TWE_OP_READ & 0x1f) && op != (TWE_OP_WRITE & 0x1f)) return 0xc8;
    auto it = units.find(unit);
    if (it == units.end() || it->second.fails) return 0xc9;
    twe_unit& u = it->second;
    uint32_t lba = le32(pkt + 8);
    size_t bytes = 0;
    for (int i = 0; i < nseg; ++i) bytes += le32(sg + 8 * i + 4);
    if (bytes != size_t(count) * 512 || uint64_t(lba) + count > u.sectors) return 0xca;
    if ((uint64_t(lba) + count) * 512 > u.media.size()) return 0xcb;
    size_t off = size_t(lba) * 512;
    for (int i = 0; i < nseg; ++i) {
        uint8_t* a = at(le32(sg + 8 * i));
        uint32_t n = le32(sg + 8 * i + 4);
        if (op == (TWE_OP_READ & 0x1f)) memcpy(a, &u.media[off], n);
        else memcpy(&u.media[off], a, n);
        off += n;
    }
    return 0;
}

}  // namespace twetest
