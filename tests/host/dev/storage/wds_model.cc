// The wds board of wds_model.h.
#include "tests/host/dev/storage/wds_model.h"

#include <algorithm>

#include "core/lib/libkern.h"
#include "tests/host/support/intr_model.h"

namespace storagetest {

namespace {
// Three bytes, highest first, the order of the board's 24-bit addresses and lengths: 03 50 00
// reads as 0x035000.
uint32_t get3(const uint8_t* p) { return uint32_t(p[0]) << 16 | p[1] << 8 | p[2]; }
void put3(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}
// Bytes of a whole command by its first byte; 0: not a command.
size_t command_length(uint8_t op) {
    // The low four bits name the outgoing mailbox, so start() gets 0 to 15.
    if (op >= 0x80 && op < 0x90) return 1;
    switch (op) {
    case 0x00: case 0x02: case 0x04: return 1;
    case 0x01: return 10;
    default: return 0;
    }
}
}  // namespace

void wds_model::attach() {
    // The handlers keep `this`: a model must stay where it is while its ports are attached.
    hosted::ports_attach(base, uint16_t(base + 7),
                         {[this](uint16_t port, int) -> uint32_t { return in(uint16_t(port - base)); },
                          [this](uint16_t port, uint32_t v, int) { out(uint16_t(port - base), uint8_t(v)); }});
}

uint8_t wds_model::in(uint16_t port) {
    switch (port) {
    case 0: {
        uint8_t s = 0;
        if (irqstat_ != 0) s |= 0x80;
        // Time moves only through advance(), so a caller polling this bit must go through the
        // wrapped delay() between reads or it never comes.
        if (!stuck && now_us >= ready_at_) s |= 0x40;
        if (rejected_) s |= 0x20;
        if (inited && !never_initialised) s |= 0x10;
        return s;
    }
    case 1: return irqstat_;
    default: return 0;
    }
}

void wds_model::out(uint16_t port, uint8_t v) {
    switch (port) {
    case 0:
        // Every byte makes the port busy, a rejected one too. Readiness is only reported in bit
        // 0x40; a byte written early is still taken.
        ready_at_ = now_us + byte_us;
        command_byte(v);
        break;
    case 1:
        if (v == 0) irqstat_ = 0;
        break;
    case 2:
        hcr = v;
        // Both low bits together are the reset. It forgets a half-sent command and all held SCBs,
        // so those never end by themselves, and `inited` stays false until the next initialise
        // command. The line is not raised.
        if ((v & 0x03) == 0x03) {
            ++resets;
            inited = mfree_intr = rejected_ = false;
            cmd_.clear();
            held.clear();
            late_.clear();
            mbi_ptr_ = 0;
            irqstat_ = diag;               // the self-test's result, until acknowledged
        }
        break;
    default: break;
    }
}

void wds_model::command_byte(uint8_t v) {
    // Only a first byte can be rejected; the next first byte clears the mark.
    if (cmd_.empty()) {
        rejected_ = false;
        if (command_length(v) == 0) {
            rejected_ = true;
            return;
        }
    }
    cmd_.push_back(v);
    if (cmd_.size() < command_length(cmd_[0])) return;
    std::vector<uint8_t> c;
    c.swap(cmd_);
    commands.push_back(c);
    uint8_t op = c[0];
    if (op == 0x01) {
        mbox_addr = get3(&c[5]);
        // Any other mailbox count leaves the board uninitialised, and start commands are then
        // rejected.
        inited = c[8] == 16 && c[9] == 16;
        mbi_ptr_ = 0;
        if (irqstat_ == diag) irqstat_ = 0;
    } else if (op == 0x04) {
        mfree_intr = true;
    } else if (op >= 0x80) {
        if (!inited) {
            rejected_ = true;
            return;
        }
        start(op - 0x80);
    }
}

void wds_model::start(int n) {
    // Mailbox n is four bytes at 4 * n, a status byte and then the SCB address; n = 3 lies at
    // offset 12. Status 1 means ready to start, anything else is ignored.
    uint8_t* e = dma->host(mbox_addr + uint32_t(n) * 4, 4);
    if (e == nullptr || e[0] != 1) return;
    uint32_t addr = get3(e + 1);
    // The mailbox is freed before the SCB runs, because execute() can end in an interrupt whose
    // handler uses the ring again.
    if (late_mbo_release)
        late_.push_back(n);
    else
        e[0] = 0;
    execute(addr);
}

void wds_model::raise(uint8_t type) {
    irqstat_ = type;
    hosted::intr_raise_line(irq);          // last: the handler may run at once
}

void wds_model::post(uint32_t scb, uint8_t stat) {
    // The incoming ring follows the 16 outgoing mailboxes, at 16 * 4 = 64. With the pointer at 1
    // and a skip of 5 the entry goes to 6, and the next one to 7.
    int idx = (mbi_ptr_ + mbi_skip) % 16;
    mbi_skip = 0;
    uint8_t* e = dma->host(mbox_addr + 64 + uint32_t(idx) * 4, 4);
    put3(e + 1, scb);
    e[0] = stat;
    // The pointer moves before raise(), since a handler run at once may start a command that posts
    // again.
    mbi_ptr_ = (idx + 1) % 16;
    raise(0xc0);
}

void wds_model::release_mbos() {
    for (int n : late_) dma->host(mbox_addr + uint32_t(n) * 4, 4)[0] = 0;
    late_.clear();
    // The request for this interrupt holds for one release only.
    if (mfree_intr) {
        mfree_intr = false;
        raise(0x80);
    }
}

void wds_model::finish_held(uint32_t scb) {
    auto it = std::find(held.begin(), held.end(), scb);
    if (it == held.end()) return;
    // Taken off the list first, and with hang_target off, or execute() would hold the SCB again.
    held.erase(it);
    int saved = hang_target;
    hang_target = -1;
    execute(scb);
    hang_target = saved;
}

void wds_model::execute(uint32_t addr) {
    uint8_t* s = dma->host(addr, 166);
    if (s == nullptr) {
        ++bad_addresses;
        return;
    }
    if (s[0] == 0x8c) {
        if (!answer_revision) return;
        s[1] = rev_major;
        s[2] = rev_minor;
        size_t n = strlen(rev_text);
        memcpy(s + 3, rev_text, n);
        s[3 + n] = 0;
        post(addr, 1);
        return;
    }
    int target = s[1] >> 5, lun = s[1] & 7;
    // Target 7 is the board's own id; byte 1 is the target in the top three bits and the lun
    // below, 0x20 being target 1, lun 0.
    if (target == 7 || !units[size_t(target)].present || lun != 0) {
        post(addr, 4);
        return;
    }
    if (target == hang_target) {
        held.push_back(addr);
        return;
    }
    // The top three bits of the opcode give the length: 0x00 is 6 bytes, 0x28 (group 1) is 10,
    // 0xa8 (group 5) is 12.
    std::vector<uint8_t> cdb(s + 2, s + 2 + ((s[2] >> 5) == 0 ? 6 : (s[2] >> 5) == 5 ? 12 : 10));
    fw_segments segs;
    uint32_t len = get3(s + 16), a = get3(s + 19);
    // For a list, `len` counts bytes of six-byte entries, length then address: 18 means three. A
    // piece with a bad address is counted and left out, and the rest still move.
    if (s[0] == 0x01) {
        sg_counts.push_back(int(len / 6));
        uint8_t* sg = dma->host(a, len);
        if (sg == nullptr) ++bad_addresses;
        for (uint32_t i = 0; sg != nullptr && i < len / 6; ++i) {
            uint32_t l = get3(sg + 6 * i), p = get3(sg + 6 * i + 3);
            if (uint8_t* h = dma->host(p, l, false))
                segs.push_back({h, l});
            else
                ++bad_addresses;
        }
    } else if (len != 0) {
        sg_counts.push_back(0);
        if (uint8_t* h = dma->host(a, len, false))
            segs.push_back({h, len});
        else
            ++bad_addresses;
    }
    fw_result r = fw_execute(units[size_t(target)], cdb, segs);
    if (r.held) {
        held.push_back(addr);
        return;
    }
    // Checked after fw_execute(), so the disk has already acted on the command, and before its own
    // result, which this overrides.
    if (venderr_next) {
        s[15] = *venderr_next;
        s[14] = scsi_status_next;
        venderr_next.reset();
        post(addr, 2);
        return;
    }
    if (r.host_stat != 0) {                // the board's own error: the mailbox status
        post(addr, r.host_stat);
        return;
    }
    if (r.target_stat != 0) {
        s[14] = r.target_stat;
        s[15] = 0x01;
        post(addr, 2);
        return;
    }
    post(addr, 1);
}

}  // namespace storagetest
