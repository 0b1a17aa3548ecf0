// The AIC-7xxx model of ahc_model.h.
#include "tests/host/dev/storage/ahc_model.h"

#include "tests/host/support/intr_model.h"

#include <cstring>

namespace storagetest {
namespace {
// Plays the chip behind a range of I/O ports: in() and out() treat most registers as plain bytes
// and give the rest their side effects. Unpausing through the host control register, or moving the
// host's queue position, enters run(), which takes tags from the input queue and passes them to
// execute(). That ends in post(), in an interrupt that pauses the chip, or with the command left
// open. A continuation kept in then_ resumes a stopped command at the next unpause. Nothing runs
// until the host has downloaded a program, written 0x12 to the sequencer control register and
// dropped the pause bit.
enum : uint32_t {
    R_SCSISEQ = 0x00, R_SCSISIG = 0x03, R_SSTAT0 = 0x0b, R_SSTAT1 = 0x0c, R_SIMODE1 = 0x11, R_SPIOCAP = 0x1b,
    R_BRDCTL = 0x1d, R_SEECTL = 0x1e, R_SBLKCTL = 0x1f, R_SEQ_FLAGS = 0x36, R_SAVED_TCL = 0x37, R_LASTPHASE = 0x3d,
    R_WAITING = 0x3e, R_KQINPOS = 0x4d, R_QINPOS = 0x4e, R_QOUTPOS = 0x4f, R_ARG1 = 0x52, R_SEQCTL = 0x60,
    R_SEQRAM = 0x61, R_SEQADDR0 = 0x62, R_SEQADDR1 = 0x63, R_HCNTRL = 0x87, R_SCBPTR = 0x90, R_INTSTAT = 0x91,
    R_CLRINT = 0x92, R_HNSCB = 0xf4, R_SNSCB = 0xf6, R_SDSCB = 0xf8,
};
// Reads low byte first. The top byte is cast before the shift because a value of 0x80 or more
// would otherwise reach the sign bit of an int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
}  // namespace

ahc_model::ahc_model() { memset(slot_mem_, 0, sizeof slot_mem_); }

// The handlers keep a pointer to this model and subtract base at each access, so the model must
// stay where it is, with base unchanged, while the ports are attached.
void ahc_model::attach() {
    hcntrl_ = hcntrl_power_on;
    regs_[R_SBLKCTL] = sblkctl_reset;
    hosted::ports_attach(base, static_cast<uint16_t>(base + 0xff),
                         {[this](uint16_t p, int) { return in(static_cast<uint32_t>(p - base)); },
                          [this](uint16_t p, uint32_t v, int) { out(static_cast<uint32_t>(p - base), static_cast<uint8_t>(v)); }});
}

// Only the state named here is reset: scratch registers, SCB slots and the downloaded program
// survive. Any waiting continuation is dropped so that a command from before the reset cannot
// resume after it.
void ahc_model::chip_reset() {
    ++chip_resets;
    reset_seen_ = reset_ack;
    paused_ = true;
    running = false;
    intstat_ = 0;
    regs_[R_SBLKCTL] = sblkctl_reset;
    then_ = nullptr;
}

uint32_t ahc_model::in(uint32_t off) {
    switch (off) {
    case R_HCNTRL:
        // The pause bit comes from the model's own state, not from the last value written, because
        // an interrupt can pause the chip without the host asking. With 0x08 written and the chip
        // paused, the host reads 0x0c.
        return (hcntrl_ & ~0x05) | (paused_ && pause_ack ? 0x04 : 0) | (reset_seen_ ? 0x01 : 0);
    case R_INTSTAT: return intstat_ | intstat_stuck;
    // One address with two uses: reads give the error register, while writes clear interrupts.
    case R_CLRINT: return error_reg;
    case R_SSTAT0: return sstat0_;
    case R_SSTAT1: return sstat1_;
    case R_SPIOCAP: return spiocap;
    case R_SEECTL: {
        // Bits 0x10 (ready) and 0x01 (data from the part) are inputs, so whatever the host wrote
        // there is masked out and the model supplies them.
        uint8_t v = seectl_ & 0x2e;
        if ((seectl_ & 0x20) && seeprom_grant) v |= 0x10;
        if (ee_do_) v |= 0x01;
        return v;
    }
    case R_BRDCTL: return brdctl_read();
    default: break;
    }
    if (aha284x && off >= 0x80 && off < 0x84) return eisa_id[off - 0x80];
    if (aha284x && off == 0xc1) return 0x80 | (ee_do_ ? 0x01 : 0);
    if (off >= 0xa0 && off < 0xc0) {
        if (slots == 0) return 0xff;
        // slot_byte() wraps the pointer: with 16 slots, pointer 17 shows slot 1.
        return slot_byte(regs_[R_SCBPTR], off - 0xa0);
    }
    return regs_[off & 0xff];
}

void ahc_model::out(uint32_t off, uint8_t v) {
    switch (off) {
    case R_HCNTRL: {
        hcntrl_ = v;
        // Reset is tested before pause, so a write with both bits set resets the chip and is not
        // counted as a pause request.
        if (v & 0x01) {
            chip_reset();
            return;
        }
        if (v & 0x04) {
            ++pause_requests;
            paused_ = true;
            return;
        }
        paused_ = false;
        if (then_) {
            // The continuation is moved out and the member cleared before the call, since it may
            // raise another interrupt that installs a new one. Clearing afterwards would lose that
            // one.
            auto t = std::move(then_);
            then_ = nullptr;
            t(*this);
        }
        run();
        return;
    }
    case R_CLRINT:
        // Clearing the sequencer interrupt also drops its code in the high nibble: 0x73 becomes
        // 0x02, leaving command complete pending. The other bits are cleared one by one below.
        if (v & 0x01) intstat_ &= 0x0e;
        intstat_ &= static_cast<uint8_t>(~(v & 0x0e));
        return;
    case R_SSTAT0: sstat0_ = 0; return;
    case R_SSTAT1: sstat1_ &= static_cast<uint8_t>(~v); return;
    case R_SEECTL: seectl_write(v); return;
    case R_BRDCTL:
        brdctl_writes.push_back(v);
        if ((v & 0x18) == 0x18) brd_latched_ = v & 0xe0;
        return;
    case R_SBLKCTL:
        // Before revision E, bit 0x20 keeps its old value while the other bits change: with 0x20
        // in the register, writing 0 still leaves 0x20.
        if (!revision_e) v = static_cast<uint8_t>((v & ~0x20) | (regs_[R_SBLKCTL] & 0x20));
        regs_[R_SBLKCTL] = v;
        return;
    case R_SEQCTL:
        seqctl_writes.push_back(v);
        // A restart without a downloaded program is counted but leaves the sequencer stopped. Even
        // with one, nothing is taken from the queue until the host unpauses.
        if (v == 0x12) {
            ++restarts;
            running = !seqram.empty();
        }
        regs_[off] = v;
        return;
    case R_SEQRAM:
        // Bytes count as program only while the load bit is set in the sequencer control register;
        // otherwise they are dropped.
        if (regs_[R_SEQCTL] & 0x01) seqram.push_back(v);
        return;
    case R_SCSISEQ:
        // Counts rising edges, so rewriting the register with the reset bit still set is one
        // pulse.
        if ((v & 0x01) && !(regs_[R_SCSISEQ] & 0x01)) ++bus_reset_pulses;
        regs_[off] = v;
        return;
    case R_HNSCB:
    case R_KQINPOS:
        regs_[off] = v;
        run();
        return;
    default: break;
    }
    if (aha284x && off == 0xc0) {               // the same part behind other wires
        // Moves select, clock and data to their places in register 0x1e and adds the 0x20 that
        // register needs for access: 0x07 becomes 0x2e.
        seectl_write(static_cast<uint8_t>(0x20 | ((v & 0x04) << 1) | ((v & 0x02) << 1) | ((v & 0x01) << 1)));
        return;
    }
    if (off >= 0xa0 && off < 0xc0) {
        if (slots != 0) slot_byte(regs_[R_SCBPTR], off - 0xa0) = v;
        return;
    }
    regs_[off & 0xff] = v;
}

void ahc_model::seectl_write(uint8_t v) {
    uint8_t old = seectl_;
    seectl_ = v;
    bool cs = v & 0x08, was_cs = old & 0x08;
    // Raising chip select abandons whatever was in progress, so the host must deselect the part
    // between two words.
    if (cs && !was_cs) {
        ee_bits_in_ = 0;
        ee_shift_ = 0;
        ee_out_ = -1;
        ee_do_ = false;
        return;
    }
    if (!cs || !(v & 0x04) || (old & 0x04)) return;   // act on a rising clock with the part selected
    // A word is going out, highest bit first: the first clock after the command shows bit 15, the
    // sixteenth bit 0. Further clocks leave that last bit standing.
    if (ee_out_ >= 0) {
        if (ee_out_ > 0) {
            --ee_out_;
            ee_do_ = (ee_word_ >> ee_out_) & 1;
        }
        return;
    }
    bool bit = v & 0x02;
    if (ee_bits_in_ == 0 && !bit) return;              // waiting for the start bit
    ee_shift_ = ee_shift_ << 1 | (bit ? 1 : 0);
    // A command is a start bit, two opcode bits and the address, nine bits for a 93C46. Reading
    // word 18 sends 1 10 010010, or 0x192: shifted right by 6 and masked this gives opcode 2, and
    // the low six bits give 18.
    if (++ee_bits_in_ < 3 + seeprom_bits) return;
    uint32_t opcode = (ee_shift_ >> seeprom_bits) & 3;
    uint32_t addr = ee_shift_ & ((1u << seeprom_bits) - 1);
    if (opcode == 2) {
        ee_word_ = addr < seeprom.size() ? seeprom[addr] : 0xffff;
        ee_out_ = 16;
        ee_do_ = false;                    // the dummy bit
        ++seeprom_reads;
    }
}

uint8_t ahc_model::brdctl_read() {
    size_t n = brdctl_writes.size();
    if (n == 0) return 0xff;
    uint8_t last = brdctl_writes[n - 1];
    // The answer depends on what was written last. This pair must be tested first, because a final
    // 0 means something only directly after 0x0c.
    if (last == 0 && n >= 2 && brdctl_writes[n - 2] == 0x0c) return cables_785x;
    if (last == 0x0c || last == 0x04) return brd_latched_ & 0x20 ? cables_latch20 : cables_latch0;
    if (last == 0x02) return newctl;
    return 0xff;
}

void ahc_model::interrupt(uint8_t bits, std::function<void(ahc_model&)> then) {
    intstat_ |= bits;
    // Command complete, 0x02, is absent from the mask: the sequencer goes on while the host
    // collects finished commands.
    if (bits & 0x0d) paused_ = true;
    // Stored before the line is raised, since the handler may run inside that call and unpause the
    // chip. An empty argument leaves an earlier continuation in place.
    if (then) then_ = std::move(then);
    hosted::intr_raise_line(irq);
}

void ahc_model::scsi_interrupt(uint8_t sstat1_bits, std::function<void(ahc_model&)> then) {
    // The cause is set first so that the handler finds it. Passing 0 raises an interrupt without a
    // cause.
    sstat1_ |= sstat1_bits;
    interrupt(0x04, std::move(then));
}

void ahc_model::load_slot(int slot, uint8_t tag) {
    regs_[R_SCBPTR] = static_cast<uint8_t>(slot);
    if (slots == 0) return;
    // This is a snapshot: later changes to the SCB in host memory do not show in the slot, nor the
    // other way round.
    memcpy(slot_mem_[slot % slots], hscb(tag), 32);
    slot_mem_[slot % slots][0x1a] = 0xff;    // the end of whatever list it goes on
}

void ahc_model::post(uint8_t tag) {
    uint32_t r = queue_regs ? R_SDSCB : R_QOUTPOS;
    uint8_t pos = regs_[r];
    // The tag and the new position must both be in place before the interrupt. The position is one
    // byte, so after 255 it returns to 0.
    shared()[pos] = tag;
    regs_[r] = static_cast<uint8_t>(pos + 1);
    interrupt(0x02);
}

std::vector<std::pair<uint32_t, uint32_t>> ahc_model::segments(uint8_t tag) {
    uint8_t* h = hscb(tag);
    std::vector<std::pair<uint32_t, uint32_t>> v;
    uint8_t n = h[3];
    if (n == 0) return v;
    // The first segment is held in the SCB itself and the list in host memory starts with the
    // second. For three segments the loop reads two entries, at sg and sg + 8.
    v.push_back({le32(h + 12), le32(h + 16)});
    uint32_t sg = le32(h + 4);
    for (int i = 1; i < n; ++i) v.push_back({le32(mem(sg + 8 * (i - 1))), le32(mem(sg + 8 * (i - 1) + 4))});
    return v;
}

void ahc_model::run() {
    // Completing a command can run the host's handler, which may queue more work and end up here
    // again. The inner call returns at once, and the outer loop sees the new tags because it reads
    // the host's position afresh on every pass.
    if (in_run_) return;
    in_run_ = true;
    while (running && !paused_ && !(intstat_ & 0x0d)) {
        uint8_t host = regs_[queue_regs ? R_HNSCB : R_KQINPOS];
        uint8_t pos = regs_[R_QINPOS];
        if (pos == host) break;
        // The shared area holds the completion queue in its first 256 bytes and the input queue in
        // the next 256.
        uint8_t tag = mem(scratch32(0x45))[256 + pos];
        regs_[R_QINPOS] = static_cast<uint8_t>(pos + 1);
        if (queue_regs) regs_[R_SNSCB] = regs_[R_QINPOS];
        started.push_back(tag);
        if (on_start && on_start(*this, tag)) continue;
        execute(tag);
    }
    in_run_ = false;
}

// One SCB as the program would run it: selection, command, data, status.
void ahc_model::execute(uint8_t tag) {
    uint8_t* h = hscb(tag);
    uint8_t tcl = h[1];
    // The target number is the high nibble: 0x50 is target 5.
    int t = tcl >> 4;
    ahc_target_script& ts = targets[t];
    regs_[R_SAVED_TCL] = tcl;
    if (!ts.present) {
        // The SCB is not posted. It stays in slot 0 as the head of the waiting list, where the
        // host's time-out handling looks for it.
        load_slot(0, tag);
        regs_[R_WAITING] = 0;
        regs_[R_LASTPHASE] = 0x01;
        scsi_interrupt(0x80);
        return;
    }
    std::vector<uint8_t> cdb(h[24]);
    uint32_t cdbp = le32(h + 20);
    if (cdbp != 0) memcpy(cdb.data(), mem(cdbp), cdb.size());
    ts.cdbs.push_back(cdb);
    if (ts.hang || ts.disconnect) {
        load_slot(0, tag);
        regs_[R_LASTPHASE] = ts.hang ? 0x40 : 0x01;
        regs_[R_SEQ_FLAGS] = 0x80;
        // Both settings apply to one command only. If both were set, hang decides the phase shown
        // and disconnect is used up with it.
        ts.hang = ts.disconnect = false;
        return;
    }
    // Data.
    std::vector<uint8_t> data;
    bool in = false;
    uint8_t op = cdb.empty() ? 0 : cdb[0];
    auto segs = segments(tag);
    uint32_t total = 0;
    for (auto& s : segs) total += s.second;
    if (op == 0x03) {
        data = ts.sense;
        in = true;
    } else if (op == 0x28 && cdb.size() >= 10) {
        uint32_t lba = cdb[2] << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5];
        for (uint32_t i = 0; i < total; ++i) {
            size_t at = lba * 512 + i;
            data.push_back(at < ts.image.size() ? ts.image[at] : 0);
        }
        in = true;
    } else if (op != 0x2a) {
        data = ts.reply;
        in = true;
    }
    // Stops at 0 when short_by is at least the total. The next line lowers the amount further if
    // the target has less data to give; a write has no such limit.
    uint32_t want = total > static_cast<uint32_t>(ts.short_by) ? total - static_cast<uint32_t>(ts.short_by) : 0;
    if (in && data.size() < want) want = static_cast<uint32_t>(data.size());
    ts.short_by = 0;
    std::vector<uint8_t> written;
    uint32_t moved = 0;
    int stop_seg = -1;
    uint32_t stop_left = 0;
    for (size_t i = 0; i < segs.size(); ++i) {
        uint32_t n = segs[i].second;
        uint32_t take = moved + n <= want ? n : want - moved;
        uint8_t* p = mem(segs[i].first);
        if (in)
            memcpy(p, data.data() + moved, take);
        else
            written.insert(written.end(), p, p + take);
        moved += take;
        // Only the first segment cut short is recorded; later ones move nothing.
        if (take < n && stop_seg < 0) {
            stop_seg = static_cast<int>(i);
            stop_left = n - take;
        }
    }
    if (!in) {
        ts.written = written;
        if (op == 0x2a && cdb.size() >= 10) {
            uint32_t lba = cdb[2] << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5];
            if (ts.image.size() < lba * 512 + written.size()) ts.image.resize(lba * 512 + written.size());
            memcpy(ts.image.data() + lba * 512, written.data(), written.size());
        }
    }
    // Residual: segments left (the stopped one included) and the bytes left in it.
    uint32_t sgcnt = stop_seg < 0 ? 0 : static_cast<uint32_t>(segs.size() - stop_seg);
    uint32_t dcnt = stop_left;
    if (resid_sgcnt_override >= 0) sgcnt = static_cast<uint32_t>(resid_sgcnt_override);
    if (resid_dcnt_override >= 0) dcnt = static_cast<uint32_t>(resid_dcnt_override);
    // The overrides serve one command and are then switched off.
    resid_sgcnt_override = resid_dcnt_override = -1;
    h[8] = static_cast<uint8_t>(sgcnt);
    h[9] = static_cast<uint8_t>(dcnt);
    h[10] = static_cast<uint8_t>(dcnt >> 8);
    h[11] = static_cast<uint8_t>(dcnt >> 16);
    uint8_t status = 0;
    if (op == 0x03) status = ts.sense_status;
    // REQUEST SENSE takes no entry from the list, so the statuses a test queued stay reserved for
    // its own commands.
    if (op != 0x03 && !ts.statuses.empty()) {
        status = ts.statuses.front();
        ts.statuses.pop_front();
    }
    if (status == 0) {
        post(tag);
        return;
    }
    h[2] = status;
    // Comes after the status and residual were stored, so that the copy in the slot carries them
    // too.
    load_slot(0, tag);
    regs_[R_SEQ_FLAGS] = 0xa0;
    regs_[R_LASTPHASE] = 0xc0;
    // The decision waits for the host's answer: by the time it unpauses, 0x40 in the argument
    // register means that the same tag now holds a new command to execute.
    interrupt(0x71, [tag](ahc_model& m) {
        if (m.regs_[R_ARG1] == 0x40)
            m.execute(tag);                // the host made it a REQUEST SENSE
        else
            m.post(tag);
    });
}

}  // namespace storagetest
