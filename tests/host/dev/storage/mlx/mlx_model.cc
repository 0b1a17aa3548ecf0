// The Mylex controller of mlx_model.h.
#include "tests/host/dev/storage/mlx/mlx_model.h"

#include "tests/host/support/intr_model.h"

#include <algorithm>
#include <cstring>

namespace mlxtest {

namespace {
// Turns port writes into commands and their answers into port reads. Bytes written to the mailbox
// gather in mbox until the inbound doorbell makes doorbell_in record them as a post, run the
// command at once and queue its ident and status on done, or on held while hold is set. Reads show
// the front of done, and an outbound doorbell write drops it to uncover the next. Bus addresses
// are cast straight to pointers, so the buffers a command names must lie in the low 4 GB of the
// process.
uint8_t* at(uint32_t busaddr) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(busaddr)); }
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

int mlx_model::mailbox_base() const { return version == 4 ? 0x1000 : version == 5 ? 0x50 : 0x00; }
int mlx_model::idbr() const { return version == 4 ? 0x20 : version == 5 ? 0x60 : 0x40; }
int mlx_model::odbr() const { return version == 4 ? 0x2c : version == 5 ? 0x61 : 0x41; }
int mlx_model::ier() const { return version == 4 ? 0x34 : version == 5 ? 0x34 : 0x43; }
int mlx_model::slot_reg() const { return version == 4 ? 0x1018 : version == 5 ? 0x5d : 0x0d; }
int mlx_model::status_reg() const { return version == 4 ? 0x101a : version == 5 ? 0x5e : 0x0e; }
int mlx_model::fwerror_reg() const { return version == 4 ? 0x103f : version == 5 ? 0x63 : 0x3f; }

void mlx_model::attach() {
    // The last port handed over is 0x90ff, which takes in version 4's mailbox at 0x9000. Both
    // callbacks hold this, so the model must neither move nor die while they can still be called.
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(p - base, w); },
                          [this](uint16_t p, uint32_t v, int w) { out(p - base, v, w); }});
}

// The reference points into the drives vector, so a later add_drive may leave it dangling.
mlx_drive& mlx_model::add_drive(uint32_t sectors, uint8_t state, uint8_t raid) {
    mlx_drive& d = drives.emplace_back();
    d.sectors = sectors;
    d.state = state;
    d.raid = raid;
    d.media.resize(size_t(sectors) * 512);
    // 512 * 11 is a multiple of 256, so the first term alone would repeat in each sector; i / 512
    // tells neighbouring sectors apart and the drive count tells drives apart. Sector 0 of the
    // first drive begins with 1, its sector 1 with 2.
    for (size_t i = 0; i < d.media.size(); ++i) d.media[i] = static_cast<uint8_t>(i * 11 + i / 512 + drives.size());
    return d;
}

std::vector<const mlx_model::post*> mlx_model::posts_of(uint8_t cmd) const {
    std::vector<const post*> v;
    for (const post& p : posts)
        if (p.mbox[0] == cmd) v.push_back(&p);
    return v;
}

uint32_t mlx_model::in(int reg, int) {
    // Computed before the countdown below, so the read that takes init_busy_reads from 1 to 0
    // still answers busy: a value of 2 gives two busy reads.
    bool initialising = init_never_done || !fw_messages.empty() || init_busy_reads > 0;
    if (reg == idbr()) {
        uint32_t v = 0;
        if (version == 5) {
            if (!busy_now()) v |= 0x01;
            if (!initialising) v |= 0x02;
        } else {
            if (busy_now()) v |= 0x01;
            if (initialising) v |= 0x02;
        }
        // The countdown waits until the handshake was started and the messages are all
        // acknowledged.
        if (fw_messages.empty() && init_busy_reads > 0 && started) --init_busy_reads;
        return v;
    }
    if (reg == odbr()) return done.empty() ? 0 : 1;
    // 0x04 marks a waiting message, so one with error 0x00 still reads as nonzero.
    if (reg == fwerror_reg()) return fw_messages.empty() ? 0 : (fw_messages.front().error | 0x04);
    if (reg == slot_reg()) return done.empty() ? 0xff : done.front().first;
    if (reg == status_reg()) return done.empty() ? 0xffff : done.front().second;
    if (reg == mailbox_base() && !fw_messages.empty()) return fw_messages.front().p1;
    if (reg == mailbox_base() + 1 && !fw_messages.empty()) return fw_messages.front().p2;
    return 0;
}

void mlx_model::out(int reg, uint32_t v, int) {
    int mb = mailbox_base();
    if (reg >= mb && reg < mb + 16) {
        mbox[reg - mb] = static_cast<uint8_t>(v);
        highest = std::max(highest, reg - mb);
        return;
    }
    if (reg == idbr()) doorbell_in(v);
    else if (reg == odbr()) doorbell_out(v);
    else if (reg == ier()) {
        if (version == 3 || version == 2) intr_on = v == 1;
        else intr_on = v == 0xfb;
        // Completions may have queued while the mask was closed; opening it has to announce them.
        interrupt();
    } else if (reg == fwerror_reg()) {
        ++fwerror_acks;
        last_ack = static_cast<uint8_t>(v);
        if (!fw_messages.empty()) fw_messages.pop_front();
    }
}

void mlx_model::doorbell_in(uint32_t v) {
    if (v == 0x02) {
        if (!started) {
            started = true;
            ++handshake_starts;
        }
        return;
    }
    if (v != 0x01) return;
    if (busy_now()) {
        ADD_FAILURE() << "mailbox posted while busy";
        return;
    }
    post p;
    memcpy(p.mbox, mbox, 16);
    p.highest_written = highest;
    posts.push_back(p);
    // Starting again from -1 makes highest_written cover the next post alone.
    highest = -1;
    // The data moves here, before the completion is visible, so a held or lost command has still
    // done its work.
    uint16_t status = run(p.mbox);
    std::pair<uint8_t, uint16_t> c{p.mbox[1], status};
    // Bytes the next command leaves unwritten are then seen as zero, not as leftovers.
    memset(mbox, 0, sizeof mbox);
    if (hold) {
        held.push_back(c);
        return;
    }
    done.push_back(c);
    interrupt();
}

void mlx_model::doorbell_out(uint32_t v) {
    if ((v & 1) && !done.empty()) done.pop_front();
}

void mlx_model::interrupt() {
    if (intr_on && !done.empty()) hosted::intr_raise_line(irq);
}

void mlx_model::release(int n) {
    // The default -1 counts away from zero, so it empties held; 0 moves nothing.
    while (!held.empty() && n-- != 0) {
        done.push_back(held.front());
        held.pop_front();
    }
    interrupt();
}

void mlx_model::complete_raw(uint8_t ident, uint16_t status) {
    done.push_back({ident, status});
    interrupt();
}

uint16_t mlx_model::run(const uint8_t* mb) {
    uint8_t cmd = mb[0];
    auto f = fail_command.find(cmd);
    // Answered before the buffer is touched, so a scripted failure leaves the driver's memory as
    // it was.
    if (f != fail_command.end()) return f->second;
    uint8_t* area = at(le32(mb + 8));
    switch (cmd) {
    case 0x1c: {
        memset(area, 0, 128);
        area[0] = 1;
        area[4] = fw_major;
        area[5] = fw_minor;
        area[6] = 3;
        area[7] = 'c';
        area[13] = nchan;
        put32(area + 24, 32u << 20);
        area[60] = static_cast<uint8_t>(maxcmds);
        area[61] = static_cast<uint8_t>(maxcmds >> 8);
        return 0;
    }
    case 0x53:
        memset(area, 0, 192);
        area[0] = static_cast<uint8_t>(report_drives >= 0 ? report_drives : int(drives.size()));
        area[142] = static_cast<uint8_t>(eventseq);
        area[143] = static_cast<uint8_t>(eventseq >> 8);
        return 0;
    case 0x05:
        memset(area, 0, 94);
        area[0] = static_cast<uint8_t>(report_drives >= 0 ? report_drives : int(drives.size()));
        area[40] = fw_minor;
        area[41] = fw_major;
        return 0;
    case 0x19:
        memset(area, 0, 256);
        // 32 entries of 8 bytes fill the 256-byte reply; those past the last drive stay zero, with
        // no sectors.
        for (size_t i = 0; i < drives.size() && i < 32; ++i) {
            put32(area + 8 * i, drives[i].sectors);
            area[8 * i + 4] = drives[i].state;
            area[8 * i + 5] = drives[i].raid;
        }
        return 0;
    case 0x0c:
        for (int i = 0; i < 3; ++i) put32(area + 4 * i, rebuild_words[i]);
        return rebuild_status;
    case 0x72: {
        uint16_t seq = static_cast<uint16_t>(mb[4] | mb[5] << 8);
        auto it = eventlog.find(seq);
        if (mb[3] != 1 || it == eventlog.end()) return 0x105;
        memset(area, 0, 1024);
        memcpy(area, it->second.data(), std::min<size_t>(it->second.size(), 1024));
        return 0;
    }
    case 0x0a: ++flushes; return 0;
    case 0x12:
    case 0x13:
        pause_commands.push_back(cmd);
        pauses.push_back(mb[2]);
        return 0;
    case 0x16: return rebuild_answer;
    case 0x1e: return check_answer;
    case 0x04:
        cdb_seen.assign(area, area + 88);
        return cdb_answer;
    case 0x82:
    case 0x83:
    case 0xb6:
    case 0xb7: {
        bool old = cmd < 0xb0;
        bool write = cmd == 0x83 || cmd == 0xb7;
        uint32_t count, block;
        int drive;
        if (old) {
            count = mb[2];
            block = mb[4] | mb[5] << 8 | mb[6] << 16 | static_cast<uint32_t>(mb[3] >> 6) << 24;
            drive = mb[7];
        } else {
            // The newer commands pack byte 3 as the drive above three high count bits, leaving
            // byte 7 for the block: 128 sectors on drive 2 are sent as 0x80 and 0x10.
            count = mb[2] | (mb[3] & 0x7u) << 8;
            block = mb[4] | mb[5] << 8 | mb[6] << 16 | static_cast<uint32_t>(mb[7]) << 24;
            drive = mb[3] >> 3;
        }
        // An older command has a single count byte, in which 0 stands for 256 sectors.
        if (count == 0 && old) count = 256;
        if (size_t(drive) >= drives.size()) return 0x105;
        mlx_drive& d = drives[size_t(drive)];
        if (d.status != 0) return d.status;
        int nseg = mb[12];
        if (nseg < 1 || nseg > 17) return 0x105;
        const uint8_t* sg = area;
        size_t bytes = 0;
        for (int i = 0; i < nseg; ++i) bytes += le32(sg + 8 * i + 4);
        // Checked as a whole before the copy, so a bad list moves nothing. The 64-bit sum keeps a
        // block near 2^32 from wrapping round to a small end.
        if (bytes != size_t(count) * 512 || (uint64_t(block) + count) > d.sectors) return 0x105;
        size_t off = size_t(block) * 512;
        for (int i = 0; i < nseg; ++i) {
            uint8_t* a = at(le32(sg + 8 * i));
            uint32_t n = le32(sg + 8 * i + 4);
            if (write) memcpy(&d.media[off], a, n);
            else memcpy(a, &d.media[off], n);
            off += n;
        }
        return 0;
    }
    default: return 0x105;
    }
}

}  // namespace mlxtest
