// The task-file model (ata_model.h).
#include "tests/host/dev/ata/ata_model.h"

#include <algorithm>

#include "arch/i386/clock.h"
#include "core/lib/libkern.h"

namespace ata_test {

// Simulates the registers of an ATA channel with up to two drives, so the driver can run against
// port reads and writes. Register writes collect in small histories until a command arrives; the
// command is recorded, given a scripted or default outcome, and may open a data phase through the
// pio buffer. Each time the buffer is drained or filled, the transfer moves to its next block or
// finishes. Interrupts are only flagged in irq_pending, for the test to deliver.
void put_string(uint16_t* words, int first, int nwords, const char* s) {
    size_t n = strlen(s);
    for (int i = 0; i < nwords; ++i) {
        uint8_t a = 2 * i < static_cast<int>(n) ? s[2 * i] : ' ';
        uint8_t b = 2 * i + 1 < static_cast<int>(n) ? s[2 * i + 1] : ' ';
        // The first character goes in the high byte and spaces fill the rest: "1.0" starts as
        // 0x312e, 0x3020. Text longer than the field is cut.
        words[first + i] = static_cast<uint16_t>(a << 8 | b);
    }
}

// Copies the geometry already held in the drive, so change cyls, heads or secs before calling
// this. The medium is replaced with zeros.
void channel_model::set_disk(int d, const char* model, uint32_t sectors, int multi_max, bool lba, bool lba48) {
    drive_model& m = drive[d];
    m.present = true;
    m.atapi = false;
    memset(m.identify, 0, sizeof m.identify);
    m.identify[1] = m.cyls;
    m.identify[3] = m.heads;
    m.identify[6] = m.secs;
    put_string(m.identify, 10, 10, "SERIAL0001");
    put_string(m.identify, 23, 4, "1.0");
    put_string(m.identify, 27, 20, model);
    m.identify[47] = static_cast<uint16_t>(0x8000 | multi_max);
    m.identify[49] = lba ? WDC_CAP_LBA : 0;
    m.identify[53] = 0x0003;
    // The sector count is split low word first: 0x12345 sectors give 0x2345 here and 1 in the next
    // word. Words 100 and 101 repeat it for 48-bit addressing.
    m.identify[60] = static_cast<uint16_t>(sectors);
    m.identify[61] = static_cast<uint16_t>(sectors >> 16);
    m.identify[64] = 0x0003;               // PIO 3 and 4
    m.identify[83] = 0x4000 | 0x1000 | (lba48 ? 0x0400 : 0);
    m.identify[86] = lba48 ? 0x0400 : 0;
    m.identify[100] = static_cast<uint16_t>(sectors);
    m.identify[101] = static_cast<uint16_t>(sectors >> 16);
    m.media.assign(static_cast<size_t>(sectors) * 512, 0);
}

void channel_model::attach() {
    // Counter 0 of the 8254: each latched read is 1200 steps (about 1 ms) later.
    timer_divisor = 11932;
    // Static, so the count carries on from one model to the next rather than restarting at each
    // attach.
    static uint32_t count = 11932;
    static uint16_t latched;
    static int byte;
    hosted::ports_attach(0x40, 0x43, {
        [](uint16_t port, int) -> uint32_t {
            if (port != 0x40) return 0xff;
            uint32_t v = byte == 0 ? (latched & 0xff) : (latched >> 8);
            // Two reads return one latched value, low byte first; a new latch starts again at the
            // low byte.
            byte ^= 1;
            return v;
        },
        [this](uint16_t port, uint32_t v, int) {
            // Time passes only when the counter is latched, so delay loops end without real
            // waiting.
            if (port == 0x43 && v == 0) {
                constexpr uint32_t rate = 1200;
                // Counts down and wraps within 1 to 11932: from 1000 the next value is 1000 +
                // 11932 - 1200 = 11732.
                count = count > rate ? count - rate : count + 11932 - rate;
                timer_steps += rate;
                latched = static_cast<uint16_t>(count);
                byte = 0;
            }
        }});
    hosted::ports_attach(base, static_cast<uint16_t>(base + 7),
                         {[this](uint16_t p, int w) { return in(p, w); },
                          [this](uint16_t p, uint32_t v, int w) { out(p, v, w); }});
    hosted::ports_attach(ctl, ctl, {[this](uint16_t p, int w) { return in(p, w); },
                                    [this](uint16_t p, uint32_t v, int w) { out(p, v, w); }});
}

uint32_t channel_model::in(uint16_t port, int width) {
    drive_model& d = cur();
    // Reading status through the control port neither clears the pending interrupt nor uses up a
    // busy read, unlike wd_status below.
    if (port == ctl) return d.present ? d.status : absent_reads;
    uint32_t reg = port - base;
    if (!d.present && reg != wd_data) {
        // A missing drive 1 behind a present drive 0 reads like an empty bus.
        return absent_reads;
    }
    switch (reg) {
    case wd_data: {
        ++data_reads[width];
        uint32_t v = 0;
        // Bytes are packed lowest first: 0x11 then 0x22 read at width 2 gives 0x2211. Reads past
        // the data, or during a write, give 0xff.
        for (int i = 0; i < width; ++i)
            v |= static_cast<uint32_t>(pio_pos < pio.size() && !pio_out ? pio[pio_pos++] : 0xff) << (8 * i);
        // Runs after v is complete, because block_done clears or refills the buffer.
        if (!pio_out && !pio.empty() && pio_pos >= pio.size()) block_done();
        return v;
    }
    case wd_error: return d.error;
    case wd_seccnt: return count[0];
    case wd_sector: return sector[0];
    case wd_cyl_lo: return cyl_lo[0];
    case wd_cyl_hi: return cyl_hi[0];
    case wd_sdh: return sdh;
    case wd_status:
        // Reading the status register acknowledges the interrupt, even when the drive then answers
        // busy.
        irq_pending = false;
        if (d.busy_forever) return WDCS_BSY;
        // Busy time is measured in polls: a value of 3 gives three busy answers before the real
        // status.
        if (d.busy_reads > 0) {
            --d.busy_reads;
            return WDCS_BSY;
        }
        return d.status;
    }
    return 0xff;
}

void channel_model::out(uint16_t port, uint32_t v, int width) {
    if (port == ctl) {
        bool was_reset = devctl & WDCTL_RST;
        devctl = static_cast<uint8_t>(v);
        // The reset acts when the bit is released, so the driver has to write it set and then
        // clear.
        if (was_reset && !(devctl & WDCTL_RST)) {
            // Reset ends: each drive shows its signature.
            for (auto& d : drive) {
                if (!d.present) continue;
                d.busy_reads = d.reset_busy_reads;
                d.status = d.atapi ? 0 : (WDCS_DRDY | WDCS_DSC);
                d.error = 1;
            }
            // The registers show the signature of the selected drive; sig_atapi keeps both, so
            // selecting the other drive brings up its own.
            count[0] = sector[0] = 1;
            cyl_lo[0] = cur().atapi ? 0x14 : 0;
            cyl_hi[0] = cur().atapi ? 0xeb : 0;
            sig_atapi[0] = drive[0].atapi;
            sig_atapi[1] = drive[1].atapi;
            sig_valid = true;
            pio.clear();
        }
        return;
    }
    uint32_t reg = port - base;
    // Keeps the last two values written, since 48-bit commands take their high halves from the
    // earlier write: a count written as 1 then 0 means 256. Any such write also ends the display
    // of the signature.
    auto shift = [&](uint8_t* r) {
        r[1] = r[0];
        r[0] = static_cast<uint8_t>(v);
        sig_valid = false;
    };
    switch (reg) {
    case wd_data:
        // Data written outside a write phase, or beyond the block, is dropped.
        if (pio_out && pio_pos < pio.size()) {
            for (int i = 0; i < width && pio_pos < pio.size(); ++i) pio[pio_pos++] = static_cast<uint8_t>(v >> (8 * i));
            if (pio_pos >= pio.size()) block_done();
        }
        return;
    case wd_features: shift(features); return;
    case wd_seccnt: shift(count); return;
    case wd_sector: shift(sector); return;
    case wd_cyl_lo: shift(cyl_lo); return;
    case wd_cyl_hi: shift(cyl_hi); return;
    case wd_sdh:
        sdh = static_cast<uint8_t>(v);
        if (sig_valid) {
            cyl_lo[0] = sig_atapi[sel()] ? 0x14 : 0;
            cyl_hi[0] = sig_atapi[sel()] ? 0xeb : 0;
        }
        return;
    case wd_command:
        if (cur().present) command(static_cast<uint8_t>(v));
        return;
    }
}

void channel_model::finish(drive_model& d, const outcome& o) {
    d.status = o.status;
    d.error = o.error;
    d.busy_forever = o.stay_busy;
    // An interrupt raised while the control register masks it is lost, not held until it is
    // unmasked.
    if (!o.no_irq && !(devctl & WDCTL_IDS)) irq_pending = true;
}

void channel_model::command(uint8_t cmd) {
    drive_model& d = cur();
    // A drive takes no command while it is busy or in the middle of a data phase: only a
    // reset of the channel ends such a phase.
    if (d.status & (WDCS_BSY | WDCS_DRQ)) {
        ++ignored_cmds;
        return;
    }
    command_record r{};
    r.command = cmd;
    r.features = features[0];
    r.sdh = sdh;
    r.cyl = static_cast<uint16_t>(cyl_hi[0] << 8 | cyl_lo[0]);
    r.head = sdh & 0x0f;
    r.sector = sector[0];
    bool ext = cmd == WDCC_READ_EXT || cmd == WDCC_WRITE_EXT || cmd == WDCC_READMULTI_EXT ||
               cmd == WDCC_WRITEMULTI_EXT || cmd == WDCC_READDMA_EXT || cmd == WDCC_WRITEDMA_EXT;
    if (ext) {
        r.count = static_cast<uint32_t>(count[1] << 8 | count[0]);
        // The earlier writes supply bits 24 to 47: sector written as 1 then 2, with zero
        // cylinders, gives 0x01000002.
        r.lba = static_cast<uint64_t>(cyl_hi[1]) << 40 | static_cast<uint64_t>(cyl_lo[1]) << 32 |
                static_cast<uint64_t>(sector[1]) << 24 | static_cast<uint64_t>(cyl_hi[0]) << 16 |
                static_cast<uint64_t>(cyl_lo[0]) << 8 | sector[0];
    } else {
        r.count = count[0];
        // Without the LBA bit the address is cylinder, head and sector, with sectors counted from
        // 1. With 16 heads and 63 sectors, 1/2/3 is (1 * 16 + 2) * 63 + 2 = 1136.
        if (sdh & WDSD_LBA)
            r.lba = static_cast<uint64_t>(sdh & 0x0f) << 24 | static_cast<uint64_t>(cyl_hi[0]) << 16 |
                    static_cast<uint64_t>(cyl_lo[0]) << 8 | sector[0];
        else
            r.lba = (static_cast<uint64_t>(r.cyl) * d.heads + r.head) * d.secs + (r.sector - 1);
    }
    // Commands that go on to fail are recorded too; those ignored above are not.
    cmds.push_back(r);
    outcome o;
    auto it = d.scripted.find(cmd);
    // Scripted outcomes are used up in order, one for each command with that code, and then the
    // default applies.
    if (it != d.scripted.end() && !it->second.empty()) {
        o = it->second.front();
        it->second.pop_front();
    }
    pio.clear();
    pio_pos = 0;
    // While this is false, block_done treats the buffer as IDENTIFY data and leaves the medium
    // alone.
    xfer_disk = false;
    switch (cmd) {
    case WDCC_IDENTIFY:
    case ATAPI_IDENTIFY_DEVICE:
        // A disk refuses the ATAPI form and an ATAPI drive the plain one, which is how a probe
        // tells them apart. identify_failures makes that many attempts fail first.
        if ((cmd == WDCC_IDENTIFY) == d.atapi || d.identify_failures > 0 || o.no_data) {
            if (d.identify_failures > 0) --d.identify_failures;
            finish(d, {WDCS_DRDY | WDCS_ERR, WDCE_ABRT, false, false, true});
            return;
        }
        pio.resize(512);
        memcpy(pio.data(), d.identify, 512);
        pio_out = false;
        finish(d, {static_cast<uint8_t>(WDCS_DRDY | WDCS_DRQ | WDCS_DSC), 0, o.no_irq, o.stay_busy, false});
        xfer_outcome = o;
        return;
    case WDCC_READ: case WDCC_READ_EXT: case WDCC_READMULTI: case WDCC_READMULTI_EXT:
    case WDCC_WRITE: case WDCC_WRITE_EXT: case WDCC_WRITEMULTI: case WDCC_WRITEMULTI_EXT: {
        bool multi = cmd == WDCC_READMULTI || cmd == WDCC_READMULTI_EXT || cmd == WDCC_WRITEMULTI ||
                     cmd == WDCC_WRITEMULTI_EXT;
        pio_out = cmd == WDCC_WRITE || cmd == WDCC_WRITE_EXT || cmd == WDCC_WRITEMULTI || cmd == WDCC_WRITEMULTI_EXT;
        xfer_lba = r.lba;
        // A count of 0 means the maximum, 65536 sectors for the 48-bit commands and 256 for the
        // others.
        xfer_left = r.count == 0 ? (ext ? 65536 : 256) : r.count;
        block = multi ? static_cast<uint32_t>(d.multi) : 1;
        xfer_outcome = o;
        // A scripted failure ends the command before any data moves.
        if (o.no_data || o.stay_busy || (o.status & (WDCS_ERR | WDCS_DWF))) {
            finish(d, o);
            return;
        }
        xfer_disk = true;
        load_block(!pio_out);             // the first block of a write comes without one
        return;
    }
    case WDCC_SETMULTI:
        // A refused SETMULTI leaves the previous block size in force.
        if (!(o.status & WDCS_ERR)) d.multi = count[0];
        finish(d, o);
        return;
    default:
        finish(d, o);
        return;
    }
}

// Sets up the next block of a disk transfer: data for a read, room for a write.
void channel_model::load_block(bool irq) {
    drive_model& d = cur();
    // The last block may be short: 20 sectors in blocks of 8 go as 8, 8 and 4.
    uint32_t n = std::min(block, xfer_left);
    pio.assign(static_cast<size_t>(n) * 512, 0);
    pio_pos = 0;
    // A block that runs past the medium is refused whole, even if its first sectors exist; blocks
    // before it have already been transferred.
    if (xfer_lba + n > d.media.size() / 512) {
        xfer_disk = false;
        pio.clear();
        finish(d, {WDCS_DRDY | WDCS_ERR, WDCE_IDNF, false, false, true});
        return;
    }
    if (!pio_out) memcpy(pio.data(), &d.media[xfer_lba * 512], pio.size());
    d.status = WDCS_DRDY | WDCS_DRQ | WDCS_DSC;
    if (irq && !xfer_outcome.no_irq && !(devctl & WDCTL_IDS)) irq_pending = true;
}

void channel_model::block_done() {
    if (!xfer_disk) {
        // IDENTIFY: the data is out.
        pio.clear();
        cur().status = WDCS_DRDY | WDCS_DSC;
        return;
    }
    drive_model& d = cur();
    uint32_t n = static_cast<uint32_t>(pio.size() / 512);
    // The medium changes only once the whole block is in, so an abandoned block leaves it
    // untouched.
    if (pio_out) memcpy(&d.media[xfer_lba * 512], pio.data(), pio.size());
    xfer_lba += n;
    xfer_left -= n;
    pio.clear();
    if (xfer_left > 0) {
        load_block(true);
        return;
    }
    xfer_disk = false;
    // A write interrupts once more after its last block, while a read already did so when that
    // block became ready. Either way 20 sectors in blocks of 8 make three interrupts.
    if (pio_out) finish(d, xfer_outcome);
    else {
        d.status = xfer_outcome.status;
        d.error = xfer_outcome.error;
    }
}

}  // namespace ata_test
