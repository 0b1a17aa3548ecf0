// The BusLogic board of bha_model.h.
#include "tests/host/dev/storage/bha_model.h"

#include <algorithm>
#include "core/lib/libkern.h"

#include "tests/host/support/intr_model.h"

namespace storagetest {

namespace {
uint32_t get4(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void put4(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t be4(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Parameter bytes after each opcode the firmware knows; -1: not a command.
int params(uint8_t op, bool wide) {
    switch (op) {
    case 0x04: case 0x0a: case 0x0b: case 0x84: case 0x85: return 0;
    case 0x23: return wide ? 0 : -1;
    case 0x05: case 0x0d: case 0x8b: case 0x8c: case 0x8d: case 0x8f: case 0x95: return 1;
    case 0x81: return 5;
    default: return -1;
    }
}

// Fixed-format sense of 32 bytes; the bytes past the standard 18 carry a pattern so that a
// copy of fewer than 32 shows.
std::vector<uint8_t> sense32(uint8_t key, uint8_t asc) {
    std::vector<uint8_t> s(32, 0);
    s[0] = 0x70;
    s[2] = key;
    s[7] = 24;
    s[12] = asc;
    for (int i = 18; i < 32; ++i) s[size_t(i)] = uint8_t(0xa0 + i);
    return s;
}
}  // namespace

void bha_unit::make_disk(uint32_t blocks) {
    present = true;
    image.resize(size_t(blocks) * 512);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + i / 512);
}

void bha_model::attach() {
    hosted::ports_attach(base, uint16_t(base + 3),
                         {[this](uint16_t port, int) -> uint32_t { return in(uint16_t(port - base)); },
                          [this](uint16_t port, uint32_t v, int) { out(uint16_t(port - base), uint8_t(v)); }});
}

uint8_t bha_model::in(uint16_t port) {
    switch (port) {
    case 0: {
        if (!ready_()) return 0x80;        // self-test running
        if (!busy_ && reply_.empty() && !inited_ && !invalid_) return ready_status;
        uint8_t s = 0;
        if (!busy_ && reply_.empty()) s |= 0x10;
        if (!inited_) s |= 0x20;
        if (busy_ && !cmd_.empty()) {
            auto f = faults.find(cmd_[0]);
            if (f != faults.end() && f->second.stall_param == int(cmd_.size())) s |= 0x08;
        }
        if (!reply_.empty()) s |= 0x04;
        if (invalid_) s |= 0x01;
        return s;
    }
    case 1: {
        if (reply_.empty()) return 0;
        uint8_t b = reply_.front();
        reply_.pop_front();
        if (reply_.empty() && finish_pending_) {
            finish_pending_ = false;
            busy_ = false;
            intr_ |= 0x84;
        }
        return b;
    }
    case 2: return intr_;
    default: return probe_port;
    }
}

void bha_model::out(uint16_t port, uint8_t v) {
    if (port == 0) {
        if (v & 0x80) {
            reset();
        } else if (v & 0x40) {
            ++interface_resets;
            busy_ = finish_pending_ = invalid_ = false;
            cmd_.clear();
            reply_.clear();
        }
        if (v & 0x20) {
            intr_ = 0;
            invalid_ = false;
        }
        return;
    }
    if (port != 1 || !ready_()) return;
    if (!busy_ && v == 0x02 && reply_.empty()) {
        scan();
        return;
    }
    command_byte(v);
}

void bha_model::reset() {
    ++resets;
    ready_at_ = dead_after_resets >= 0 && resets > dead_after_resets ? UINT64_MAX : now_us + ready_after_us;
    inited_ = busy_ = finish_pending_ = invalid_ = mbo_intr = false;
    cmd_.clear();
    reply_.clear();
    intr_ = 0;
    held.clear();
    late_.clear();
    mbo_ptr_ = mbi_ptr_ = 0;
    mbox_count = 0;
}

void bha_model::command_byte(uint8_t v) {
    if (!busy_) {
        int n = params(v, wide);
        opcodes.push_back(v);
        if (n < 0) {                       // refused: invalid command, and complete
            invalid_ = true;
            intr_ |= 0x84;
            commands.push_back({v});
            return;
        }
        busy_ = true;
        cmd_ = {v};
        need_ = size_t(n);
    } else {
        auto f = faults.find(cmd_[0]);
        if (f != faults.end() && f->second.stall_param == int(cmd_.size())) return;
        if (cmd_.size() > need_) return;   // replies pending: not a parameter
        cmd_.push_back(v);
    }
    if (cmd_.size() == need_ + 1) run_command();
}

void bha_model::run_command() {
    commands.push_back(cmd_);
    uint8_t op = cmd_[0];
    std::vector<uint8_t> r;
    auto first = [&](const uint8_t* src, size_t avail) {
        size_t n = std::min<size_t>(cmd_[1], avail);
        r.assign(src, src + n);
    };
    switch (op) {
    case 0x04: r = {0x41, 0x41, uint8_t(fw[0]), uint8_t(fw[1])}; break;
    case 0x05: mbo_intr = cmd_[1] != 0; break;
    case 0x0a: r.assign(installed, installed + 8); break;
    case 0x23: r.assign(installed + 8, installed + 16); break;
    case 0x0b: r = {dma_bits, irq_bits, scsi_id}; break;
    case 0x0d: first(setup, sizeof setup); break;
    case 0x81:
        mbox_count = cmd_[1];
        mbox_addr = get4(&cmd_[2]);
        inited_ = mbox_count > 0;
        mbo_ptr_ = mbi_ptr_ = 0;
        break;
    case 0x84: r = {uint8_t(fw[2])}; break;
    case 0x85: r = {uint8_t(fw[3])}; break;
    case 0x8b: first(reinterpret_cast<const uint8_t*>(model_id), sizeof model_id); break;
    case 0x8c: first(periods, sizeof periods); break;
    case 0x8d: {
        uint8_t ext[14] = {uint8_t(bus_type)};
        ext[13] = wide ? 0x01 : 0x00;
        first(ext, sizeof ext);
        break;
    }
    default: break;
    }
    bha_cmd_fault f;
    if (auto it = faults.find(op); it != faults.end()) f = it->second;
    if (f.reply_bytes >= 0 && size_t(f.reply_bytes) < r.size()) {
        r.resize(size_t(f.reply_bytes));
        reply_.assign(r.begin(), r.end());
        return;                            // the rest never comes; the board stays busy
    }
    reply_.assign(r.begin(), r.end());
    if (f.no_finish) {
        if (reply_.empty()) busy_ = false;
        return;
    }
    if (reply_.empty()) {
        busy_ = false;
        intr_ |= 0x84;
    } else {
        finish_pending_ = true;
    }
}

void bha_model::raise(uint8_t bits) {
    intr_ |= uint8_t(0x80 | bits);
    hosted::intr_raise_line(irq);          // last: the handler may run at once
}

uint8_t* bha_model::mem(uint32_t addr, uint32_t len) const { return dma->host(addr, len, true); }

void bha_model::scan() {
    if (hold || !inited_) return;
    for (int i = 0; i < mbox_count; ++i) {
        uint8_t* e = mem(mbox_addr + uint32_t(mbo_ptr_) * 8, 8);
        if (e == nullptr || e[7] == 0) break;
        if (std::find(late_.begin(), late_.end(), mbo_ptr_) != late_.end()) break;   // taken already
        int idx = mbo_ptr_;
        mbo_ptr_ = (mbo_ptr_ + 1) % mbox_count;
        take(idx);
    }
}

void bha_model::take(int idx) {
    uint8_t* e = mem(mbox_addr + uint32_t(idx) * 8, 8);
    uint8_t action = e[7];
    uint32_t addr = get4(e);
    mbo_actions.push_back(action);
    if (late_mbo_release)
        late_.push_back(idx);
    else
        e[7] = 0;
    if (action == 1) {
        execute(addr);
    } else if (action == 2 && !ignore_abort) {
        auto it = std::find(held.begin(), held.end(), addr);
        if (it != held.end()) {
            held.erase(it);
            post(addr, 2);
        } else {
            post(addr, 3);
        }
    }
}

void bha_model::post(uint32_t ccb, uint8_t code) {
    int idx = (mbi_ptr_ + mbi_skip) % mbox_count;
    mbi_skip = 0;
    uint8_t* e = mem(mbox_addr + uint32_t(mbox_count + idx) * 8, 8);
    put4(e, ccb);
    e[7] = code;
    mbi_ptr_ = (idx + 1) % mbox_count;
    raise(0x01);
}

void bha_model::release_mbos() {
    for (int idx : late_) mem(mbox_addr + uint32_t(idx) * 8, 8)[7] = 0;
    late_.clear();
    if (mbo_intr) raise(0x02);
}

void bha_model::finish_held(uint32_t ccb) {
    auto it = std::find(held.begin(), held.end(), ccb);
    if (it == held.end()) return;
    held.erase(it);
    execute(ccb);
}

void bha_model::end_ccb(uint32_t addr, uint8_t host, uint8_t target, const std::vector<uint8_t>* sense) {
    uint8_t* c = mem(addr, 72);
    c[14] = host;
    c[15] = target;
    if (sense != nullptr) {
        uint32_t len = std::min<uint32_t>(c[3], 32);
        if (uint8_t* s = mem(get4(c + 36), len)) memcpy(s, sense->data(), len);
    }
    if (residual != 0) put4(c + 4, residual);
    post(addr, host != 0 || target != 0 ? 4 : 1);
}

void bha_model::execute(uint32_t addr) {
    uint8_t* c = mem(addr, 72);
    if (c == nullptr) {
        ++sg_faults;
        return;
    }
    uint8_t opcode = c[0];
    int target = c[16], lun = c[17] & 0x1f;
    if (opcode == 0x81) {
        end_ccb(addr, 0, 0, nullptr);
        return;
    }
    if (target >= (wide ? 16 : 8) || target == scsi_id || !units[size_t(target)].present || lun != 0) {
        end_ccb(addr, 0x11, 0, nullptr);
        return;
    }
    bha_unit& u = units[size_t(target)];
    std::vector<uint8_t> cdb(c + 18, c + 18 + std::min<int>(c[2], 12));
    u.cdbs.push_back(cdb);
    if (u.hang_next) {
        u.hang_next = false;
        held.push_back(addr);
        return;
    }
    if (u.host_stat_next) {
        uint8_t h = *u.host_stat_next;
        u.host_stat_next.reset();
        end_ccb(addr, h, 0, nullptr);
        return;
    }
    if (u.status_next) {
        uint8_t st = *u.status_next;
        u.status_next.reset();
        std::vector<uint8_t> s = sense32(0x06, 0x29);
        end_ccb(addr, 0, st, st == 2 ? &s : nullptr);
        return;
    }
    // The data: the scatter/gather list, each piece inside a loaded map.
    std::vector<std::pair<uint8_t*, uint32_t>> segs;
    uint32_t sglen = get4(c + 4), total = 0;
    if (opcode == 0x02 && sglen != 0) {
        uint8_t* sg = mem(get4(c + 8), sglen);
        for (uint32_t i = 0; sg != nullptr && i < sglen / 8; ++i) {
            uint32_t l = get4(sg + 8 * i), a = get4(sg + 8 * i + 4);
            uint8_t* p = dma->host(a, l, false);
            if (p == nullptr) {
                ++sg_faults;
                continue;
            }
            segs.push_back({p, l});
            total += l;
        }
    }
    auto to_host = [&](const uint8_t* src, uint32_t n) {
        for (auto& [p, l] : segs) {
            uint32_t k = std::min(l, n);
            memcpy(p, src, k);
            src += k;
            n -= k;
        }
    };
    auto from_host = [&](uint8_t* dst, uint32_t n) {
        for (auto& [p, l] : segs) {
            uint32_t k = std::min(l, n);
            memcpy(dst, p, k);
            dst += k;
            n -= k;
        }
    };
    std::vector<uint8_t> illegal = sense32(0x05, 0x24);
    switch (cdb.empty() ? 0xff : cdb[0]) {
    case 0x00: break;
    case 0x03: {
        std::vector<uint8_t> s = sense32(0, 0);
        to_host(s.data(), std::min<uint32_t>(total, 18));
        break;
    }
    case 0x12: {
        uint8_t inq[36] = {0x00, 0x00, 0x02, 0x02, 31, 0, 0, 0x12};
        memcpy(inq + 8, "BUSLOGIC", 8);
        memcpy(inq + 16, "MODEL DISK      ", 16);
        memcpy(inq + 32, "1.0 ", 4);
        to_host(inq, std::min<uint32_t>(total, 36));
        break;
    }
    case 0x25: {
        uint32_t last = uint32_t(u.image.size() / 512) - 1;
        uint8_t cap[8] = {uint8_t(last >> 24), uint8_t(last >> 16), uint8_t(last >> 8), uint8_t(last), 0, 0, 2, 0};
        to_host(cap, std::min<uint32_t>(total, 8));
        break;
    }
    case 0x28:
    case 0x2a: {
        uint32_t lba = be4(&cdb[2]), n = uint32_t(cdb[7] << 8 | cdb[8]);
        if (size_t(lba + n) * 512 > u.image.size() || total < n * 512) {
            end_ccb(addr, 0, 2, &illegal);
            return;
        }
        if (cdb[0] == 0x28)
            to_host(u.image.data() + size_t(lba) * 512, n * 512);
        else
            from_host(u.image.data() + size_t(lba) * 512, n * 512);
        break;
    }
    default:
        end_ccb(addr, 0, 2, &illegal);
        return;
    }
    end_ccb(addr, 0, 0, nullptr);
}

}  // namespace storagetest
