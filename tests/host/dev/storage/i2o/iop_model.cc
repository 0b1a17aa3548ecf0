// The IOP of iop_model.h.
#include "tests/host/dev/storage/i2o/iop_model.h"

#include "tests/host/support/intr_model.h"

#include <algorithm>
#include <cstring>

namespace ioptest {

namespace {
// Bus addresses are 32 bits wide, so this reaches host memory below 4 GiB; a buffer placed higher
// would lose its upper address bits.
uint8_t* at(uint32_t busaddr) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(busaddr)); }
// The top byte becomes unsigned before its shift, because 0x80 << 24 does not fit an int. Reading
// byte by byte also means p needs no alignment.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

uint32_t sg_buffer::size() const {
    uint32_t n = 0;
    for (auto& p : pieces) n += p.second;
    return n;
}
void sg_buffer::read(std::vector<uint8_t>& into) const {
    into.clear();
    for (auto& p : pieces) into.insert(into.end(), at(p.first), at(p.first) + p.second);
}
// Stops when the data or the pieces run out. With pieces of 100 and 200 bytes and n = 150, the
// first takes 100 and the second 50. The length of `from` is not known here, so callers limit n to
// what they hold.
void sg_buffer::write(const uint8_t* from, uint32_t n) const {
    for (auto& p : pieces) {
        if (n == 0) return;
        uint32_t k = std::min(n, p.second);
        memcpy(at(p.first), from, k);
        from += k;
        n -= k;
    }
}

// The port handlers capture `this`, so the model must stay at its address while the ports are
// attached; assigning a fresh model into the same object keeps the pointer good. Request frames
// start over, while the reply queues and the request log are left as they were.
void iop_model::attach() {
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return read(p, w); },
                          [this](uint16_t p, uint32_t v, int w) { write(p, v, w); }});
    free_in.clear();
    frames_given.clear();
    // Frames lie end to end from 0x100, clear of the queue registers: 16 frames of 128 bytes take
    // 0x100 to 0x8ff. A frame that would cross the end of the window is not offered, so big frames
    // can leave fewer than `frames`.
    for (int i = 0; i < frames; ++i) {
        uint32_t off = 0x100 + static_cast<uint32_t>(i) * frame_bytes();
        if (off + frame_bytes() > span) break;
        free_in.push_back(off);
    }
}

// The returned reference stays valid while more drives are added, since map nodes do not move.
// Tests use it to change the drive after it is in the table.
drive& iop_model::add_drive(int tid, uint64_t blocks, uint32_t block) {
    drive& d = drives[tid];
    d.block = block;
    d.capacity = blocks * block;
    // At most 4 MiB is backed by memory, whatever the capacity says. A read or write past that
    // part is answered as an error by run().
    d.media.resize(static_cast<size_t>(std::min<uint64_t>(d.capacity, 4u << 20)));
    // i * 13 repeats every 256 bytes, so i / 512 is what tells sectors apart, and tid tells drives
    // apart. At tid 16, byte 0 is 16 and byte 512 is 17, so data from the wrong sector shows up.
    for (size_t i = 0; i < d.media.size(); ++i) d.media[i] = static_cast<uint8_t>(i * 13 + i / 512 + tid);
    lct.push_back({tid, 0x010});
    return d;
}

// The groups hold fields only; run() puts an 8-byte header in front, so ctl[0] reaches the host at
// byte 8 of its result buffer.
void iop_model::add_port(int tid, bool fc, int width, int own_id) {
    lct.push_back({tid, 0x080});
    std::vector<uint8_t> ctl(24, 0);
    ctl[0] = fc ? 0x10 : 0x01;
    groups[{tid, 0x0000}] = ctl;
    std::vector<uint8_t> scsi(28, 0);
    put32(&scsi[4], static_cast<uint32_t>(own_id));
    scsi[19] = static_cast<uint8_t>(width);
    groups[{tid, 0x0200}] = scsi;
    std::vector<uint8_t> ident(66, 0);
    memcpy(&ident[8], "MODEL", 5);
    memcpy(&ident[24], "PORT", 4);
    memcpy(&ident[56], "2.0", 3);
    groups[{tid, 0xf100}] = ident;
}

// One TID ties three tables together: the table entry the host discovers, the group that tells it
// target and lun, and the target that run_scsi() looks up. Leaving one out would give a peripheral
// that is listed but cannot be used.
storagetest::scsi_target& iop_model::add_periph(int port, int tid, int target, int lun, uint32_t blocks, int user) {
    lct.push_back({tid, 0x051, user, port});
    std::vector<uint8_t> info(32, 0);
    put32(&info[4], static_cast<uint32_t>(target));
    info[9] = static_cast<uint8_t>(lun);
    groups[{tid, 0x0000}] = info;
    storagetest::scsi_target& t = periphs[tid];
    t.id = target;
    t.present = true;
    t.make_disk(blocks, static_cast<uint8_t>(tid));
    return t;
}

namespace {
// Runs one command on a target through its bus phases; the status byte, or -1 when the
// target never got to status.
int run_phases(storagetest::scsi_target& t, const std::vector<uint8_t>& cdb, std::vector<uint8_t>& in,
               const std::vector<uint8_t>& out, uint32_t& moved) {
    using storagetest::tphase;
    t.select(false);
    for (uint8_t b : cdb) t.put(b, false);
    int status = -1;
    size_t opos = 0;
    moved = 0;
    // The step limit ends the run if the target stays in a data phase, so a test fails instead of
    // hanging.
    for (int steps = 0; steps < (1 << 22); ++steps) {
        switch (t.phase()) {
        case tphase::data_in: in.push_back(t.get(false)); ++moved; break;
        case tphase::data_out:
            // A target asking for more than the host supplied gets zeros, and these bytes count in
            // `moved` too.
            t.put(opos < out.size() ? out[opos] : 0, false);
            ++opos;
            ++moved;
            break;
        case tphase::status: status = t.get(false); break;
        case tphase::msg_in:
            (void)t.get(false);
            t.ack(false);
            break;
        // Status is kept from its own phase, and the normal exit is here, after the message byte
        // has been taken and acknowledged. This leaves the target off the bus for the next select.
        case tphase::bus_free: return status;
        default: return status;
        }
    }
    return status;
}
}  // namespace

// Takes the peripheral by TID, unpacks the command from the frame, plays it through run_phases()
// and answers with a seven-word frame: target status at byte 16, adapter status at 17, bytes moved
// at 20. Words 4 to 8 are read without further checks, which the ten-word minimum allows.
void iop_model::run_scsi(const request& rq) {
    const std::vector<uint32_t>& w = rq.words;
    std::vector<uint8_t> r = reply_frame(rq, 0, 0, 7);
    auto p = periphs.find(static_cast<int>(rq.tid()));
    if (p == periphs.end() || w.size() < 10) {
        r[17] = 10;                        // selection time-out
        reply(rq, r);
        return;
    }
    // One scripted adapter status is used up per request that names a known peripheral. The
    // command does not reach the target, so its state is unchanged.
    if (!hba_next.empty()) {
        r[17] = hba_next.front();
        hba_next.pop_front();
        reply(rq, r);
        return;
    }
    size_t cdblen = std::min<size_t>(w[4] & 0xff, 16);
    std::vector<uint8_t> cdb(cdblen);
    // Command bytes are packed four to a word, lowest byte first: byte 6 comes from bits 16 to 23
    // of w[6].
    for (size_t i = 0; i < cdblen; ++i) cdb[i] = static_cast<uint8_t>(w[5 + i / 4] >> (8 * (i % 4)));
    std::vector<sg_buffer> b = buffers(rq);
    std::vector<uint8_t> in, out;
    if (!b.empty() && b[0].out) b[0].read(out);
    uint32_t moved = 0;
    int st = run_phases(p->second, cdb, in, out, moved);
    if (!b.empty() && !in.empty()) b[0].write(in.data(), std::min<uint32_t>(b[0].size(), static_cast<uint32_t>(in.size())));
    r[16] = static_cast<uint8_t>(st < 0 ? 0 : st);
    put32(&r[20], moved);
    // The sense is fetched at once by a second command on the same target. Its byte count goes to
    // `n` and is dropped, so byte 20 still tells what the first command moved.
    if (st == 2) {                          // autosense
        std::vector<uint8_t> sense, none;
        uint32_t n;
        (void)run_phases(p->second, {0x03, 0, 0, 0, 18, 0}, sense, none, n);
        sense.resize(40, 0);
        r.resize(28 + 40);
        // The frame grew from 28 to 68 bytes, so the size in its first word must be written again
        // as 17.
        put32(&r[0], static_cast<uint32_t>(r.size() / 4) << 16 | 1);
        // The claimed length may differ from the 40 bytes present, which lets a test check how the
        // host treats a length it cannot rely on.
        put32(&r[24], sense_len_claim >= 0 ? static_cast<uint32_t>(sense_len_claim) : 40u);
        memcpy(&r[28], sense.data(), 40);
    }
    reply(rq, r);
}

// Answers each notify whose indicator has been reached and keeps the rest. A host that has seen
// table 1 asks for 2; the first change here makes chgind 2 and sends it the new table.
void iop_model::change_lct() {
    ++chgind;
    std::vector<pending_notify> still;
    for (pending_notify& n : notifies) {
        if (chgind >= n.want) write_lct(n.rq);
        else still.push_back(n);
    }
    notifies = still;
}

void iop_model::post_event(int tid, uint32_t event) {
    // An event has no request behind it, so one is made up for reply_frame() to turn round. It
    // carries the context stored by function 0x13, or 0 if that TID was not registered.
    request rq{0, {0, 1u << 12 | static_cast<uint32_t>(tid) | 0x13u << 24, event_ictx[static_cast<uint32_t>(tid)], 0}};
    std::vector<uint8_t> r = reply_frame(rq, 0, 0, 6);
    put32(&r[16], event);
    reply(rq, r);
}

void iop_model::release(int n) {
    // Starting from -1 the count moves away from 0, so the loop ends when `held` is empty. `hold`
    // itself is not changed, so later replies may still be held.
    while (!held.empty() && n-- != 0) {
        posted.push_back(held.front());
        held.pop_front();
    }
    interrupt();
}

// Skips the free reply frames, `rewrite` and `hold`, so the host sees exactly this word even if no
// frame lies behind it.
void iop_model::post_raw(uint32_t addr) {
    posted.push_back(addr);
    interrupt();
}

std::vector<request> iop_model::of_fn(uint32_t fn) const {
    std::vector<request> v;
    for (const request& r : requests)
        if (r.fn() == fn) v.push_back(r);
    return v;
}

void iop_model::interrupt() {
    // Bit 3 of the mask blocks the line but not the queue: status still shows the reply and the
    // host can fetch it by polling.
    if (!(mask & 0x8) && !posted.empty()) hosted::intr_raise_line(irq);
}

uint32_t iop_model::read(uint16_t port, int width) {
    uint32_t off = port - base;
    switch (off) {
    case 0x30: return posted.empty() ? 0 : 0x8;
    case 0x34: return mask;
    // Reading this port takes a frame, and 0xffffffff means none is free. The offset is
    // remembered, since receive() accepts just the offsets handed out here.
    case 0x40: {
        if (free_in.empty() || inbound_dry) return 0xffffffffu;
        uint32_t f = free_in.front();
        free_in.pop_front();
        frames_given.insert(f);
        return f;
    }
    case 0x44: {
        if (posted.empty()) return 0xffffffffu;
        uint32_t a = posted.front();
        posted.pop_front();
        return a;
    }
    default:
        if (off + static_cast<uint32_t>(width) > span) return 0xffffffffu;
        if (width == 4) return le32(&window[off]);
        return width == 2 ? static_cast<uint32_t>(window[off] | window[off + 1] << 8) : window[off];
    }
}

void iop_model::write(uint16_t port, uint32_t v, int width) {
    uint32_t off = port - base;
    switch (off) {
    case 0x34:
        mask = v;
        // A reply may have been queued while the line was masked, so unmasking has to raise it
        // now; otherwise it would wait for the next reply.
        interrupt();
        return;
    case 0x40: receive(v); return;
    case 0x44:
        free_out.push_back(v);
        reply_addrs.push_back(v);
        if (!waiting.empty()) {
            std::vector<uint8_t> r = waiting.front();
            waiting.pop_front();
            // The request behind a waiting reply was not kept, so `rewrite` sees an empty one,
            // with function 0, for these.
            request none{};
            reply(none, r);
        }
        return;
    default:
        if (off + static_cast<uint32_t>(width) > span) return;
        for (int i = 0; i < width; ++i) window[off + static_cast<uint32_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void iop_model::receive(uint32_t off) {
    // Erasing the offset below makes each grant good for one post, so posting the same frame twice
    // is counted as well.
    if (!frames_given.count(off)) {
        ++bad_frame_posts;
        return;
    }
    frames_given.erase(off);
    request rq;
    rq.offset = off;
    // The size in the top half of word 0 is the host's claim; it is cut to the frame so that no
    // neighbouring frame is read.
    uint32_t words = std::min<uint32_t>(le32(&window[off]) >> 16, frame_bytes() / 4);
    for (uint32_t i = 0; i < words; ++i) rq.words.push_back(le32(&window[off + 4 * i]));
    // Two words are the least that buffers() and the header fields can work with.
    if (rq.words.size() < 2) rq.words.resize(2);
    requests.push_back(rq);
    preserve = false;
    run(rq);
    if (preserve) frames_given.insert(off);     // the host hands it back
    else free_in.push_back(off);
}

// Decodes the list whose starting word is in bits 4 to 7 of word 0, with 0 meaning no list. Simple
// elements are added to the current buffer until one carries 0x40000000; 0x80000000 ends the whole
// list.
std::vector<sg_buffer> iop_model::buffers(const request& rq) const {
    std::vector<sg_buffer> out;
    const std::vector<uint32_t>& w = rq.words;
    size_t i = (w[0] >> 4) & 0xf;
    if (i == 0) return out;
    sg_buffer cur;
    while (i < w.size()) {
        uint32_t fl = w[i];
        uint32_t type = (fl >> 28) & 3;
        uint32_t count = fl & 0xffffff;
        if (type == 1 && i + 1 < w.size()) {
            cur.pieces.push_back({w[i + 1], count});
            cur.out = (fl & 0x04000000) != 0;
            i += 2;
        } else if (type == 2 && i + 1 < w.size()) {
            uint32_t first = w[i + 1];
            // The number of addresses follows from the first one's page offset. For offset 0x104
            // and 65536 bytes it is (260 + 65536 + 4095) / 4096 = 17: 3836 bytes, fifteen full
            // pages, then 260.
            uint32_t n = ((first & 4095) + count + 4095) / 4096;
            uint32_t left = count;
            for (uint32_t k = 0; k < n && i + 1 + k < w.size(); ++k) {
                uint32_t a = w[i + 1 + k];
                uint32_t len = std::min(left, 4096 - (a & 4095));
                cur.pieces.push_back({a, len});
                left -= len;
            }
            cur.out = (fl & 0x04000000) != 0;
            i += 1 + n;
            // A page list is a whole buffer by itself, so it is closed even without the flag.
            fl |= 0x40000000;
        } else {
            break;
        }
        if (fl & 0x40000000) {
            out.push_back(cur);
            cur = {};
        }
        if (fl & 0x80000000) break;
    }
    if (!cur.pieces.empty()) out.push_back(cur);
    return out;
}

// Turns the addresses round: the target TID moves to bits 12 to 23 and 1 becomes the target, so
// 0x31001010 comes back as 0x31010001. Both contexts return unchanged, which is how the host finds
// the request again. `words` must be at least 5 for the status at byte 19.
std::vector<uint8_t> iop_model::reply_frame(const request& rq, uint8_t status, uint16_t detail, uint32_t words) {
    std::vector<uint8_t> r(words * 4);
    put32(&r[0], words << 16 | 1);
    uint32_t w1 = rq.words.size() > 1 ? rq.words[1] : 0;
    put32(&r[4], (w1 & 0xff000000u) | (w1 & 0xfff) << 12 | 1);
    put32(&r[8], rq.words.size() > 2 ? rq.words[2] : 0);
    put32(&r[12], rq.words.size() > 3 ? rq.words[3] : 0);
    put16(&r[16], detail);
    r[19] = status;
    return r;
}

void iop_model::reply(const request& rq, std::vector<uint8_t> r) {
    if (free_out.empty()) {
        waiting.push_back(r);
        return;
    }
    uint32_t addr = free_out.front();
    free_out.pop_front();
    // Just the posted word can be rewritten; the data still goes to the real frame, so a bad
    // address does not make the model overwrite other memory.
    uint32_t posted_addr = addr;
    if (rewrite) rewrite(r, posted_addr, rq);
    // A reply longer than the frame size given at outbound initialisation is cut, even if
    // `rewrite` enlarged it.
    uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(r.size()), outbound_words * 4);
    memcpy(at(addr), r.data(), n);
    if (hold) {
        held.push_back(posted_addr);
        return;
    }
    posted.push_back(posted_addr);
    interrupt();
}

void iop_model::write_lct(const request& rq) {
    std::vector<uint8_t> t(12 + 36 * lct.size());
    // The size word describes the full table even when the host's buffer is shorter. Two entries
    // make 12 + 72 = 84 bytes, so 21 words.
    uint32_t words = lct_size_words >= 0 ? static_cast<uint32_t>(lct_size_words) : static_cast<uint32_t>(t.size() / 4);
    put16(&t[0], words);
    put32(&t[8], chgind);
    for (size_t i = 0; i < lct.size(); ++i) {
        uint8_t* e = &t[12 + 36 * i];
        put16(e, 9);
        put16(e + 2, static_cast<uint32_t>(lct[i].tid));
        put16(e + 12, static_cast<uint32_t>(lct[i].cls));
        put32(e + 20, static_cast<uint32_t>(lct[i].user) | static_cast<uint32_t>(lct[i].parent) << 12);
    }
    std::vector<sg_buffer> b = buffers(rq);
    if (!b.empty()) b[0].write(t.data(), std::min<uint32_t>(b[0].size(), static_cast<uint32_t>(t.size())));
    reply(rq, reply_frame(rq, 0, 0));
}

void iop_model::run(const request& rq) {
    uint32_t fn = rq.fn();
    const std::vector<uint32_t>& w = rq.words;
    // A silent function is still in `requests` and its frame becomes free again; just the answer
    // is missing. This test comes first, so it wins over a scripted failure.
    if (silent_fns.count(fn)) return;
    if (fail_fns.count(fn)) {
        std::vector<uint8_t> r = reply_frame(rq, 0, 0, 8);
        put32(&r[0], 8u << 16 | 0x2000 | 1);
        r[16] = 1;                          // lowest version
        r[17] = 1;                          // highest version
        r[18] = 0x02;                       // severity
        r[19] = 0x81;                       // failure code
        put32(&r[28], rq.offset);
        preserve = true;
        reply(rq, r);
        return;
    }
    uint8_t st = status_of_fn.count(fn) ? status_of_fn[fn] : 0;
    uint16_t detail = detail_of_fn.count(fn) ? detail_of_fn[fn] : 0;
    // A word the request does not have reads as 0, so short requests cannot index past the vector.
    auto wsz = [&](size_t i) { return i < w.size() ? w[i] : 0u; };
    switch (fn) {
    // Gets no reply; its effect is that receive() frees the frame, which is how the host returns a
    // preserved one.
    case 0x00: return;
    case 0xbd:
        put32(at(wsz(6)), reset_status);
        if (!reset_gives_frame) {
            free_in.clear();
            preserve = true;                // the reset frame itself is gone too
        }
        return;
    case 0xa0: {
        if (status_silent) return;
        uint8_t* s = at(wsz(6));
        std::memset(s, 0, 88);
        put16(s, orgid);
        put32(s + 8, 0x00051000 | 0x123);
        put16(s + 12, frame_words);
        put32(s + 16, maxib);
        put32(s + 24, maxob);
        memcpy(s + 28, product, 24);
        put32(s + 52, lct_expected != 0 ? lct_expected : static_cast<uint32_t>(12 + 36 * lct.size()));
        put32(s + 56, 0x11);
        put32(s + 60, privmem);
        put32(s + 72, privio);
        // Stored last, after the memset cleared it, so the other fields are in place once this
        // byte is non-zero.
        s[87] = 0xff;
        return;
    }
    case 0xa1:
        outbound_words = wsz(5) >> 16;
        // Reply frames from an earlier initialisation are dropped; replies wait until the host
        // writes new addresses to port 0x44.
        free_out.clear();
        put32(at(wsz(7)), 1);
        put32(at(wsz(7)), 4);
        return;
    case 0xa8: {
        std::vector<uint8_t> h(8 + 16 * hrt_entries);
        put16(&h[0], hrt_entries);
        std::vector<sg_buffer> b = buffers(rq);
        if (!b.empty()) b[0].write(h.data(), std::min<uint32_t>(b[0].size(), static_cast<uint32_t>(h.size())));
        break;
    }
    case 0xa2:
        if (wsz(5) == 0 || chgind >= wsz(5)) {
            write_lct(rq);
        } else {
            notifies.push_back({rq, wsz(5)});
        }
        return;
    case 0xa3: {
        std::vector<sg_buffer> b = buffers(rq);
        for (sg_buffer& x : b) {
            systab.emplace_back();
            x.read(systab.back());
        }
        break;
    }
    case 0x89:
        // The table is changed before the scan is answered, so a host that reads it on the reply
        // finds the new devices.
        if (on_scan.count(static_cast<int>(rq.tid()))) on_scan[static_cast<int>(rq.tid())](*this);
        break;
    case 0x13:
        event_ictx[rq.tid()] = wsz(2);
        // With this bit the registration is answered at once, with a transaction context of 0;
        // otherwise nothing comes until post_event().
        if (wsz(4) & 0x02000000) {
            std::vector<uint8_t> r = reply_frame(rq, 0, 0, 6);
            put32(&r[12], 0);
            put32(&r[16], 0x02000000);
            reply(rq, r);
        }
        return;
    case 0x06: {
        std::vector<sg_buffer> b = buffers(rq);
        if (b.size() < 2) {
            st = 2;
            break;
        }
        std::vector<uint8_t> ops;
        b[0].read(ops);
        int group = ops.size() >= 8 ? ops[6] | ops[7] << 8 : -1;
        auto it = groups.find({static_cast<int>(rq.tid()), group});
        auto dr = drives.find(static_cast<int>(rq.tid()));
        // A group set by the test wins over the drive. What is built here is stored in `groups`,
        // so a later change to the drive's caps or cache does not show in a group already fetched.
        if (it == groups.end() && dr != drives.end()) {
            // A drive's device information, cache control and identity.
            std::vector<uint8_t> f;
            const drive& d = dr->second;
            if (group == 0x0000) {
                f.assign(24, 0);
                f[0] = static_cast<uint8_t>(d.type);
                put32(&f[4], d.block);
                put32(&f[8], static_cast<uint32_t>(d.capacity));
                put32(&f[12], static_cast<uint32_t>(d.capacity >> 32));
                put32(&f[16], d.caps);
            } else if (group == 0x0003) {
                f.assign(24, 0);
                put32(&f[0], d.cache);
            } else if (group == 0xf100) {
                f.assign(66, 0);
                memcpy(&f[8], "MODEL", 5);
                memcpy(&f[24], "DISK", 4);
                memcpy(&f[56], "1.0", 3);
            }
            if (!f.empty()) it = groups.emplace(std::make_pair(static_cast<int>(rq.tid()), group), f).first;
        }
        if (it == groups.end()) {
            if (st == 0) st = 2;
            break;
        }
        std::vector<uint8_t> res(8);
        put16(&res[0], 1);
        res.insert(res.end(), it->second.begin(), it->second.end());
        b[1].write(res.data(), std::min<uint32_t>(b[1].size(), static_cast<uint32_t>(res.size())));
        break;
    }
    case 0x05: {
        std::vector<sg_buffer> b = buffers(rq);
        std::vector<uint8_t> ops;
        if (!b.empty()) b[0].read(ops);
        // The list is recorded for the test and `groups` stays unchanged. Group 3 of tid 0x10 is
        // filed under 0x100003.
        field_sets.push_back({rq.tid() << 16 | (ops.size() >= 8 ? (ops[6] | ops[7] << 8) : 0u), ops});
        break;
    }
    case 0x81: run_scsi(rq); return;
    case 0x30:
    case 0x31: {
        auto d = drives.find(static_cast<int>(rq.tid()));
        std::vector<sg_buffer> b = buffers(rq);
        uint32_t count = wsz(5);
        uint64_t pos = wsz(6) | static_cast<uint64_t>(wsz(7)) << 32;
        std::vector<uint8_t> r = reply_frame(rq, st, detail, 6);
        if (d == drives.end() || d->second.fails || b.empty() || pos + count > d->second.media.size() ||
            b[0].size() < count) {
            // A scripted status wins over the default error. If the request is otherwise good, the
            // data still moves and the reply carries the scripted status with it.
            r[19] = st != 0 ? st : 0x0a;
            put16(&r[16], detail != 0 ? detail : 0x0011);
            reply(rq, r);
            return;
        }
        if (fn == 0x30) {
            b[0].write(&d->second.media[pos], count);
        } else {
            std::vector<uint8_t> data;
            b[0].read(data);
            memcpy(&d->second.media[pos], data.data(), count);
        }
        put32(&r[20], count);
        reply(rq, r);
        return;
    }
    default: break;
    }
    reply(rq, reply_frame(rq, st, detail));
}

}  // namespace ioptest
