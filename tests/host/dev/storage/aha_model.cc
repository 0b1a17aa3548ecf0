// The Adaptec 154x board of aha_model.h.
#include "tests/host/dev/storage/aha_model.h"

#include <algorithm>

#include "core/lib/libkern.h"

namespace storagetest {

namespace {
// Plays the board's side of the conversation: params() tells how many bytes follow a command
// opcode, run() carries the command out and returns its reply, and execute() processes a CCB found
// in host memory. Completions pass through end_ccb(), which writes the status into the CCB before
// posting it. Addresses and lengths in these structures are three bytes, high byte first.
uint32_t get3(const uint8_t* p) { return uint32_t(p[0]) << 16 | p[1] << 8 | p[2]; }
void put3(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}
}  // namespace

// The opcode itself is not counted, and -1 means the command is refused. run() relies on these
// counts when it indexes cmd.
int aha_model::params(uint8_t op) const {
    switch (op) {
    case 0x04: return refuse_revision ? -1 : 0;
    case 0x0a: case 0x0b: case 0x28: return 0;
    case 0x05: case 0x0d: return 1;
    case 0x29: return 2;
    case 0x01: return 4;
    default: return -1;
    }
}

std::vector<uint8_t> aha_model::run(const std::vector<uint8_t>& cmd) {
    switch (cmd[0]) {
    case 0x01:
        // Mailboxes stay unset until command 0x29 returns the code that 0x28 handed out.
        if (honours_lock() && locked) return {};   // ignored while locked
        init_rings(get3(&cmd[2]), cmd[1]);
        return {};
    case 0x04: return {board_type, 0x41, uint8_t(fw[0]), uint8_t(fw[1])};
    case 0x05: mbo_intr = cmd[1] != 0; return {};
    case 0x0a: return {installed, installed + 8};
    case 0x0b: return {dma_bits, irq_bits, scsi_id};
    case 0x0d: return {setup, setup + std::min<size_t>(cmd[1], sizeof setup)};
    case 0x28: return {0x08, lock_code};
    case 0x29:
        if (cmd[1] == 0 && cmd[2] == lock_code) locked = false;
        return {};
    default: return {};
    }
}

void aha_model::end_ccb(uint32_t addr, uint8_t host, uint8_t target, const std::vector<uint8_t>* sense) {
    uint8_t* c = mem(addr, 164);
    c[14] = host;
    c[15] = target;
    // Sense data goes right behind the CDB: a 6-byte CDB puts it at offset 24.
    if (sense != nullptr) memcpy(c + 18 + std::min<int>(c[2], 12), sense->data(), std::min<size_t>(c[3], 32));
    if (junk_length != 0) put3(c + 4, junk_length);
    post(addr, host != 0 || target != 0 ? 4 : 1);
}

void aha_model::execute(uint32_t addr) {
    uint8_t* c = mem(addr, 164);
    if (c == nullptr) {
        // With no CCB to write a status into, nothing is posted.
        ++bad_addresses;
        return;
    }
    uint8_t opcode = c[0];
    // Byte 1 packs both: 0x62 is target 3, lun 2.
    int target = c[1] >> 5, lun = c[1] & 7;
    if (opcode == 0x81) {
        end_ccb(addr, 0, 0, nullptr);
        return;
    }
    if (target == scsi_id || !units[size_t(target)].present || lun != 0) {
        end_ccb(addr, 0x11, 0, nullptr);
        return;
    }
    std::vector<uint8_t> cdb(c + 18, c + 18 + std::min<int>(c[2], 12));
    fw_segments segs;
    uint32_t sglen = get3(c + 4);
    if (opcode == 0x02) {
        // An entry is 6 bytes, length then address, so 18 bytes are 3 segments.
        sg_counts.push_back(int(sglen / 6));
        uint8_t* sg = mem(get3(c + 7), sglen);
        if (sg == nullptr) ++bad_addresses;
        for (uint32_t i = 0; sg != nullptr && i < sglen / 6; ++i) {
            uint32_t l = get3(sg + 6 * i), a = get3(sg + 6 * i + 3);
            uint8_t* p = dma->host(a, l, false);
            if (p == nullptr) {
                // A bad segment is counted and left out; the command still runs with the rest.
                ++bad_addresses;
                continue;
            }
            segs.push_back({p, l});
        }
    }
    fw_result r = fw_execute(units[size_t(target)], cdb, segs);
    if (r.held) {
        // A held command posts no completion here, just its address is kept.
        held.push_back(addr);
        return;
    }
    end_ccb(addr, r.host_stat, r.target_stat, r.sense.empty() ? nullptr : &r.sense);
}

}  // namespace storagetest
