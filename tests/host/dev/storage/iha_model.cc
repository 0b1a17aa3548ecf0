// The Initio chip model of iha_model.h.
#include "tests/host/dev/storage/iha_model.h"

#include "tests/host/support/intr_model.h"

#include "core/lib/libkern.h"

namespace storagetest {
namespace {

// Models the Initio chip at its registers, so that the driver's port accesses drive simulated SCSI
// targets. in() and out() decode a port offset, command() plays a SCSI command against the
// selected target, and done() latches the outcome and raises the interrupt. The handler may run
// inside done(), so state has to be complete before that call. The FIFO, the transfer count, ATN
// and the connected target are shared by all these steps.
enum : uint16_t {
    R_GCTRL0 = 0x54, R_GCTRL1 = 0x55, R_NVRAM = 0x5d, R_STCNT0 = 0x80, R_SFIFOCNT = 0x83, R_SISTAT = 0x84,
    R_STAT0 = 0x85, R_STAT1 = 0x86, R_SCONFIG0 = 0x87, R_SYNCM = 0x88, R_SBID = 0x89, R_SALVC = 0x8a,
    R_SFIFO = 0x8c, R_SSIGI = 0x90, R_SCMD = 0x91, R_DXPA = 0xc0, R_DXC = 0xd0, R_DCMD = 0xd8, R_ISTUS0 = 0xdc,
    R_ISTUS1 = 0xdd, R_IMSK = 0xe0, R_DCTRL0 = 0xe4,
};
constexpr uint8_t RSELED = 0x80, STIMEO = 0x40, FUNCCOMP = 0x20, SCSIRST = 0x10, DISCONNECTED = 0x08;
// These two are reported through STAT1 and last until the next SCSI command; the bits above
// collect in SISTAT until it is read.
constexpr uint8_t STRCV = 0x20, SXCMP = 0x04;

bool in_phase(tphase p) { return p == tphase::data_in || p == tphase::status || p == tphase::msg_in; }

}  // namespace

// Words are stored low byte first, so the first two bytes become 0xc925. The last word used, 31,
// is the sum of words 0 to 30 modulo 65536; a changed byte needs a new sum.
std::array<uint16_t, 64> iha_eeprom_image(int id, uint8_t cfg, int ntargets, uint8_t tcfg) {
    uint8_t b[64] = {};
    b[0] = 0x25;
    b[1] = 0xc9;
    b[12] = static_cast<uint8_t>(id);
    b[13] = cfg;
    b[15] = static_cast<uint8_t>(ntargets);
    for (int i = 0; i < 16; ++i) b[16 + i] = tcfg;
    std::array<uint16_t, 64> w{};
    uint16_t sum = 0;
    for (int i = 0; i < 31; ++i) {
        w[i] = static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
        sum = static_cast<uint16_t>(sum + w[i]);
    }
    w[31] = sum;
    return w;
}

void iha_model::attach() {
    for (int i = 0; i < 16; ++i) targets[i].id = i;
    // The handlers capture this object, so the model must stay where it is while the ports are
    // attached.
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(static_cast<uint16_t>(p - base), w); },
                          [this](uint16_t p, uint32_t v, int w) { out(static_cast<uint16_t>(p - base), v, w); }});
}

uint8_t iha_model::phase() {
    // An injected message hides the target's real phase until it has been accepted, so the driver
    // sees message in (7) throughout.
    if (!msgin_inject.empty() || inject_ack_) return 7;
    scsi_target* t = bus();
    return t != nullptr ? static_cast<uint8_t>(t->phase()) & 7 : 0;
}

void iha_model::settle() {
    // A target can leave the bus by itself. Register accesses call this first, so none of them
    // works with a stale connection.
    if (conn_ >= 0 && !targets[conn_].connected()) conn_ = -1;
}

void iha_model::update_line() {
    bool line = sistat_ != 0 && !mute && (imsk & 0x10) == 0;
    if (line && !line_) {
        // line_ is set before the raise and left alone after it. A handler that reads SISTAT comes
        // back through here and clears line_; storing to it afterwards would undo that and swallow
        // the next edge.
        line_ = true;
        hosted::intr_raise_line(irq);      // last: the handler may run at once
        return;
    }
    line_ = line;
}

void iha_model::done(uint8_t bits) {
    // While mute is set the bits are dropped, not kept, so ending it later does not deliver them.
    if (mute) return;
    sistat_ |= bits;
    update_line();
}

uint32_t iha_model::in(uint16_t off, int width) {
    settle();
    switch (off) {
    case R_GCTRL0: return gctrl0_;
    case R_GCTRL1: return gctrl1;
    // The data line reads as 0 unless the enable bit is set in GCTRL0 and a word has been loaded.
    case R_NVRAM: return (gctrl0_ & 0x04) && nv_out_ >= 0 ? (nv_word_ >> nv_out_) & 1 : 0;
    case R_STCNT0: return width == 4 ? stcnt_ : stcnt_ & 0xff;
    case R_SFIFOCNT: return static_cast<uint32_t>(fifo_.size() & 0x1f);
    case R_SISTAT: {
        // Reading acknowledges: the bits are copied, cleared, and the line dropped, so that the
        // next done() makes a new edge.
        uint8_t v = sistat_;
        sistat_ = 0;
        update_line();
        return v;
    }
    case R_STAT0: return (sistat_ != 0 ? 0x80u : 0u) | (parity_ ? 0x08u : 0u) | phase();
    case R_STAT1: return status1_;
    case R_SBID: return resel_target >= 0 ? static_cast<uint32_t>(resel_target) : sbid_r_;
    case R_SALVC: return salvc_r_;
    case R_SFIFO: {
        if (fifo_.empty()) return 0;
        uint8_t b = fifo_.front();
        fifo_.pop_front();
        return b;
    }
    case R_SSIGI: return (atn_ ? 0x08u : 0u) | (bus() != nullptr ? 0x20u : 0u);
    case R_DCMD: return dcmd_;
    case R_ISTUS0: return istus0_;
    case R_ISTUS1: return dma_stuck || dma_dead ? 0x01 : 0x00;
    default: return 0;
    }
}

void iha_model::out(uint16_t off, uint32_t v, int width) {
    settle();
    uint8_t b = static_cast<uint8_t>(v);
    switch (off) {
    case R_GCTRL0: gctrl0_ = b; break;
    case R_GCTRL1: gctrl1 = b; break;
    case R_NVRAM: nvram(b); break;
    // The transfer count is 24 bits wide.
    case R_STCNT0: stcnt_ = width == 4 ? v & 0xffffff : b; break;
    case R_SISTAT: break;                  // the interrupt enables
    case R_STAT0:
        if (b & 0x01) {
            external_bus_reset();
        }
        if (b & 0x10) fifo_.clear();
        break;
    case R_STAT1: resel_enabled_ = (b & 0x04) != 0; break;
    case R_SCONFIG0: sconfig0 = b; break;
    case R_SYNCM: syncm = b; break;
    case R_SBID: sbid_w = b; break;
    case R_SALVC: salvc_w = b; break;
    case R_SFIFO: fifo_.push_back(b); break;
    case R_SSIGI: atn_ = (b & 0x08) != 0; break;
    case R_SCMD: command(b); break;
    case R_DXPA: dxpa_ = v; break;
    case R_DXC: dxc_ = v; break;
    case R_DCMD:
        // Bit 0x04 asks for an abort. A stuck transfer is ended by it and confirmed in ISTUS0,
        // while a dead one gives no confirmation and stays pending in ISTUS1.
        if (b & 0x04) {
            if (!dma_dead) istus0_ |= 0x04;
            dma_stuck = false;
        } else {
            dcmd_ = b;
            istus0_ = 0;
        }
        break;
    case R_IMSK:
        imsk = b;
        // Unmasking with bits already latched raises the interrupt at once.
        update_line();
        break;
    case R_DCTRL0:
        dctrl0 = b;
        if (b & 0x80) dma_stuck = false;   // the flush ends what was pending
        break;
    default: break;
    }
}

void iha_model::nvram(uint8_t v) {
    const uint8_t prev = nv_;
    nv_ = v;
    if (!(v & 0x08)) {                     // chip select down: the part resets
        nv_bits_ = 0;
        nv_shift_ = 0;
        nv_out_ = -1;
        return;
    }
    if ((v & 0x04) && !(prev & 0x04)) {    // a rising clock
        // Nine bits make a request: a start bit, the opcode 10 and six address bits. Word 31
        // arrives as 0x19f, whose low six bits are 31. The clock after the ninth bit loads the
        // word and presents bit 15; each later one moves down a bit and stops at bit 0.
        if (nv_out_ >= 0 || nv_bits_ == 9) {
            if (nv_bits_ == 9) {
                nv_word_ = eeprom[nv_shift_ & 0x3f];
                nv_bits_ = 10;
                nv_out_ = 15;
            } else if (nv_out_ > 0) {
                --nv_out_;
            }
            return;
        }
        if (nv_bits_ == 0 && !(v & 0x02)) return;   // waiting for the start bit
        nv_shift_ = nv_shift_ << 1 | ((v & 0x02) ? 1 : 0);
        ++nv_bits_;
        // Any other opcode is forgotten, and the part waits for a new start bit.
        if (nv_bits_ == 9 && ((nv_shift_ >> 6) & 7) != 0x6) {   // start bit 1, opcode 10: read
            nv_bits_ = 0;
            nv_shift_ = 0;
        }
    }
}

// A false result means that the outcome has already been reported, as a reselection or a selection
// timeout, and the caller must not add its own. On true, the caller reports completion.
bool iha_model::select(uint8_t c) {
    if (reselect_on_select >= 0) {
        int r = reselect_on_select;
        // Cleared first, so the reselection wins over one selection only.
        reselect_on_select = -1;
        if (reselect(r)) return false;
    }
    int id = sbid_w & 0x0f;
    if (!targets[id].present) {
        fifo_.clear();
        done(STIMEO);
        return false;
    }
    targets[id].select(true);
    conn_ = id;
    atn_ = true;
    return c == 0x1e ? true : (void(0), true);
}

void iha_model::command(uint8_t c) {
    commands.push_back(c);
    status1_ = 0;
    switch (c) {
    case 0x1e:                             // select with ATN and stop
        if (select(c)) done(FUNCCOMP);
        return;
    case 0x11:                             // select with ATN, IDENTIFY and the command
    case 0x31: {
        if (!select(c)) return;
        scsi_target& t = targets[conn_];
        // 0x31 sends three message bytes and 0x11 one; the rest of the FIFO is the command. With
        // nine bytes loaded, 0x31 gives three messages and a six-byte command.
        int msgs = c == 0x31 ? 3 : 1;
        for (int i = 0; i < msgs && !fifo_.empty() && t.phase() == tphase::msg_out; ++i) {
            uint8_t b = fifo_.front();
            fifo_.pop_front();
            if (i == msgs - 1) atn_ = false;   // ATN drops before the last message byte
            t.put(b, atn_);
        }
        while (!fifo_.empty() && t.connected() && t.phase() == tphase::command) {
            t.put(fifo_.front(), atn_);
            fifo_.pop_front();
        }
        // Tells the driver that the target took the command and went on to another phase.
        if (t.connected() && t.phase() != tphase::command) status1_ |= STRCV;
        done(FUNCCOMP);
        return;
    }
    case 0x03: {                           // send the FIFO
        scsi_target* t = bus();
        // The phase at the start is remembered, and sending stops when the target changes it.
        // Bytes not taken stay in the FIFO.
        tphase p = t != nullptr ? t->phase() : tphase::bus_free;
        while (t != nullptr && !fifo_.empty() && t->connected() && !t->hung() && t->phase() == p && !in_phase(p)) {
            uint8_t b = fifo_.front();
            fifo_.pop_front();
            if (p == tphase::msg_out && fifo_.empty()) atn_ = false;   // the chip drops ATN before the last byte
            if (p == tphase::data_out) stcnt_ = stcnt_ > 0 ? stcnt_ - 1 : 0;
            t->put(b, atn_);
        }
        settle();
        done(bus() == nullptr ? DISCONNECTED : FUNCCOMP);
        return;
    }
    case 0x83: {                           // receive into the FIFO
        // One injected byte per command, and the next waits until this one is accepted with 0x0f.
        if (!msgin_inject.empty() && !inject_ack_) {
            fifo_.push_back(msgin_inject.front());
            msgin_inject.pop_front();
            inject_ack_ = true;
            done(FUNCCOMP);
            return;
        }
        scsi_target* t = bus();
        tphase p = t != nullptr ? t->phase() : tphase::bus_free;
        // A count of 0 still receives one byte. A message byte awaiting acceptance also ends the
        // loop, so a message comes in one byte at a time.
        uint32_t n = stcnt_ == 0 ? 1 : stcnt_;
        while (t != nullptr && n > 0 && t->connected() && !t->hung() && t->phase() == p && in_phase(p) &&
               t->bytes_left() > 0 && !t->waiting_ack()) {
            fifo_.push_back(t->get(atn_));
            --n;
            if (stcnt_ > 0) --stcnt_;
        }
        done(FUNCCOMP);
        return;
    }
    case 0x84: {                           // command-complete sequence
        scsi_target* t = bus();
        if (t != nullptr && t->phase() == tphase::status && t->bytes_left() > 0) fifo_.push_back(t->get(atn_));
        // Taking the status byte moves the target on, so its phase is tested afresh before the
        // message byte is fetched.
        if (t != nullptr && t->connected() && t->phase() == tphase::msg_in && t->bytes_left() > 0)
            fifo_.push_back(t->get(atn_));
        done(FUNCCOMP);
        return;
    }
    case 0x0f: {                           // message accepted
        scsi_target* t = bus();
        if (inject_ack_) {
            inject_ack_ = false;
            done(FUNCCOMP);
            return;
        }
        if (t != nullptr && t->waiting_ack()) {
            t->ack(atn_);
            // Completion is reported here even if the target has just left the bus, so that the
            // driver goes on to read the injected bytes.
            if (!msgin_inject.empty()) {   // the injected bytes come after this one
                done(FUNCCOMP);
                return;
            }
        }
        settle();
        done(bus() == nullptr ? DISCONNECTED : FUNCCOMP);
        return;
    }
    case 0x43:
    case 0xc3:
        dma_run(c == 0xc3);
        return;
    default: ADD_FAILURE() << "unknown SCSI command 0x" << std::hex << int(c); return;
    }
}

// Finds where byte n of the transfer lies. Without the list bit the buffer is one piece of dxc_
// bytes. With it, dxc_ is the size of a list of 8-byte entries, each an address and a length: for
// lengths 4096 and 512, byte 4100 is offset 4 of the second entry.
uint8_t* iha_model::dma_byte(uint32_t n) {
    if (!(dcmd_ & 0x80)) return n < dxc_ ? nictest::dma_model::at(dxpa_ + n) : nullptr;
    uint32_t entries = dxc_ / 8;
    for (uint32_t i = 0; i < entries; ++i) {
        uint8_t* e = nictest::dma_model::at(dxpa_ + 8 * i);
        uint32_t addr, len;
        memcpy(&addr, e, 4);
        memcpy(&len, e + 4, 4);
        if (n < len) return nictest::dma_model::at(addr + n);
        n -= len;
    }
    return nullptr;
}

void iha_model::dma_run(bool in) {
    syncm_at_data.push_back(syncm);
    scsi_target* t = bus();
    tphase want = in ? tphase::data_in : tphase::data_out;
    uint32_t n = 0;
    // A target that changes phase early ends the loop with stcnt_ above 0. That remainder is the
    // residual, and SXCMP stays clear.
    while (t != nullptr && stcnt_ > 0 && t->connected() && !t->hung() && t->phase() == want &&
           (!in || t->bytes_left() > 0)) {
        uint8_t* p = dma_byte(n);
        if (p == nullptr) {
            ADD_FAILURE() << "DMA byte " << n << " outside the loaded buffer";
            break;
        }
        if (in) {
            *p = t->get(atn_);
            // The byte is still stored; the parity error is flagged once, beside it.
            if (parity_next) {
                parity_next = false;
                parity_ = true;
            }
        } else {
            t->put(*p, atn_);
        }
        ++n;
        --stcnt_;
    }
    if (stcnt_ == 0) status1_ |= SXCMP;
    settle();
    done(bus() == nullptr ? DISCONNECTED : FUNCCOMP);
}

bool iha_model::reselect(int id, size_t which) {
    settle();
    // Reselection needs a free bus, the driver's permission through STAT1 and a disconnected
    // command at that position; otherwise nothing changes.
    if (conn_ >= 0 || !resel_enabled_ || targets[id].disconnected_commands() <= which) return false;
    scsi_target& t = targets[id];
    t.reselect(which);
    conn_ = id;
    atn_ = false;
    fifo_.clear();
    uint8_t identify = t.get(false);       // the chip takes the IDENTIFY itself
    sbid_r_ = static_cast<uint8_t>(id);
    // The low three bits of IDENTIFY are the LUN, so 0x82 means LUN 2.
    salvc_r_ = identify & 7;
    done(RSELED);
    return true;
}

// Also reached when the driver writes the reset bit to STAT0, so bus_resets counts both kinds. The
// interrupt comes last, once targets, connection and FIFO are cleared.
void iha_model::external_bus_reset() {
    ++bus_resets;
    for (scsi_target& t : targets) t.bus_reset();
    conn_ = -1;
    atn_ = false;
    fifo_.clear();
    done(SCSIRST);
}

}  // namespace storagetest
