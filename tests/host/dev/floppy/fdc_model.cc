// The 765 model of fdc_model.h.
#include "tests/host/support/hosted.h"

#include "tests/host/dev/floppy/fdc_model.h"

#include "arch/i386/bus_dma.h"
#include "bus/isa/isadmavar.h"
#include "core/lib/libkern.h"

namespace fd_test {

namespace {
// The length counts the opcode byte. The low five bits select the command and the upper three are
// flags, so 0xe6 is a READ of 9 bytes. An unknown opcode has length 1, so it runs at once and is
// answered as invalid.
size_t command_length(uint8_t op) {
    switch (op & 0x1f) {
    case 0x03: return 3;                   // SPECIFY
    case 0x08: return 1;                   // SENSE INTERRUPT
    case 0x07: return 2;                   // RECALIBRATE
    case 0x0f: return 3;                   // SEEK
    case 0x06: case 0x05: return 9;        // READ, WRITE
    case 0x0d: return 6;                   // FORMAT TRACK
    default: return 1;
    }
}
}  // namespace

// The handlers hold a pointer to this model, so the ports must be reset before it is destroyed, as
// the fixture's TearDown does.
void fdc_model::attach() {
    hosted::ports_attach(base, base + 7,
                         {[this](uint16_t p, int) -> uint32_t { return in(p); },
                          [this](uint16_t p, uint32_t v, int) { out(p, static_cast<uint8_t>(v)); }});
    // The first DMA controller: only its status register answers (terminal counts).
    hosted::ports_attach(0x00, 0x0f,
                         {[this](uint16_t p, int) -> uint32_t {
                              if (p != 0x08) return 0;
                              // Reading the status clears it, as on the real DMA controller: a
                              // finished transfer shows its terminal count once.
                              uint8_t s = tc_ ? static_cast<uint8_t>(1u << drq) : 0;
                              tc_ = false;
                              return s;
                          },
                          nullptr});
    hosted::ports_attach(0x70, 0x71,
                         {[this](uint16_t p, int) -> uint32_t { return p == 0x71 && nvidx_ == 0x10 ? nvram_diskette : 0; },
                          [this](uint16_t p, uint32_t v, int) {
                              // The top bit written to the index port does not belong to the
                              // register number, so it is masked off.
                              if (p == 0x70) nvidx_ = static_cast<uint8_t>(v & 0x7f);
                          }});
}

std::vector<uint8_t> fdc_model::opcodes(size_t from) const {
    std::vector<uint8_t> ops;
    for (size_t i = from; i < commands.size(); ++i) ops.push_back(commands[i][0]);
    return ops;
}

uint8_t fdc_model::in(uint16_t port) {
    switch (port - base) {
    case 4:                                // main status
        // 0x80 is ready for a command byte. 0xd0 adds the direction and busy bits, meaning that a
        // result byte waits to be read.
        return result_.empty() ? 0x80 : 0xd0;
    case 5: {
        if (result_.empty()) return 0xff;
        uint8_t b = result_.front();
        result_.pop_front();
        irq = false;                       // reading the result clears the interrupt
        return b;
    }
    default:
        return 0xff;
    }
}

void fdc_model::out(uint16_t port, uint8_t v) {
    switch (port - base) {
    case 2: {
        // The reset bit is active low, and just its change from 0 to 1 counts. Writes that switch
        // motors while it stays set leave a command in progress alone.
        bool was_reset = !(dor & 0x04);
        dor = v;
        if (was_reset && (v & 0x04)) {
            // Leaving reset: one status per drive, one interrupt.
            ++resets;
            cmd_.clear();
            result_.clear();
            sense_.clear();
            for (uint8_t d = 0; d < 4; ++d) sense_.push_back({static_cast<uint8_t>(0xc0 | d), 0});
            ready_changed_ = true;
            // Set directly rather than through interrupt(), so a reset is answered even when dead
            // is set.
            irq = true;
        }
        break;
    }
    case 5:
        if (!result_.empty()) return;      // the processor may not write now
        cmd_.push_back(v);
        // The first byte fixes the length, and the command runs inside the write of its last byte.
        // Its interrupt may thus be pending before the driver's output routine returns.
        if (cmd_.size() == command_length(cmd_[0])) run_command();
        break;
    case 7:
        ccr = v;
        break;
    }
}

void fdc_model::interrupt() {
    if (!dead) irq = true;
}

void fdc_model::run_command() {
    std::vector<uint8_t> c = cmd_;
    cmd_.clear();
    // Recorded before it is carried out: transfer() and format() take their parameters from the
    // last entry.
    commands.push_back(c);
    int drive = c.size() > 1 ? c[1] & 3 : 0;
    switch (c[0] & 0x1f) {
    case 0x03:
        break;
    case 0x08:
        irq = false;
        ready_changed_ = false;
        if (sense_.empty()) {
            // With nothing to collect the answer is a single byte, invalid command. Otherwise
            // there are two, st0 and the cylinder.
            result_.push_back(0x80);
        } else {
            result_.push_back(sense_.front().first);
            result_.push_back(sense_.front().second);
            sense_.pop_front();
        }
        break;
    case 0x07:
    case 0x0f: {
        // No status is queued either, so a later SENSE INTERRUPT finds no sign of this seek.
        if (dead) break;
        // A command's interrupt replaces what a reset left to collect.
        sense_.clear();
        // An absent drive ends the seek abnormally with an equipment check, 0x70, and its cylinder
        // is left as it was. The probe tells missing drives by this.
        bool there = drives_present & (1u << drive);
        if (there) pcn[drive] = (c[0] & 0x1f) == 0x07 ? 0 : c[2];
        // As on the emulated 82077: the ready-changed status of a reset stays in st0 until a
        // SENSE INTERRUPT has been answered.
        uint8_t st0 = static_cast<uint8_t>((there ? 0x20 : 0x70) | (c[1] & 7) | (ready_changed_ ? 0xc0 : 0));
        sense_.push_back({st0, static_cast<uint8_t>(pcn[drive])});
        interrupt();
        break;
    }
    case 0x06:
    case 0x05:
        if (!dead) transfer((c[0] & 0x1f) == 0x06, drive, (c[1] >> 2) & 1);
        break;
    case 0x0d:
        if (!dead) format(drive, (c[1] >> 2) & 1);
        break;
    default:
        result_.push_back(0x80);
        break;
    }
}

void fdc_model::transfer(bool read, int drive, int head) {
    const std::vector<uint8_t>& c = commands.back();
    uint8_t cyl = c[2], sec = c[4];
    auto end = [&](uint8_t st0, uint8_t st1, uint8_t st2) {
        // The seven result bytes. Cylinder, head and sector are those of the command and are not
        // advanced by the length moved.
        for (uint8_t b : {st0, st1, st2, cyl, static_cast<uint8_t>(head), sec, c[5]}) result_.push_back(b);
        sense_.clear();
        interrupt();
    };
    uint8_t hd = static_cast<uint8_t>(head << 2 | drive);
    // The drive's motor bit must be on in the output register, or the drive reports not ready.
    if (!(drives_present & (1u << drive)) || !(dor & (0x10 << drive)))
        return end(static_cast<uint8_t>(0x48 | hd), 0, 0);   // not ready
    if (fail_transfers > 0) {
        --fail_transfers;
        return end(static_cast<uint8_t>(0x40 | hd), fail_st1, 0);
    }
    // There is no implied seek: the head must already be on the cylinder, at data rate code 0,
    // with the same head in both places of the command. Otherwise the result is sector not found
    // on a wrong cylinder.
    if (pcn[drive] != cyl || ccr != 0 || c[3] != head) return end(static_cast<uint8_t>(0x40 | hd), 0x04, 0x10);
    bus_dmamap* map = ids->ids_dmamaps[drq];
    auto* mem = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(map->dm_segs[0].ds_addr));
    // The length comes from the DMA setup, as the command itself carries no byte count.
    size_t len = ids->ids_dmalength[drq];
    // Sectors count from 1. With 2 heads of 18 sectors, cylinder 1, head 0, sector 5 is block 36 +
    // 4 = 40, at byte 20480.
    size_t off = (static_cast<size_t>(cyl) * heads + static_cast<size_t>(head)) * sectrac * 512 + (sec - 1u) * 512u;
    // Multi-track: a transfer may run from head 0 on to head 1, never past the cylinder.
    if (sec < 1 || sec > sectrac || off + len > (static_cast<size_t>(cyl) + 1) * heads * sectrac * 512)
        return end(static_cast<uint8_t>(0x40 | hd), 0x80, 0);
    if (read) memcpy(mem, &media[off], len);
    else memcpy(&media[off], mem, len);
    // Set only when data has moved. The early returns above leave the DMA channel without a
    // terminal count.
    tc_ = true;
    end(static_cast<uint8_t>(hd | (seek_end_in_results ? 0x20 : 0)), 0, 0);
}

void fdc_model::format(int drive, int head) {
    const std::vector<uint8_t>& c = commands.back();
    uint8_t hd = static_cast<uint8_t>(head << 2 | drive);
    auto end = [&](uint8_t st0, uint8_t st1) {
        for (uint8_t b : {st0, st1, uint8_t{0}, uint8_t{0}, uint8_t{0}, uint8_t{0}, c[2]}) result_.push_back(b);
        sense_.clear();
        interrupt();
    };
    if (fail_transfers > 0) {
        --fail_transfers;
        return end(static_cast<uint8_t>(0x40 | hd), fail_st1);
    }
    bus_dmamap* map = ids->ids_dmamaps[drq];
    auto* mem = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(map->dm_segs[0].ds_addr));
    size_t n = c[3];
    // The DMA must supply exactly four id bytes for each sector, 72 for 18 sectors. Any other
    // length ends in an overrun.
    if (ids->ids_dmalength[drq] != 4 * n) return end(static_cast<uint8_t>(0x40 | hd), 0x10);
    format_ids.assign(mem, mem + 4 * n);
    for (size_t i = 0; i < n; ++i) {
        uint8_t cyl = mem[4 * i], h = mem[4 * i + 1], sec = mem[4 * i + 2];
        // An id outside the disk is passed over without an error.
        if (sec < 1 || sec > sectrac || cyl >= cyls || h >= heads) continue;
        // The place comes from the id, not from the slot on the track, so the interleave shows in
        // format_ids and not in the media.
        size_t off = ((static_cast<size_t>(cyl) * heads + h) * sectrac + sec - 1u) * 512u;
        memset(&media[off], c[5], 512);
    }
    tc_ = true;
    end(hd, 0);
}

}  // namespace fd_test
