// The AIC-6360 model of aic6360_model.h.
#include "tests/host/dev/storage/aic6360_model.h"

#include "tests/host/support/intr_model.h"

namespace storagetest {
namespace {

// Register offsets and bits, as the chip defines them.
enum : uint16_t {
    R_SCSISEQ = 0x00, R_SXFRCTL0 = 0x01, R_SXFRCTL1 = 0x02, R_SCSISIG = 0x03, R_SELID = 0x05, R_SCSIDAT = 0x06,
    R_SSTAT0 = 0x0b, R_SSTAT1 = 0x0c, R_SSTAT2 = 0x0d, R_SIMODE0 = 0x10, R_SIMODE1 = 0x11, R_DMACNTRL0 = 0x12,
    R_DMACNTRL1 = 0x13, R_DMASTAT = 0x14, R_FIFOSTAT = 0x15, R_DMADATA = 0x16, R_REV = 0x1c, R_STACK = 0x1d,
    R_ID = 0x1f,
};
constexpr uint8_t ENSELO = 0x40, ENRESELI = 0x10, ENAUTOATNO = 0x08, SCSIRSTO = 0x01;
constexpr uint8_t SCSIEN = 0x80, DMAEN = 0x40, SPIOEN = 0x08;
constexpr uint8_t BITBUCKET = 0x80, ENSTIMER = 0x04;
constexpr uint8_t SELDO = 0x40, SELDI = 0x20;
constexpr uint8_t SELTO = 0x80, CLRATNO = 0x40, SCSIRSTI = 0x20, BUSFREE = 0x08, SCSIPERR = 0x04, PHASECHG = 0x02,
                  REQINIT = 0x01;
constexpr uint8_t ENDMA = 0x80, B8MODE = 0x40, WRITE = 0x08, INTEN = 0x04, RSTFIFO = 0x02;
constexpr uint8_t INTSTAT = 0x20, DFIFOFULL = 0x10, DFIFOEMP = 0x08;
constexpr size_t FIFO = 128;

// The phase is the top three bits of SCSISIG: 0x80 for control rather than data, 0x40 for input,
// 0x20 for message. Message in has all three, 0xe0; data out has none.
uint8_t bits_of(tphase p) {
    switch (p) {
    case tphase::data_out: return 0x00;
    case tphase::data_in: return 0x40;
    case tphase::command: return 0x80;
    case tphase::status: return 0xc0;
    case tphase::msg_out: return 0xa0;
    case tphase::msg_in: return 0xe0;
    default: return 0x00;
    }
}
bool in_phase(tphase p) { return p == tphase::data_in || p == tphase::status || p == tphase::msg_in; }

}  // namespace

// Target ids are set even when the chip is absent, but then no ports are claimed. The handlers
// hold this object's address and turn a port into an offset: with base 0x340, port 0x34b is offset
// 0x0b, SSTAT0.
void aic6360_model::attach() {
    for (int i = 0; i < 8; ++i) targets[i].id = i;
    if (!present) return;
    hosted::ports_attach(base, static_cast<uint16_t>(base + 31),
                         {[this](uint16_t p, int w) { return in(static_cast<uint16_t>(p - base), w); },
                          [this](uint16_t p, uint32_t v, int w) { out(static_cast<uint16_t>(p - base), v, w); }});
}

std::vector<uint8_t> aic6360_model::writes_to(uint8_t reg) const {
    std::vector<uint8_t> v;
    for (auto& [r, b] : writes)
        if (r == reg) v.push_back(b);
    return v;
}

// Whether the target is asking for a byte. A latched byte has left the target but is not
// acknowledged yet, so the request still stands; otherwise an input phase needs bytes left to
// send, while an output phase asks as long as it lasts. A request killed by req_dies_after
// overrides even a latched byte.
bool aic6360_model::req() {
    scsi_target* t = bus();
    if (t == nullptr || !t->connected() || t->hung()) return false;
    if (req_dies_after >= 0 && bytes >= req_dies_after) return false;
    if (latched_ >= 0) return true;
    return in_phase(t->phase()) ? t->bytes_left() > 0 : true;
}

// A free bus reads as 0, the same value as the data out phase, so these bits alone don't tell the
// two apart.
uint8_t aic6360_model::phase_bits() {
    scsi_target* t = bus();
    return t != nullptr && t->connected() ? bits_of(t->phase()) : 0;
}

// Turns changes in the connected target into latched status bits. It must run after anything that
// can move the target on, because it finds a phase change only by comparing with last_phase_; two
// changes between calls would set PHASECHG once, or not at all if the phase came back.
void aic6360_model::track() {
    if (conn_ >= 0 && !targets[conn_].connected()) {
        conn_ = -1;
        last_phase_ = -1;
        sstat1_ |= BUSFREE;
        atn_ = false;
    }
    if (conn_ >= 0) {
        int p = static_cast<int>(targets[conn_].phase());
        if (last_phase_ >= 0 && p != last_phase_) sstat1_ |= PHASECHG;
        last_phase_ = p;
    }
}

uint8_t aic6360_model::take() {
    scsi_target& t = *bus();
    ++bytes;
    // The parity error is used up by one byte, which is still delivered along with its status bit.
    if (parity_next) {
        parity_next = false;
        sstat1_ |= SCSIPERR;
    }
    return t.get(atn_);
}

void aic6360_model::give(uint8_t b) {
    ++bytes;
    bus()->put(b, atn_);
}

// Moves bytes as the chip would on its own, until the target wants none, a byte sits in the latch
// or the FIFO can't go on. Reads call it before and after the access, so they see current status
// and then use any room they made; writes call it after.
void aic6360_model::pump() {
    track();
    for (int guard = 0; guard < 100000; ++guard) {
        scsi_target* t = bus();
        if (t == nullptr || !req() || latched_ >= 0) break;
        tphase p = t->phase();
        bool path = (sxfrctl0_ & (SCSIEN | DMAEN)) == (SCSIEN | DMAEN);
        // The bit bucket is tested first and needs neither the data path nor the FIFO: incoming
        // bytes are dropped and outgoing ones are zeros, so a target can finish its data phase
        // without the host.
        if (p == tphase::data_in && (sxfrctl1_ & BITBUCKET)) {
            (void)take();
        } else if (p == tphase::data_out && (sxfrctl1_ & BITBUCKET)) {
            give(0);
        } else if (p == tphase::data_in && path && (dmacntrl0_ & ENDMA) && !(dmacntrl0_ & WRITE) &&
                   fifo_.size() < FIFO) {
            // Filling stops at 128 bytes. Of a 200-byte read, 72 stay in the target until the host
            // empties the FIFO, each byte taken out letting another in.
            fifo_.push_back(take());
        } else if ((p == tphase::data_out || p == tphase::command) && path && (dmacntrl0_ & (ENDMA | WRITE)) ==
                   (ENDMA | WRITE) && !fifo_.empty()) {
            // Command bytes can come from the FIFO like data; message out bytes can't and go
            // through SCSIDAT.
            uint8_t b = fifo_.front();
            fifo_.pop_front();
            give(b);
        } else {
            break;
        }
        track();
    }
    update_line();
}

void aic6360_model::update_line() {
    bool pending = (sstat0_ & simode0_ & (SELDO | SELDI)) || (sstat1_ & simode1_) ||
                   ((simode1_ & REQINIT) && req());
    bool line = pending && (dmacntrl0_ & INTEN);
    if (line && !line_) {
        // Only a rising line raises an interrupt. line_ is set first because the handler's own
        // register accesses come back here, and a line still seen as low would be raised again.
        // Clearing INTEN lowers the line, so setting it with a cause still pending interrupts
        // anew.
        line_ = true;
        ++interrupts;
        hosted::intr_raise_line(irq);      // last: the handler may run at once
        return;
    }
    line_ = line;
}

uint32_t aic6360_model::in(uint16_t off, int width) {
    pump();
    uint32_t v = 0xff;
    switch (off) {
    case R_SCSISEQ: v = scsiseq_; break;
    case R_SXFRCTL0: v = sxfrctl0_; break;
    case R_SXFRCTL1: v = sxfrctl1_; break;
    case R_SCSISIG: v = phase_bits() | (ack_stuck ? 0x01 : 0) | (atn_ ? 0x10 : 0); break;
    case R_SELID: v = selid_override >= 0 ? static_cast<uint8_t>(selid_override) : selid_r_; break;
    case R_SCSIDAT: {
        scsi_target* t = bus();
        if (t == nullptr || (!req() && latched_ < 0)) {
            v = 0xff;
            break;
        }
        // The byte is taken from the target once and held, so reads with SPIOEN off can look at it
        // repeatedly without acknowledging it.
        if (latched_ < 0) latched_ = take();
        v = static_cast<uint8_t>(latched_);
        if (sxfrctl0_ & SPIOEN) {          // a read with the handshake enabled acknowledges
            latched_ = -1;
            if (t->waiting_ack()) t->ack(atn_);
        }
        break;
    }
    case R_SSTAT0: v = sstat0_; break;
    case R_SSTAT1: v = sstat1_ | (req() ? REQINIT : 0); break;
    case R_SSTAT2: v = 0x10; break;        // the SCSI FIFO is always drained into the host FIFO
    case R_SIMODE0: v = simode0_; break;
    case R_SIMODE1: v = simode1_; break;
    case R_DMACNTRL0: v = dmacntrl0_; break;
    case R_DMASTAT: {
        // The same causes as in update_line but without INTEN, so a driver can poll INTSTAT while
        // interrupts are off.
        bool pending = (sstat0_ & simode0_ & (SELDO | SELDI)) || (sstat1_ & simode1_) ||
                       ((simode1_ & REQINIT) && req());
        v = (pending ? INTSTAT : 0) | (fifo_.size() == FIFO ? DFIFOFULL : 0) | (fifo_.empty() ? DFIFOEMP : 0);
        break;
    }
    case R_FIFOSTAT: v = static_cast<uint32_t>(fifo_.size()); break;
    case R_DMADATA: {
        int n = (width == 2 && !(dmacntrl0_ & B8MODE)) ? 2 : 1;
        v = 0;
        for (int i = 0; i < n; ++i) {
            uint8_t b = 0xff;
            if (!fifo_.empty()) {
                b = fifo_.front();
                fifo_.pop_front();
            } else {
                ADD_FAILURE() << "read of an empty host FIFO";
            }
            // The first byte out of the FIFO is the low one: 0x34 then 0x12 reads as 0x1234.
            v |= uint32_t(b) << (8 * i);
            pump();
        }
        break;
    }
    case R_REV: v = revision; break;
    case R_STACK: v = stack_[sp_++ & 15]; break;
    case R_ID: v = idp_ < static_cast<int>(id_string.size()) ? static_cast<uint8_t>(id_string[idp_]) : 0; ++idp_; break;
    default: break;
    }
    pump();
    return v;
}

void aic6360_model::out(uint16_t off, uint32_t v, int width) {
    uint8_t b = static_cast<uint8_t>(v);
    // 16-bit data writes are left out of the log; other writes are recorded by their low byte.
    if (!(off == R_DMADATA && width == 2)) writes.push_back({static_cast<uint8_t>(off), b});
    switch (off) {
    case R_SCSISEQ: {
        uint8_t prev = scsiseq_;
        // Stored before select() runs, since selection and reselection both read their enables
        // from scsiseq_.
        scsiseq_ = b;
        if (b & SCSIRSTO) {
            reset_bus();
            break;
        }
        // Selection starts when ENSELO goes from 0 to 1, so rewriting the register with it still
        // set doesn't select again.
        if ((b & ENSELO) && !(prev & ENSELO)) select();
        break;
    }
    case R_SXFRCTL0: sxfrctl0_ = b; break;
    case R_SXFRCTL1: sxfrctl1_ = b; break;
    case R_SCSISIG: atn_ = (b & 0x10) != 0; break;
    case R_SELID: selid_w_ = b; break;
    case R_SCSIDAT: {
        scsi_target* t = bus();
        if (t != nullptr && req() && !in_phase(t->phase()) && (sxfrctl0_ & SPIOEN)) give(b);
        else ADD_FAILURE() << "data latch write with no byte wanted";
        break;
    }
    case R_SSTAT0: sstat0_ &= static_cast<uint8_t>(~b); break;
    case R_SSTAT1:
        if (b & CLRATNO) atn_ = false;
        // Ones clear status bits, except CLRATNO, which only drops attention: 0x48 does that and
        // clears BUSFREE. REQINIT isn't stored, so it reads set while the request lasts.
        sstat1_ &= static_cast<uint8_t>(~(b & ~CLRATNO));
        break;
    case R_SIMODE0: simode0_ = b; break;
    case R_SIMODE1: simode1_ = b; break;
    case R_DMACNTRL0:
        dmacntrl0_ = b;
        if (b & RSTFIFO) fifo_.clear();
        break;
    case R_DMACNTRL1:
        sp_ = 0;
        idp_ = 0;
        break;
    case R_DMADATA: {
        int n = (width == 2 && !(dmacntrl0_ & B8MODE)) ? 2 : 1;
        for (int i = 0; i < n; ++i) {
            if (fifo_.size() >= FIFO) ADD_FAILURE() << "write into a full host FIFO";
            else fifo_.push_back(static_cast<uint8_t>(v >> (8 * i)));
            pump();
        }
        break;
    }
    case R_STACK: stack_[sp_++ & 15] = b; break;
    default: break;
    }
    pump();
}

void aic6360_model::select() {
    int id = selid_w_ & 7;
    if (reselect_on_select >= 0) {
        int r = reselect_on_select;
        // Cleared before the attempt, so it works once. If the reselection is refused, the
        // selection goes ahead as usual.
        reselect_on_select = -1;
        if (reselect(r)) return;
    }
    if (!targets[id].present) {
        // Without the selection timer an absent target leaves no status at all, and the driver has
        // to time out by itself.
        if (sxfrctl1_ & ENSTIMER) sstat1_ |= SELTO;
        return;
    }
    targets[id].select((scsiseq_ & ENAUTOATNO) != 0);
    atn_ = (scsiseq_ & ENAUTOATNO) != 0;
    conn_ = id;
    last_phase_ = static_cast<int>(targets[id].phase());
    latched_ = -1;
    sstat0_ |= SELDO;
}

bool aic6360_model::reselect(int id, size_t which) {
    track();
    // Needs a free bus, reselection enabled and a disconnected command at that index; track()
    // above first notices a target that has just let go.
    if (conn_ >= 0 || !(scsiseq_ & ENRESELI) || targets[id].disconnected_commands() <= which) return false;
    targets[id].reselect(which);
    conn_ = id;
    last_phase_ = static_cast<int>(targets[id].phase());
    latched_ = -1;
    atn_ = false;
    // Both ids appear as bits: target 3 reselecting a host with id 7 (0x70 written to SELID) gives
    // 0x08 | 0x80 = 0x88.
    selid_r_ = static_cast<uint8_t>((1u << id) | (1u << (selid_w_ >> 4 & 7)));
    sstat0_ |= SELDI;
    update_line();
    return true;
}

void aic6360_model::external_bus_reset() {
    reset_bus();
    // No register access follows here to pump the model, so the interrupt line is updated
    // directly.
    update_line();
}

void aic6360_model::reset_bus() {
    ++bus_resets;
    for (scsi_target& t : targets) t.bus_reset();
    // Dropping the connection here keeps track() from reporting BUSFREE as well; the reset itself
    // shows only as SCSIRSTI.
    conn_ = -1;
    last_phase_ = -1;
    latched_ = -1;
    atn_ = false;
    fifo_.clear();
    sstat1_ |= SCSIRSTI;
}

}  // namespace storagetest
