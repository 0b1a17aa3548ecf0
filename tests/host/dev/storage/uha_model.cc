// The MSCP board of uha_model.h.
#include "tests/host/dev/storage/uha_model.h"

#include <algorithm>

#include "core/lib/libkern.h"
#include "tests/host/support/intr_model.h"

namespace storagetest {

namespace {
// Plays the board's side of the mailbox protocol on bytes in DMA memory. The driver writes an MSCP
// address to port 8 and rings port 1; execute() then decodes the MSCP, runs its command on a unit
// and either holds it or passes it to end_mscp(). Finished addresses queue in done_, where port 12
// shows the front one and port 3 acknowledges it. All multi-byte fields are read low byte first,
// whatever the host's order.
uint32_t get4(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
}  // namespace

void uha_model::attach() {
    hosted::ports_attach(base, uint16_t(base + 15),
                         {[this](uint16_t port, int w) -> uint32_t { return in(uint16_t(port - base), w); },
                          [this](uint16_t port, uint32_t v, int w) { out(uint16_t(port - base), v, w); }});
}

uint32_t uha_model::in(uint16_t port, int width) {
    switch (port) {
    case 1:
        if (now_us < ready_at_) return 0;
        return busy ? 0x80 | ready_doorbell : ready_doorbell;
    case 3: return done_.empty() ? 0 : 0x80;
    case 4: return id0;
    case 5: return id1;
    case 6: return config1;
    case 7: return config2;
    case 12:
        EXPECT_EQ(width, 4);
        return done_.empty() ? 0 : done_.front();
    default: return 0;
    }
}

void uha_model::out(uint16_t port, uint32_t v, int width) {
    switch (port) {
    case 0: lmask = uint8_t(v); break;
    case 1:
        doorbells.push_back(uint8_t(v));
        if (v == 0xc0) {
            ++resets;
            // With the clock at 1000 and the default 50000, the doorbell reads 0 until 51000. The
            // maximum value is a time the clock does not reach, so a hanging reset never ends.
            ready_at_ = reset_hangs ? UINT64_MAX : now_us + reset_us;
            held.clear();
            done_.clear();
        } else if (now_us < ready_at_ || busy) {
            break;                         // not listening
        } else if (v == 0x01) {
            execute(ogm_);
        } else if (v == 0x10 && !ignore_abort) {
            auto it = std::find(held.begin(), held.end(), ogm_);
            if (it != held.end()) {
                held.erase(it);
                // An aborted MSCP is posted without any status written to it, so the driver finds
                // the status bytes as they were.
                post(ogm_);
            }
        }
        break;
    case 2: smask = uint8_t(v); break;
    case 3:
        if ((v & 0x01) && !done_.empty()) done_.pop_front();
        // The line is raised again for the next waiting MSCP, as one edge announces only one of
        // them.
        if (!done_.empty()) hosted::intr_raise_line(irq);
        break;
    case 8:
        EXPECT_EQ(width, 4);
        ogm_ = v;
        break;
    default: break;
    }
}

void uha_model::post(uint32_t mscp) {
    done_.push_back(mscp);
    hosted::intr_raise_line(irq);          // last: the handler may run at once
}

void uha_model::finish_held(uint32_t mscp) {
    auto it = std::find(held.begin(), held.end(), mscp);
    if (it == held.end()) return;
    held.erase(it);
    execute(mscp);
}

void uha_model::end_mscp(uint32_t addr, uint8_t host, uint8_t target, const std::vector<uint8_t>* sense) {
    // The result is used unchecked because execute() has already resolved the same address and
    // length.
    uint8_t* m = dma->host(addr, 332);
    m[30] = host;
    m[31] = target;
    if (sense != nullptr) {
        uint32_t len = std::min<uint32_t>(m[16], 32);
        if (uint8_t* s = dma->host(get4(m + 32), len))
            memcpy(s, sense->data(), len);
        else
            ++bad_addresses;
    }
    // Status and sense must be in memory by now, since posting may run the driver's handler at
    // once.
    post(addr);
}

void uha_model::execute(uint32_t addr) {
    uint8_t* m = dma->host(addr, 332);
    if (m == nullptr || (m[0] & 0x40) == 0) {
        ++bad_addresses;
        return;
    }
    // Target in the low three bits, lun in the top three: 0x21 is target 1, lun 1.
    int opcode = m[0] & 7, target = m[1] & 7, lun = m[1] >> 5;
    if (opcode == 4) {
        end_mscp(addr, 0, 0, nullptr);
        return;
    }
    if (target == (config2 & 7) || !units[size_t(target)].present || lun != 0) {
        end_mscp(addr, 0x91, 0, nullptr);
        return;
    }
    // Twelve bytes from offset 18 end at 29, just below the status bytes at 30 and 31, however
    // large the length byte is.
    std::vector<uint8_t> cdb(m + 18, m + 18 + std::min<int>(m[17], 12));
    fw_segments segs;
    if (m[0] & 0x80) {
        int n = m[15];
        sg_counts.push_back(n);
        data_lengths.push_back(get4(m + 6));
        uint8_t* sg = dma->host(get4(m + 2), uint32_t(n) * 8);
        if (sg == nullptr) ++bad_addresses;
        for (int i = 0; sg != nullptr && i < n; ++i) {
            uint32_t a = get4(sg + 8 * i), l = get4(sg + 8 * i + 4);
            uint8_t* p = dma->host(a, l, false);
            if (p == nullptr) {
                ++bad_addresses;
                // A bad segment is counted and left out; the command still runs with the others.
                continue;
            }
            segs.push_back({p, l});
        }
    }
    fw_result r = fw_execute(units[size_t(target)], cdb, segs);
    if (r.held) {
        held.push_back(addr);
        return;
    }
    end_mscp(addr, r.host_stat, r.target_stat, r.sense.empty() ? nullptr : &r.sense);
}

}  // namespace storagetest
