// The ASC chip model of asc_model.h.
#include "tests/host/dev/storage/asc_model.h"

#include "tests/host/support/intr_model.h"

#include "core/lib/libkern.h"

namespace storagetest {
namespace {
constexpr uint16_t QBASE = 0x4000;
uint16_t qa(uint8_t q) { return uint16_t(QBASE + 64 * q); }
}  // namespace

std::array<uint16_t, 64> asc_eeprom_image(uint8_t id, uint8_t total, uint8_t tagged, uint16_t cntl, uint8_t sdtr,
                                          uint8_t disc, uint8_t cmdq) {
    uint16_t w[16] = {};
    w[0] = 0x0000;
    w[1] = 0x0000;
    w[2] = uint16_t(sdtr | disc << 8);
    w[3] = uint16_t(cmdq);
    w[4] = uint16_t(total | tagged << 8);
    w[6] = uint16_t((0x40 | id) << 8);
    w[14] = cntl;
    uint16_t sum = 0;
    for (int i = 0; i < 15; ++i) sum = uint16_t(sum + w[i]);
    w[15] = sum;
    std::array<uint16_t, 64> e{};
    for (int i = 0; i < 16; ++i) e[size_t(i < 2 ? i : 0x20 + i - 2)] = w[i];
    return e;
}

std::array<uint16_t, 16> asc_eeprom_block(const std::array<uint16_t, 64>& e) {
    std::array<uint16_t, 16> w{};
    for (int i = 0; i < 16; ++i) w[size_t(i)] = e[size_t(i < 2 ? i : 0x20 + i - 2)];
    return w;
}

std::vector<uint8_t> asc_test_mcode(size_t size) {
    std::vector<uint8_t> m(size);
    for (size_t i = 0; i < size; ++i) m[i] = uint8_t(i * 29 + (i >> 7) + 3);
    return m;
}

uint32_t asc_word_sum(const std::vector<uint8_t>& image) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < image.size(); i += 2) s += uint32_t(image[i] | image[i + 1] << 8);
    return s;
}

void asc_model::attach() {
    for (int i = 0; i < 8; ++i) targets[i].id = i;
    hosted::ports_attach(base, uint16_t(base + span - 1),
                         {[this](uint16_t p, int w) { return in(uint16_t(p - base), w); },
                          [this](uint16_t p, uint32_t v, int w) { out(uint16_t(p - base), v, w); }});
}

bool asc_model::running() const {
    return loaded_ && !(ctrl_ & 0xa0) && !mcode_halt_ && !risc_halt_ && lram[0x36] == 0;
}

uint32_t asc_model::in(uint16_t off, int width) {
    auto lo = [&](uint32_t v) { return width == 1 ? v & 0xff : v; };
    switch (off) {
    case 0x0: return lo(signature_word);
    case 0x1: return signature_byte;
    case 0x2: return lo(cfg_lsw);
    case 0x3: return version;
    case 0x4: return lo(cfg_msw);
    case 0x5: return bank() == 1 ? uint32_t(1u << sel_id_) : 0;
    case 0x6: return lo(eep_data_);
    case 0x7: return bank() == 1 ? dma_speed_ : eep_cmd_;
    case 0x8: {
        uint32_t v = word(uint16_t(addr_ & 0x7ffe));
        addr_ = uint16_t(addr_ + 2);
        return lo(v);
    }
    case 0x9: return bank() == 1 ? bank1_status : 0;
    case 0xa: return lo(addr_);
    case 0xb: return sync[sel_id_];
    case 0xc: return pc_stuck ? 0 : lo(pc_);
    case 0xd: return variant_;
    case 0xe: {
        bool halted = (ctrl_ & 0xa0) || mcode_halt_ || risc_halt_ || !loaded_;
        uint32_t s = (int_pending_ ? 0x0001u : 0) | (reset_latch_ ? 0x0002u : 0) | (halted ? 0x0010u : 0) |
                     (auto_config ? 0x4000u : 0);
        return lo(s);
    }
    case 0xf: return uint32_t(ctrl_ | (mcode_halt_ ? 0x30 : 0) | (risc_halt_ ? 0x20 : 0));
    default: return 0;
    }
}

void asc_model::out(uint16_t off, uint32_t v, int width) {
    uint16_t w = uint16_t(v);
    switch (off) {
    case 0x2:
        if (bank() == 0) {
            cfg_lsw = width == 1 ? uint16_t((cfg_lsw & 0xff00) | (v & 0xff)) : w;
            if (int_pending_ && (cfg_lsw & 0x20) && !line_) raise();
        }
        return;                            // bank 1: the stop and reset words
    case 0x4: cfg_msw = w; return;
    case 0x5:
        if (bank() == 1) sel_id_ = uint8_t(v & 7);
        return;
    case 0x6: eep_data_ = w; return;
    case 0x7: {
        if (bank() == 1) {
            dma_speed_ = uint8_t(v & 7);
            return;
        }
        uint8_t c = uint8_t(v);
        eep_cmd_ = c;
        if ((c & 0xc0) == 0x80) {
            eep_data_ = eeprom[c & 0x3f];
        } else if (c == 0x30) {
            eep_write_enabled_ = true;
        } else if ((c & 0xc0) == 0x40) {
            if (eep_write_enabled_ && !eeprom_stuck) {
                eeprom[c & 0x3f] = eep_data_;
                ++eeprom_writes;
            }
        } else if (c == 0) {
            eep_write_enabled_ = false;
        }
        return;
    }
    case 0x8: {
        uint16_t a = uint16_t(addr_ & 0x7ffe);
        if (a == 0x7c40 && !external_ram) {
            addr_ = uint16_t(addr_ + 2);
            return;
        }
        lram[a] = uint8_t(w);
        lram[a + 1] = uint8_t(w >> 8);
        addr_ = uint16_t(addr_ + 2);
        if (a < 8) msgout_written_ = true;
        lram_written(a);
        return;
    }
    case 0xa: addr_ = w; return;
    case 0xb:
        if (bank() == 0) sync[sel_id_] = uint8_t(v);
        return;
    case 0xc: pc_ = w; return;
    case 0xd: variant_ = uint8_t(v); return;
    case 0xe:
        if (w & 0x0100) int_pending_ = false, line_ = false;
        if (w & 0x1000) reset_latch_ = false;
        return;
    case 0xf: control(uint8_t(v)); return;
    default: return;
    }
}

void asc_model::control(uint8_t v) {
    if ((v & 0x40) && !(ctrl_ & 0x40)) {
        ++bus_resets;
        for (scsi_target& t : targets) t.bus_reset();
        held.clear();
        ready_.clear();
        act_.on = false;
        reset_latch_ = true;
    }
    if ((v & 0x80) && !(ctrl_ & 0x80)) {
        ++chip_resets;
        loaded_ = false;
        mcode_halt_ = risc_halt_ = false;
        act_.on = false;
        held.clear();
        ready_.clear();
        int_pending_ = false;
    }
    bool was_mcode_halt = mcode_halt_;
    ctrl_ = uint8_t(v & 0xef);
    if (v & 0xa0) return;
    risc_halt_ = false;
    if (!loaded_ && pc_ == 0x80) {
        loaded_ = true;
        ++started;
        // The chain's end: from the done tail along the forward links.
        uint8_t q = uint8_t(word(0x5a));
        for (int i = 0; i < 256 && lram[qa(q)] != 0xff; ++i) q = lram[qa(q)];
        last_ = q;
        free_head_ = lram[0x58];
    }
    if (was_mcode_halt) {
        mcode_halt_ = false;
        uint8_t q = halted_q_;
        if (act_.on) {
            // Back from an extended message: the last byte acknowledged, with the host's
            // answer when it left one in the message-out buffer.
            bool answer = (block(q, 4) & 0x40) && msgout_written_;
            act_.t->ack(answer);
            if (answer) {
                std::vector<uint8_t> m = msgout_buffer();
                msgouts.push_back(m);
                for (size_t i = 0; i < m.size() && act_.t->phase() == tphase::msg_out; ++i)
                    act_.t->put(m[i], i + 1 < m.size());
            }
            if (!phases()) return;
        } else if (requeue_ == q) {
            requeue_ = 0;
            if (lram[QBASE + block(q, 26)] > 0) --lram[QBASE + block(q, 26)];
            ready_.push_front(q);
        } else if (word(0x40) == 0 && (block(q, 2) & 0x08)) {
            std::vector<uint8_t> cdb = {0x03, uint8_t(block(q, 7) << 5), 0, 0, block(q, 20), 0};
            ++sense_fetches;
            scsi_target& t = targets[__builtin_ctz(block(q, 6) | 0x100)];
            if (!run_command(q, t, cdb, true)) return;
        } else {
            post(q, 4, 0, 2, 0);
        }
    }
    run();
}

void asc_model::lram_written(uint16_t a) {
    if (a == 0x36) {
        switch (lram[0x36]) {
        case 0x01:
            if (!never_stop) lram[0x36] = 0x03;
            return;
        case 0x10:
        case 0x20: lram[0x36] = 0x03; return;
        case 0x41:
            if (loaded_ && !(ctrl_ & 0x20)) risc_halt_ = true;
            return;
        case 0x00: {
            // Resumed: the blocks the host aborted end now.
            std::vector<uint8_t> aborted;
            for (uint8_t q : held)
                if (block(q, 2) & 0x40) aborted.push_back(q);
            for (uint8_t q : aborted) post(q, block(q, 32), 0, 0, 0);
            run();
            return;
        }
        default: return;
        }
    }
    if (a == 0x58) {
        // The host moved the free head past the blocks it filled: their heads are commands.
        uint8_t q = free_head_, head = lram[0x58];
        free_head_ = head;
        if (!loaded_) return;
        for (int i = 0; i < 256 && q != head && q != 0xff; ++i, q = lram[qa(q)]) {
            if (!(lram[qa(q) + 2] & 0x01) || (lram[qa(q) + 4] & 0x02)) continue;
            if (std::find(held.begin(), held.end(), q) == held.end() &&
                std::find(ready_.begin(), ready_.end(), q) == ready_.end())
                ready_.push_back(q);
        }
        run();
    }
}

void asc_model::raise() {
    int_pending_ = true;
    if (!(cfg_lsw & 0x20)) return;
    line_ = true;
    hosted::intr_raise_line(irq);          // last: the handler may run at once
}

void asc_model::run() {
    if (in_run_) return;
    in_run_ = true;
    while (running() && !ready_.empty()) {
        uint8_t q = ready_.front();
        ready_.pop_front();
        execute(q);
    }
    in_run_ = false;
}

uint32_t asc_model::data_len(uint8_t q) const {
    uint32_t total = d4(uint16_t(qa(q) + 12)) + ((block(q, 29) & 0x10) ? block(q, 21) : 0);
    if (!(block(q, 4) & 0x04)) return total;
    uint8_t l = q;
    for (int i = 0; i < block(q, 5); ++i) {
        l = block(l, 0);
        int n = block(l, 6) + (i == 0 ? 0 : 1);
        for (int k = 0; k < n; ++k) total += d4(uint16_t(qa(l) + 8 + 8 * k + 4));
    }
    return total;
}

uint8_t* asc_model::data_byte(uint8_t q, uint32_t n, bool sense) {
    if (sense) return n < block(q, 20) ? nictest::dma_model::at(d4(uint16_t(qa(q) + 16)) + n) : nullptr;
    uint32_t a = d4(uint16_t(qa(q) + 8)), c = d4(uint16_t(qa(q) + 12));
    uint32_t end = a + c;                  // just past the last entry
    if (n < c) return nictest::dma_model::at(a + n);
    n -= c;
    if (block(q, 4) & 0x04) {
        uint8_t l = q;
        for (int i = 0; i < block(q, 5); ++i) {
            l = block(l, 0);
            int k = block(l, 6) + (i == 0 ? 0 : 1);
            for (int e = 0; e < k; ++e) {
                uint32_t ea = d4(uint16_t(qa(l) + 8 + 8 * e)), ec = d4(uint16_t(qa(l) + 8 + 8 * e + 4));
                if (n < ec) return nictest::dma_model::at(ea + n);
                n -= ec;
                end = ea + ec;
            }
        }
    }
    // The bytes the host cut off the end for the odd-end fix follow the last entry.
    if ((block(q, 29) & 0x10) && n < block(q, 21)) return nictest::dma_model::at(end + n);
    return nullptr;
}

void asc_model::execute(uint8_t q) {
    taken.push_back(q);
    uint8_t tix = block(q, 26);
    ++lram[QBASE + tix];
    uint8_t idbit = block(q, 6);
    int tid = idbit != 0 ? __builtin_ctz(idbit) : 0;
    scsi_target& t = targets[tid];
    if (!t.present || (lram[0x55] & idbit)) {
        post(q, 4, 0x11, 0, data_len(q) & 0xffff);
        return;
    }
    std::vector<uint8_t> cdb(lram.begin() + qa(q) + 36, lram.begin() + qa(q) + 36 + block(q, 28));
    if (!run_command(q, t, cdb, false)) return;
}

bool asc_model::run_command(uint8_t q, scsi_target& t, const std::vector<uint8_t>& cdb, bool sense) {
    uint8_t lun = block(q, 7), cntl = block(q, 4), tag = block(q, 29);
    std::vector<uint8_t> msg = {uint8_t(0x80 | ((lram[0x52] & block(q, 6)) ? 0x40 : 0) | (lun & 7))};
    if (!sense) {
        tags.push_back((tag & 0x20) ? uint8_t(tag & 0x23) : 0);
        if (tag & 0x20) {
            msg.push_back(uint8_t(tag & 0x23));
            msg.push_back(q);
        }
    }
    if (cntl & 0x40) {
        std::vector<uint8_t> m = msgout_buffer();
        msgouts.push_back(m);
        msg.insert(msg.end(), m.begin(), m.end());
    }
    t.select(true);
    for (size_t i = 0; i < msg.size() && t.connected() && t.phase() == tphase::msg_out; ++i)
        t.put(msg[i], i + 1 < msg.size());
    act_ = {q, &t, 0, sense ? block(q, 20) : data_len(q), sense, 0xff, true, cdb, 0};
    return phases();
}

std::vector<uint8_t> asc_model::msgout_buffer() const {
    size_t n = lram[0] == 0x01 ? size_t(2 + lram[1]) : 1;
    return {lram.begin(), lram.begin() + long(std::min<size_t>(n, 8))};
}

bool asc_model::phases() {
    scsi_target& t = *act_.t;
    uint8_t q = act_.q;
    for (int steps = 0; steps < 1 << 20; ++steps) {
        if (t.hung()) {
            act_.on = false;
            held.push_back(q);
            return false;
        }
        if (!t.connected()) {
            if (t.wants_reselect()) {
                t.reselect(0);
                continue;
            }
            break;
        }
        switch (t.phase()) {
        case tphase::data_in: {
            uint8_t b = t.get(false);
            if (uint8_t* p = act_.n < act_.len ? data_byte(q, act_.n, act_.sense) : nullptr) *p = b;
            ++act_.n;
            break;
        }
        case tphase::data_out: {
            uint8_t* p = act_.n < act_.len ? data_byte(q, act_.n, act_.sense) : nullptr;
            t.put(p != nullptr ? *p : 0, false);
            ++act_.n;
            break;
        }
        case tphase::status: act_.status = t.get(false); break;
        case tphase::msg_in: {
            uint8_t b = t.get(false);
            if (b != 0x01) {
                t.ack(false);
                break;
            }
            // An extended message: the microcode takes it whole into the message-in buffer
            // and halts for the host, holding the last byte's acknowledgement.
            std::vector<uint8_t> m = {b};
            while (t.bytes_left() > 0 && m.size() < 8) {
                t.ack(false);
                m.push_back(t.get(false));
                if (m.size() >= 2 && m.size() == size_t(m[1]) + 2) break;
            }
            std::copy(m.begin(), m.end(), lram.begin() + 0x08);
            halt_for_host(q, 0x8000);
            return false;
        }
        case tphase::msg_out: t.put(0x08, false); break;   // NO OPERATION
        case tphase::command:
            t.put(act_.cdb_pos < act_.cdb.size() ? act_.cdb[act_.cdb_pos] : 0, false);
            ++act_.cdb_pos;
            break;
        default: break;
        }
    }
    act_.on = false;
    uint32_t remain = act_.n < act_.len ? act_.len - act_.n : 0;
    if (lose_next > 0 && !act_.sense) {
        --lose_next;
        held.push_back(q);
        return false;
    }
    if (act_.sense) {
        post(q, 4, 0, 2, 0);
        return true;
    }
    if (act_.status == 0x02) {
        halt_for_host(q, 0x8100);
        return false;
    }
    if (act_.status == 0x28) {
        // QUEUE FULL: the microcode keeps the command and halts for the host, then sends it
        // again.
        lram[qa(q) + 34] = 0x28;
        requeue_ = q;
        halt_for_host(q, 0x8200);
        return false;
    }
    post(q, act_.status == 0 ? 1 : 4, 0, act_.status, remain);
    return true;
}

void asc_model::halt_for_host(uint8_t q, uint16_t code) {
    lram[0x40] = uint8_t(code);
    lram[0x41] = uint8_t(code >> 8);
    lram[0x4d] = q;
    halted_q_ = q;
    mcode_halt_ = true;
    msgout_written_ = false;
    raise();
}

void asc_model::post(uint8_t q, uint8_t done, uint8_t host, uint8_t scsi, uint32_t remain) {
    uint16_t a = qa(q);
    uint8_t st = bad_status_next != 0 ? bad_status_next : uint8_t(0x80 | (lram[a + 2] & 0x41));
    bad_status_next = 0;
    lram[a + 2] = st;
    lram[a + 32] = done;
    lram[a + 33] = host;
    lram[a + 34] = scsi;
    lram[a + 60] = uint8_t(remain);
    lram[a + 61] = uint8_t(remain >> 8);
    uint8_t tix = lram[a + 26];
    if (lram[QBASE + tix] > 0) --lram[QBASE + tix];
    uint8_t fin = q;
    if (lram[a + 4] & 0x04)
        for (int i = 0; i < lram[a + 5]; ++i) fin = lram[qa(fin)];
    lram[qa(fin)] = 0xff;
    lram[a + 1] = last_;
    lram[qa(last_)] = q;
    last_ = fin;
    held.erase(std::remove(held.begin(), held.end(), q), held.end());
    raise();
}

void asc_model::post_raw(uint8_t q) {
    lram[qa(last_)] = q;
    raise();
}

void asc_model::finish_held(uint8_t q) {
    if (std::find(held.begin(), held.end(), q) == held.end()) return;
    post(q, 1, 0, 0, 0);
}

void asc_model::external_bus_reset() {
    ++bus_resets;
    for (scsi_target& t : targets) t.bus_reset();
    held.clear();
    act_.on = false;
    reset_latch_ = true;
    raise();
}

}  // namespace storagetest
