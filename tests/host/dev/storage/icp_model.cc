// The ICP-Vortex class-5 controller of icp_model.h.
#include "tests/host/dev/storage/icp_model.h"

#include "tests/host/support/intr_model.h"

#include <algorithm>
#include <cstring>

#include "dev/scsipi/scsipi_all.h"

namespace icptest {

namespace {
// Plays the controller's side of the port window. in() and out() serve the registers and the
// backing memory; a doorbell write advances the start-up dialogue or, once started, runs the
// command at once inside that port write. Results queue in done_, or in held while hold is set,
// and the status registers show the front of done_. The driver reads them, acknowledges with 0xff
// at 0x2c, then writes 0x12 to have the line raised for the next one. Bus addresses in commands
// are used directly as host pointers.
uint8_t* at(uint32_t busaddr) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(busaddr)); }
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// Offsets inside the command as the controller reads it.
constexpr int OPCODE = 8;
constexpr int S_RAW = 3, S_CACHE = 9, S_SCREEN = 11;
constexpr uint16_t ST_OK = 1, ST_BUSY = 7, ST_RAW_ERROR = 12, ST_FAIL = 0x0e, ST_BAD_CMD = 0x0f;
}  // namespace

icp_model::icp_model() {
    for (auto& c : chans) c.init(&scsi_bustype, 16, 8, 7);
}

void icp_model::attach() {
    // The range is inclusive, 0x4000 to 0x5fff, and the handlers get offsets from its start. They
    // capture this object, so it must stay in place while attached.
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(p - base, w); },
                          [this](uint16_t p, uint32_t v, int w) { out(p - base, v, w); }});
}

icp_drive& icp_model::add_drive(int n, uint32_t sectors) {
    icp_drive& d = drives[n];
    d.sectors = sectors;
    // At most 4 MiB is backed. A larger drive still reports its full size, but cache() fails
    // transfers past the backed part.
    d.media.resize(size_t(std::min<uint32_t>(sectors, 8192)) * 512);
    // The i / 512 term tells sectors apart, since i * 13 repeats every 256 bytes: sector k of
    // drive n starts with the low byte of k + n, so sector 3 of drive 1 starts with 4.
    for (size_t i = 0; i < d.media.size(); ++i) d.media[i] = static_cast<uint8_t>(i * 13 + i / 512 + n);
    return d;
}

void icp_model::interrupt() {
    if (!done_.empty() && !intr_masked()) hosted::intr_raise_line(irq);
}

void icp_model::release(int n) {
    // A negative count never reaches zero here, so -1 empties the queue; 2 moves two completions.
    while (!held.empty() && n-- != 0) {
        done_.push_back(held.front());
        held.pop_front();
    }
    interrupt();
}

void icp_model::complete_raw(icp_completion c) {
    // Goes straight to done_, so it is presented even while hold is set.
    done_.push_back(c);
    interrupt();
}

uint32_t icp_model::in(uint32_t off, int width) {
    if (off + width > span) return 0xffffffffu;
    // With nothing pending the status registers read 0, so the driver sees no completion.
    const icp_completion* c = done_.empty() ? nullptr : &done_.front();
    switch (off) {
    case 0x10: return sema_;
    case 0x2c: return c ? c->istatus : 0;
    case 0x14: return c ? c->status : 0;
    case 0x16: return c ? c->service : 0;
    case 0x18: return c ? c->info : 0;
    case 0x1c: return c ? c->info2 : 0;
    case 0x1000:
        if (shadowed) return 0x12345678u;
        break;
    default: break;
    }
    uint32_t v = 0;
    memcpy(&v, &mem[off], static_cast<size_t>(width));
    return v;
}

void icp_model::out(uint32_t off, uint32_t v, int width) {
    if (off + width > span) return;
    if (off == 0x10 && width == 1) {
        // Stays set until command() takes the command, which is how the driver sees a busy
        // mailbox.
        sema_ = static_cast<uint8_t>(v & 1);
        return;
    }
    if (off == 0x2c && width == 1) {
        // Popping changes what the status registers show, so the driver must read them before this
        // write.
        if (v == 0xff && !done_.empty()) done_.pop_front();   // this completion acknowledged
        return;
    }
    if (off == 0x12 && width == 1) {
        interrupt();                       // the next one, if any
        return;
    }
    // The store comes first because doorbell() and intr_masked() read the new contents from mem.
    memcpy(&mem[off], &v, static_cast<size_t>(width));
    if (off == 0x20 && width == 1 && v == 1) doorbell();
    // Clearing the mask bit delivers completions that queued up while it was set.
    if (off == 0x34) interrupt();
}

void icp_model::doorbell() {
    ++doorbells;
    // Until 0xfe is answered, a doorbell means a start-up command at 0x1000, with its answer in
    // 0x1001; afterwards it means the mailbox.
    if (!started_) {
        uint8_t cmd = mem[0x1000];
        if (cmd == 0xff && deinit_answers) {
            mem[0x1004] = protocol;
            mem[0x1001] = 0xff;
        } else if (cmd == 0xfe && init_answers) {
            mem[0x1001] = 0xfe;
            started_ = true;
        }
        return;
    }
    command();
}

void icp_model::command() {
    // The two bytes form 0x0230, counted from 0x1000, which gives the command address 0x1230
    // below. With another offset the command is not taken and the semaphore stays set.
    if (mem[0x1028] != 0x30 || mem[0x1029] != 0x02) return;   // the command area's offset
    uint16_t service = le16(&mem[0x102a]);
    uint8_t* c = &mem[0x1230];
    // 204 bytes hold the longest command, a raw one: a 68-byte head and 17 segments of 8 bytes.
    // The command runs from this copy.
    commands.emplace_back(c, c + 204);
    services.push_back(service);
    uint8_t ident = static_cast<uint8_t>(le32(c + 4));
    if (!stuck_busy) sema_ = 0;
    icp_completion done;
    if (bounce > 0) {
        --bounce;
        // A bounced command is still recorded in commands and services, so a retry appears there
        // twice.
        done = {static_cast<uint8_t>(ident | 0x80), ST_BUSY, 0, 0};
    } else {
        done = run(service, commands.back().data(), ident);
    }
    if (hold) {
        held.push_back(done);
        return;
    }
    done_.push_back(done);
    interrupt();
}

icp_completion icp_model::run(uint16_t service, uint8_t* c, uint8_t ident) {
    uint32_t info = 0;
    uint16_t status = ST_BAD_CMD;
    if (service == S_SCREEN) status = le16(c + OPCODE) == 0 ? screen_init_status : ST_BAD_CMD;
    else if (service == S_CACHE) status = cache(c, info);
    else if (service == S_RAW) status = raw(c, info);
    // A success is reported without the status word.
    if (status == ST_OK) return {ident, 0, info, 0, service};
    return {static_cast<uint8_t>(ident | 0x80), status, info, 0, service};
}

uint16_t icp_model::cache(uint8_t* c, uint32_t& info) {
    uint16_t op = le16(c + OPCODE);
    uint16_t devno = le16(c + 10);
    switch (op) {
    case 0:
        // The answer is one past the highest drive number, not the number of drives: drives 0 and
        // 3 give 4.
        info = drive_count >= 0 ? static_cast<uint32_t>(drive_count)
                                : drives.empty() ? 0u : static_cast<uint32_t>(drives.rbegin()->first + 1);
        return ST_OK;
    case 26: case 10: return ST_OK;
    case 12: return ST_OK;
    case 13: info = cache_sg ? 1 : 0; return ST_OK;
    case 3: {
        auto it = drives.find(devno);
        if (it == drives.end()) return ST_FAIL;
        info = it->second.sectors;
        return ST_OK;
    }
    case 9: info = 0; return drives.count(devno) ? ST_OK : ST_FAIL;
    case 5: return ioctl(c);
    case 4: return drives.count(devno) ? ST_OK : ST_FAIL;
    case 1: case 2: {
        auto it = drives.find(devno);
        if (it == drives.end()) return ST_FAIL;
        icp_drive& d = it->second;
        if (d.fail_status != 0) return d.fail_status;
        uint32_t blk = le32(c + 12), cnt = le32(c + 16), nseg = le32(c + 24);
        // An address of all ones marks a scatter/gather command; the direct form is rejected, as
        // are lists of 0 or more than 17 segments.
        if (le32(c + 20) != 0xffffffffu || nseg == 0 || nseg > 17) return ST_BAD_CMD;
        uint64_t bytes = 0;
        for (uint32_t i = 0; i < nseg; ++i) bytes += le32(c + 28 + 8 * i + 4);
        // The segments must add up to exactly the sector count. The 64-bit sums keep block
        // 0xffffffff plus 1 from wrapping to 0 and passing.
        if (bytes != uint64_t(cnt) * 512 || uint64_t(blk) + cnt > d.sectors) return ST_FAIL;
        if ((uint64_t(blk) + cnt) * 512 > d.media.size()) return ST_FAIL;
        size_t off = size_t(blk) * 512;
        for (uint32_t i = 0; i < nseg; ++i) {
            uint8_t* a = at(le32(c + 28 + 8 * i));
            uint32_t n = le32(c + 28 + 8 * i + 4);
            if (op == 1) memcpy(a, &d.media[off], n);
            else memcpy(&d.media[off], a, n);
            off += n;
        }
        return ST_OK;
    }
    default: return ST_BAD_CMD;
    }
}

uint16_t icp_model::ioctl(uint8_t* c) {
    uint32_t sub = le32(c + 12), chan = le32(c + 16);
    // One buffer carries both the request and the answer, so each case checks the size, and any
    // input fields, before it writes.
    uint8_t* p = at(le32(c + 20));
    uint16_t size = le16(c + 10);
    switch (sub) {
    case 40: {
        if (board_info_fails || size < 84) return ST_FAIL;
        memset(p, 0, 84);
        put32(p + 12, memsize);
        p[18] = static_cast<uint8_t>(nchannels);
        // The strings fill their fields: no terminator.
        memset(p + 32, ' ', 16);
        memcpy(p + 32, model_name.data(), std::min<size_t>(16, model_name.size()));
        memset(p + 48, ' ', 16);
        memcpy(p + 48, firmware.data(), std::min<size_t>(16, firmware.size()));
        return ST_OK;
    }
    case 94:
        if (raw_desc_fails || size < 36 || le32(p) != 0xffffffffu || p[4] != 6 || p[6] != 5) return ST_FAIL;
        for (int i = 0; i < 6; ++i) p[12 + 4 * i] = chan_ids[i];
        // One id byte goes at the start of each 4-byte record after the 12-byte header: channel 2
        // is at byte 20.
        return ST_OK;
    case 0x20000005: {
        if (chan != 0x2ffff || size < 10) return ST_FAIL;
        uint32_t which = le32(p);
        // Noted before the failure check, so the list also shows the query that failed.
        chan_info_queries.push_back(which);
        if (which >= 6 || static_cast<int>(which) == chan_info_fails_at) return ST_FAIL;
        p[8] = chan_ids[which];
        return ST_OK;
    }
    case 7: {
        auto it = drives.find(static_cast<int>(chan));
        if (it == drives.end() || it->second.info_fails || size < 57) return ST_FAIL;
        icp_drive& d = it->second;
        memset(p, 0, 57);
        put32(p + 32, d.count);
        put32(p + 36, d.link);
        p[42] = d.type;
        memset(p + 48, ' ', 8);
        memcpy(p + 48, d.name.data(), std::min<size_t>(8, d.name.size()));
        p[56] = d.status_flags;
        return ST_OK;
    }
    default: return ST_BAD_CMD;
    }
}

uint16_t icp_model::raw(uint8_t* c, uint32_t& info) {
    uint16_t op = le16(c + OPCODE);
    if (op == 0 || op == 12) return ST_OK;
    if (op == 13) {
        info = raw_sg ? 1 : 0;
        return ST_OK;
    }
    if (op != 2) return ST_BAD_CMD;
    int target = c[48], lun = c[49], bus = c[50];
    uint32_t clen = le32(c + 32), dlen = le32(c + 28), nseg = le32(c + 64);
    if (bus >= 6 || target >= 16 || lun >= 8 || clen == 0 || clen > 12 || nseg > 17) return ST_BAD_CMD;
    // A command without data may leave the address field at anything.
    if (dlen != 0 && le32(c + 24) != 0xffffffffu) return ST_BAD_CMD;
    scsipi_test::mem_unit& u = chans[bus].unit(target, lun);
    if (!u.present) return ST_FAIL;        // nothing answers the selection
    // Set means from the device to memory; the data is then copied out after execution, otherwise
    // it is gathered first.
    bool in = (le32(c + 12) & 0x01000000u) != 0;
    std::vector<uint8_t> data(dlen);
    size_t off = 0;
    if (!in)
        for (uint32_t i = 0; i < nseg; ++i) {
            uint32_t n = le32(c + 68 + 8 * i + 4);
            memcpy(&data[off], at(le32(c + 68 + 8 * i)), std::min<size_t>(n, dlen - off));
            off += n;
        }
    scsipi_periph p{};
    p.target = target;
    p.lun = lun;
    scsipi_xfer xs{};
    xs.periph = &p;
    std::vector<uint8_t> cdb(c + 36, c + 36 + clen);
    xs.cmd = cdb.data();
    xs.cmd_len = static_cast<int>(clen);
    xs.data = data.data();
    xs.data_len = static_cast<int>(dlen);
    xs.control = in ? XFER_DATA_IN : XFER_DATA_OUT;
    // Makes a check condition come back with its sense data, which the XERR_SENSE branch hands on.
    chans[bus].autosense = true;
    chans[bus].execute(&xs);
    if (xs.error == XERR_SENSE) {
        uint32_t slen = le32(c + 52);
        // Bounded by the driver's sense buffer and by 32 bytes, whichever is smaller.
        memcpy(at(le32(c + 56)), &xs.sense, std::min<uint32_t>(slen, 32));
        info = SCSI_CHECK;
        return ST_RAW_ERROR;
    }
    if (xs.error != XERR_NONE) {
        info = 0x08;                       // busy
        return ST_RAW_ERROR;
    }
    if (in) {
        off = 0;
        // A short transfer fills only what the unit returned: 36 bytes asked with a residual of 4
        // copies 32 and leaves the rest of the buffer untouched.
        size_t moved = size_t(xs.data_len - xs.resid);
        for (uint32_t i = 0; i < nseg && off < moved; ++i) {
            uint32_t n = le32(c + 68 + 8 * i + 4);
            memcpy(at(le32(c + 68 + 8 * i)), &data[off], std::min<size_t>(n, moved - off));
            off += n;
        }
    }
    return ST_OK;
}

}  // namespace icptest
