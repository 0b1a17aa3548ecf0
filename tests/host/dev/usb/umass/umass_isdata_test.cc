// The ISD-ATA bridge over a model of one: the Bulk-Only wire carries 16-byte ATA task-file
// blocks (READ SECTORS, WRITE SECTORS, IDENTIFY DEVICE) to a disk image; wd attaches on it.
// The bridge's pieces, addresses, the IDENTIFY text rule, its refusals and kill-pending are
// driven through the bus type, and wd reads and writes the image through it.
#include "tests/host/dev/usb/umass/umass_fixture.h"

#include "core/file.h"
#include "tests/host/support/fibers.h"
#include "sys/disklabel.h"
#include "sys/errno.h"

using namespace usbtest;
using namespace umasstest;
using ::testing::HasSubstr;

namespace {

// All eight bytes differ, so a driver that took its header from the wrong offset would send bytes
// the model refuses. Only bytes 4 and 5, 0xa4 and 0xb5, are compared with a command block.
constexpr uint8_t ISD_CONFIG[8] = {0x10, 0x11, 0x12, 0x13, 0xa4, 0xb5, 0x16, 0x17};
constexpr int FMT_CHR = 0x2000;

// IDENTIFY text as a drive stores it: each word's first character in its high byte.
void ata_text(bytes& id, size_t off, size_t len, const std::string& s, bool in_order = false) {
    std::string t = s;
    // Pads short text with spaces and cuts long text at the field's width. The width must be even,
    // since the loop below writes two bytes a turn.
    t.resize(len, ' ');
    for (size_t i = 0; i < len; i += 2) {
        // With the swap, "SN0042" at offset 20 is stored as "NS0024", and a reader has to swap the
        // pairs back. With in_order set the bytes go in as they read.
        id[off + i] = uint8_t(in_order ? t[i] : t[i + 1]);
        id[off + i + 1] = uint8_t(in_order ? t[i + 1] : t[i]);
    }
}
// The words are little-endian whatever the host is: word 60 lands in bytes 120 (low) and 121
// (high).
void put16(bytes& id, int word, uint16_t v) {
    id[size_t(word) * 2] = uint8_t(v);
    id[size_t(word) * 2 + 1] = uint8_t(v >> 8);
}

// The IDENTIFY answer of a disk of `sectors` with LBA, 16 sectors per interrupt.
bytes disk_identify(uint32_t sectors, bool lba48 = false) {
    bytes id(512, 0);
    put16(id, 0, 0x0040);
    put16(id, 1, 1024);
    put16(id, 3, 16);
    put16(id, 6, 63);
    // ata_text takes byte offsets while put16 takes word numbers: 20, 46 and 54 are words 10, 23
    // and 27.
    ata_text(id, 20, 20, "SN0042");
    ata_text(id, 46, 8, "FW1.2");
    ata_text(id, 54, 40, "MIRAST USB DISK");
    // The low byte, 0x10, is the 16 sectors per interrupt that wd reports when it attaches.
    put16(id, 47, 0x8010);
    put16(id, 49, 0x0200);
    // The 28-bit capacity is split over two words, low half first: 256 sectors give 0x0100 in word
    // 60 and 0 in word 61.
    put16(id, 60, uint16_t(sectors));
    put16(id, 61, uint16_t(sectors >> 16));
    if (lba48) {
        put16(id, 83, 0x0400);
        put16(id, 86, 0x0400);
        put16(id, 100, uint16_t(sectors));
        put16(id, 101, uint16_t(sectors >> 16));
    }
    return id;
}

// An ISD-ATA bridge over a 256-sector image. It gives its configuration block to the vendor
// request, and takes a command block only with that block's header bytes; READ SECTORS and
// WRITE SECTORS address the image in LBA or CHS (63 sectors, 16 heads) and fail beyond it.
struct isd_bridge {
    bbb_disk d{0x0528, 0xa001};
    // Copied into the answer when an IDENTIFY arrives, so a test may replace it after wd has
    // attached and the next IDENTIFY shows the change.
    bytes identify = disk_identify(BLOCKS);
    bool config_fails = false;
    std::vector<bytes> blocks;             // the ATA command blocks received

    // Both lambdas set here capture this, so a copied bridge would still drive the one it was
    // copied from. Keep a bridge where it was constructed.
    isd_bridge() {
        // The disk's constructor has already installed its own hook. It is copied before being
        // replaced, so that Get Max LUN and the Bulk-Only reset still reach it through the call at
        // the end.
        auto bbb = d.m->hook;
        d.m->hook = [this, bbb](model& m, const usb_device_request& req, uint8_t* data, uint32_t& actlen,
                                usbd_status& st) {
            if (req.bmRequestType == (UT_READ | UT_VENDOR | UT_DEVICE) && req.bRequest == 2) {
                st = config_fails ? USBD_STALLED : USBD_NORMAL_COMPLETION;
                // A request with another index completes normally but is given no bytes. The copy
                // is limited by both the block's eight bytes and the length asked for.
                if (!config_fails && usb_getw(req.wIndex) == 2) {
                    actlen = std::min<uint32_t>(8, usb_getw(req.wLength));
                    memcpy(data, ISD_CONFIG, actlen);
                }
                return true;
            }
            return bbb(m, req, data, actlen, st);
        };
        // Takes the place of the disk's SCSI decoder only. The wrapper check, tag, phases, faults
        // and status wrapper stay with bbb_disk, which calls this once a wrapper has been accepted
        // and before any data moves.
        d.handler = [this](const uint8_t* cb) { command(cb); };
    }
    void command(const uint8_t* cb) {
        // Recorded before the checks, so the tests' counts include blocks that the bridge then
        // refuses. The 16 bytes are the last of the 31-byte wrapper, which starts the command at
        // offset 15.
        blocks.emplace_back(cb, cb + 16);
        // fail() only sets the status that the status wrapper will carry. With nothing pending, an
        // IN phase then sends zero bytes before that status is read.
        if (cb[0] != ISD_CONFIG[4] || cb[1] != ISD_CONFIG[5] || cb[4] != 1) {
            d.fail(5);
            return;
        }
        const uint8_t head = cb[11];
        // Bit 0x40 of the head byte selects LBA, whose top four bits are the head's low nibble:
        // 0x67, 0x45, 0x23, 0x41 is block 0x01234567. In CHS, sectors count from 1: cylinder 0,
        // head 15, sector 56 is 15 * 63 + 55 = 1000.
        uint32_t lba = (head & 0x40) ? uint32_t(cb[8]) | uint32_t(cb[9]) << 8 | uint32_t(cb[10]) << 16 |
                                           uint32_t(head & 0xf) << 24
                                     : (uint32_t(cb[9] | cb[10] << 8) * 16 + (head & 0xf)) * 63 + cb[8] - 1;
        // The count is one byte, so 0 stands for 256 sectors, as in ATA.
        uint32_t n = cb[7] == 0 ? 256 : cb[7];
        switch (cb[12]) {
        case 0xec:
            d.pending = identify;
            return;
        case 0x20:
        case 0x30:
            // Sector commands must select their registers with 0xfc, where IDENTIFY arrives with
            // 0x80. A range may end exactly at the image's end: block 200 with 56 sectors passes,
            // with 57 it fails.
            if (cb[3] != 0xfc || lba + n > BLOCKS) {
                d.fail(5);
                return;
            }
            // A write's data comes in a later phase, when the disk's out() copies it to this
            // block. A read's data is copied out of the image now.
            d.lba = lba;
            if (cb[12] == 0x20) d.pending.assign(d.image.begin() + lba * 512, d.image.begin() + (lba + n) * 512);
            return;
        default:
            d.fail(5);
        }
    }
};

// Adds access to wd and its bus type. The disk driver is the direct child of umass here, with no
// SCSI bus in between.
class umass_isdata_test : public umass_test {
protected:
    // Hides the base attach(), which treats the child of umass as a scsibus and would misread a
    // wd. Nothing is deferred here: wd is attached by the time plug() returns.
    void attach(isd_bridge& b) { plug(b.d.m); }
    // A raw transfer of `data` at `blkno` handed to wd's strategy.
    static buf raw_buf(bool read, daddr_t blkno, bytes& data) {
        // The buf points into the vector's storage, so the vector must neither be resized nor
        // destroyed until the transfer is done.
        buf bp{};
        bp.b_dev = wd_raw();
        bp.b_flags = B_BUSY | (read ? uint32_t(B_READ) : 0u);
        bp.b_blkno = blkno;
        bp.b_bcount = int32_t(data.size());
        bp.b_data = reinterpret_cast<char*>(data.data());
        return bp;
    }
    // Null when no disk attached or after it has detached. drive() and bus() dereference it
    // unchecked, which is why the tests assert it first.
    wd_softc* wd() const { return wd_cd.cd_ndevs > 0 ? reinterpret_cast<wd_softc*>(wd_cd.cd_devs[0]) : nullptr; }
    ata_drive_data* drive() const { return wd()->drvp; }
    const ata_bustype* bus() const { return wd()->atabus; }
    static dev_t wd_raw() { return dev_make(WD_CHAR_MAJOR, WD_RAW_PART); }
    // A block request straight to the bus type, wd not involved.
    int bio(ata_bio_request& r, bytes& data, int32_t blkno, int bcount, uint16_t flags, int multi = 16) {
        // Resized before its address is taken below. When the result is ATA_R_QUEUED the driver
        // still holds pointers to both the request and this storage, so the caller must keep them
        // in place until ABIO_DONE.
        data.resize(size_t(bcount));
        // Clears what an earlier run left, above all ABIO_DONE and the error, so a request can be
        // used again.
        r = ata_bio_request{};
        r.flags = flags;
        r.multi = multi;
        r.blkno = blkno;
        r.bcount = bcount;
        r.databuf = reinterpret_cast<char*>(data.data());
        r.lp = &label;
        return bus()->ata_bio(drive(), &r);
    }
    // Geometry for CHS requests. The LBA tests leave it zero; the address test fills it in before
    // its CHS rows.
    disklabel label{};
};

TEST_F(umass_isdata_test, wd_attaches_on_the_bridge_and_moves_the_image) {
    isd_bridge b;
    attach(b);
    const std::string& text = hosted::console_text();
    EXPECT_THAT(text, HasSubstr("umass0: using ISD-ATA over Bulk-Only\n"));
    EXPECT_THAT(text, HasSubstr("wd0 at umass0: <MIRAST USB DISK>\n"));
    EXPECT_THAT(text, HasSubstr("wd0: drive supports 16-sector PIO transfers, LBA addressing\n"));
    EXPECT_THAT(text, HasSubstr("x 256 sectors\n"));
    ASSERT_NE(wd(), nullptr);
    // The field is 20 bytes padded with spaces, so only the first six are compared.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(wd()->sc_params.atap_serial), 6), "SN0042");
    ASSERT_FALSE(b.blocks.empty());
    // IDENTIFY: the configuration header, only the command register selected.
    const bytes& id = b.blocks.front();
    EXPECT_EQ(id, (bytes{0xa4, 0xb5, 0, 0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0xec, 0, 0, 0}));

    ASSERT_EQ(wdopen(wd_raw(), FREAD | FWRITE, FMT_CHR, nullptr), 0) << hosted::console_text();
    bytes data(40 * 512);
    // A different pattern from the image's own fill, so finding it at block 100 shows that the
    // write arrived.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x5a ^ (i * 5));
    auto io = [&](bool read, bytes& bufdata) {
        buf bp = raw_buf(read, 100, bufdata);
        wdstrategy(&bp);
        EXPECT_TRUE(bp.b_flags & B_DONE);
        EXPECT_FALSE(bp.b_flags & B_ERROR);
        EXPECT_EQ(bp.b_resid, 0);
    };
    // Drops the blocks sent by the attach and the open, so that the count below belongs to the
    // write alone.
    b.blocks.clear();
    io(false, data);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), b.d.image.begin() + 100 * 512));
    ASSERT_EQ(b.blocks.size(), 3u) << "16 + 16 + 8 sectors";
    EXPECT_EQ(b.blocks[2][7], 8);
    EXPECT_EQ(b.blocks[2][12], 0x30);
    // Starts as zeros, so equality can only come from bytes that were read back.
    bytes back(data.size(), 0);
    io(true, back);
    EXPECT_EQ(back, data);
    EXPECT_EQ(wdclose(wd_raw(), FREAD | FWRITE, FMT_CHR, nullptr), 0);
}

TEST_F(umass_isdata_test, a_64k_read_is_eight_pieces_and_done_only_at_its_end) {
    isd_bridge b;
    attach(b);
    ASSERT_NE(wd(), nullptr);
    // Inline completions: the whole request runs inside the call.
    b.blocks.clear();
    ata_bio_request r;
    bytes data;
    EXPECT_EQ(bio(r, data, 0, 65536, ABIO_LBA | ABIO_READ), ATA_R_COMPLETE);
    ASSERT_EQ(b.blocks.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(b.blocks[i][7], 16);
        // The low address byte steps by a piece's 16 sectors: 0, 16, and so on up to 112.
        EXPECT_EQ(b.blocks[i][8], 16 * i);
        EXPECT_EQ(b.blocks[i][12], 0x20);
        // Offset 8 of a wrapper is its data length. The last eight wrappers are this request's, 16
        // * 512 = 8192 bytes each.
        EXPECT_EQ(le32(&b.d.cbws[b.d.cbws.size() - 8 + i][8]), 8192u);
    }
    EXPECT_TRUE(std::equal(data.begin(), data.end(), b.d.image.begin())) << "each piece at its 8192-byte offset";
    EXPECT_EQ(r.error, ABE_NONE);
    // The byte count runs down as pieces finish, while blkdone runs up to 65536 / 512 = 128.
    EXPECT_EQ(r.bcount, 0);
    EXPECT_EQ(r.blkdone, 128);
    EXPECT_TRUE(r.flags & ABIO_DONE);

    // Completions in the soft interrupt: after the first piece went out the request is not
    // done, a second one is told to try again, and the pieces follow from the completions.
    hc->mode = completion::pumped;
    b.blocks.clear();
    EXPECT_EQ(bio(r, data, 0, 65536, ABIO_LBA | ABIO_READ), ATA_R_QUEUED);
    EXPECT_FALSE(r.flags & ABIO_DONE);
    ata_bio_request second;
    bytes other;
    hosted::console_clear();
    EXPECT_EQ(bio(second, other, 0, 512, ABIO_LBA | ABIO_READ), ATA_R_AGAIN);
    EXPECT_THAT(hosted::console_text(), HasSubstr("umass0: multiple uisdata_bio\n"));
    // The bound turns a request that never finishes into a failed check instead of a hang.
    for (int i = 0; i < 64 && !(r.flags & ABIO_DONE); ++i) hc->pump();
    EXPECT_TRUE(r.flags & ABIO_DONE);
    // Still eight: the refused second request sent nothing and did not disturb the first.
    EXPECT_EQ(b.blocks.size(), 8u);
    EXPECT_EQ(r.bcount, 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), b.d.image.begin()));
    // The detach in TearDown then runs with inline completions, as nothing pumps the controller
    // there.
    hc->mode = completion::inline_done;
}

TEST_F(umass_isdata_test, pieces_stop_at_the_wire_buffer) {
    isd_bridge b;
    attach(b);
    ASSERT_NE(wd(), nullptr);
    // 255 sectors per interrupt would be a 127.5 KiB piece: the wire's buffer holds 64 KiB.
    b.blocks.clear();
    ata_bio_request r;
    bytes data;
    // 192 sectors fit the 256-sector image but not one buffer: 65536 / 512 = 128 go first, and the
    // remaining 64 start at block 128.
    EXPECT_EQ(bio(r, data, 0, 192 * 512, ABIO_LBA | ABIO_READ, 255), ATA_R_COMPLETE);
    ASSERT_EQ(b.blocks.size(), 2u);
    EXPECT_EQ(b.blocks[0][7], 128);
    EXPECT_EQ(b.blocks[1][7], 64);
    EXPECT_EQ(b.blocks[1][8], 128);
    EXPECT_EQ(r.error, ABE_NONE);
    EXPECT_EQ(r.bcount, 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), b.d.image.begin()));
}

// Completions in the soft interrupt: a polled request's submitter and an IDENTIFY's sleep
// until their done flag is set; the pieces in between are sent from the completions, which
// never sleep (a sleep there, outside any process, fails the test).
TEST_F(umass_isdata_test, polled_request_and_identify_sleep_only_until_done) {
    isd_bridge b;
    attach(b);
    ASSERT_NE(wd(), nullptr);
    hc->mode = completion::pumped;
    b.blocks.clear();
    ata_bio_request r;
    bytes data;
    int result = 0;
    // Starting at block 16 makes a read that ignored its start address fail the comparison with
    // the image below.
    auto f = hosted::fiber_spawn(40, [&] { result = bio(r, data, 16, 65536, ABIO_LBA | ABIO_READ | ABIO_POLL); });
    hosted::fibers_run();
    // The wait message shows which sleep the fiber is in, here the one for a block request.
    EXPECT_EQ(hosted::fiber_wmesg(f), "uisdatabl");
    EXPECT_FALSE(r.flags & ABIO_DONE);
    for (int i = 0; i < 64 && !(r.flags & ABIO_DONE); ++i) hc->pump();
    EXPECT_TRUE(r.flags & ABIO_DONE);
    EXPECT_EQ(b.blocks.size(), 8u);
    // The pumping ran outside the fiber. It needs another turn to wake, see the done flag and
    // return its result.
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_EQ(result, ATA_R_COMPLETE);
    EXPECT_EQ(r.error, ABE_NONE);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), b.d.image.begin() + 16 * 512));

    ata_params p;
    int gp = -1;
    f = hosted::fiber_spawn(41, [&] { gp = bus()->ata_get_params(drive(), CMDF_WAIT, &p); });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_wmesg(f), "uisdataex");
    // The IDENTIFY's done flag is out of the test's reach, so it pumps a fixed number of times,
    // more than the wrapper, data and status phases need.
    for (int i = 0; i < 8; ++i) hc->pump();
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_EQ(gp, GP_OK);
    hc->mode = completion::inline_done;
}

TEST_F(umass_isdata_test, addresses_in_the_command_block) {
    isd_bridge b;
    attach(b);
    ASSERT_NE(wd(), nullptr);
    // The same 63 sectors and 16 heads the bridge decodes with.
    label.d_nsectors = 63;
    label.d_ntracks = 16;
    // The second CHS row traced: block 63 * 16 + 64 = 1072 is track 17 with one sector left over,
    // so cylinder 1, head 1 and, counting from 1, sector 2.
    struct row {
        const char* name;
        int32_t blkno;
        uint16_t flags;
        bool sent;
        uint8_t sector, cyl_lo, cyl_hi, head;
    } rows[] = {
        {"LBA", 0x01234567, ABIO_LBA, true, 0x67, 0x45, 0x23, 0x41},
        {"last LBA28 block", (1 << 28) - 1, ABIO_LBA, true, 0xff, 0xff, 0xff, 0x4f},
        {"CHS", 1000, 0, true, 1000 % 63 + 1, 0, 0, 15},
        {"CHS, second cylinder", 63 * 16 + 64, 0, true, 2, 1, 0, 1},
        // A block beyond 28 bits would wrap onto the start of the disk: it fails unsent.
        {"first block beyond LBA28", 1 << 28, ABIO_LBA | ABIO_LBA48, false, 0, 0, 0, 0},
        {"a piece across the LBA28 end", (1 << 28) - 1, ABIO_LBA | ABIO_LBA48, false, 0, 0, 0, 0},
        {"CHS cylinder beyond 16 bits", 63 * 16 * 65536, 0, false, 0, 0, 0, 0},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        b.blocks.clear();
        ata_bio_request r;
        bytes data;
        // Two sectors from the last 28-bit block: the start is addressable, but the end is not.
        const int bcount = std::string(c.name) == "a piece across the LBA28 end" ? 1024 : 512;
        EXPECT_EQ(bio(r, data, c.blkno, bcount, uint16_t(c.flags | ABIO_READ)), ATA_R_COMPLETE);
        EXPECT_TRUE(r.flags & ABIO_DONE);
        ASSERT_EQ(b.blocks.size(), c.sent ? 1u : 0u);
        if (!c.sent) {
            EXPECT_EQ(r.error, ABE_ERROR);
            // No piece was sent, so the whole count is still outstanding.
            EXPECT_EQ(r.bcount, bcount);
            continue;
        }
        // Only the encoding is checked. These blocks lie beyond the 256-sector image, so the
        // bridge fails them and r.error is left unchecked.
        const bytes& cb = b.blocks[0];
        EXPECT_EQ(cb[3], 0xfc);
        EXPECT_EQ(cb[7], 1);
        EXPECT_EQ(cb[8], c.sector);
        EXPECT_EQ(cb[9], c.cyl_lo);
        EXPECT_EQ(cb[10], c.cyl_hi);
        EXPECT_EQ(cb[11], c.head);
    }
}

TEST_F(umass_isdata_test, a_failed_or_short_piece_ends_the_request) {
    isd_bridge b;
    attach(b);
    ASSERT_NE(wd(), nullptr);
    struct row {
        const char* name;
        // The disk takes one entry per command wrapper, so the nth entry strikes the nth piece;
        // empty entries let a piece through.
        std::deque<fault> faults;
        size_t pieces;
        int error, bcount;
    } rows[] = {
        {"third piece fails", {{}, {}, {.status = 1}}, 3, ABE_FAULT, 65536 - 2 * 8192},
        {"second piece's wire fails", {{}, {.tag_delta = 1}}, 2, ABE_FAULT, 65536 - 8192},
        {"second piece short", {{}, {.short_by = 512}}, 2, ABE_NONE, 65536 - 8192 - 7680},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        b.d.faults = c.faults;
        b.blocks.clear();
        ata_bio_request r;
        bytes data;
        EXPECT_EQ(bio(r, data, 0, 65536, ABIO_LBA | ABIO_READ), ATA_R_COMPLETE);
        EXPECT_EQ(b.blocks.size(), c.pieces);
        EXPECT_EQ(r.error, c.error);
        // A failed piece is not counted, but a short one is, by what it moved: 8192 - 512 = 7680
        // bytes, leaving 65536 - 8192 - 7680 = 49664 with no error.
        EXPECT_EQ(r.bcount, c.bcount);
        EXPECT_TRUE(r.flags & ABIO_DONE);
        b.d.faults.clear();
    }
    // A request the bridge cannot run is ended at once.
    ata_bio_request r;
    bytes data;
    hosted::console_clear();
    // 0x01 is the flag the expected message calls ATA_NOSLEEP. The refusal still counts as a
    // completed request, with its error set.
    EXPECT_EQ(bio(r, data, 0, 512, 0x01 | ABIO_LBA | ABIO_READ), ATA_R_COMPLETE);
    EXPECT_EQ(r.error, ABE_TIMEOUT);
    EXPECT_THAT(hosted::console_text(), HasSubstr("uisdata_bio1: ATA_NOSLEEP not supported\n"));
}

TEST_F(umass_isdata_test, identify_text_order_and_refused_commands) {
    isd_bridge b;
    attach(b);
    ASSERT_NE(wd(), nullptr);
    // Bytes are kept as stored only for a packet device whose name starts with NE or FX. The last
    // row shows that the name alone is not enough: a plain disk's text is still swapped.
    struct row {
        const char* name;
        uint16_t config;
        const char* model;
        bool stored_in_order;
    } rows[] = {
        {"disk", 0x0040, "MIRAST USB DISK", false},
        {"packet device NEC, in order", 0x85c0, "NEC CD-ROM DRIVE", true},
        {"packet device FX, in order", 0x85c0, "FX001DE", true},
        {"other packet device", 0x85c0, "MITSUMI CD", false},
        {"a disk named NE", 0x0040, "NEWDISK", false},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        b.identify = disk_identify(BLOCKS);
        put16(b.identify, 0, c.config);
        ata_text(b.identify, 54, 40, c.model, c.stored_in_order);
        // The serial follows the order chosen for the model, so both are checked in either order.
        ata_text(b.identify, 20, 20, "SER9", c.stored_in_order);
        ata_params p;
        // Filled with a value that matches no expected text, so a field the call failed to write
        // cannot pass.
        memset(&p, 0xee, sizeof p);
        EXPECT_EQ(bus()->ata_get_params(drive(), CMDF_POLL, &p), GP_OK);
        std::string model(reinterpret_cast<char*>(p.atap_model), 40);
        EXPECT_EQ(model.substr(0, std::string(c.model).size()), c.model);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(p.atap_serial), 4), "SER9");
        EXPECT_EQ(p.atap_capacity[0], BLOCKS);
    }

    // IDENTIFY failing at the device is a command error; other commands and oversize data
    // are refused unsent.
    b.d.faults = {{.status = 1}};
    ata_params p;
    EXPECT_EQ(bus()->ata_get_params(drive(), CMDF_POLL, &p), GP_ERR);
    struct refused {
        uint8_t command;
        int bcount;
        const char* message;
    } refusals[] = {
        {WDCC_FLUSHCACHE, 0, "uisdata_exec_command: bad command 0xe7\n"},
        {WDCC_IDENTIFY, 65537, "uisdata_exec_command: large datalen 65537\n"},
    };
    for (const refused& c : refusals) {
        SCOPED_TRACE(c.message);
        hosted::console_clear();
        // Compared after the call to show that the refusal came before anything reached the
        // bridge.
        size_t sent = b.blocks.size();
        bytes data(size_t(c.bcount));
        wdc_command cmd{};
        cmd.r_command = c.command;
        cmd.flags = CMDF_WAIT | CMDF_READ;
        cmd.timeout = 1000;
        cmd.data = data.data();
        cmd.bcount = c.bcount;
        EXPECT_EQ(bus()->ata_exec_command(drive(), &cmd), ATA_R_COMPLETE);
        EXPECT_TRUE(cmd.flags & CMDF_ERROR);
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        EXPECT_EQ(b.blocks.size(), sent);
    }
}

TEST_F(umass_isdata_test, kill_pending_ends_the_request_and_its_late_piece_is_ignored) {
    isd_bridge b;
    attach(b);
    ASSERT_NE(wd(), nullptr);
    hc->mode = completion::pumped;
    b.blocks.clear();
    ata_bio_request r;
    bytes data;
    EXPECT_EQ(bio(r, data, 0, 65536, ABIO_LBA | ABIO_READ), ATA_R_QUEUED);
    // The first piece is still on the wire. The request ends at once, without waiting for that
    // piece to complete.
    bus()->ata_kill_pending(drive());
    EXPECT_TRUE(r.flags & ABIO_DONE);
    EXPECT_EQ(r.error, ABE_NODEV);
    EXPECT_EQ(r.r_error, WDCE_ABRT);
    // Pumps a fixed number of times, since ABIO_DONE is already set. This delivers the late
    // completion, which must neither send a second piece nor change the count or the error.
    for (int i = 0; i < 16; ++i) hc->pump();
    EXPECT_EQ(b.blocks.size(), 1u) << "no piece after the kill";
    EXPECT_EQ(r.bcount, 65536);
    EXPECT_EQ(r.error, ABE_NODEV);
    // The bridge takes the next request.
    ata_bio_request next;
    // A bridge still holding the killed request would answer ATA_R_AGAIN here.
    EXPECT_EQ(bio(next, data, 0, 512, ABIO_LBA | ABIO_READ), ATA_R_QUEUED);
    for (int i = 0; i < 16 && !(next.flags & ABIO_DONE); ++i) hc->pump();
    EXPECT_EQ(next.error, ABE_NONE);
    hc->mode = completion::inline_done;
}

TEST_F(umass_isdata_test, unplug_mid_read_fails_it_and_detach_completes) {
    isd_bridge b;
    attach(b);
    ASSERT_NE(wd(), nullptr);
    ASSERT_EQ(wdopen(wd_raw(), FREAD, FMT_CHR, nullptr), 0);
    // Set after the open, whose own commands would otherwise use up the fault. The wrapper is
    // accepted, then the data phase stays unanswered and the read hangs.
    b.d.faults = {{.never_data = true}};
    bytes data(4096);
    buf bp = raw_buf(true, 8, data);
    wdstrategy(&bp);
    EXPECT_FALSE(bp.b_flags & B_DONE) << "waiting for data";
    cfg.root.unplug(1);
    usb_bus* ub = &hc->sc->sc_bus;
    ub->needs_explore = 1;
    // Exploring by hand makes the hub notice the empty port and detach the device. The detach has
    // to finish the waiting buf with EIO before the disk goes away.
    usb_discover(reinterpret_cast<usb_softc*>(ub->usbctl));
    EXPECT_TRUE(bp.b_flags & B_DONE);
    EXPECT_TRUE(bp.b_flags & B_ERROR);
    EXPECT_EQ(bp.b_error, EIO);
    EXPECT_EQ(umass(), nullptr);
    EXPECT_EQ(wd(), nullptr);
}

TEST_F(umass_isdata_test, a_bridge_without_its_configuration_block_gets_no_disk) {
    isd_bridge b;
    // Must be set before attach(), because the driver asks for the block while it attaches.
    b.config_fails = true;
    attach(b);
    EXPECT_THAT(hosted::console_text(), HasSubstr("umass0: bus attach failed\n"));
    // With no wd, drive() and bus() must not be called in this test.
    EXPECT_EQ(wd(), nullptr);
}

}  // namespace
