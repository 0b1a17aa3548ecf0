// The board model of sea_model.h.
#include "tests/host/dev/storage/sea_model.h"

#include "tests/host/support/intr_model.h"

namespace storagetest {
namespace {

// Plays the board's side of the driver's register traffic: a port access becomes a window offset,
// which selects ROM, RAM, the control or status register, or the data window. Control writes carry
// the bus through arbitration, selection and reselection; data accesses move one byte to or from
// the connected target. Bus state is brought up to date by settle() before status, REQ and control
// writes use it, so a target that left is dropped and a waiting one can come back.
constexpr uint8_t C_RST = 0x01, C_SEL = 0x02, C_BSY = 0x04, C_ATN = 0x08, C_ARB = 0x10, C_INTR = 0x40,
                  C_DRIVE = 0x80;
constexpr uint8_t S_BSY = 0x01, S_IO = 0x04, S_REQ = 0x10, S_SEL = 0x20, S_PARITY = 0x40, S_ARB = 0x80;

// The three input phases carry 0x04, the same bit as S_IO, and are the ones in_phase() accepts.
uint8_t phase_bits(tphase p) {
    switch (p) {
    case tphase::data_out: return 0x00;
    case tphase::data_in: return 0x04;
    case tphase::command: return 0x08;
    case tphase::status: return 0x0c;
    case tphase::msg_out: return 0x0a;
    case tphase::msg_in: return 0x0e;
    default: return 0x00;
    }
}

bool in_phase(tphase p) { return p == tphase::data_in || p == tphase::status || p == tphase::msg_in; }

}  // namespace

// The at() call throws when the text would run past the ROM, so a bad offset cannot pass
// unnoticed.
void sea_model::sign(const std::string& text, size_t offset) {
    for (size_t i = 0; i < text.size(); ++i) rom.at(offset + i) = static_cast<uint8_t>(text[i]);
}

void sea_model::attach() {
    for (int i = 0; i < 8; ++i) targets[i].id = i;
    // The handlers keep `this`, so the model must stay at its address while the ports are claimed.
    // The end is inclusive: a board at 0x4000 takes up to 0x5fff and leaves 0x6000 to the second
    // one.
    hosted::ports_attach(port, static_cast<uint16_t>(port + 0x1fff),
                         {[this](uint16_t p, int width) -> uint32_t {
                              EXPECT_EQ(width, 1) << "the board window is byte-wide";
                              return read(static_cast<uint32_t>(p - port));
                          },
                          [this](uint16_t p, uint32_t v, int width) {
                              EXPECT_EQ(width, 1) << "the board window is byte-wide";
                              write(static_cast<uint32_t>(p - port), static_cast<uint8_t>(v));
                          }});
}

uint8_t sea_model::read(uint32_t off) {
    if (off < 0x1800) return rom[off];
    if (!registers) return 0xff;
    if (off < 0x1a00) return ram_broken ? 0xff : ram_[off - 0x1800];
    if (off == csr()) return status();
    if (off >= dr() && off < dr() + 0x200) {
        last_offset_ = off - dr();
        return data_read();
    }
    return 0xff;
}

void sea_model::write(uint32_t off, uint8_t v) {
    if (!registers || off < 0x1800) return;
    if (off < 0x1a00) {
        ram_[off - 0x1800] = v;
        return;
    }
    if (off == csr()) set_control(v);
    else if (off >= dr() && off < dr() + 0x200) {
        last_offset_ = off - dr();
        data_write(v);
    }
}

void sea_model::settle() {
    // Dropping the old connection comes first, so that one call can both free the bus and let a
    // waiting target take it.
    if (connected_ >= 0 && !targets[connected_].connected()) connected_ = -1;
    if (connected_ >= 0 || reselecting_ >= 0) return;
    for (scsi_target& t : targets)
        if (t.reselect_auto && t.wants_reselect()) {
            start_reselect(t.id, 0);
            return;
        }
}

bool sea_model::req() {
    settle();
    if (connected_ < 0 || req_dead || (ctl_ & C_SEL)) return false;
    // The count covers the board's whole life: with a limit of 512, REQ is gone once 512 data
    // bytes have moved, in later phases too.
    if (req_dies_after >= 0 && data_bytes >= req_dies_after) return false;
    scsi_target& t = targets[connected_];
    if (t.hung()) return false;
    // An input phase shows REQ only while the target has bytes left; in an output phase it waits
    // for the host.
    return in_phase(t.phase()) ? t.bytes_left() > 0 : true;
}

uint8_t sea_model::status() {
    settle();
    uint8_t s = 0;
    if (reselecting_ >= 0) {
        s = S_SEL | S_IO;
    } else if (connected_ >= 0) {
        s = S_BSY | phase_bits(targets[connected_].phase());
        if (req()) s |= S_REQ;
    }
    if (arb_won_) s |= S_ARB;
    if (arb_lost_now_) s |= S_SEL;
    // In a data phase the error stays shown until the byte it came with is taken.
    const bool data_phase = connected_ >= 0 && targets[connected_].phase() == tphase::data_in;
    if (parity_next && (data_phase || reselecting_ >= 0)) {
        s |= S_PARITY;
        // A reselection has no byte whose taking would clear the error, so showing it once uses it
        // up and the next status read is without it.
        if (!data_phase) parity_next = false;
    }
    return s;
}

void sea_model::set_control(uint8_t v) {
    controls.push_back(v);
    // Arbitration, selection and attention start on a bit going from 0 to 1, so rewriting the same
    // value does not start them twice.
    const uint8_t prev = ctl_;
    ctl_ = v;
    if (v & C_RST) {
        reset_bus();
        return;
    }
    settle();
    if ((v & C_ARB) && !(prev & C_ARB)) {
        if (arb_lost > 0) {
            --arb_lost;
            arb_lost_now_ = true;
        } else if (!arb_never && connected_ < 0 && reselecting_ < 0) {
            arb_won_ = true;
            // The host put its own id on the data lines before arbitrating; it is kept to be told
            // apart from the target's id later.
            arb_id_ = latch_;
        }
    }
    if (!(v & C_ARB)) arb_lost_now_ = false;
    if ((v & C_SEL) && (v & C_DRIVE) && !(prev & C_SEL) && arb_won_) {
        arb_won_ = false;
        // With host id bit 0x80 and 0x81 on the lines, 0x01 remains and target 0 is selected. No
        // bit, two bits or an absent target connects nothing, and the host sees no BSY.
        const uint8_t ids = static_cast<uint8_t>(latch_ & ~arb_id_);
        for (int id = 0; id < 8; ++id)
            if (ids == (1u << id) && targets[id].present) {
                targets[id].select((v & C_ATN) != 0);
                connected_ = id;
            }
        return;
    }
    if (!(v & (C_ARB | C_SEL))) arb_won_ = false;
    if (reselecting_ >= 0 && (v & C_BSY)) {
        // The host answers: the target takes BSY and lets SEL go.
        targets[reselecting_].reselect(reselect_which_);
        connected_ = reselecting_;
        reselecting_ = -1;
        reselected_ = true;
        return;
    }
    if ((v & C_ATN) && !(prev & C_ATN) && connected_ >= 0) targets[connected_].attention();
}

uint8_t sea_model::data_read() {
    ++data_accesses;
    parity_next = false;
    if (last_offset_ != 0) ++block_accesses;
    if (reselecting_ >= 0) {
        if (reselect_bits >= 0) return static_cast<uint8_t>(reselect_bits);
        // The target's bit joined with the host's id from its last arbitration: target 0 and host
        // 0x80 give 0x81.
        return static_cast<uint8_t>((1u << reselecting_) | arb_id_);
    }
    if (!req() || !in_phase(targets[connected_].phase())) {
        ++stray_reads;
        return 0xff;
    }
    const bool atn = (ctl_ & C_ATN) != 0;
    scsi_target& t = targets[connected_];
    const bool msg = t.phase() == tphase::msg_in;
    if (t.phase() == tphase::data_in) ++data_bytes;
    uint8_t b = t.get(atn);
    if (msg) t.ack(atn);
    // The byte is swapped after the target has handed over its own, so the target goes on as if
    // its message had arrived.
    if (reselected_ && reselect_first_byte >= 0) b = static_cast<uint8_t>(reselect_first_byte);
    reselected_ = false;
    return b;
}

void sea_model::data_write(uint8_t v) {
    ++data_accesses;
    if (last_offset_ != 0) ++block_accesses;
    if (!req()) {
        // Without REQ the byte just stays on the lines; this is how the ids for arbitration and
        // selection get there. It counts as stray only when a target is connected.
        latch_ = v;
        if (connected_ >= 0) ++stray_writes;
        return;
    }
    scsi_target& t = targets[connected_];
    if (in_phase(t.phase()) || !(ctl_ & C_DRIVE)) {
        ++stray_writes;                    // nothing takes it, or the lines are not driven
        return;
    }
    if (t.phase() == tphase::data_out) ++data_bytes;
    t.put(v, (ctl_ & C_ATN) != 0);
}

bool sea_model::reselect(int id, size_t which) {
    settle();
    // The index must name a command that is really disconnected, and the bus must be free.
    if (connected_ >= 0 || reselecting_ >= 0 || targets[id].disconnected_commands() <= which) return false;
    start_reselect(id, which);
    return true;
}

void sea_model::start_reselect(int id, size_t which) {
    reselecting_ = id;
    reselect_which_ = which;
    if (ctl_ & C_INTR) hosted::intr_raise_line(irq);   // last: the handler may run at once
}

// Another device's reset leaves no entry in controls, though bus_resets counts it.
void sea_model::external_bus_reset() { reset_bus(); }

void sea_model::reset_bus() {
    ++bus_resets;
    for (scsi_target& t : targets) t.bus_reset();
    connected_ = reselecting_ = -1;
    arb_won_ = arb_lost_now_ = false;
}

}  // namespace storagetest
