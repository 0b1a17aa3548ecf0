// The Prism/WaveLAN card model of wi_model.h.
#include "tests/host/dev/nic/wi_model.h"

namespace witest {

// Emulates the card behind a claimed port range: driver reads go to in(), writes to out(), and a
// write to register 0 runs command() to its end before the write returns. Two access paths each
// keep a selector and a byte position, and object() turns the selector into a card buffer or a
// record scratch area. A record is opened by command before it is read through a path, and filled
// through a path before the command that stores it. Events stay set until the driver writes their
// bits to 0x34.
bytes ltv(uint16_t type, const std::vector<uint16_t>& words, int length) {
    // The length counts the type word but not itself, so one data word gives 2. An explicit
    // length, 0 included, changes only the header and may disagree with the data that follows.
    const int len = length >= 0 ? length : static_cast<int>(words.size()) + 1;
    bytes r{static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(type),
            static_cast<uint8_t>(type >> 8)};
    for (uint16_t w : words) {
        r.push_back(static_cast<uint8_t>(w));
        r.push_back(static_cast<uint8_t>(w >> 8));
    }
    return r;
}

std::vector<uint16_t> ltv_words(const bytes& rec) {
    std::vector<uint16_t> w;
    const int len = rec.size() >= 2 ? rec[0] | rec[1] << 8 : 0;
    // Both the claimed length and the real size bound the loop: a length of 0xffff over two data
    // words still yields two, and a length of 0 yields none.
    for (int i = 0; i < len - 1 && 4 + 2 * i + 1 < static_cast<int>(rec.size()); ++i)
        w.push_back(static_cast<uint16_t>(rec[4 + 2 * i] | rec[5 + 2 * i] << 8));
    return w;
}

void wi_card::attach() {
    hosted::ports_attach(base, static_cast<uint16_t>(base + 0x7f * spacing),
                         {[this](uint16_t p, int w) { return in(p, w); },
                          [this](uint16_t p, uint32_t v, int w) { out(p, v, w); }});
}

// A buffer wins over a record with the same number. An unknown selector gets an empty scratch
// entry, so the result is not null.
bytes* wi_card::object(int p) {
    const uint16_t sel = paths_[p].sel;
    if (auto it = buffers.find(sel); it != buffers.end()) return &it->second;
    return &recbuf_[sel];
}

uint32_t wi_card::in(uint16_t port, int width) {
    const int raw = port - base;
    if (raw % spacing != 0) return 0;
    const int r = raw / spacing;
    switch (r) {
    case 0x00: return busy_forever ? 0x8000 : 0;
    case 0x08: return status;
    case 0x10: return info_fid;
    case 0x18: return paths_[0].sel;
    case 0x1a: return paths_[1].sel;
    case 0x1c:
    case 0x1e: return seek_busy ? 0x8000 : 0;
    case 0x20: return rx_fid;
    case 0x22: return alloc_fid;
    case 0x30: return events;
    case 0x32: return int_en;
    case 0x36:
    case 0x38: {
        path& pa = paths_[(r - 0x36) / 2];
        bytes* o = object((r - 0x36) / 2);
        // Bytes past the end read as 0 while the position still advances, so an overlong length
        // word cannot make the model read out of bounds.
        auto at = [&](size_t i) -> uint32_t { return i < o->size() ? (*o)[i] : 0; };
        uint32_t v = at(pa.pos) | (width == 1 ? 0 : at(pa.pos + 1) << 8);
        pa.pos += width == 1 ? 1 : 2;
        return v;
    }
    default: return 0;
    }
}

void wi_card::out(uint16_t port, uint32_t value, int width) {
    const int raw = port - base;
    const uint16_t v = static_cast<uint16_t>(value);
    // Tested before scaling, because 0x4c / 2 is 0x26, which the switch would drop.
    if (raw == 0x4c && spacing == 2) {     // the native chip's reset register, not scaled
        reset_writes.push_back(v);
        return;
    }
    if (raw % spacing != 0) return;
    const int r = raw / spacing;
    switch (r) {
    case 0x00: command(v); return;
    case 0x02: param0 = v; return;
    case 0x18:
    case 0x1a: paths_[(r - 0x18) / 2].sel = v; return;
    case 0x1c:
    case 0x1e: paths_[(r - 0x1c) / 2].pos = v; return;
    case 0x32: int_en = v; return;
    // Writing a 1 clears that event: 0x0019 acknowledged with 0x0010 leaves 0x0009.
    case 0x34: events = static_cast<uint16_t>(events & ~v); return;
    case 0x36:
    case 0x38: {
        const int p = (r - 0x36) / 2;
        path& pa = paths_[p];
        bytes* o = object(p);
        uint16_t w = v;
        if (p == 0 && v == 0x1234) {
            ++marker_writes;
            if (drop_markers != 0) {
                // The lost marker is stored as 0 but still counted above, so marker_writes shows
                // the driver's attempts. A count of -1 is not decremented and loses them all.
                w = 0;
                if (drop_markers > 0) --drop_markers;
            }
        }
        const size_t n = width == 1 ? 1 : 2;
        if (o->size() < pa.pos + n) o->resize(pa.pos + n);
        (*o)[pa.pos] = static_cast<uint8_t>(w);
        if (n == 2) (*o)[pa.pos + 1] = static_cast<uint8_t>(w >> 8);
        pa.pos += n;
        return;
    }
    default: return;
    }
}

void wi_card::command(uint16_t code) {
    commands.push_back({code, param0});
    status = 0;
    if (auto f = fail_status.find(code); f != fail_status.end()) status = f->second;
    // A scripted status with a bit in 0x7f00 suppresses the command's effect, though not its log
    // entry or its done event.
    if ((status & 0x7f00) == 0) {
        switch (code & 0xff) {
        case 0x01: port_enabled = true; break;
        case 0x02: port_enabled = false; break;
        case 0x0a: {
            const uint16_t fid = next_fid++;
            buffers[fid] = bytes(param0, 0xaa);
            alloc_fid = fid;
            events |= 0x0008;
            break;
        }
        case 0x0b:
            sent.push_back(buffers.count(param0) ? buffers[param0] : bytes{});
            sent_fids.push_back(param0);
            break;
        case 0x21:
            if (code == 0x0121) {
                bytes b = recbuf_[param0];
                // Opening a longer record can leave old bytes behind a shorter one written over
                // it. A length word of 2 keeps (2 + 1) * 2 = 6 bytes.
                const size_t len = b.size() >= 2 ? static_cast<size_t>((b[0] | b[1] << 8) + 1) * 2 : 0;
                if (b.size() > len) b.resize(len);
                records[param0] = b;
                written.push_back({param0, b});
            } else if (missing.count(param0)) {
                status = 0x0100;
            } else {
                recbuf_[param0] = records[param0];
            }
            break;
        default: break;
        }
    }
    // A command in never_done still takes effect; just its completion event is withheld.
    if (!never_done.count(code)) events |= 0x0010;
}

uint16_t wi_card::receive(const bytes& buf) {
    const uint16_t fid = next_fid++;
    buffers[fid] = buf;
    rx_fid = fid;
    events |= 0x0001;
    return fid;
}

uint16_t wi_card::info(const bytes& rec) {
    const uint16_t fid = next_fid++;
    buffers[fid] = rec;
    info_fid = fid;
    events |= 0x0080;
    return fid;
}

std::vector<uint16_t> wi_card::codes() const {
    std::vector<uint16_t> c;
    for (auto& p : commands) c.push_back(p.first);
    return c;
}

std::vector<uint16_t> wi_card::written_types() const {
    std::vector<uint16_t> t;
    for (auto& w : written) t.push_back(w.first);
    return t;
}

std::vector<bytes> wi_card::written_of(uint16_t type) const {
    std::vector<bytes> v;
    for (auto& w : written)
        if (w.first == type) v.push_back(w.second);
    return v;
}

int wi_card::last_value(uint16_t type) const {
    const auto v = written_of(type);
    if (v.empty()) return -1;
    const auto w = ltv_words(v.back());
    return w.empty() ? -1 : w[0];
}

}  // namespace witest
