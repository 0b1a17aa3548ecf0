// The firmware command interface of mbox_port_model.h.
#include "tests/host/dev/storage/mbox_port_model.h"

#include <algorithm>

#include "tests/host/support/intr_model.h"

namespace storagetest {

// Plays the board's side of its I/O ports as a small state machine, with the derived board
// supplying what commands and blocks do. Bytes written to the command port gather in `cmd_` until
// the parameters are complete, then run() gives the reply, which the host drains byte by byte. The
// start command instead walks the outgoing ring, hands blocks to execute(), and results come back
// through post(). The port handlers capture `this`, so the model must keep its address while
// attached. A board reset forgets the rings, and scan() does nothing until init_rings() is called
// again.
void mbox_port_model::attach() {
    hosted::ports_attach(base, uint16_t(base + 3),
                         {[this](uint16_t port, int) -> uint32_t { return in(uint16_t(port - base)); },
                          [this](uint16_t port, uint32_t v, int) { out(uint16_t(port - base), uint8_t(v)); }});
}

uint8_t mbox_port_model::in(uint16_t port) {
    switch (port) {
    case 0: {
        if (!ready_()) return 0x80;        // self-test running
        // `ready_status` shows only in the untouched idle state. Its default 0x30 equals what the
        // bits below would give there (0x10 | 0x20); another value lets a test present a wrong
        // status.
        if (!busy_ && reply_.empty() && !inited_ && !invalid_) return ready_status;
        uint8_t s = 0;
        if (!busy_ && reply_.empty()) s |= 0x10;
        if (!inited_) s |= 0x20;
        if (busy_ && !cmd_.empty()) {
            auto f = faults.find(cmd_[0]);
            // `cmd_` counts the opcode too, so stall_param 1 stalls before the first parameter
            // byte and 2 before the second.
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
        // Completion waits for the last reply byte to be read. A reply that was cut short leaves
        // `finish_pending_` false, so draining it ends nothing.
        if (reply_.empty() && finish_pending_) {
            finish_pending_ = false;
            busy_ = false;
            intr_ |= 0x84;
        }
        return b;
    }
    case 2: return intr_;
    default: return in_other(port);
    }
}

void mbox_port_model::out(uint16_t port, uint8_t v) {
    if (port == 0) {
        if (v & 0x80) {
            reset();
        } else if (v & 0x40) {
            // An interface reset drops only the command in progress: the rings, the held blocks
            // and `intr_` survive it.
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
    // 0x02 starts a scan only when no command or reply is outstanding; during a command the same
    // byte is taken as a parameter. Scans are not recorded in `opcodes`.
    if (!busy_ && v == 0x02 && reply_.empty()) {
        scan();
        return;
    }
    command_byte(v);
}

void mbox_port_model::reset() {
    ++resets;
    // With dead_after_resets at 1, the first reset comes ready after `ready_after_us` and the
    // second never does; at 0 even the first stays dead. Time moves only through `now_us`.
    ready_at_ = dead_after_resets >= 0 && resets > dead_after_resets ? UINT64_MAX : now_us + ready_after_us;
    inited_ = busy_ = finish_pending_ = invalid_ = false;
    cmd_.clear();
    reply_.clear();
    intr_ = 0;
    mbo_intr = false;
    held.clear();
    late_.clear();
    mbo_ptr_ = mbi_ptr_ = 0;
    mbox_count = 0;
    on_reset();
}

void mbox_port_model::command_byte(uint8_t v) {
    if (!busy_) {
        int n = params(v);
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
        // The byte is dropped and `busy_` stays set, so only an interface or board reset gets out
        // of the stall.
        if (f != faults.end() && f->second.stall_param == int(cmd_.size())) return;
        if (cmd_.size() > need_) return;   // replies pending: not a parameter
        cmd_.push_back(v);
    }
    // A full command is the opcode plus `need_` bytes: with two parameters it runs at size 3, and
    // with none it runs as soon as the opcode arrives.
    if (cmd_.size() == need_ + 1) run_command();
}

void mbox_port_model::run_command() {
    commands.push_back(cmd_);
    uint8_t op = cmd_[0];
    std::vector<uint8_t> r = run(cmd_);
    mbox_cmd_fault f;
    if (auto it = faults.find(op); it != faults.end()) f = it->second;
    if (f.reply_bytes >= 0 && size_t(f.reply_bytes) < r.size()) {
        r.resize(size_t(f.reply_bytes));
        reply_.assign(r.begin(), r.end());
        return;                            // the rest never comes; the board stays busy
    }
    reply_.assign(r.begin(), r.end());
    // Without a reply the interface goes idle but 0x84 never appears; with one it stays busy even
    // after the reply is read.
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

void mbox_port_model::init_rings(uint32_t addr, int count) {
    mbox_count = count;
    mbox_addr = addr;
    inited_ = count > 0;
    mbo_ptr_ = mbi_ptr_ = 0;
}

// The incoming ring follows the outgoing one directly: with 8 entries of 4 bytes, incoming entry 0
// lies 32 bytes past `mbox_addr`.
uint8_t* mbox_port_model::entry(bool incoming, int idx) const {
    return mem(mbox_addr + uint32_t((incoming ? mbox_count : 0) + idx) * layout_.size, layout_.size);
}

uint32_t mbox_port_model::entry_addr(const uint8_t* e) const {
    const uint8_t* p = e + layout_.addr;
    if (layout_.big_endian_24) return uint32_t(p[0]) << 16 | p[1] << 8 | p[2];
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

void mbox_port_model::scan() {
    if (hold || !inited_) return;
    for (int i = 0; i < mbox_count; ++i) {
        uint8_t* e = entry(false, mbo_ptr_);
        if (e == nullptr || e[layout_.code] == 0) break;
        if (std::find(late_.begin(), late_.end(), mbo_ptr_) != late_.end()) break;   // taken already
        int idx = mbo_ptr_;
        // The pointer moves before the entry is taken, because a block that ends at once raises
        // the interrupt and the handler may start another scan from inside take(). The first free
        // entry ends the walk; it is not skipped.
        mbo_ptr_ = (mbo_ptr_ + 1) % mbox_count;
        take(idx);
    }
}

void mbox_port_model::take(int idx) {
    uint8_t* e = entry(false, idx);
    uint8_t action = e[layout_.code];
    uint32_t addr = entry_addr(e);
    mbo_actions.push_back(action);
    // An entry on `late_` keeps its nonzero code, so scan() needs that list to avoid running it
    // twice. Otherwise the entry is freed before execute(), whose interrupt may let the host
    // refill it.
    if (late_mbo_release)
        late_.push_back(idx);
    else
        e[layout_.code] = 0;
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

void mbox_port_model::post(uint32_t block, uint8_t code) {
    // `mbox_count` is the divisor, so the rings must be set up first. With the pointer at 2 and a
    // skip of 1 in a ring of 8, the block lands in entry 3 and the next goes to 4; the skip
    // applies once.
    int idx = (mbi_ptr_ + mbi_skip) % mbox_count;
    mbi_skip = 0;
    uint8_t* e = entry(true, idx);
    uint8_t* p = e + layout_.addr;
    if (layout_.big_endian_24) {
        p[0] = uint8_t(block >> 16);
        p[1] = uint8_t(block >> 8);
        p[2] = uint8_t(block);
    } else {
        for (int i = 0; i < 4; ++i) p[i] = uint8_t(block >> (8 * i));
    }
    e[layout_.code] = code;
    mbi_ptr_ = (idx + 1) % mbox_count;
    raise(0x01);
}

void mbox_port_model::release_mbos() {
    for (int idx : late_) entry(false, idx)[layout_.code] = 0;
    late_.clear();
    if (mbo_intr) raise(0x02);
}

void mbox_port_model::finish_held(uint32_t block) {
    auto it = std::find(held.begin(), held.end(), block);
    if (it == held.end()) return;
    // Removed before it runs, since execute() may put the block back on `held`. An address that is
    // not held is ignored.
    held.erase(it);
    execute(block);
}

void mbox_port_model::raise(uint8_t bits) {
    intr_ |= uint8_t(0x80 | bits);
    hosted::intr_raise_line(irq);          // last: the handler may run at once
}

}  // namespace storagetest
