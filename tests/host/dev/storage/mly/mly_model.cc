// The Mylex controller of mly_model.h.
#include "tests/host/dev/storage/mly/mly_model.h"

#include "tests/host/support/intr_model.h"

#include <algorithm>
#include <cstring>

#include "dev/scsipi/scsipi_all.h"

namespace mlytest {

namespace {
// Plays the controller behind the port model: attach() routes port accesses to in() and out(), and
// a doorbell write there makes the model fetch packets. One comes from the register mailbox, or
// take_mailboxes() empties the memory ring; run() carries each out, and its result goes to
// complete(), or into held while hold is set. Request 0x8e supplies the ring addresses and sets
// mmbox, which moves complete() from the status registers to the status ring. Addresses in packets
// are used directly as host pointers.
uint8_t* at(uint64_t addr) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(addr)); }
// The top byte is widened before its shift, because 0x80 or more shifted by 24 as an int would run
// into the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }

// Register offsets for one hardware interface. truth is XORed into doorbell and error values as
// they are read, so with 0xff a pending 0x01 reads as 0xfe; written values are taken as they are.
struct regs {
    uint32_t cmd, sts, idbr, odbr, err;
    uint8_t truth;
};
constexpr regs REGS[2] = {{0x10, 0x18, 0x20, 0x2c, 0x2e, 0x00}, {0x50, 0x58, 0x60, 0x61, 0x63, 0xff}};
}  // namespace

void mly_model::attach() {
    for (auto& c : chans) c.init(&scsi_bustype, 16, 1, 7);
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(p - base, w); },
                          [this](uint16_t p, uint32_t v, int w) { out(p - base, v, w); }});
}

// Also called when the mask is written, so a completion posted while interrupts were masked is
// delivered once the mask becomes 0xfb.
void mly_model::raise() {
    if (imask == 0xfb && odbr_ != 0) hosted::intr_raise_line(irq);
}

uint32_t mly_model::in(uint32_t off, int width) {
    const regs& r = REGS[hwif];
    if (off == r.idbr) {
        uint8_t v = 0;
        if (never_ready || init_polls > 0) {
            v |= 0x02;
            // Each read uses up one poll: with init_polls at 20 the bit shows on twenty reads and
            // is clear on the next, unless never_ready keeps it set.
            if (init_polls > 0) --init_polls;
        }
        return v ^ r.truth;
    }
    if (off == r.odbr) return odbr_ ^ r.truth;
    if (off == r.err) {
        if (messages.empty()) return 0x08 ^ r.truth;
        uint8_t code = messages.front();
        messages.pop_front();
        return code ^ r.truth;             // bit 3 clear after polarity: a message
    }
    if (off >= r.sts && off < r.sts + 8) {
        uint32_t v = 0;
        memcpy(&v, hm_status_ + (off - r.sts), static_cast<size_t>(width));
        return v;
    }
    if (off >= r.cmd && off < r.cmd + 8) return reinterpret_cast<uint8_t*>(cmd_mbox_)[off - r.cmd];
    return 0;
}

void mly_model::out(uint32_t off, uint32_t v, int width) {
    const regs& r = REGS[hwif];
    if (off == 0x34) {
        imask = static_cast<uint8_t>(v);
        raise();
        return;
    }
    if (off >= r.cmd && off < r.cmd + 8 && width == 4) {
        cmd_mbox_[(off - r.cmd) / 4] = v;
        return;
    }
    if (off == r.odbr) {
        // Writing a one clears that bit: 0x02 acknowledges the status ring and leaves a pending
        // 0x01 alone.
        odbr_ &= static_cast<uint8_t>(~v);
        return;
    }
    if (off != r.idbr) return;
    idbr_writes.push_back(static_cast<uint8_t>(v));
    if (v == 0x01) {                       // a packet in the register mailbox
        // Only the first mailbox word is used as the address, so the packet must lie below 4 GiB.
        uint8_t* pkt = at(cmd_mbox_[0]);
        packets.emplace_back(pkt, pkt + 64);
        mailbox_index.push_back(-1);
        mly_completion c = run(pkt);
        // The command has already run by now; hold delays only the report of it.
        if (hold) {
            held.push_back(c);
            return;
        }
        complete(c);
    } else if (v == 0x10 && !stall) {
        // Under stall the write is merely recorded in idbr_writes. The packets stay in their
        // mailboxes until a later doorbell write or a direct call takes them.
        take_mailboxes();
    }
}

void mly_model::take_mailboxes() {
    if (cmd_boxes_ == nullptr) return;
    for (int n = 0; n < 64; ++n) {
        uint8_t* box = cmd_boxes_ + 64 * cmd_idx_;
        // The first word holds the slot, opcode and flags, and zero there marks an empty mailbox.
        // The packet is copied out before this word is cleared, since clearing it lets the driver
        // refill the mailbox.
        if (le32(box) == 0) break;
        std::vector<uint8_t> pkt(box, box + 64);
        put32(box, 0);                     // the mailbox is free again
        packets.push_back(pkt);
        mailbox_index.push_back(cmd_idx_);
        // The index moves on, from 63 back to 0, before the command completes: complete() can run
        // the interrupt handler, which may queue more packets and enter this method again.
        cmd_idx_ = (cmd_idx_ + 1) % 64;
        // The packet as the driver keeps it (the sense buffer is the driver's copy).
        uint8_t* own = at(le64(pkt.data() + 8));
        mly_completion c = run(own);
        if (hold) held.push_back(c);
        else complete(c);
    }
}

// The status is stored before the doorbell bit is set and the line raised, because the handler may
// run inside raise() and read it. Bit 0x01 announces the status registers, 0x02 a ring entry.
void mly_model::complete(mly_completion c) {
    ++completions_posted;
    if (!mmbox) {
        put16(hm_status_, c.slot);
        hm_status_[2] = c.status;
        hm_status_[3] = c.sense;
        put32(hm_status_ + 4, c.resid);
        odbr_ |= 0x01;
    } else {
        uint8_t* st = sts_boxes_ + 8 * sts_idx_;
        put16(st, c.slot);
        st[2] = c.status;
        st[3] = c.sense;
        put32(st + 4, c.resid);
        sts_idx_ = (sts_idx_ + 1) % 512;
        odbr_ |= 0x02;
    }
    raise();
}

void mly_model::release(int n) {
    // The default of -1 counts away from zero, so it empties the queue, while release(2) posts at
    // most two. Each entry is popped before it is posted, as the handler may add new ones.
    while (!held.empty() && n-- != 0) {
        mly_completion c = held.front();
        held.pop_front();
        complete(c);
    }
}

void mly_model::log_event(uint32_t code, uint8_t chan, uint8_t target, uint8_t lun, uint8_t key, uint8_t asc,
                          uint8_t ascq) {
    std::vector<uint8_t> e(64, 0);
    put32(e.data() + 8, code);
    e[13] = chan;
    e[14] = target;
    e[15] = lun;
    e[26] = key;
    e[36] = asc;
    e[37] = ascq;
    // The record is filed under the old number, so next_event is one past the newest event; after
    // 0xffffffff it wraps to 0.
    event_log[next_event++] = e;
    ++health_change;
    // The health buffer is known only after request 0x8e. The counters sit at the same offsets, 16
    // and 40, as in the reply to request 0x11.
    if (health_ != nullptr) {
        put32(health_ + 16, health_change);
        put32(health_ + 40, next_event);
    }
}

// Copies between `buf` and the packet's data: its two inline entries, or its external list.
void mly_model::move(const uint8_t* pkt, uint8_t* buf, size_t n, bool to_host) {
    // An entry is 16 bytes, address then length. With flag 0x08 the inline area holds instead the
    // count, at 32, and the address of the external list, at 40.
    const uint8_t* sg = pkt + 32;
    int count = 2;
    if (pkt[3] & 0x08) {
        count = le16(pkt + 32);
        sg = at(le64(pkt + 40));
    }
    size_t off = 0;
    for (int i = 0; i < count && off < n; ++i) {
        uint64_t a = le64(sg + 16 * i), len = le64(sg + 16 * i + 8);
        // The last entry is cut to what remains: 1024 bytes over entries of 512 and 4096 copy 512
        // and 512.
        size_t k = std::min<size_t>(static_cast<size_t>(len), n - off);
        if (k && to_host) memcpy(at(a), buf + off, k);
        else if (k) memcpy(buf + off, at(a), k);
        off += k;
    }
}

mly_completion mly_model::run(uint8_t* pkt) {
    uint16_t slot = le16(pkt);
    uint32_t size = le32(pkt + 4);
    uint8_t op = pkt[2];
    if (op == 0x20) {
        // At least 1024 bytes, because the replies fill fields as far as 0xd1 however little was
        // asked for; move() then hands over only size bytes.
        std::vector<uint8_t> d(std::max<uint32_t>(size, 1024), 0);
        uint8_t sub = pkt[21];
        switch (sub) {
        case 0x01:
            // These bytes print as firmware 6.00-7-00, and the date bytes 20, 1, 4 and 25 as
            // 20010425.
            d[0x40] = 6;
            d[0x41] = 0;
            d[0x42] = 7;
            d[0x43] = 0;
            d[0x44] = 25;                  // day
            d[0x45] = 4;                   // month
            d[0x46] = 20;
            d[0x47] = 1;
            put16(&d[0xae], max_commands);
            d[0xb0] = phys_channels;
            d[0xb1] = virt_channels;
            put16(&d[0xd0], 32);
            break;
        case 0xd0: d[0x40] = own_id; break;
        case 0x11:
            put32(&d[16], health_change);
            put32(&d[40], next_event);
            break;
        case 0x8e:
            health_ = at(le64(pkt + 24));
            cmd_boxes_ = at(le64(pkt + 32));
            sts_boxes_ = at(le64(pkt + 40));
            mmbox = true;
            // mmbox is already set when this result reaches complete(), so the answer to this very
            // request arrives in the status ring.
            return {slot, 0, 0, 0};
        case 0x91: return {slot, 0, 0, 0};
        case 0x15: {
            // The number is split: its high half is big-endian in bytes 16 and 17, its low half
            // little-endian in 22 and 23. 0xfffffffe arrives as ff ff, then fe ff.
            uint32_t n = uint32_t(pkt[16]) << 24 | uint32_t(pkt[17]) << 16 | le16(pkt + 22);
            auto it = event_log.find(n);
            if (it == event_log.end()) return {slot, 0x01, 0, size};
            std::copy(it->second.begin(), it->second.end(), d.begin());
            break;
        }
        case 0x05: {
            int ch = pkt[18], t = pkt[17];
            auto it = pdevs.find({ch, t});
            if (it == pdevs.end()) return {slot, 0x02, 0, size};
            d[1] = static_cast<uint8_t>(ch);
            d[2] = static_cast<uint8_t>(t);
            d[6] = it->second.state;
            d[7] = it->second.width;
            put16(&d[8], it->second.speed);
            put16(&d[0x20], it->second.tags);
            break;
        }
        case 0x03: {
            int ld = pkt[16] | pkt[17] << 8;
            auto it = ldevs.find(ld);
            if (it == ldevs.end()) return {slot, 0x02, 0, size};
            d[4] = it->second.state;
            d[5] = it->second.raid;
            put16(&d[12], static_cast<uint16_t>(ld));
            break;
        }
        default: return {slot, 0x01, 0, size};
        }
        move(pkt, d.data(), size, true);
        return {slot, 0, 0, 0};
    }
    if (op != 0x04) return {slot, 0x01, 0, size};
    int lun = pkt[16], target = pkt[17], ch = pkt[18];
    if (ch >= 6 || target >= 16) return {slot, 0x02, 0, size};
    scsipi_test::mem_unit& u = chans[ch].unit(target, lun);
    if (!u.present) return {slot, 0x02, 0, size};
    bool out = (pkt[3] & 0x10) != 0;
    std::vector<uint8_t> data(size);
    if (out) move(pkt, data.data(), size, false);
    scsipi_periph p{};
    p.target = target;
    p.lun = lun;
    scsipi_xfer xs{};
    xs.periph = &p;
    // At most 10 CDB bytes fit in the packet, in 22 to 31, because the transfer list starts at 32.
    std::vector<uint8_t> cdb(pkt + 22, pkt + 22 + std::min<int>(pkt[21], 10));
    xs.cmd = cdb.data();
    xs.cmd_len = static_cast<int>(cdb.size());
    xs.data = data.data();
    xs.data_len = static_cast<int>(size);
    xs.control = out ? XFER_DATA_OUT : XFER_DATA_IN;
    chans[ch].autosense = true;
    chans[ch].execute(&xs);
    // Checked after the command has run, so a write that ends with an overridden status has still
    // reached the unit.
    if (status_override != 0) return {slot, status_override, 0, size};
    if (xs.error == XERR_SENSE) {
        // The sense goes into the driver's sense buffer: the packet itself.
        memcpy(at(le64(pkt + 8)), &xs.sense, std::min<size_t>(pkt[20], 32));
        // The reported length is independent of the copy above, which is at most 32 bytes: an
        // override of 255 claims far more than was written.
        uint8_t len = sense_override >= 0 ? static_cast<uint8_t>(sense_override) : 18;
        return {slot, 0x02, len, size};
    }
    if (xs.error != XERR_NONE) return {slot, 0x08, 0, size};
    // A short read hands over only the bytes that arrived: size less the residue.
    if (!out) move(pkt, data.data(), size - static_cast<size_t>(xs.resid), true);
    return {slot, 0, 0, static_cast<uint32_t>(xs.resid)};
}

}  // namespace mlytest
