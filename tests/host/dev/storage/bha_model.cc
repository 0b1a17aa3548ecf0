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
}  // namespace

// Parameter bytes after each opcode the firmware knows; -1: not a command.
int bha_model::params(uint8_t op) const {
    switch (op) {
    case 0x04: case 0x0a: case 0x0b: case 0x84: case 0x85: return 0;
    case 0x23: return wide ? 0 : -1;
    case 0x05: case 0x0d: case 0x8b: case 0x8c: case 0x8d: case 0x8f: case 0x95: return 1;
    case 0x81: return 5;
    default: return -1;
    }
}

std::vector<uint8_t> bha_model::run(const std::vector<uint8_t>& cmd) {
    uint8_t op = cmd[0];
    std::vector<uint8_t> r;
    auto first = [&](const uint8_t* src, size_t avail) {
        size_t n = std::min<size_t>(cmd[1], avail);
        r.assign(src, src + n);
    };
    switch (op) {
    case 0x04: r = {0x41, 0x41, uint8_t(fw[0]), uint8_t(fw[1])}; break;
    case 0x05: mbo_intr = cmd[1] != 0; break;
    case 0x0a: r.assign(installed, installed + 8); break;
    case 0x23: r.assign(installed + 8, installed + 16); break;
    case 0x0b: r = {dma_bits, irq_bits, scsi_id}; break;
    case 0x0d: first(setup, sizeof setup); break;
    case 0x81:
        init_rings(get4(&cmd[2]), cmd[1]);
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
    return r;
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
    // The data: the scatter/gather list, each piece inside a loaded map.
    fw_segments segs;
    uint32_t sglen = get4(c + 4);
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
        }
    }
    fw_result r = fw_execute(u, cdb, segs);
    if (r.held) {
        held.push_back(addr);
        return;
    }
    end_ccb(addr, r.host_stat, r.target_stat, r.sense.empty() ? nullptr : &r.sense);
}

}  // namespace storagetest
