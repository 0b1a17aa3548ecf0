// The ATAPI task-file model of atapi_model.h.
#include "tests/host/dev/ata/atapi_model.h"

#include "tests/host/support/pit_model.h"
#include "core/lib/libkern.h"
#include "tests/host/dev/ata/ata_model.h"

namespace ata_test {

namespace {
// Plays the drive's side of the PACKET protocol behind faked I/O ports. A write to the command
// register starts command(), which opens a phase; the data port then drives the rest. The last
// packet byte leads to run_packet and execute_packet, and the last byte of each piece to
// next_phase, until finish() leaves the drive idle. Between port accesses the state lives in `ph`,
// the current `piece` and the command's whole `data`. The reason bits in the count register and
// DRQ in the status tell the host the phase, so they have to change together with `ph`.
constexpr uint8_t IR_COD = 0x01, IR_IO = 0x02;
// Opcodes whose data goes from host to drive. execute_packet gives a length to 0x2a and 0xa3; the
// others complete without a data phase.
bool data_out_command(uint8_t op) { return op == 0x2a || op == 0x0a || op == 0xa3 || op == 0x55 || op == 0x15; }
// Widened before the shift, since a byte of 0x80 or more shifted by 24 does not fit an int. Bytes
// 00 00 01 02 give 258.
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
}  // namespace

void atapi_model::make_cdrom(const char* model, const char* serial, const char* rev, uint32_t blocks, bool irq_drq) {
    memset(identify, 0, sizeof identify);
    // Packet device, CD-ROM (type 5), removable, 12-byte packets; DRQ type 01 on request.
    identify[0] = static_cast<uint16_t>(0x8000 | 5 << 8 | 0x80 | (irq_drq ? 0x20 : 0));
    // Must agree with bits 6-5 of word 0: the driver goes by the word, the model by this flag.
    irq_for_packet = irq_drq;
    put_string(identify, 10, 10, serial);
    put_string(identify, 23, 4, rev);
    put_string(identify, 27, 20, model);
    identify[49] = 0x0200;                 // LBA
    media.assign(static_cast<size_t>(blocks) * 2048, 0);
    // Block number plus offset, modulo 256: block 3 starts with 3, so data from a neighbouring
    // block is noticed.
    for (size_t i = 0; i < media.size(); ++i) media[i] = static_cast<uint8_t>(i / 2048 + i);
}

// The port handlers hold this model's address, so it must not move or go away while they are
// attached.
void atapi_model::attach() {
    hosted::pit_fast_attach();
    hosted::ports_attach(base, static_cast<uint16_t>(base + 7),
                         {[this](uint16_t p, int w) { return in(p, w); },
                          [this](uint16_t p, uint32_t v, int w) { out(p, v, w); }});
    hosted::ports_attach(ctl, ctl, {[this](uint16_t p, int w) { return in(p, w); },
                                    [this](uint16_t p, uint32_t v, int w) { out(p, v, w); }});
}

uint32_t atapi_model::in(uint16_t port, int width) {
    bool sel0 = !(sdh & 0x10);
    // Unlike wd_status below, the control port reads the status without side effects: it
    // acknowledges no interrupt and uses up no scripted read.
    if (port == ctl) return sel0 && present ? status : 0xff;
    if (!sel0 || !present) return 0xff;
    switch (port - base) {
    case wd_data: {
        uint32_t v = 0;
        if (width == 4) ++data_reads32;
        else ++data_reads16;
        for (int i = 0; i < width; ++i) {
            // Bytes past the piece read as 0xff but still count. A 7-byte piece takes four 16-bit
            // reads, the last with 0xff in its high half, and position 8 ends it.
            uint8_t b = ph == phase::data_in && piece_pos < piece.size() ? piece[piece_pos] : 0xff;
            if (ph == phase::data_in) ++piece_pos;
            v |= uint32_t{b} << (8 * i);
        }
        if (ph == phase::data_in && piece_pos >= static_cast<size_t>(piece_len)) next_phase();
        return v;
    }
    case wd_error: return error;
    case wd_seccnt: return count;
    case wd_sector: return sector;
    case wd_cyl_lo: return cyl_lo;
    case wd_cyl_hi: return cyl_hi;
    case wd_sdh: return sdh;
    case wd_status:
        irq_pending = false;
        // With stuck_reads at 499, 499 reads show the stuck phase and the 500th runs the packet
        // and returns the real status. A negative value skips the countdown, and the phase lasts.
        if (settling && stuck_reads >= 0 && stuck_reads-- == 0) {
            settling = false;
            stuck_phase = -1;
            execute_packet();
            // execute_packet has raised the interrupt again, but this same read returns the new
            // status and so acknowledges it.
            irq_pending = false;
        }
        if (dsc_reads_left > 0) {
            --dsc_reads_left;
            return status & ~WDCS_DSC;
        }
        return status;
    }
    return 0xff;
}

void atapi_model::out(uint16_t port, uint32_t v, int width) {
    if (port == ctl) {
        bool was_reset = devctl & WDCTL_RST;
        devctl = static_cast<uint8_t>(v);
        // The signature appears when the reset bit goes from set to clear, not when it is set.
        if (was_reset && !(devctl & WDCTL_RST) && present) show_signature();
        return;
    }
    switch (port - base) {
    case wd_data:
        if (ph == phase::packet) {
            for (int i = 0; i < width; ++i) packet.push_back(static_cast<uint8_t>(v >> (8 * i)));
            if (static_cast<int>(packet.size()) >= packet_len) run_packet();
        } else if (ph == phase::data_out) {
            if (width == 4) ++data_reads32;
            else ++data_writes16;
            for (int i = 0; i < width; ++i) {
                // A 5-byte piece arrives as three 16-bit writes; the sixth byte is counted but
                // dropped, so `written` gets exactly five.
                if (piece_pos < piece.size()) piece[piece_pos] = static_cast<uint8_t>(v >> (8 * i));
                ++piece_pos;
            }
            if (piece_pos >= static_cast<size_t>(piece_len)) {
                written.insert(written.end(), piece.begin(), piece.begin() + piece_len);
                next_phase();
            }
        }
        return;
    case wd_features: features = static_cast<uint8_t>(v); return;
    case wd_seccnt: count = static_cast<uint8_t>(v); return;
    case wd_sector: sector = static_cast<uint8_t>(v); return;
    case wd_cyl_lo: cyl_lo = static_cast<uint8_t>(v); return;
    case wd_cyl_hi: cyl_hi = static_cast<uint8_t>(v); return;
    case wd_sdh: sdh = static_cast<uint8_t>(v); return;
    case wd_command:
        if (!(sdh & 0x10) && present) command(static_cast<uint8_t>(v));
        return;
    }
}

// After a reset: the packet signature, not busy, diagnostics passed.
void atapi_model::show_signature() {
    count = sector = 1;
    cyl_lo = 0x14;
    cyl_hi = 0xeb;
    status = 0;
    error = 1;
    ph = phase::idle;
}

void atapi_model::finish(uint8_t st, uint8_t err) {
    status = st;
    error = err;
    ph = phase::idle;
    raise();
}

void atapi_model::command(uint8_t cmd) {
    commands.push_back(cmd);
    switch (cmd) {
    case 0x08: show_signature(); return;  // DEVICE RESET: no interrupt
    case 0xa1:                             // IDENTIFY PACKET DEVICE
        piece.assign(reinterpret_cast<uint8_t*>(identify), reinterpret_cast<uint8_t*>(identify) + 512);
        piece_pos = 0;
        piece_len = 512;
        // Empty `data` with a 512-byte piece is how next_phase recognises the end of IDENTIFY's
        // block.
        data.clear();
        data_pos = 0;
        ph = phase::data_in;
        status = WDCS_DRDY | WDCS_DRQ;
        raise();
        return;
    case WDCC_SETFEATURES:
        set_modes.push_back(count);
        if (setfeatures_error) finish(WDCS_DRDY | WDCS_ERR, setfeatures_error_reg);
        else finish(WDCS_DRDY | WDCS_DSC, 0);
        return;
    case 0xa0:                             // PACKET
        pkt_byte_counts.push_back(static_cast<uint16_t>(cyl_hi << 8 | cyl_lo));
        dma_cmd = features & 1;
        packet.clear();
        packet_len = (identify[0] & 3) == 1 ? 16 : 12;
        ph = phase::packet;
        // Command/data set and input/output clear, together with DRQ, asks the host for the
        // packet.
        count = IR_COD;
        status = WDCS_DRDY | WDCS_DRQ;
        if (irq_for_packet) raise();
        return;
    default: finish(WDCS_DRDY | WDCS_ERR, WDCE_ABRT); return;
    }
}

void atapi_model::run_packet() {
    packets.push_back(packet);
    if (stuck_phase >= 0) {
        settling = true;
        ph = phase::done;
        count = static_cast<uint8_t>(stuck_phase & 3);
        // DRQ does not overlap the two reason bits, so one number scripts both: 0x01 is
        // command/data without a data request. A scripted error shows at the same time.
        status = static_cast<uint8_t>(WDCS_DRDY | (stuck_phase & WDCS_DRQ) | end_status);
        error = end_error;
        // A phase that lasts forever does not get to next_phase, so the scripted ending is used up
        // here.
        if (stuck_reads < 0) end_status = end_error = 0;
        raise();
        return;
    }
    execute_packet();
}

void atapi_model::execute_packet() {
    const uint8_t* p = packet.data();
    data.clear();
    data_pos = 0;
    switch (p[0]) {
    case 0x28: {                           // READ(10)
        uint32_t lba = be32(p + 2), n = uint32_t{p[7]} << 8 | p[8];
        size_t first = static_cast<size_t>(lba) * 2048, bytes = static_cast<size_t>(n) * 2048;
        // A read past the medium leaves `data` empty and completes with no data phase.
        if (first + bytes <= media.size()) data.assign(media.begin() + first, media.begin() + first + bytes);
        break;
    }
    case 0x25:                             // READ CAPACITY
        data.assign(8, 0);
        // The last block's number, not the count: 64 blocks answer 63. Bytes 4-7 then hold 0x0800,
        // the 2048-byte block size.
        data[0] = static_cast<uint8_t>((media.size() / 2048 - 1) >> 24);
        data[1] = static_cast<uint8_t>((media.size() / 2048 - 1) >> 16);
        data[2] = static_cast<uint8_t>((media.size() / 2048 - 1) >> 8);
        data[3] = static_cast<uint8_t>(media.size() / 2048 - 1);
        data[6] = 0x08;
        break;
    case 0x2a: {                           // WRITE(10)
        uint32_t n = uint32_t{p[7]} << 8 | p[8];
        // Just the length matters: the bytes end up in `written`, and the medium stays as it was.
        data.assign(static_cast<size_t>(n) * 2048, 0);
        break;
    }
    case 0x03:                             // REQUEST SENSE
        data.assign(18, 0);
        data[0] = 0x70;
        data[2] = sense_key;
        data[7] = 10;
        data[12] = sense_asc;
        if (p[4] < data.size()) data.resize(p[4]);
        break;
    case 0xa3:                             // SEND KEY: allocation length in bytes 8-9
        data.assign(static_cast<size_t>(p[8] << 8 | p[9]), 0);
        break;
    case 0xa4: {                           // REPORT KEY: a pattern of that length
        size_t n = static_cast<size_t>(p[8] << 8 | p[9]);
        for (size_t i = 0; i < n; ++i) data.push_back(static_cast<uint8_t>(0x40 + i));
        break;
    }
    default: break;
    }
    ph = data_out_command(p[0]) ? phase::data_out : phase::data_in;
    written.clear();
    if (dma_cmd) {
        ++dma_packets;
        // With nothing left to move, next_phase goes straight to completion, while `data` stays
        // for the test's fake engine to copy.
        data_pos = data.size();            // moved by the bus master
    }
    next_phase();
}

void atapi_model::next_phase() {
    size_t remaining = data.size() - data_pos;
    bool out = ph == phase::data_out;
    if ((ph == phase::data_in || ph == phase::data_out) && remaining > 0) {
        uint16_t limit = pkt_byte_counts.empty() ? 0xffff : pkt_byte_counts.back();
        int n = static_cast<int>(std::min<size_t>(remaining, limit == 0 ? 0xffff : limit));
        if (!ask.empty()) {
            // The script may ask for more than is left, and the surplus of a read is then zeros.
            // It may also ask for 0, which opens a data phase that moves nothing.
            n = ask.front();
            ask.pop_front();
        }
        piece.assign(static_cast<size_t>(n), 0);
        if (!out) {
            size_t take = std::min<size_t>(static_cast<size_t>(n), remaining);
            std::copy(data.begin() + static_cast<long>(data_pos), data.begin() + static_cast<long>(data_pos + take),
                      piece.begin());
        }
        // Clamped, or an oversized request would carry data_pos past the end and `remaining` would
        // wrap around.
        data_pos += std::min<size_t>(static_cast<size_t>(n), remaining);
        piece_pos = 0;
        piece_len = n;
        cyl_lo = static_cast<uint8_t>(n);
        cyl_hi = static_cast<uint8_t>(n >> 8);
        count = out ? 0 : IR_IO;
        status = WDCS_DRDY | WDCS_DRQ;
        raise();
        return;
    }
    if (ph == phase::data_in && data.empty() && piece_len == 512 && commands.back() == 0xa1) {
        // IDENTIFY's block is out: no completion interrupt.
        ph = phase::idle;
        status = WDCS_DRDY | WDCS_DSC;
        return;
    }
    count = IR_IO | IR_COD;
    cyl_lo = cyl_hi = 0;
    dsc_reads_left = dsc_late;
    uint8_t st = end_status != 0 ? end_status : static_cast<uint8_t>(WDCS_DRDY | WDCS_DSC);
    uint8_t err = end_error;
    // The ending serves one command, so a REQUEST SENSE sent because of this error succeeds.
    end_status = end_error = 0;
    finish(st, err);
}

}  // namespace ata_test
