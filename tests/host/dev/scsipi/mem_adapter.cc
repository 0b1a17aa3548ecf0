// The memory host adapter of mem_adapter.h.
#include "tests/host/dev/scsipi/mem_adapter.h"

#include "tests/host/support/fibers.h"

#include "core/callout.h"
#include "dev/scsipi/scsipi_all.h"
#include "fs/vfs/buf.h"
#include "core/kern_kthread.h"

namespace scsipi_test {

// The hooks installed by init() reach the adapter through this pointer, since it is what they
// share. The last adapter whose init() ran gets their calls, and it is null until then.
mem_adapter* mem_adapter::current;

namespace {
// Fixed-width INQUIRY text has no terminator: "MIRAST" in an 8-byte field goes out with two
// trailing spaces, and longer text is cut at n.
void put_string(uint8_t* dst, size_t n, const std::string& s) {
    memset(dst, ' ', n);
    memcpy(dst, s.data(), std::min(n, s.size()));
}

// Sets a check condition on the transfer: autosense, or left for REQUEST SENSE.
void check_condition(mem_adapter& a, mem_unit& u, scsipi_xfer* xs, uint8_t key, uint8_t asc, uint8_t ascq) {
    std::vector<uint8_t> s(32, 0);
    // Fixed-format sense: the key sits in byte 2, the additional length in byte 7 (10 more bytes,
    // so 18 meaningful), asc and ascq in bytes 12 and 13.
    s[0] = 0x70;
    s[2] = key;
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    xs->scsi_status = SCSI_CHECK;
    if (a.autosense) {
        memcpy(&xs->sense, s.data(), 32);
        xs->error = XERR_SENSE;
    } else {
        u.pending_sense = s;
        xs->error = XERR_BUSY;
    }
}

void move_in(scsipi_xfer* xs, const uint8_t* src, size_t n) {
    // The shorter of reply and buffer wins. An 8-byte reply to a 20-byte transfer copies 8 and
    // leaves resid 12; 74 bytes offered to a 36-byte transfer copy 36 and leave 0.
    size_t len = std::min(n, static_cast<size_t>(xs->data_len));
    if (len > 0) memcpy(xs->data, src, len);
    xs->resid = xs->data_len - static_cast<int>(len);
}

uint32_t be32(const uint8_t* p) { return scsipi_be32(p); }

void timed_done(void* arg) {
    auto* xs = static_cast<scsipi_xfer*>(arg);
    // The command runs when the callout fires, not when it was queued, so a script or unit state
    // changed in between still affects it.
    mem_adapter::current->execute(xs);
    scsipi_done(xs);
}

void mem_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg) {
    mem_adapter& a = *mem_adapter::current;
    switch (req) {
    case REQ_RUN_XFER: {
        auto* xs = static_cast<scsipi_xfer*>(arg);
        a.received.push_back(xs);
        // A polled transfer is finished before returning whatever the mode, so it needs neither a
        // clock tick nor a release().
        if ((xs->control & XFER_POLL) || a.mode == completion::inline_done) {
            a.execute(xs);
            scsipi_done(xs);
        } else if (a.mode == completion::by_callout) {
            callout_reset(&xs->timer, a.callout_ticks, timed_done, xs);
        } else {
            a.held.push_back(xs);
        }
        return;
    }
    case REQ_GROW_RESOURCES:
        ++a.grow_requests;
        // The openings grow where init() put them, in the channel or in the adapter. With grow_by
        // 2, 4 openings become 6, then 8 on the next request.
        if (a.grow_by == 0) chan->flags &= ~CF_CAN_GROW;
        else if (chan->flags & CF_OWN_OPENINGS) chan->openings += a.grow_by;
        else chan->adapter->openings += a.grow_by;
        return;
    case REQ_SET_XFER_MODE: a.mode_requests.push_back(*static_cast<scsipi_xfer_mode*>(arg)); return;
    }
}

void mem_minphys(buf* bp) {
    if (bp->b_bcount > 65536) bp->b_bcount = 65536;
}

int mem_ioctl(scsipi_channel*, uint32_t cmd, void*, int, proc*) {
    mem_adapter::current->ioctls.push_back(cmd);
    return mem_adapter::current->ioctl_answer;
}

int mem_enable(device*, int on) {
    mem_adapter& a = *mem_adapter::current;
    // Any nonzero `on` counts in slot 1. Disabling always succeeds; enable_error applies to
    // enabling alone.
    ++a.enable_calls[on ? 1 : 0];
    return on ? a.enable_error : 0;
}
}  // namespace

void mem_unit::make_disk(uint32_t blocks, uint32_t bsize) {
    present = true;
    device = T_DIRECT;
    block_size = bsize;
    // Widening before the multiplication keeps large images from overflowing 32 bits. Calling this
    // again replaces the contents with zeros.
    image.assign(static_cast<size_t>(blocks) * bsize, 0);
}

void mem_unit::make_cdrom(uint32_t blocks) {
    // make_disk() goes first because it sets the device type to T_DIRECT, which the next line
    // overrides.
    make_disk(blocks, 2048);
    device = T_CDROM;
    removable = true;
}

void mem_adapter::init(const scsipi_bustype* bt, int ntargets, int nluns, int id, int openings,
                       bool adapter_openings) {
    // The records below point into this object, so it must stay at its address once initialized.
    // ntargets and nluns must fit the 16 × 8 units array, which execute() indexes unchecked.
    // Units, scripts and logs are left as they were.
    current = this;
    strcpy(dev.dev_name, "memscsi0");
    dev.dev_flags = DVF_ACTIVE;
    adapt.dev = &dev;
    adapt.nchannels = 1;
    // Openings are counted in one place, the adapter or the channel; the other count stays 0 and
    // CF_OWN_OPENINGS tells which.
    adapt.openings = adapter_openings ? openings : 0;
    adapt.max_periph = openings;
    adapt.request = mem_request;
    adapt.minphys = mem_minphys;
    adapt.ioctl = mem_ioctl;
    adapt.enable = mem_enable;
    chan.bustype = bt;
    chan.adapter = &adapt;
    chan.channel = 0;
    chan.flags = adapter_openings ? 0 : CF_OWN_OPENINGS;
    chan.openings = adapter_openings ? 0 : openings;
    chan.max_periph = openings;
    chan.ntargets = ntargets;
    chan.nluns = nluns;
    chan.id = id;
    chan.name = "scsibus0";
    chan.queue.init();
    chan.complete.init();
    for (auto& b : chan.periph_hash) b.init();
}

void mem_adapter::release(size_t i) {
    scsipi_xfer* xs = held.at(i);
    // The transfer leaves the list before it completes, so a transfer that completion causes to be
    // queued cannot disturb the index. An index out of range throws from at().
    held.erase(held.begin() + static_cast<long>(i));
    execute(xs);
    scsipi_done(xs);
}

void mem_adapter::execute(scsipi_xfer* xs) {
    scsipi_periph* periph = xs->periph;
    mem_unit& u = units[periph->target][periph->lun];
    // Start from "succeeded, nothing moved"; each path below changes what differs. An early return
    // therefore reports the full length as residue.
    xs->resid = xs->data_len;
    xs->error = XERR_NONE;
    sent_log.push_back({periph->target, periph->lun, xs->cmd != nullptr ? xs->cmd[0] : uint8_t{0xff}});
    if (!u.present) {
        xs->error = XERR_SELTIMEOUT;
        return;
    }
    u.cmds.emplace_back(xs->cmd, xs->cmd + xs->cmd_len);
    u.controls.push_back(xs->control);
    u.tags.push_back(xs->tag_type);
    u.tag_ids.push_back(xs->tag_id);
    // A reset ends here, before any opcode is read, so it may carry no command and uses up no
    // scripted outcome.
    if (xs->control & XFER_RESET) return;
    const uint8_t* cmd = xs->cmd;

    for (auto it = u.script.begin(); it != u.script.end(); ++it) {
        // The first matching outcome is taken, which need not be the front one: one waiting for
        // READ(10) stays queued while TEST UNIT READY takes a later opcode -1 entry. Such an entry
        // also matches REQUEST SENSE.
        if (it->opcode >= 0 && it->opcode != cmd[0]) continue;
        outcome o = *it;
        u.script.erase(it);
        if (o.run) {
            // The command runs as usual (its record is kept once, below), then ends as scripted.
            std::deque<outcome> saved;
            // With the script emptied, the nested execute() cannot consume the next outcome; the
            // second swap puts the rest back.
            saved.swap(u.script);
            execute(xs);
            u.cmds.pop_back();
            u.controls.pop_back();
            u.tags.pop_back();
            u.tag_ids.pop_back();
            saved.swap(u.script);
        }
        xs->error = o.error;
        xs->scsi_status = o.status;
        if (o.error == XERR_SENSE) {
            // Without autosense this turns the scripted XERR_SENSE into XERR_BUSY and parks the
            // sense in pending_sense.
            check_condition(*this, u, xs, o.key, o.asc, o.ascq);
        } else if (o.error == XERR_BUSY && o.status == SCSI_CHECK) {
            // The adapter did not fetch the sense: it waits for REQUEST SENSE.
            bool autosense_was = autosense;
            autosense = false;
            check_condition(*this, u, xs, o.key, o.asc, o.ascq);
            autosense = autosense_was;
        }
        if (o.error == XERR_SHORTSENSE) {
            memset(&xs->sense, 0, sizeof xs->sense);
            xs->sense.response_code = o.key;   // the ATA error register
        }
        // An explicit residue wins. Otherwise a run command keeps the residue of its run, and one
        // not run reports 0 on success or the full length on error: 4096 for a busy 4096-byte
        // read.
        if (o.resid >= 0) xs->resid = o.resid;
        else if (!o.run) xs->resid = o.error == XERR_NONE ? 0 : xs->data_len;
        return;
    }

    // INQUIRY and REQUEST SENSE pass through without using up the count, so with a count of 1 an
    // INQUIRY succeeds and the following TEST UNIT READY gets the attention.
    if (u.unit_attention > 0 && cmd[0] != SCSI_INQUIRY && cmd[0] != SCSI_REQUEST_SENSE) {
        --u.unit_attention;
        check_condition(*this, u, xs, SKEY_UNIT_ATTENTION, 0x28, 0);
        return;
    }
    if (auto it = u.answers.find(cmd[0]); it != u.answers.end()) {
        move_in(xs, it->second.data(), it->second.size());
        return;
    }
    // A zero block size yields zero blocks instead of a division by zero.
    uint32_t blocks = u.block_size == 0 ? 0 : static_cast<uint32_t>(u.image.size() / u.block_size);
    // On failure the sense is already set, so callers just return.
    auto need_medium = [&] {
        if (u.medium) return true;
        check_condition(*this, u, xs, SKEY_NOT_READY, 0x3a, 0);
        return false;
    };
    auto transfer = [&](uint32_t lba, uint32_t count, bool write) {
        if (!need_medium()) return;
        // The 64-bit sum keeps lba 0xffffffff plus 1 from wrapping to 0 and passing. On 2048
        // blocks, lba 2047 with count 1 fits and count 2 does not.
        if (static_cast<uint64_t>(lba) + count > blocks) {
            check_condition(*this, u, xs, SKEY_ILLEGAL_REQUEST, 0x21, 0);
            return;
        }
        if (write && u.write_protect) {
            check_condition(*this, u, xs, SKEY_WRITE_PROTECT, 0x27, 0);
            return;
        }
        size_t bytes = static_cast<size_t>(count) * u.block_size;
        // The buffer also bounds the copy: two 512-byte blocks into a 2048-byte transfer move 1024
        // bytes and leave resid 1024.
        size_t n = std::min(bytes, static_cast<size_t>(xs->data_len));
        uint8_t* img = u.image.data() + static_cast<size_t>(lba) * u.block_size;
        if (write) memcpy(img, xs->data, n);
        else memcpy(xs->data, img, n);
        xs->resid = xs->data_len - static_cast<int>(n);
    };
    switch (cmd[0]) {
    case SCSI_TEST_UNIT_READY:
        if (need_medium()) xs->resid = 0;
        return;
    case SCSI_REQUEST_SENSE: {
        std::vector<uint8_t> s = u.pending_sense;
        if (s.empty()) {
            s.assign(32, 0);
            s[0] = 0x70;
        }
        // Sense is handed out once; a second REQUEST SENSE gets the zeroed "no sense" form.
        u.pending_sense.clear();
        move_in(xs, s.data(), std::min<size_t>(s.size(), cmd[4]));
        return;
    }
    case SCSI_INQUIRY: {
        uint8_t inq[74] = {};
        inq[0] = u.device;
        inq[1] = u.removable ? 0x80 : 0;
        inq[2] = u.version;
        inq[3] = 2;
        // The additional length excludes the first five bytes, so 74 gives 69. It still describes
        // the full reply when cmd[4] cuts the data. inquiry_len must not exceed the 74 bytes of
        // inq.
        inq[4] = static_cast<uint8_t>(u.inquiry_len - 5);
        inq[7] = u.flags3;
        put_string(inq + 8, 8, u.vendor);
        put_string(inq + 16, 16, u.product);
        put_string(inq + 32, 4, u.revision);
        inq[56] = u.flags4;
        move_in(xs, inq, std::min<size_t>(static_cast<size_t>(u.inquiry_len), cmd[4]));
        return;
    }
    case SCSI_READ_CAPACITY: {
        if (!need_medium()) return;
        uint8_t d[8];
        // The reply holds the last block's number, not the count: 2047 for 2048 blocks. An
        // overriding capacity_last_lba does not move the limit that transfer() checks.
        scsipi_put_be32(d, u.capacity_last_lba >= 0 ? static_cast<uint32_t>(u.capacity_last_lba) : blocks - 1);
        scsipi_put_be32(d + 4, u.block_size);
        move_in(xs, d, 8);
        return;
    }
    case SCSI_MODE_SENSE_6:
    case SCSI_MODE_SENSE_10: {
        bool big = cmd[0] == SCSI_MODE_SENSE_10;
        std::vector<uint8_t> d(big ? 8 : 4, 0);   // header, block descriptor, the page
        d[big ? 3 : 2] = u.write_protect ? 0x80 : 0;
        d[big ? 7 : 3] = static_cast<uint8_t>(u.mode_bdesc_len);
        if (u.mode_bdesc_len > 0) {
            // A descriptor length below the descriptor's 8 bytes sends its first bytes only.
            std::vector<uint8_t> bd(std::max<size_t>(static_cast<size_t>(u.mode_bdesc_len), 8), 0);
            uint32_t bsize = u.mode_blksize >= 0 ? static_cast<uint32_t>(u.mode_blksize) : u.block_size;
            scsipi_put_be32(bd.data(), blocks);
            // The block count is a 24-bit field in bytes 1 to 3; the 32-bit store also wrote byte
            // 0, the density code, which is cleared again.
            bd[0] = 0;
            bd[5] = static_cast<uint8_t>(bsize >> 16);
            bd[6] = static_cast<uint8_t>(bsize >> 8);
            bd[7] = static_cast<uint8_t>(bsize);
            bd.resize(static_cast<size_t>(u.mode_bdesc_len));
            d.insert(d.end(), bd.begin(), bd.end());
        }
        uint8_t page = cmd[2] & 0x3f;
        // Page control 01 in the top two bits asks for changeable values; the other three settings
        // all answer from mode_pages.
        const auto& pages = (cmd[2] & 0xc0) == 0x40 ? u.changeable_pages : u.mode_pages;
        if (auto it = pages.find(page); it != pages.end()) {
            d.insert(d.end(), it->second.begin(), it->second.end());
        } else {
            d.push_back(page);
            d.push_back(22);
            d.resize(d.size() + 22, 0);
        }
        // The length field does not count itself, and is set before any cut. With header,
        // descriptor and a 24-byte default page, the 6-byte form has 36 bytes and says 35; the
        // 10-byte form has 40 and says 38.
        size_t len = d.size() - 1;
        if (big) scsipi_put_be16(d.data(), static_cast<uint32_t>(d.size() - 2));
        else d[0] = static_cast<uint8_t>(len);
        uint32_t alloc = big ? (static_cast<uint32_t>(cmd[7]) << 8 | cmd[8]) : cmd[4];
        size_t n = std::min<size_t>(d.size(), alloc);
        if (u.mode_reply_limit >= 0) n = std::min<size_t>(n, static_cast<size_t>(u.mode_reply_limit));
        move_in(xs, d.data(), n);
        return;
    }
    case SCSI_MODE_SELECT_6:
    case SCSI_MODE_SELECT_10: {
        bool big = cmd[0] == SCSI_MODE_SELECT_10;
        auto* p = static_cast<const uint8_t*>(xs->data);
        std::vector<uint8_t> list(p, p + xs->data_len);
        u.mode_selects.push_back(list);
        size_t hdr = big ? 8 : 4;
        // The page follows the header and however many descriptor bytes the header announces: 4 +
        // 8 puts it at offset 12 in the 6-byte form.
        size_t off = hdr + (big ? (list.size() >= 8 ? (list[6] << 8 | list[7]) : 0) : (list.size() >= 4 ? list[3] : 0));
        if (off + 2 <= list.size()) {
            // A page length running past the list is clamped to its end. One page is taken, stored
            // under its code without the top two bits, and later MODE SENSE commands return it.
            size_t end = std::min(list.size(), off + 2 + list[off + 1]);
            u.mode_pages[list[off] & 0x3f] = std::vector<uint8_t>(list.begin() + static_cast<long>(off), list.begin() + static_cast<long>(end));
        }
        xs->resid = 0;
        return;
    }
    case SCSI_READ_6:
    case SCSI_WRITE_6: {
        uint32_t lba = static_cast<uint32_t>(cmd[1] & 0x1f) << 16 | static_cast<uint32_t>(cmd[2]) << 8 | cmd[3];
        // In the 6-byte form a count of 0 means 256 blocks; in the 10-byte form below, 0 moves
        // nothing.
        uint32_t count = cmd[4] == 0 ? 256 : cmd[4];
        transfer(lba, count, cmd[0] == SCSI_WRITE_6);
        return;
    }
    case SCSI_READ_10:
    case SCSI_WRITE_10: {
        uint32_t lba = be32(cmd + 2);
        uint32_t count = static_cast<uint32_t>(cmd[7]) << 8 | cmd[8];
        transfer(lba, count, cmd[0] == SCSI_WRITE_10);
        return;
    }
    case SCSI_SYNCHRONIZE_CACHE: xs->resid = 0; return;
    case SCSI_START_STOP:
        u.started = (cmd[4] & 1) != 0;
        // Bit 1 with the start bit clear ejects: cmd[4] of 2 removes the medium, while 3 leaves it
        // as it was.
        if ((cmd[4] & 2) && !u.started) u.medium = false;
        xs->resid = 0;
        return;
    case SCSI_PREVENT_ALLOW:
        u.prevented = (cmd[4] & 1) != 0;
        xs->resid = 0;
        return;
    case SCSI_READ_TOC: {
        if (!need_medium()) return;
        uint8_t d[20] = {};
        // The length 18 leaves out its own two bytes of the 20. Track 1 starts at block 0, and the
        // lead-out address equals the block count.
        scsipi_put_be16(d, 18);
        d[2] = 1;
        d[3] = 1;
        d[5] = 0x14;                   // data track, LBA address
        d[6] = 1;
        scsipi_put_be32(d + 8, 0);
        d[13] = 0x14;
        d[14] = 0xaa;                  // lead-out
        scsipi_put_be32(d + 16, blocks);
        uint32_t alloc = static_cast<uint32_t>(cmd[7]) << 8 | cmd[8];
        move_in(xs, d, std::min<size_t>(sizeof d, alloc));
        return;
    }
    default: check_condition(*this, u, xs, SKEY_ILLEGAL_REQUEST, 0x20, 0); return;
    }
}

void start_completion_thread(scsipi_channel* chan) {
    // The fiber keeps the raw channel pointer, so the channel must outlive it.
    proc* p = hosted::fiber_proc(hosted::fiber_spawn(900 + chan->channel, [chan] { scsipi_completion_thread(chan); }));
    chan->thread = p;
    hosted::fibers_run();
}

}  // namespace scsipi_test

// A completion thread's end is its fiber's end.
void kthread_exit(int) { hosted::fiber_exit(); }
