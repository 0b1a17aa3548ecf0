// The AdvanSys wide chip model of adw_model.h.
#include "tests/host/dev/storage/adw_model.h"

#include "tests/host/support/intr_model.h"

#include "core/lib/libkern.h"

namespace storagetest {
namespace {

// Offsets from the base port. Access width can change the meaning: a byte written to R_CTRL sets
// the interrupt enables, while the word 0xc6 there resets the chip.
enum : uint16_t {
    R_INTR = 0x00, R_CTRL = 0x02, R_RAM_ADDR = 0x04, R_RAM_DATA = 0x06, R_RISC = 0x0a, R_CFG1 = 0x0e, R_GPIO = 0x12,
    R_COMMA = 0x14, R_GPIO_CNTL = 0x16, R_EEP_CMD = 0x1a, R_EEP_DATA = 0x1c, R_DMA_CFG = 0x20, R_TICKLE = 0x22,
    R_PC = 0x2a, R_SCSI_CTRL = 0x34, R_BIST = 0x38,
};
// Request-block offsets.
enum : uint32_t {
    Q_TARGET = 2, Q_LUN = 3, Q_DATA_ADDR = 4, Q_DATA_CNT = 8, Q_SENSE_ADDR = 12, Q_CARR_BA = 16, Q_SENSE_LEN = 21,
    Q_CDB_LEN = 22, Q_DONE = 24, Q_SCSI = 25, Q_HOST = 26, Q_CDB = 28, Q_SG = 40, Q_SELF = 44, Q_CDB16 = 48,
    Q_CARR_VA = 56,
};
// Powers of two, because RAM accesses wrap by masking with size - 1.
constexpr uint32_t ram_sizes[3] = {8192, 16384, 32768};

// Little-endian. The top byte is widened first, since shifting an int of 0x80 or more by 24 would
// reach the sign bit.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint8_t* mem(uint32_t bus) { return nictest::dma_model::at(bus); }

// Where the data of a request goes: its scatter/gather blocks as (address, length) pieces.
struct sg_cursor {
    std::vector<std::pair<uint32_t, uint32_t>> segs;
    size_t seg = 0;
    uint32_t off = 0;
    // Returns the next byte's host address, or null once the pieces run out. The loop also steps
    // over empty pieces: with lengths 2, 0, 3 the third call lands in the last one.
    uint8_t* next() {
        while (seg < segs.size() && off == segs[seg].second) ++seg, off = 0;
        if (seg == segs.size()) return nullptr;
        return mem(segs[seg].first + off++);
    }
};

}  // namespace

// Word 21 holds the 16-bit sum of words 0 to 20, so it must be redone after a change to any of
// them. The chip 1 defaults sum to 0x834f.
void adw_eeprom_fix_sum(std::array<uint16_t, 64>& e) {
    uint16_t sum = 0;
    for (int i = 0; i < 21; ++i) sum = static_cast<uint16_t>(sum + e[i]);
    e[21] = sum;
}

std::array<uint16_t, 64> adw_eeprom_image(uint8_t chip) {
    // The chip's defaults as its EEPROM ships with them.
    std::array<uint16_t, 64> e{};
    const uint16_t common[18] = {0x4000, 0, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0,
                                 0x0007, 0x0003, 0, 0xffe7, 0xffff, 0, 0x3ffd, 0, 0};
    for (int i = 0; i < 18; ++i) e[i] = common[i];
    if (chip != 1) {
        uint16_t speed = chip == 2 ? 0x4444 : 0x5555;
        // Types 2 and 3 reuse words that hold other values in the common table, so this must
        // follow the copy.
        e[4] = e[13] = e[14] = e[17] = speed;
        e[58] = 0x10cd;
        e[59] = chip == 2 ? 0x2500 : 0x2700;
    }
    e[18] = 0x1234, e[19] = 0x5678, e[20] = 0x9abc;
    adw_eeprom_fix_sum(e);
    return e;
}

// The port handlers capture this, so the model must stay at the same address while they are
// registered.
void adw_model::attach() {
    for (int i = 0; i < 16; ++i) targets[i].id = i;
    ram.assign(ram_sizes[chip - 1], 0);
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(static_cast<uint16_t>(p - base), w); },
                          [this](uint16_t p, uint32_t v, int w) { out(static_cast<uint16_t>(p - base), v, w); }});
}

// The status bits latch even with interrupts off. Enabling them later does not raise the line for
// bits already latched.
void adw_model::raise(uint8_t bits) {
    intr_status_ |= bits;
    if (intr_enables & 0x80) hosted::intr_raise_line(irq);   // last: the handler may run at once
}

uint32_t adw_model::in(uint16_t off, int width) {
    switch (off) {
    case R_INTR:
        if (width == 2) return sig_word;
        {
            // A byte read hands over the pending bits and clears them; the word read above leaves
            // them alone.
            uint8_t v = intr_status_;
            intr_status_ = 0;
            return v;
        }
    case 0x01: return sig_byte;
    case R_RAM_ADDR: return ram_addr_;
    case R_RAM_DATA: {
        uint32_t a = ram_addr_ & (ram.size() - 1);
        if (width == 1) {
            ram_addr_ = static_cast<uint16_t>(ram_addr_ + 1);
            return ram[a];
        }
        // A word access ignores the low address bit, but the pointer still moves by 2 from where
        // it stood.
        a &= ~1u;
        ram_addr_ = static_cast<uint16_t>(ram_addr_ + 2);
        return ram_word(a);
    }
    case R_RISC: return running ? 0x4000 : 0;
    case R_CFG1: return cfg1;
    case R_GPIO: return gpio_in;
    // With eeprom_stuck the 0x0200 bit stays clear, so a driver polling for it runs into its
    // limit.
    case R_EEP_CMD: return eep_cmd_ | (eeprom_stuck ? 0 : 0x0200);
    case R_EEP_DATA: return eep_data_;
    case R_PC: return pc;
    case R_SCSI_CTRL: return scsi_ctrl;
    case R_BIST:
        // The answer depends on the last value written to this register.
        return bist_w_ == 0x40 ? bist_pre : bist_w_ == 0x80 ? bist_ram : 0;
    default: return 0;
    }
}

void adw_model::out(uint16_t off, uint32_t v, int width) {
    switch (off) {
    case R_CTRL:
        if (width == 1) {
            intr_enables = static_cast<uint8_t>(v);
        } else if (v == 0xc6) {
            // A reset halts the processor and drops interrupt state but leaves RAM as it was.
            ++chip_resets;
            running = false;
            intr_enables = 0;
            intr_status_ = 0;
        }
        return;
    case R_RAM_ADDR: ram_addr_ = static_cast<uint16_t>(v); return;
    case R_RAM_DATA: {
        uint32_t a = ram_addr_ & (ram.size() - 1);
        if (width == 1) {
            ram[a] = static_cast<uint8_t>(v);
            ram_addr_ = static_cast<uint16_t>(ram_addr_ + 1);
        } else {
            set_ram_word(a & ~1u, static_cast<uint16_t>(v));
            ram_addr_ = static_cast<uint16_t>(ram_addr_ + 2);
        }
        return;
    }
    case R_RISC:
        if (v == 0x4000) start();
        else running = false;
        return;
    // Writes reach the top three bits alone: 0x1234 written with 0xffff becomes 0xf234.
    case R_CFG1: cfg1 = static_cast<uint16_t>((cfg1 & 0x1fff) | (v & 0xe000)); return;
    case R_COMMA:
        doorbell = v;
        if (running) scan();
        return;
    case R_GPIO_CNTL: return;
    case R_EEP_CMD:
        eep_cmd_ = static_cast<uint16_t>(v);
        // 0x30 enables writes and 0 disables them. Otherwise the top two bits pick the operation
        // and the low six the word: 0x95 reads word 21, and 0x55 writes it from the data register,
        // which must be loaded first. A write while disabled is dropped and not counted.
        if (v == 0x30) eep_enabled_ = true;
        else if (v == 0) eep_enabled_ = false;
        else if ((v & 0xc0) == 0x80) eep_data_ = eeprom[v & 0x3f];
        else if ((v & 0xc0) == 0x40 && eep_enabled_) {
            eeprom[v & 0x3f] = eep_data_;
            ++eeprom_writes;
        }
        return;
    case R_EEP_DATA: eep_data_ = static_cast<uint16_t>(v); return;
    case R_DMA_CFG: dma_cfg = static_cast<uint8_t>(v); return;
    case R_TICKLE:
        // Recorded even when the processor is halted, though nothing is then carried out.
        tickles.push_back(static_cast<uint8_t>(v));
        if (!running) return;
        if (v == 1) scan();
        else if (v == 2) idle();
        return;
    case R_PC: pc = static_cast<uint16_t>(v); return;
    case R_BIST: bist_w_ = static_cast<uint8_t>(v); return;
    default: return;
    }
}

// The driver must have stored both queue heads in RAM, low word first, before starting the
// processor, as they are read once here. The code check passes if the 16-bit sum from begin up to
// end matches word 0x2c and the program counter was set to begin.
void adw_model::start() {
    running = true;
    icq_ = ram_word(0x160) | uint32_t(ram_word(0x162)) << 16;
    irq_ = ram_word(0x164) | uint32_t(ram_word(0x166)) << 16;
    uint16_t begin = ram_word(0x28), end = ram_word(0x2a), sum = 0;
    for (uint32_t a = begin; a < end && a + 1 < ram.size(); a += 2) sum = static_cast<uint16_t>(sum + ram_word(a));
    code_sum_ok = sum == ram_word(0x2c) && pc == begin;
}

void adw_model::scan() {
    // The limit turns a circular queue into a test failure instead of an endless loop.
    for (int guard = 0; guard < 512; ++guard) {
        uint8_t* c = mem(icq_);
        uint32_t next = get32(c + 12);
        if (next == 0) return;             // the stopper: nothing more queued
        uint32_t carrier = icq_, areq = get32(c + 8);
        // Move on before running the request. Its completion clears this carrier's link, and the
        // interrupt handler may queue more work and re-enter scan. The low four bits of the link
        // are not address bits.
        icq_ = next & ~0xfu;
        if (hold) held.push_back({carrier, areq});
        else run(carrier, areq);
    }
    ADD_FAILURE() << "command queue does not end";
}

void adw_model::finish_held() {
    // Taken out first, because run puts a request back in held if its target hangs.
    auto h = std::move(held);
    held.clear();
    for (auto& [c, r] : h) run(c, r);
}

// The command comes from RAM word 0xa6 and its result goes to 0xa4, written last so that the
// effects are in place when the driver sees it. Command 0x20 resets the targets but keeps held
// requests.
void adw_model::idle() {
    uint16_t cmd = ram_word(0xa6);
    idle_cmds.push_back(cmd);
    if (cmd == 0x20) {
        ++bus_resets;
        for (scsi_target& t : targets) t.bus_reset();
    } else if (cmd == 0x40) {
        held.clear();                      // pending requests are dropped
    }
    if (!idle_silent) set_ram_word(0xa4, idle_status.value_or(1));
}

// Completes a request by filling the response queue's current stopper and linking it to the
// carrier the request came in, which becomes the next stopper.
void adw_model::post(uint32_t carrier, uint32_t areq, bool good) {
    uint8_t* r = mem(irq_);
    put32(r + 8, areq);
    put32(mem(carrier) + 12, 0);           // the carrier it came in is the new stopper
    // Bit 0 marks the entry done and bit 1 good: carrier 0x1000 gives 0x1003 or 0x1001. irq_ must
    // move on before raise, whose handler may post again.
    put32(r + 12, carrier | 1u | (good ? 2u : 0u));
    irq_ = carrier;
    raise(0x01);
}

// Writes a response exactly as given and leaves irq_ in place, so the next post fills the same
// carrier.
void adw_model::post_raw(uint32_t areq, uint32_t next) {
    uint8_t* r = mem(irq_);
    put32(r + 8, areq);
    put32(r + 12, next);
    raise(0x01);
}

// Uses up the oldest held carrier but reports areq in place of the request that came with it,
// which is not run.
void adw_model::post_held_as(uint32_t areq) {
    ASSERT_FALSE(held.empty());
    uint32_t carrier = held.front().first;
    held.erase(held.begin());
    uint8_t* r = mem(irq_);
    put32(r + 8, areq);
    put32(mem(carrier) + 12, 0);
    put32(r + 12, carrier | 3u);
    irq_ = carrier;
    raise(0x01);
}

void adw_model::post_event(uint8_t code) {
    // The code must be in RAM before the interrupt, as the handler may read it at once.
    ram[0x9b] = code;
    raise(0x02);
}

// Carries one request from its block to a completion. A bad self or carrier address is counted in
// request_faults but does not stop the command.
void adw_model::run(uint32_t carrier, uint32_t areq) {
    uint8_t* q = mem(areq);
    if (get32(q + Q_SELF) != areq || get32(q + Q_CARR_BA) != carrier || get32(q + Q_CARR_VA) != carrier)
        ++request_faults;
    int tid = q[Q_TARGET] & 15, lun = q[Q_LUN] & 7;
    std::vector<uint8_t> cdb(q + Q_CDB, q + Q_CDB + std::min<int>(q[Q_CDB_LEN], 12));
    // A 16-byte command is split: bytes 0 to 11 at Q_CDB and 12 to 15 at Q_CDB16.
    for (int i = 12; i < q[Q_CDB_LEN] && i < 16; ++i) cdb.push_back(q[Q_CDB16 + i - 12]);
    cdbs.push_back(cdb);
    auto finish = [&](uint8_t done, uint8_t scsi, uint8_t host, uint32_t resid) {
        q[Q_DONE] = done;
        q[Q_SCSI] = scsi;
        q[Q_HOST] = host;
        // An injected residual replaces the computed one for a single completion, and must be
        // cleared before post, whose handler may start another request.
        put32(q + Q_DATA_CNT, residual_next.value_or(resid));
        residual_next.reset();
        post(carrier, areq, false);
    };
    const uint32_t total = get32(q + Q_DATA_CNT);
    if (host_status_next[tid].has_value()) {
        uint8_t h = *host_status_next[tid];
        host_status_next[tid].reset();
        return finish(4, 0, h, total);
    }
    scsi_target& t = targets[tid];
    if (!t.present) return finish(4, 0, 0x11, total);

    sg_cursor data;
    if (total != 0) {
        uint32_t blk = get32(q + Q_SG);
        // Each block has its piece count in byte 3, the next block's address at 4 and up to 15
        // pieces from 8. The limit of 17 blocks ends a circular chain.
        for (int n = 0; blk != 0 && n < 17; ++n) {
            uint8_t* b = mem(blk);
            for (int i = 0; i < b[3] && i < 15; ++i)
                data.segs.push_back({get32(b + 8 + 8 * i), get32(b + 12 + 8 * i)});
            blk = get32(b + 4);
        }
        if (data.segs.empty() || data.segs[0].first != get32(q + Q_DATA_ADDR)) ++request_faults;
    }
    // One command through the bus phases; false when the target hangs.
    auto bus = [&](const std::vector<uint8_t>& c, sg_cursor& d, uint32_t limit, uint32_t& moved, bool& over,
                   uint8_t& status, bool& got_status) {
        t.select(true);
        // The identify message carries the unit number: lun 2 sends 0x82.
        t.put(static_cast<uint8_t>(0x80 | lun), false);
        size_t ci = 0;
        for (int steps = 0; steps < (1 << 22); ++steps) {
            if (!t.connected()) {
                // A target that leaves the bus without wanting it back has ended the command;
                // got_status tells the caller whether it ended properly.
                if (!t.wants_reselect()) return true;
                t.reselect();
                continue;
            }
            if (t.hung()) return false;
            switch (t.phase()) {
            case tphase::msg_out: t.put(0x08, false); break;
            case tphase::command: t.put(ci < c.size() ? c[ci++] : 0, false); break;
            case tphase::data_in: {
                if (t.bytes_left() == 0) {
                    t.skip_empty(false);
                    break;
                }
                uint8_t b = t.get(false);
                uint8_t* p = moved < limit ? d.next() : nullptr;
                // Bytes beyond the buffer are still taken from the target, so that it can go on to
                // its status phase, but are dropped and flagged as an overrun.
                if (p != nullptr) *p = b, ++moved;
                else over = true;
                break;
            }
            case tphase::data_out: {
                uint8_t* p = moved < limit ? d.next() : nullptr;
                if (p != nullptr) ++moved;
                else over = true;
                // Past the end of the data the target is fed zeros, for the same reason.
                t.put(p != nullptr ? *p : 0, false);
                break;
            }
            case tphase::status:
                status = t.get(false);
                got_status = true;
                break;
            case tphase::msg_in:
                (void)t.get(false);
                t.ack(false);
                break;
            default: return true;
            }
        }
        // Running out of steps is treated like a hang.
        return false;
    };
    uint32_t moved = 0;
    bool over = false, got_status = false;
    uint8_t status = 0;
    if (!bus(cdb, data, total, moved, over, status, got_status)) {
        // No completion is posted; finish_held would run the request again from selection.
        held.push_back({carrier, areq});   // the microcode waits on the target for ever
        return;
    }
    // The order matters: a lost status outranks an overrun, and an overrun outranks the status
    // byte.
    if (!got_status) return finish(4, 0, 0x13, total - moved);
    if (over) return finish(4, status, 0x12, 0);
    if (status == 0x02) {
        // Automatic REQUEST SENSE into the request's sense area.
        uint8_t len = q[Q_SENSE_LEN];
        sg_cursor sense;
        sense.segs.push_back({get32(q + Q_SENSE_ADDR), len});
        uint32_t smoved = 0;
        bool sover = false, sgot = false;
        uint8_t sstatus = 0;
        if (!bus({0x03, 0, 0, 0, len, 0}, sense, len, smoved, sover, sstatus, sgot) || !sgot || sstatus != 0)
            return finish(4, status, 0x44, total - moved);
        // The residual still describes the data transfer, not the sense bytes.
        return finish(4, status, 0, total - moved);
    }
    // A short transfer is not a good completion: 512 bytes moved of 4096 with status 0 gives done
    // code 1 and residual 3584.
    if (status != 0 || moved != total) return finish(status == 0 ? 1 : 4, status, 0, total - moved);
    // A good completion: the library fills in the status; what the chip leaves is not to be
    // taken for it.
    q[Q_DONE] = 0;
    // The SCSI and host status bytes stay as the driver left them; bit 1 of the link is what
    // reports success.
    put32(q + Q_DATA_CNT, good_residual);
    post(carrier, areq, true);
}

}  // namespace storagetest
