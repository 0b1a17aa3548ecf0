// The TRM-S1040 model of trm_model.h.
#include "tests/host/dev/storage/trm_model.h"

#include "tests/host/support/intr_model.h"

#include "core/lib/libkern.h"

namespace storagetest {
namespace {

// Acts as the chip behind the port window: in and out decode register offsets, and a write to the
// command register runs a whole bus step against the connected target before it returns. Each step
// moves bytes between the target, the FIFO or host memory, then latches interrupt bits through
// raise, which may run the driver's handler on the spot. State is therefore settled before raise
// is called. The connection lives in conn_ and is read through bus(), which drops it once the
// target has let go.
enum : uint16_t {
    R_STATUS = 0x80, R_FIFOCNT = 0x82, R_INTSTATUS = 0x84, R_SYNC = 0x85, R_TARGETID = 0x86, R_HOSTID = 0x87,
    R_COUNTER = 0x88, R_INTEN = 0x8c, R_COMMAND = 0x90, R_FIFO = 0x98, R_DMACMD = 0xa0, R_DMACTL = 0xa1,
    R_DMAFIFO = 0xa2, R_DMASTAT = 0xa3, R_DMACFG = 0xa6, R_XCNT = 0xa8, R_XADDR = 0xb0, R_GCTRL = 0xd4, R_GSTAT = 0xd5,
    R_NVRAM = 0xd6,
};
constexpr uint8_t I_SELTO = 0x20, I_DISC = 0x10, I_RESEL = 0x08, I_RESET = 0x04, I_SERVICE = 0x02, I_DONE = 0x01;

bool in_phase(tphase p) { return p == tphase::data_in || p == tphase::status || p == tphase::msg_in; }

}  // namespace

// The check word makes the 64 little-endian words sum to 0x1234 modulo 65536: if the first 63 add
// up to 0x1000, it is 0x0234, stored as 0x34 then 0x02.
std::array<uint8_t, 128> trm_eeprom_image(uint8_t id, uint8_t config0, uint8_t period) {
    std::array<uint8_t, 128> b{};
    b[0] = 0xe1, b[1] = 0x1d, b[2] = 0x91, b[3] = 0x03, b[5] = 0xe1, b[6] = 0x1d, b[7] = 0x91, b[8] = 0x03;
    for (int t = 0; t < 16; ++t) {
        // Four bytes per target, so target 15 sits at 70 and 71 and the last entry ends just below
        // the id at 74.
        b[10 + 4 * t] = config0;
        b[11 + 4 * t] = period;
    }
    b[74] = id;
    b[75] = 0x0f;
    b[77] = 4;
    b[78] = 0x15;
    uint16_t sum = 0;
    for (int i = 0; i < 63; ++i) sum = static_cast<uint16_t>(sum + (b[2 * i] | b[2 * i + 1] << 8));
    uint16_t check = static_cast<uint16_t>(0x1234 - sum);
    b[126] = static_cast<uint8_t>(check);
    b[127] = static_cast<uint8_t>(check >> 8);
    return b;
}

void trm_model::attach() {
    for (int i = 0; i < 16; ++i) targets[i].id = i;
    // The window is inclusive, 0x9000 to 0x90ff. Both handlers capture this, so the model must
    // stay at one address while attached; assigning a fresh model over it keeps that true.
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(static_cast<uint16_t>(p - base), w); },
                          [this](uint16_t p, uint32_t v, int w) { out(static_cast<uint16_t>(p - base), v, w); }});
}

scsi_target* trm_model::bus() {
    // A target may free the bus by itself during a byte transfer, so the stale connection is
    // noticed here, at the next look.
    if (conn_ >= 0 && !targets[conn_].connected()) conn_ = -1;
    return conn_ >= 0 ? &targets[conn_] : nullptr;
}

uint8_t trm_model::phase() {
    // An injected message byte hides the target's real phase, and goes on showing message-in (7)
    // until the driver accepts it.
    if (!msgin_inject.empty() || inject_ack_) return 7;
    scsi_target* t = bus();
    return t != nullptr ? static_cast<uint8_t>(t->phase()) & 7 : 5;
}

void trm_model::update_line() {
    // Interrupts are raised on the rising edge: bits latched while the line is already up add to
    // the status without a second raise. A handler that reads the status re-enters here and lowers
    // line_, so a store after the call would undo its work.
    bool line = intstat_ != 0 && inten_ != 0;
    if (line && !line_) {
        line_ = true;
        hosted::intr_raise_line(irq);      // last: the handler may run at once
        return;
    }
    line_ = line;
}

void trm_model::raise(uint8_t bits) {
    intstat_ |= bits;
    update_line();
}

// Evaluated after the bytes have moved, since the last one may have made the target disconnect.
uint8_t trm_model::after_bus_step() { return bus() == nullptr ? I_DISC : I_SERVICE; }

uint32_t trm_model::in(uint16_t off, int width) {
    switch (off) {
    case R_STATUS: {
        // The transfer bits of xstat_ lie above bit 7, so a byte-wide read loses them and the
        // driver needs a 16-bit one to see them.
        uint32_t v = phase() | (intstat_ != 0 ? 0x80u : 0u) | (parity_ ? 0x08u : 0u) | xstat_;
        return width == 1 ? v & 0xff : v;
    }
    case R_FIFOCNT:
        if (fifo_count_lie >= 0) return static_cast<uint32_t>(fifo_count_lie);
        return static_cast<uint32_t>(fifo_.size() & 0x1f) | (fifo_.empty() ? 0x40u : 0u);
    case R_INTSTATUS: {
        if (reset_reads_ > 0) {            // the reset is still on the bus
            // Our own reset shows in two reads; the second also latches it, so a third finds it
            // once more. The count reaches zero before raise, so a handler run from there takes
            // the latched path below.
            if (--reset_reads_ == 0) raise(I_RESET);
            return I_RESET;
        }
        uint8_t v = intstat_;
        // Reading acknowledges: the bits are cleared and the line dropped before the value is
        // returned, so later bits can raise a new edge.
        intstat_ = 0;
        update_line();
        return v;
    }
    case R_TARGETID: return resel_target >= 0 ? static_cast<uint32_t>(resel_target) : target_r_;
    case R_HOSTID: return idmsg_;
    // The bias falsifies the reading alone; the count that drives the transfers stays true.
    case R_COUNTER: return width == 4 ? counter_ + counter_bias : (counter_ + counter_bias) & 0xff;
    case R_FIFO: {
        uint32_t v = 0;
        // A 16-bit read takes two bytes, low byte first, and an empty FIFO supplies zeros.
        for (int i = 0; i < (width == 2 ? 2 : 1); ++i) {
            uint8_t b = 0;
            if (!fifo_.empty()) {
                b = fifo_.front();
                fifo_.pop_front();
            }
            v |= uint32_t(b) << (8 * i);
        }
        return v;
    }
    case R_DMACMD: return dcmd_;
    case R_DMAFIFO: return 0x80;           // the engine keeps nothing
    case R_DMASTAT: return dma_done_ && !dma_stuck ? 0x02 : 0x00;
    case R_DMACFG: return dmacfg_;
    case R_GCTRL: return gctrl_;
    case R_GSTAT: return wide ? 0x02 : 0x00;
    case R_NVRAM: {
        if (!(gctrl_ & 0x10)) return 0;
        // Right after a read command nv_out_ is 8, which shifts the byte away and gives the
        // leading zero bit; the next rising clock selects bit 7.
        if (nv_mode_ == 1 && nv_out_ >= 0) return (eeprom[nv_addr_] >> nv_out_) & 1 ? 0x04 : 0;
        if (nv_mode_ == 3) return nv_busy_ == 0 ? 0x04 : 0;
        return 0;
    }
    default: return 0;
    }
}

void trm_model::out(uint16_t off, uint32_t v, int width) {
    uint8_t b = static_cast<uint8_t>(v);
    switch (off) {
    case R_STATUS: control(static_cast<uint16_t>(v)); break;
    case R_INTSTATUS: offset_ = b; break;
    case R_SYNC: sync_ = b; break;
    case R_TARGETID: target_w_ = b; break;
    case R_HOSTID: host_ = b; break;
    case R_COUNTER: counter_ = width == 4 ? v : b; break;
    case R_INTEN: inten_ = b; update_line(); break;
    case R_COMMAND: command(b); break;
    case R_FIFO:
        for (int i = 0; i < (width == 2 ? 2 : 1); ++i) fifo_.push_back(static_cast<uint8_t>(v >> (8 * i)));
        break;
    case R_DMACMD: dcmd_ = b; break;
    case R_DMACTL:
        // Starting the engine merely withdraws its done bit. The data moves when SCSI command 0xc1
        // or 0xc3 is issued, so the list address and count must be written before that.
        if (b & 0x01) dma_done_ = false;
        break;
    case R_DMACFG: dmacfg_ = static_cast<uint16_t>(v); break;
    case R_XCNT: xcnt_ = v; break;
    case R_XADDR: xaddr_ = v; break;
    case R_GCTRL: gctrl_ = b; break;
    case R_NVRAM: nvram(b); break;
    default: break;
    }
}

void trm_model::control(uint16_t v) {
    // Clear comes before set, so a write with both bits leaves ATN asserted; a bus reset in the
    // same write then drops it.
    if (v & 0x400) atn_ = false;
    if (v & 0x200) atn_ = true;
    if (v & 0x08) bus_reset(true);
    if (v & 0x04) fifo_.clear();
    if (v & 0x01) hwresel_ = true;
}

// Steps the serial EEPROM by one port write. Commands are ten bits with the start bit first:
// reading address 5 clocks in 1100000101, 0x305, which splits into op 6 and address 5.
void trm_model::nvram(uint8_t v) {
    const uint8_t prev = nv_;
    nv_ = v;
    if (!(v & 0x01)) {                     // deselected
        // The write begins when the chip is deselected after eight data bits. Without write enable
        // the byte is dropped, yet the programming cycle still runs and has to be waited for.
        if (nv_mode_ == 2 && nv_bits_ == 8) {
            if (nv_enabled_) {
                eeprom[nv_addr_] = static_cast<uint8_t>(nv_shift_);
                ++eeprom_writes;
            }
            nv_mode_ = 3;
            nv_busy_ = eeprom_stuck ? 1 << 30 : 3;
            return;
        }
        nv_mode_ = 0;                      // (a finished programming cycle too)
        nv_bits_ = 0;
        nv_shift_ = 0;
        nv_out_ = -1;
        return;
    }
    if (!((v & 0x02) && !(prev & 0x02))) return;   // only rising clocks matter
    const int bit = (v & 0x08) ? 1 : 0;
    switch (nv_mode_) {
    case 0:
        if (nv_bits_ == 0 && bit == 0) return;     // the start bit
        nv_shift_ = nv_shift_ << 1 | static_cast<uint32_t>(bit);
        if (++nv_bits_ == 10) {
            const uint32_t op = nv_shift_ >> 7, addr = nv_shift_ & 0x7f;
            nv_bits_ = 0;
            nv_shift_ = 0;
            nv_addr_ = static_cast<uint8_t>(addr);
            if (op == 6) {
                nv_mode_ = 1;
                nv_out_ = 8;
            } else if (op == 5) {
                nv_mode_ = 2;
            } else if (op == 4) {
                // The top two address bits choose enable (11) or disable (00); the other two
                // patterns leave the setting alone.
                if ((addr & 0x60) == 0x60) nv_enabled_ = true;
                else if ((addr & 0x60) == 0) nv_enabled_ = false;
            }
        }
        return;
    case 1:
        if (nv_out_ > 0) --nv_out_;
        return;
    case 2:
        if (nv_bits_ < 8) {
            nv_shift_ = nv_shift_ << 1 | static_cast<uint32_t>(bit);
            ++nv_bits_;
        }
        return;
    case 3:
        // Programming time is counted in clocks, not real time: the ready bit shows after three
        // rising edges, or after 2^30 when the EEPROM is stuck.
        if (nv_busy_ > 0) --nv_busy_;
        return;
    default: return;
    }
}

void trm_model::bus_reset(bool ours) {
    ++bus_resets;
    for (scsi_target& t : targets) t.bus_reset();
    conn_ = -1;
    atn_ = false;
    fifo_.clear();
    msgin_inject.clear();
    inject_ack_ = false;
    // For our own reset the status reads drive the progress, while another initiator's reset
    // interrupts at once.
    if (ours) reset_reads_ = 2;
    else raise(I_RESET);
}

void trm_model::external_bus_reset() { bus_reset(false); }

// Finds byte n by walking eight-byte entries of address and length from the start. With entries of
// 4096 and 1000 bytes, byte 5000 is offset 904 of the second; byte 5096 lies past the end and
// gives null.
uint8_t* trm_model::dma_byte(uint32_t n) {
    for (uint32_t i = 0; i < xcnt_ / 8; ++i) {
        uint8_t* e = nictest::dma_model::at(xaddr_ + 8 * i);
        uint32_t addr, len;
        memcpy(&addr, e, 4);
        memcpy(&len, e + 4, 4);
        if (n < len) return nictest::dma_model::at(addr + n);
        n -= len;
    }
    return nullptr;
}

void trm_model::dma_run(bool in) {
    syncs_at_data.push_back(sync_);
    scsi_target* t = bus();
    tphase want = in ? tphase::data_in : tphase::data_out;
    uint32_t n = 0;
    // Stops at a zero count, a phase change, a disconnection or a hang. What is left in counter_
    // is the residue the driver reads: 2048 programmed and 1000 delivered leaves 1048.
    while (t != nullptr && counter_ > 0 && t->connected() && !t->hung() && t->phase() == want &&
           (!in || t->bytes_left() > 0)) {
        uint8_t* p = dma_byte(n);
        if (p == nullptr) {
            ADD_FAILURE() << "DMA byte " << n << " outside the scatter/gather list";
            break;
        }
        if (in) *p = t->get(atn_);
        else t->put(*p, atn_);
        ++n;
        --counter_;
    }
    xstat_ = counter_ == 0 ? 0x900 : 0;
    // Marked done even after a short transfer, and before raise, because the handler may poll this
    // bit immediately.
    dma_done_ = true;
    raise(after_bus_step());
}

void trm_model::command(uint8_t c) {
    commands.push_back(c);
    // A hung target never asks for the next byte: a transfer step on it does not end.
    if (scsi_target* t = bus(); t != nullptr && t->hung() &&
                                (c == 0xc0 || c == 0xc1 || c == 0xc2 || c == 0xc3 || c == 0x12 || c == 0xd8))
        return;
    switch (c) {
    case 0xb8:
    case 0x60: {
        int id = target_w_ & 0x0f;
        // An empty id answers with a selection time-out, and the unsent command bytes are
        // discarded so that they cannot lead the next one.
        if (!targets[id].present) {
            fifo_.clear();
            raise(I_SELTO);
            return;
        }
        scsi_target& t = targets[id];
        t.select(true);
        conn_ = id;
        atn_ = true;
        if (c == 0x60) {                   // (select and stop sends nothing)
            if (!fifo_.empty()) {
                uint8_t identify = fifo_.front();
                fifo_.pop_front();
                atn_ = false;              // ATN drops before the only message byte
                t.put(identify, atn_);
            }
            // If the identify message takes the target to another phase, the CDB bytes stay in the
            // FIFO for the driver to deal with.
            while (!fifo_.empty() && t.connected() && t.phase() == tphase::command) {
                t.put(fifo_.front(), atn_);
                fifo_.pop_front();
            }
        }
        raise(I_SERVICE | I_DONE);
        return;
    }
    case 0xc0: {                           // FIFO out
        scsi_target* t = bus();
        tphase p = t != nullptr ? t->phase() : tphase::bus_free;
        // The phase is fixed at entry, so bytes meant for one phase do not spill into the next,
        // and a target in an input phase is sent nothing.
        while (t != nullptr && !fifo_.empty() && t->connected() && !t->hung() && t->phase() == p && !in_phase(p)) {
            uint8_t b = fifo_.front();
            fifo_.pop_front();
            if (p == tphase::msg_out && fifo_.empty()) atn_ = false;   // before the last byte
            if (p == tphase::data_out && counter_ > 0) --counter_;
            t->put(b, atn_);
        }
        raise(after_bus_step());
        return;
    }
    case 0xc2: {                           // FIFO in
        if (!msgin_inject.empty() && !inject_ack_) {
            fifo_.push_back(msgin_inject.front());
            msgin_inject.pop_front();
            // One injected byte per command; the next has to wait until this one is accepted by
            // 0xd8.
            inject_ack_ = true;
            raise(I_SERVICE);
            return;
        }
        scsi_target* t = bus();
        tphase p = t != nullptr ? t->phase() : tphase::bus_free;
        // A zero counter means a single byte, as for messages; otherwise up to counter_ bytes are
        // taken while the phase lasts.
        uint32_t n = counter_ == 0 ? 1 : counter_;
        while (t != nullptr && n > 0 && t->connected() && !t->hung() && t->phase() == p && in_phase(p) &&
               t->bytes_left() > 0 && !t->waiting_ack()) {
            fifo_.push_back(t->get(atn_));
            --n;
            if (counter_ > 0) --counter_;
        }
        raise(I_SERVICE);
        return;
    }
    case 0x12: {                           // command complete: status and message bytes
        scsi_target* t = bus();
        // Status and message are checked separately, so a target that moves to some other phase
        // after its status leaves a single byte in the FIFO.
        if (t != nullptr && t->phase() == tphase::status && t->bytes_left() > 0) fifo_.push_back(t->get(atn_));
        if (t != nullptr && t->connected() && t->phase() == tphase::msg_in && t->bytes_left() > 0)
            fifo_.push_back(t->get(atn_));
        raise(I_DONE);
        return;
    }
    case 0xd8: {                           // message accepted
        // Accepting an injected byte leaves the target's own message state untouched.
        if (inject_ack_) {
            inject_ack_ = false;
            raise(I_SERVICE);
            return;
        }
        scsi_target* t = bus();
        if (t != nullptr && t->waiting_ack()) t->ack(atn_);
        raise(after_bus_step());
        return;
    }
    case 0xc1:
    case 0xc3: dma_run(c == 0xc3); return;
    default: ADD_FAILURE() << "unknown SCSI command 0x" << std::hex << int(c); return;
    }
}

bool trm_model::reselect(int id, size_t which) {
    // Refused while the bus is in use, before the driver has enabled reselection, or when fewer
    // than which + 1 commands are disconnected.
    if (bus() != nullptr || !hwresel_ || targets[id].disconnected_commands() <= which) return false;
    scsi_target& t = targets[id];
    t.reselect(which);
    conn_ = id;
    atn_ = false;
    fifo_.clear();
    idmsg_ = t.get(false);                 // the chip takes the IDENTIFY
    target_r_ = static_cast<uint8_t>(id);
    // The driver may handle the reselection, and even finish the command, before this returns, so
    // id and IDENTIFY are stored first.
    raise(I_RESEL);
    return true;
}

}  // namespace storagetest
