// The Am53c974 model of am53c974_model.h.
#include "tests/host/dev/storage/am53c974_model.h"

#include "tests/host/support/intr_model.h"

#include "core/lib/libkern.h"

namespace storagetest {
namespace {

// Chip registers (number n at offset 4 n) and commands, as the chip documents them.
enum : uint32_t {
    R_TCL = 0, R_TCM = 1, R_FIFO = 2, R_CMD = 3, R_STAT = 4, R_INTR = 5, R_STEP = 6, R_FFLAG = 7,
    R_CFG1 = 8, R_CCF = 9, R_CFG2 = 11, R_CFG3 = 12, R_CFG4 = 13, R_TCH = 14, R_TCX = 15,
};
enum : uint8_t {
    C_NOP = 0x00, C_FLUSH = 0x01, C_RSTCHIP = 0x02, C_RSTSCSI = 0x03, C_TRANS = 0x10, C_ICCS = 0x11,
    C_MSGOK = 0x12, C_TRPAD = 0x18, C_SETATN = 0x1a, C_RSTATN = 0x1b, C_SELNATN = 0x41, C_SELATN = 0x42,
    C_SELATNS = 0x43, C_ENSEL = 0x44, C_SELATN3 = 0x46, C_DMA = 0x80,
};
enum : uint8_t { I_SBR = 0x80, I_ILL = 0x40, I_DIS = 0x20, I_BS = 0x10, I_FC = 0x08, I_RESEL = 0x04 };
enum : uint8_t { S_INT = 0x80, S_TC = 0x10 };
// The engine.
enum : uint32_t { D_CMD = 0x40, D_STC = 0x44, D_SPA = 0x48, D_STAT = 0x54, D_SMDLA = 0x58 };
enum : uint32_t { DC_IDLE = 0, DC_BLAST = 1, DC_ABORT = 2, DC_START = 3, DC_MDL = 0x10, DC_DIR = 0x80 };
enum : uint32_t { DS_ERR = 0x02, DS_ABT = 0x04, DS_DONE = 0x08, DS_BCMP = 0x20 };

constexpr size_t FIFO_SIZE = 16;

}  // namespace

am53c974_model::am53c974_model() {
    for (int i = 0; i < 8; ++i) targets[i].id = i;
}

void am53c974_model::attach() {
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(static_cast<uint32_t>(p - base), w); },
                          [this](uint16_t p, uint32_t v, int w) { out(static_cast<uint32_t>(p - base), v, w); }});
}

uint8_t am53c974_model::phase_bits() {
    scsi_target* t = bus();
    return t != nullptr && t->connected() && t->phase() != tphase::bus_free ? static_cast<uint8_t>(t->phase()) : 0;
}

uint32_t am53c974_model::in(uint32_t off, int width) {
    if (off >= D_CMD) {
        EXPECT_EQ(width, 4) << "DMA register 0x" << std::hex << off;
        switch (off) {
        case D_CMD: return dcmd_;
        case D_STC: return dstc_;
        case D_SPA: return dspa_;
        case D_SMDLA: return dsmdla_;
        case D_STAT: {
            ++dma_reads_of_status;
            uint32_t v = dstat_;
            dstat_ = 0;                    // cleared by reading
            return v;
        }
        default: return 0;
        }
    }
    EXPECT_EQ(width, 1) << "chip register " << off / 4;
    EXPECT_EQ(off % 4, 0u);
    switch (off / 4) {
    case R_TCL: return (tc_ + counter_bias) & 0xff;
    case R_TCM: return ((tc_ + counter_bias) >> 8) & 0xff;
    case R_TCH: return ((tc_ + counter_bias) >> 16) & 0xff;
    case R_FIFO: {
        if (fifo_.empty()) return 0;
        uint8_t b = fifo_.front();
        fifo_.pop_front();
        return b;
    }
    case R_STAT:
        return uint32_t(status_) | phase_bits() | (intr_ != 0 ? S_INT : 0) | (tc_hit_ ? S_TC : 0);
    case R_INTR: {
        uint8_t v = intr_;
        intr_ = 0;
        status_ = 0;
        return v;
    }
    case R_STEP: return 0xc0u | step_;     // the high bits are not the step's
    case R_FFLAG: {
        size_t n = fas366 ? (fifo_.size() + 1) / 2 : fifo_.size();
        return static_cast<uint32_t>(n & 0x1f) | uint32_t(step_) << 5;
    }
    case 9: return fas366 && fifo_.empty() ? 0x80 : 0;
    default: return 0;
    }
}

void am53c974_model::out(uint32_t off, uint32_t v, int width) {
    if (off >= D_CMD) {
        EXPECT_EQ(width, 4) << "DMA register 0x" << std::hex << off;
        switch (off) {
        case D_CMD:
            dma_commands.push_back(v);
            dcmd_ = v;
            switch (v & 3) {
            case DC_IDLE: dengine_ = false; break;
            case DC_BLAST:
                if (has_blast) dstat_ |= DS_BCMP;
                break;
            case DC_ABORT:
                dengine_ = false;
                dstat_ |= DS_ABT;
                break;
            case DC_START:
                dengine_ = true;
                dmoved_ = 0;
                mdl_seen.clear();
                if (waiting_) {
                    waiting_ = false;
                    run(waiting_cmd_);
                }
                break;
            }
            return;
        case D_STC:
            dma_counts.push_back(v);
            dstc_ = v;
            return;
        case D_SPA:
            dma_addresses.push_back(v);
            dspa_ = v;
            return;
        case D_SMDLA: dsmdla_ = v; return;
        default: return;
        }
    }
    EXPECT_EQ(width, 1) << "chip register " << off / 4;
    uint8_t b = static_cast<uint8_t>(v);
    switch (off / 4) {
    case R_TCL: tc_start_ = (tc_start_ & ~0xffu) | b; return;
    case R_TCM: tc_start_ = (tc_start_ & ~0xff00u) | uint32_t(b) << 8; return;
    case R_TCH: tc_start_ = (tc_start_ & ~0xff0000u) | uint32_t(b) << 16; return;
    case R_FIFO:
        if (fas366 && (fas_pad_ = !fas_pad_) == false) return;   // every second byte pads the 16-bit word
        if (fifo_.size() < FIFO_SIZE) fifo_.push_back(b);
        return;
    case R_CMD: command(b); return;
    case R_STAT: selid = b; return;
    case R_INTR: timeout = b; return;
    case R_STEP: period = b; return;
    case R_FFLAG: offset = b; return;
    case R_CFG1: cfg1 = b; return;
    case R_CCF: ccf = b; return;
    case R_CFG2: cfg2 = b; return;
    case R_CFG3: cfg3 = b; return;
    case R_CFG4: cfg4 = b; return;
    default: return;
    }
}

void am53c974_model::raise(uint8_t bits) {
    intr_ |= bits;
    if (tc_ == 0 && (bits & (I_BS | I_FC))) tc_hit_ = true;
    if (parity_next && (bits & I_BS)) {
        parity_next = false;
        status_ |= 0x20;
    }
    hosted::intr_raise_line(irq);          // last: the handler may run at once
}

void am53c974_model::command(uint8_t cmd) {
    commands.push_back(cmd);
    uint8_t c = cmd & 0x7f;
    if (cmd & C_DMA) {
        // A DMA command loads the counter; 0 counts the whole range.
        tc_ = tc_start_ & tc_mask();
        if (tc_ == 0) tc_ = tc_mask() + 1;
        tc_hit_ = false;
    }
    switch (c) {
    case C_NOP: return;
    case C_FLUSH: fifo_.clear(); return;
    case C_RSTCHIP:
        fifo_.clear();
        intr_ = status_ = step_ = 0;
        sel_enabled_ = waiting_ = tc_hit_ = false;
        return;
    case C_RSTSCSI:
        bus_reset();
        if (!(cfg1 & 0x40) && !no_reset_interrupt) raise(I_SBR);
        return;
    case C_SETATN: atn_ = true; return;
    case C_RSTATN: atn_ = false; return;
    case C_ENSEL:
        sel_enabled_ = true;
        if (connected_ < 0)
            for (scsi_target& t : targets)
                if (t.reselect_auto && t.wants_reselect()) {
                    reselect(t.id);
                    break;
                }
        return;
    case C_SELNATN:
    case C_SELATN:
    case C_SELATNS:
    case C_SELATN3:
        if (connected_ >= 0) {
            raise(I_ILL);
            return;
        }
        if (reselect_on_select >= 0) {
            // Another target wins the bus: our selection never starts.
            int t = reselect_on_select;
            reselect_on_select = -1;
            sel_enabled_ = true;
            (void)reselect(t, static_cast<size_t>(reselect_which));
            return;
        }
        break;
    case C_TRANS:
    case C_ICCS:
    case C_MSGOK:
    case C_TRPAD:
        break;
    default:
        raise(I_ILL);
        return;
    }
    if ((cmd & C_DMA) && c != C_TRPAD && !dengine_) {
        waiting_cmd_ = cmd;                // goes when the engine starts
        waiting_ = true;
        return;
    }
    run(cmd);
}

void am53c974_model::run(uint8_t cmd) {
    switch (cmd & 0x7f) {
    case C_SELNATN:
    case C_SELATN:
    case C_SELATNS:
    case C_SELATN3: select(cmd); return;
    case C_TRANS: transfer(cmd & C_DMA); return;
    case C_ICCS: iccs(); return;
    case C_MSGOK: message_ok(); return;
    case C_TRPAD: pad(); return;
    default: return;
    }
}

void am53c974_model::select(uint8_t cmd) {
    const uint8_t c = cmd & 0x7f;
    const bool dma = cmd & C_DMA;
    int id = fas366 ? (selid & 0x0f) : (selid & 7);
    scsi_target& t = targets[id];
    auto source = [&](uint8_t& b) {
        if (dma) return tc_ > 0 && pull(b);
        if (fifo_.empty()) return false;
        b = fifo_.front();
        fifo_.pop_front();
        return true;
    };
    auto bytes_left = [&] { return dma ? tc_ > 0 : !fifo_.empty(); };
    if (!t.present || id == (cfg1 & 7)) {  // nobody answers: the selection times out
        step_ = 0;
        raise(I_DIS);
        return;
    }
    atn_ = c != C_SELNATN;
    connected_ = id;
    t.select(atn_);
    step_ = 0;
    const int nmsg = c == C_SELNATN ? 0 : c == C_SELATN3 ? 3 : 1;
    if (atn_) {
        if (t.phase() != tphase::msg_out) goto done;   // it ignored ATN
        for (int i = 0; i < nmsg && t.connected() && t.phase() == tphase::msg_out; ++i) {
            uint8_t b;
            if (!source(b)) break;
            if (c != C_SELATNS && i == nmsg - 1) atn_ = false;   // down before the last byte
            t.put(b, atn_);
        }
        step_ = 1;
        if (c == C_SELATNS || !t.connected() || t.phase() == tphase::msg_out) goto done;
        if (t.phase() != tphase::command) {
            step_ = 2;
            goto done;
        }
    }
    if (t.phase() == tphase::command) {
        uint8_t b;
        while (t.connected() && t.phase() == tphase::command && source(b)) t.put(b, atn_);
        step_ = !t.connected() || t.phase() == tphase::command || bytes_left() ? 3 : 4;
    } else {
        step_ = 2;
    }
done:
    if (!t.connected()) {
        connected_ = -1;
        raise(I_DIS);
        return;
    }
    raise(I_FC | I_BS);
}

void am53c974_model::drain_in(bool stopping) {
    // The engine moves the FIFO in 16-bit words; the last byte of the count goes alone, an
    // odd byte left when the target stops early stays in the FIFO.
    size_t keep = fifo_stuck && stopping ? 2 : 0;
    while (fifo_.size() > keep && (fifo_.size() >= 2 || tc_ == 1 || !word_engine)) {
        if (fifo_stuck && fifo_.size() <= 2) break;
        if (!push(fifo_.front())) return;
        fifo_.pop_front();
    }
}

void am53c974_model::transfer(bool dma) {
    scsi_target* t = bus();
    if (t == nullptr) {
        raise(I_ILL);
        return;
    }
    auto alive = [&](tphase p) { return t->connected() && t->phase() == p && !t->hung(); };
    const tphase started = t->phase();
    t->skip_empty(atn_);
    if (t->phase() != started) {           // the target left the phase at once
        after_phase();
        return;
    }
    switch (started) {
    case tphase::msg_out:
    case tphase::command: {
        const tphase p = t->phase();
        while (alive(p)) {
            uint8_t b;
            bool last;
            if (dma) {
                if (tc_ == 0 || !pull(b)) break;
                last = tc_ == 0;
            } else {
                if (fifo_.empty()) break;
                b = fifo_.front();
                fifo_.pop_front();
                last = fifo_.empty();
            }
            if (p == tphase::msg_out && last) atn_ = false;
            t->put(b, atn_);
        }
        break;
    }
    case tphase::data_out:
        if (!dma) break;
        while (alive(tphase::data_out)) {
            if (fifo_.empty()) {
                uint8_t b;
                if (tc_ == 0 || !pull(b)) break;
                fifo_.push_back(b);
            }
            uint8_t b = fifo_.front();
            fifo_.pop_front();
            t->put(b, atn_);
        }
        // The engine has run ahead of a target that stopped early.
        for (int i = 0; i < out_prefetch && tc_ > 0 && fifo_.size() < FIFO_SIZE; ++i) {
            uint8_t b;
            if (!pull(b)) break;
            fifo_.push_back(b);
        }
        break;
    case tphase::data_in:
        if (!dma) break;
        while (alive(tphase::data_in) && t->bytes_left() > 0 && tc_ > fifo_.size() && dengine_) {
            fifo_.push_back(t->get(atn_));
            drain_in(false);
        }
        drain_in(true);
        break;
    case tphase::msg_in:
    case tphase::status:
        if (t->hung() || t->bytes_left() == 0) return;   // REQ never comes
        fifo_.push_back(t->get(atn_));
        for (int i = 0; i < msgin_burst && fifo_.size() < FIFO_SIZE; ++i) fifo_.push_back(static_cast<uint8_t>(0x30 + i));
        msgin_burst = 0;
        ack_held_ = t->waiting_ack();
        raise(I_FC);
        return;
    default:
        break;
    }
    after_phase();
}

void am53c974_model::pad() {
    scsi_target* t = bus();
    if (t == nullptr) {
        raise(I_ILL);
        return;
    }
    // A transfer like any other: a data phase shown with nothing in it ends at its start.
    t->skip_empty(atn_);
    while (t->connected() && !t->hung() && (t->phase() == tphase::data_in || t->phase() == tphase::data_out)) {
        if (tc_ == 0) break;
        --tc_;
        if (t->phase() == tphase::data_in) (void)t->get(atn_);
        else t->put(0, atn_);
    }
    after_phase();
}

void am53c974_model::iccs() {
    scsi_target* t = bus();
    if (t == nullptr || t->phase() != tphase::status) {
        raise(I_ILL);
        return;
    }
    fifo_.push_back(t->get(atn_));
    if (t->connected() && t->phase() == tphase::msg_in && t->bytes_left() > 0) {
        uint8_t m = t->get(atn_);
        if (iccs_bytes >= 2) fifo_.push_back(m);
        ack_held_ = true;
    }
    iccs_bytes = 2;
    if (!t->connected()) {
        connected_ = -1;
        raise(I_DIS | I_FC);
        return;
    }
    raise(I_FC);
}

void am53c974_model::message_ok() {
    scsi_target* t = bus();
    if (t == nullptr) {
        raise(I_ILL);
        return;
    }
    if (ack_held_) {
        ack_held_ = false;
        t->ack(atn_);
    }
    if (!t->connected()) {
        connected_ = -1;
        raise(I_DIS);
        return;
    }
    if (t->hung()) return;
    raise(I_BS);
}

void am53c974_model::after_phase() {
    scsi_target* t = bus();
    if (dma_aborted) {
        dma_aborted = false;
        dstat_ |= DS_ABT;
    }
    if (!t->connected()) {
        connected_ = -1;
        raise(I_DIS);
        return;
    }
    if (t->hung()) return;                 // it never asks for the next phase
    raise(I_BS);
}

bool am53c974_model::reselect(int id, size_t which) {
    scsi_target& t = targets[id];
    if (connected_ >= 0 || !sel_enabled_ || which >= t.disconnected_commands()) return false;
    t.reselect(which);
    connected_ = id;
    sel_enabled_ = false;
    fifo_.clear();
    uint8_t own = cfg1 & 7;
    fifo_.push_back(reselect_selid != 0 ? reselect_selid
                                        : fas366 ? static_cast<uint8_t>(id) : static_cast<uint8_t>(1u << own | 1u << id));
    uint8_t identify = t.get(atn_);
    fifo_.push_back(reselect_identify >= 0 ? static_cast<uint8_t>(reselect_identify) : identify);
    reselect_identify = -1;
    reselect_selid = 0;
    ack_held_ = true;
    raise(I_RESEL | I_FC);
    return true;
}

void am53c974_model::bus_reset() {
    for (scsi_target& t : targets) t.bus_reset();
    connected_ = -1;
    atn_ = ack_held_ = waiting_ = false;
    fifo_.clear();
}

void am53c974_model::external_bus_reset() {
    bus_reset();
    raise(I_SBR);
}

uint8_t* am53c974_model::engine_byte(uint32_t n) {
    uint32_t addr;
    if (has_mdl && (dcmd_ & DC_MDL)) {
        uint32_t off = dspa_ + n, index = off >> 12;
        uint8_t* e = dma->host(dsmdla_ + 4 * index, 4);
        if (e == nullptr) {
            ADD_FAILURE() << "MDL entry " << index << " at 0x" << std::hex << dsmdla_ + 4 * index << " not in DMA memory";
            return nullptr;
        }
        uint32_t page;
        memcpy(&page, e, 4);
        if (mdl_seen.size() <= index) mdl_seen.resize(index + 1, 0);
        mdl_seen[index] = page;
        addr = page + (off & 0xfff);
    } else {
        addr = dspa_ + n;                  // linear
    }
    uint8_t* p = dma->host(addr, 1, false);
    if (p == nullptr) ADD_FAILURE() << "the engine addressed 0x" << std::hex << addr << ", outside every loaded buffer";
    return p;
}

// One byte between memory and the chip, counted; false when the engine cannot move it.
bool am53c974_model::engine_move(uint8_t& b, bool to_memory) {
    if (!engine_ready()) return false;
    EXPECT_EQ(bool(dcmd_ & DC_DIR), to_memory) << "the engine set for the other direction";
    uint8_t* p = dma_error ? nullptr : engine_byte(dmoved_);
    if (p == nullptr) {
        dma_error = false;
        dstat_ |= DS_ERR;
        dengine_ = false;
        return false;
    }
    if (to_memory) *p = b;
    else b = *p;
    if (++dmoved_ == dstc_ && !never_done) dstat_ |= DS_DONE;
    if (tc_ > 0) --tc_;
    return true;
}

}  // namespace storagetest
