// The PDQ adapter model of pdq_model.h.
#include "tests/host/dev/nic/pdq_model.h"

#include <cstring>

#include "tests/host/support/hosted.h"

namespace pdqtest {

namespace {
// Plays the adapter's half of a register interface and of the descriptor rings in host memory.
// Register writes arrive through out(), which records them, runs port commands and answers
// requests; in() returns the resulting state. Tests drive receive(), transmit() and event(), which
// take descriptors from the block at db_addr, advance a consumer index, mirror it through set_cb()
// and latch a cause for the next status read. Port command 0x0100 has to supply db_addr before the
// rings are used.
uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void wr32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Bus addresses are 32 bits wide and used directly as pointers, so rings and buffers must lie
// below 4 GB.
uint8_t* at(uint32_t a) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(a)); }
}  // namespace

void pdq_model::attach() {
    // The end port is inclusive, 0x707f here. The handlers hold this, so the model must stay at
    // its address while they are in use.
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int) { return in(static_cast<uint32_t>(p - base)); },
                          [this](uint16_t p, uint32_t v, int) { out(static_cast<uint32_t>(p - base), v); }});
}

uint8_t* pdq_model::db() const { return at(db_addr); }
bool pdq_model::reaches(uint32_t addr, uint32_t len) const { return !reachable || reachable(addr, len); }
uint8_t* pdq_model::cb() const { return at(cb_addr); }

void pdq_model::set_cb(uint32_t off, uint32_t v, int width) {
    // Until port command 0x0040 supplies an address, indices advance in the model but are not
    // published.
    if (cb_addr == 0) return;
    for (int i = 0; i < width; ++i) cb()[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

int pdq_model::writes_to(uint32_t off) const {
    int n = 0;
    for (auto& w : writes) n += w.first == off;
    return n;
}

uint32_t pdq_model::in(uint32_t off) {
    if (all_ones) return 0xffffffff;
    switch (off) {
    case 4: return host_data;
    case 8: return pctl;
    case 12: return data_a;
    case 16: return data_b;
    case 20: {
        // The halt code fills the low byte only in state 6: with code 3 the state and code read as
        // 0x603.
        uint32_t v = state << 8 | (state == 6 ? halt_code & 0xff : 0) | causes | sticky;
        ++status_reads;
        // Bit 25 follows the low five type 0 bits and persists until they are written back. Bit
        // 0x20, raised by port_command(), lies outside this mask.
        if (type0 & 0x1f) v |= 1u << 25;
        causes = 0;
        return v;
    }
    case 24: return type0;
    case 28: return enable;
    case 64: return pfi_mode;
    default: return 0;
    }
}

void pdq_model::out(uint32_t off, uint32_t v) {
    writes.emplace_back(off, v);
    switch (off) {
    case 0:
        // Writing 1 only records data A; the state changes on a later write of another value.
        if (v == 1) reset_data_a.push_back(data_a);
        else state = 2;
        break;
    case 8:
        // Stored before the command runs, because success clears bit 15 in pctl: 0x8040 runs
        // command 0x40 and leaves 0x0040.
        pctl = v;
        if (v & 0x8000) port_command(v & 0x7fff);
        break;
    case 12: data_a = v; break;
    case 16: data_b = v; break;
    case 24: type0 &= ~v; break;
    case 28: enable = v; break;
    // One write carries both producers: 0x0503 sets rx_prod to 3 and tx_prod to 5.
    case 32: rx_prod = v & 0xff; tx_prod = (v >> 8) & 0xff; break;
    case 40: rsp_prod = v & 0xf; break;
    // Requests are served inside this write, so response buffers must be posted first; a write to
    // offset 40 alone does not resume serving.
    case 44: req_prod = v & 0xf; serve_commands(); break;
    case 48: smt_prod = v & 0x3f; break;
    case 52: unsol_prod = v & 0xf; break;
    case 64: pfi_mode = v; break;
    case 68: pfi_status_writes.push_back(v); break;
    default: break;
    }
}

void pdq_model::port_command(uint32_t cmd) {
    port_commands.push_back(cmd);
    bool ok = true;
    switch (cmd) {
    case 0x0001:
        if (data_a == 4) host_data = chip_rev;
        else if (data_a == 2) burst = data_b;
        else ok = false;
        break;
    case 0x0004:
        if (logging) {
            // Entries 0x1000 to 0x107f are returned, then one read fails and ends the log; the
            // next read yields fwrev.
            if (log_reads == 128) {
                ok = false;
                logging = false;
                break;
            }
            host_data = 0x1000u + static_cast<uint32_t>(log_reads++);
        } else {
            host_data = fwrev;
        }
        break;
    case 0x0008:
        if (data_a == 0) host_data = rd32(station);
        else host_data = station[4] | station[5] << 8;
        break;
    case 0x0040: cb_addr = data_a; break;
    case 0x0100:
        // The low two bits are dropped from the address. Consumers restart at 0, while producers
        // keep their values.
        db_addr = data_a & ~3u;
        rx_cons = tx_cons = unsol_cons = rsp_cons = req_cons = 0;
        if (halts_on_init > 0) {
            --halts_on_init;
            state = 6;
        } else {
            state = 3;
        }
        break;
    case 0x0200: ++flush_done; break;
    case 0x0800: logging = true; log_reads = 0; break;
    default: ok = false; break;
    }
    // Any other command ends a log sequence, so a following 0x0004 returns the firmware revision.
    if (cmd != 0x0004 && cmd != 0x0800) logging = false;
    // Completion is flagged for failures too; failure shows as bit 15 still set in pctl.
    type0 |= 0x20;
    if (ok) pctl &= ~0x8000u;
}

void pdq_model::serve_commands() {
    while (answer && req_cons != req_prod && rsp_cons != rsp_prod) {
        const uint8_t* rd = db() + 0x1300 + 8 * req_cons;
        const uint8_t* sd = db() + 0x1280 + 8 * rsp_cons;
        uint32_t len = (rd32(rd) >> 16) & 0x1fff;
        // Returning before either index moves leaves the command pending for the next write to
        // offset 44. At least 4 bytes are checked because the code is read whatever the length.
        if (!reaches(rd32(rd + 4), std::max(len, 4u)) || !reaches(rd32(sd + 4), 512)) return;
        uint8_t* req = at(rd32(rd + 4));
        uint8_t* rsp = at(rd32(sd + 4));
        uint32_t code = rd32(req);
        commands.push_back({code, std::vector<uint8_t>(req, req + len)});
        std::memset(rsp, 0, 512);
        wr32(rsp, 2);
        wr32(rsp + 4, code);
        if (code == 4) {
            wr32(rsp + 20, station_type);
            wr32(rsp + 24, smt_version);
            wr32(rsp + 148, port_a);
            wr32(rsp + 152, port_b);
            wr32(rsp + 156, pmd_a);
            wr32(rsp + 160, pmd_b);
            rsp[216] = hw_rev;
        } else if (code == 12) {
            // Start changes the state only after a successful initialisation; in another state it
            // is still answered.
            wr32(rsp + 72, fdx_state);
        } else if (code == 0 && state == 3) {
            state = state_after_start;
            type0 |= 0x10;
        }
        req_cons = (req_cons + 1) & 15;
        rsp_cons = (rsp_cons + 1) & 15;
        set_cb(24, rsp_cons, 1);
        set_cb(32, req_cons, 1);
        causes |= 1u << 27;
    }
}

void pdq_model::set_state(uint32_t s) {
    state = s;
    type0 |= 0x10;
}

void pdq_model::halt(uint32_t code) {
    halt_code = code;
    set_state(6);
}

bool pdq_model::receive(uint32_t len, const std::vector<uint8_t>& data, uint32_t status_bits) {
    // The difference is taken modulo 256, so producer 2 and consumer 254 mean 4 descriptors.
    if (((rx_prod - rx_cons) & 0xff) < 3) return false;
    uint8_t* buf[3];
    for (uint32_t i = 0; i < 3; ++i) {
        const uint8_t* d = db() + 8 * ((rx_cons + i) & 0xff);
        EXPECT_EQ(rd32(d) >> 31, i == 0 ? 1u : 0u) << "start of a group";
        EXPECT_EQ((rd32(d) >> 16) & 0xf, i == 0 ? 2u : 0u) << "segment count";
        EXPECT_EQ((rd32(d) >> 20) & 0x1ff, 128u) << "buffer length";
        buf[i] = at(rd32(d + 4));
    }
    // The reported length is independent of data.size(), so a test can make them disagree.
    wr32(buf[0], (len & 0x1fff) | status_bits);
    for (size_t k = 0; k < data.size(); ++k) {
        // The status word occupies the first 4 bytes, so data[2044] lands at buf[1][0]. Data must
        // not exceed 6140 bytes.
        size_t p = k + 4;
        buf[p / 2048][p % 2048] = data[k];
    }
    rx_cons = (rx_cons + 3) & 0xff;
    set_cb(0, rx_cons, 2);
    causes |= 1u << 31;
    return true;
}

int pdq_model::transmit(int descs) {
    int frames = 0;
    // A reference to the member, so a frame cut short by descs continues in the next call.
    tx_frame& f = tx_open;
    for (int n = 0; tx_cons != tx_prod && (descs < 0 || n < descs); ++n) {
        const uint8_t* d = db() + 0x800 + 8 * tx_cons;
        uint32_t w = rd32(d);
        // Bit 31 opens a frame and discards any partial one.
        if (w >> 31) f = {{}, {}, tx_cons};
        uint32_t len = (w >> 16) & 0x1fff;
        // The descriptor is not consumed, so a later call tries it again.
        if (!reaches(rd32(d + 4), len)) break;
        const uint8_t* p = at(rd32(d + 4));
        f.bytes.insert(f.bytes.end(), p, p + len);
        f.seg_lens.push_back(len);
        tx_cons = (tx_cons + 1) & 0xff;
        if (w & (1u << 30)) {
            sent.push_back(f);
            f = {};
            ++frames;
        }
    }
    // Published, and the cause raised, even when no descriptor was taken.
    set_cb(2, tx_cons, 2);
    causes |= 1u << 31;
    return frames;
}

bool pdq_model::event(uint32_t entity, uint32_t code, uint32_t port, uint32_t type) {
    if (unsol_cons == unsol_prod) return false;
    const uint8_t* d = db() + 0x1200 + 8 * unsol_cons;
    // The event is dropped but its descriptor stays posted.
    if (!reaches(rd32(d + 4), 512)) return false;
    uint8_t* e = at(rd32(d + 4));
    std::memset(e, 0, 512);
    wr32(e + 4, type);
    wr32(e + 8, entity);
    wr32(e + 12, port);
    wr32(e + 16, code);
    unsol_cons = (unsol_cons + 1) & 15;
    set_cb(16, unsol_cons, 1);
    causes |= 1u << 28;
    return true;
}

}  // namespace pdqtest
