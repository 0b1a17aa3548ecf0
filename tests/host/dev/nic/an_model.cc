// The Aironet card model of an_model.h.
#include "tests/host/dev/nic/an_model.h"

namespace antest {

bytes card_record(const bytes& data, int length) {
    const int len = length >= 0 ? length : static_cast<int>(data.size()) + 2;
    bytes r{static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

void an_card::attach() {
    hosted::ports_attach(base, static_cast<uint16_t>(base + 63),
                         {[this](uint16_t p, int w) { return in(p, w); },
                          [this](uint16_t p, uint32_t v, int w) { out(p, v, w); }});
}

bytes* an_card::object(int p) {
    const uint16_t sel = paths_[p].sel;
    if (open_rid_ != 0 && sel == open_rid_) return &open_rec_;
    auto it = buffers.find(sel);
    return it != buffers.end() ? &it->second : nullptr;
}

uint32_t an_card::in(uint16_t port, int width) {
    const uint16_t r = static_cast<uint16_t>(port - base);
    switch (r) {
    case 0x00: return busy ? static_cast<uint16_t>(cmd_reg | 0x8000) : cmd_reg;
    case 0x08: return status;
    case 0x10: return linkstat;
    case 0x18: return paths_[0].sel;
    case 0x1a: return paths_[1].sel;
    case 0x1c:
    case 0x1e:
        return static_cast<uint16_t>(paths_[(r - 0x1c) / 2].off | (seek_busy ? 0x8000 : 0) | (seek_error ? 0x4000 : 0));
    case 0x20: return rx_fid;
    case 0x22: return alloc_fid;
    case 0x24: return tx_cmp_fid;
    case 0x30: return static_cast<uint16_t>(events | stuck_events);
    case 0x32: return int_en;
    case 0x36:
    case 0x38: {
        path& pa = paths_[(r - 0x36) / 2];
        bytes* o = object((r - 0x36) / 2);
        auto at = [&](size_t i) -> uint32_t { return o != nullptr && i < o->size() ? (*o)[i] : 0; };
        uint32_t v = at(pa.pos);
        if (width == 1) {
            ++byte_reads;
            pa.pos += 1;
            return v;
        }
        v |= at(pa.pos + 1) << 8;
        pa.pos += 2;
        return v;
    }
    default: return 0;
    }
}

void an_card::out(uint16_t port, uint32_t value, int width) {
    const uint16_t r = static_cast<uint16_t>(port - base);
    const uint16_t v = static_cast<uint16_t>(value);
    switch (r) {
    case 0x00:
        ++command_writes;
        if (ignore_writes > 0) {
            --ignore_writes;
            cmd_reg = v;
            return;
        }
        cmd_reg = 0;
        command(v);
        return;
    case 0x02: param0 = v; return;
    case 0x18: paths_[0].sel = v; return;
    case 0x1a: paths_[1].sel = v; return;
    case 0x1c:
    case 0x1e: {
        path& pa = paths_[(r - 0x1c) / 2];
        pa.off = v;
        pa.pos = v;
        return;
    }
    case 0x32: int_en = v; return;
    case 0x34:
        if (v & 0x4000) {
            ++stuck_acks;
            if (!busy_sticks) busy = false;
        }
        events = static_cast<uint16_t>(events & ~v);
        return;
    case 0x36:
    case 0x38: {
        const int p = (r - 0x36) / 2;
        path& pa = paths_[p];
        bytes* o = object(p);
        const int n = width == 1 ? 1 : 2;
        if (width == 1) ++byte_writes;
        if (o == nullptr) {
            pa.pos += static_cast<size_t>(n);
            return;
        }
        if (o->size() < pa.pos + static_cast<size_t>(n)) o->resize(pa.pos + static_cast<size_t>(n));
        (*o)[pa.pos] = static_cast<uint8_t>(v);
        if (n == 2) (*o)[pa.pos + 1] = static_cast<uint8_t>(v >> 8);
        pa.pos += static_cast<size_t>(n);
        return;
    }
    default: return;
    }
}

void an_card::command(uint16_t code) {
    commands.push_back({code, param0});
    status = 0;
    if (auto f = fail_status.find(code); f != fail_status.end()) status = f->second;
    const bool ok = (status & 0x7f00) == 0;
    if (ok) {
        switch (code) {
        case 0x0001: mac_enabled = true; break;
        case 0x0002: mac_enabled = false; break;
        case 0x0009: rxmode = param0; break;
        case 0x000a: {
            const uint16_t fid = next_fid++;
            buffers[fid] = bytes(param0, 0xaa);
            alloc_fid = fid;
            if (!alloc_silent) events |= 0x0008;
            break;
        }
        case 0x000b:
            sent.push_back(buffers.count(param0) ? buffers[param0] : bytes{});
            sent_fids.push_back(param0);
            break;
        case 0x000c:
            buffers.erase(param0);
            freed_fids.push_back(param0);
            break;
        case 0x0021:
            if (missing.count(param0)) {
                status = 0x0100;
                break;
            }
            open_rid_ = param0;
            if (auto c = record_cycle.find(param0); c != record_cycle.end() && !c->second.empty()) {
                size_t& at = cycle_pos[param0];
                open_rec_ = c->second[at % c->second.size()];
                ++at;
            } else {
                open_rec_ = records[param0];
            }
            break;
        case 0x0121:
            if (param0 == open_rid_) {
                records[param0] = open_rec_;
                written.push_back({param0, open_rec_});
            }
            break;
        default: break;
        }
    }
    if (!never_done.count(code)) events |= 0x0010;
}

uint16_t an_card::receive(const bytes& frame, uint16_t rx_status, int payload_len) {
    const uint16_t fid = next_fid++;
    bytes b(0x44, 0);
    const int plen = payload_len >= 0 ? payload_len : static_cast<int>(frame.size()) - 12;
    b[0x34] = static_cast<uint8_t>(rx_status);
    b[0x35] = static_cast<uint8_t>(rx_status >> 8);
    b[0x36] = static_cast<uint8_t>(plen);
    b[0x37] = static_cast<uint8_t>(plen >> 8);
    std::copy(frame.begin(), frame.begin() + 12, b.begin() + 0x38);
    b.insert(b.end(), frame.begin() + 12, frame.end());
    buffers[fid] = b;
    rx_fid = fid;
    events |= 0x0001;
    return fid;
}

void an_card::complete(uint16_t fid, bool failed) {
    tx_cmp_fid = fid;
    events |= failed ? 0x0004 : 0x0002;
}

void an_card::link(uint16_t value) {
    linkstat = value;
    events |= 0x0080;
}

std::vector<uint16_t> an_card::codes() const {
    std::vector<uint16_t> c;
    for (auto& p : commands) c.push_back(p.first);
    return c;
}

std::vector<bytes> an_card::written_of(uint16_t rid) const {
    std::vector<bytes> w;
    for (auto& p : written)
        if (p.first == rid) w.push_back(p.second);
    return w;
}

}  // namespace antest
