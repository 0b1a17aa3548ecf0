// The wds driver on its board model.
#include "tests/host/dev/storage/wds_fixture.h"

#include "core/kern_clock.h"
#include "dev/scsipi/scsiconf.h"
#include "sys/errno.h"

namespace storagetest {
namespace {

using S = std::string;

bool has(const S& text, const S& part) { return text.find(part) != S::npos; }

class WdsTest : public wds_fixture {};

// Six zero bytes are TEST UNIT READY: no data moves, so only the command's start and end are
// exercised.
const std::vector<uint8_t> tur_cdb = {0, 0, 0, 0, 0, 0};

// ---- Probe, match and attach.

TEST_F(WdsTest, FindAndMatchRefuseWhatIsNoBoard) {
    struct row {
        const char* what;
        bool board, stuck;
        uint8_t diag;
        int found;
    } rows[] = {
        {"no board: the ports read 0xff", false, false, 1, 0},
        {"never ready", true, true, 1, 0},
        {"self-test result 3", true, false, 3, 0},
        {"self-test result 1", true, false, 1, 1},
        {"self-test result 7", true, false, 7, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Replaces the model and the DMA tag, so a knob must be set after this call and before the
        // board is attached.
        next_case();
        model.stuck = r.stuck;
        model.diag = r.diag;
        // Without this call nothing answers at the ports, which is the first row.
        if (r.board) model.attach();
        // Starts at -1 so that the 7 checked below can only have been stored by wds_find().
        wds_probe_data d{-1};
        EXPECT_EQ(wds_find(I386_BUS_SPACE_IO, 0x350, &d), r.found);
        if (r.found) {
            EXPECT_EQ(d.sc_scsi_dev, 7);
        }
        if (!r.board) {
            // The model's clock moves only in the wrapped delay(), so 0 shows that wds_find()
            // never called it.
            EXPECT_EQ(model.now_us, 0u);   // an empty slot costs no wait at boot
        }
    }
    // The board cannot tell its lines: a row must name them.
    struct loc_row {
        int port, irq, drq;
        int match;
    } locs[] = {{0x350, 15, 6, 1}, {0x350, LOC_ANY, 6, 0}, {0x350, 15, LOC_ANY, 0}, {LOC_ANY, 15, 6, 0}};
    for (const loc_row& l : locs) {
        SCOPED_TRACE(l.port * 1000 + l.irq * 10 + l.drq);
        next_case();
        model.attach();
        nictest::isa_args a(l.port, LOC_ANY, 0, l.irq, l.drq);
        // Each row after the first leaves one of port, IRQ and DRQ open, and any one of them open
        // is enough to refuse.
        EXPECT_EQ(wds_ca.ca_match(nictest::isa_bus(), &config_table[0], &a.ia), l.match);
        if (l.match) {
            // Eight ports, 0x350 to 0x357, the range the attach line prints.
            EXPECT_EQ(a.ia.ia_io[0].ir_size, 8);
        }
    }
}

// Revisions 7.ff and 8.00 stand on the two sides of the limit for scatter/gather. The second text
// has a control byte in it, and the printed line must end before that byte.
TEST_F(WdsTest, AttachLinesAndTheRevisionChoosesScatterGather) {
    struct row {
        uint8_t major, minor;
        const char* text;
        const char* line;
        int maxsegs;
    } rows[] = {
        {0x07, 0xff, "WD7000-ASC", "wds0: version 7.ff WD7000-ASC\n", 1},
        {0x08, 0x00, "FASST2\x01junk", "wds0: version 8.00 FASST2\n", WDS_NSEG},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        next_case();
        model.rev_major = r.major;
        model.rev_minor = r.minor;
        model.rev_text = r.text;
        S text = attach();
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(text, S("wds0 at isa0 port 0x350-0x357 irq 15 drq 6\n") + r.line +
                            "scsibus0 at wds0: 8 targets, 8 luns per target\n");
        EXPECT_EQ(sc->sc_maxsegs, r.maxsegs);
        // Major in the high byte: 7.ff is 0x7ff and 8.00 is 0x800, so revisions compare as plain
        // numbers.
        EXPECT_EQ(sc->sc_revision, r.major << 8 | r.minor);
    }
    // From here on the checks look at the board and softc that the last row left attached.
    uint32_t a = sc->sc_dmamap_mbox->dm_segs[0].ds_addr;
    auto init = std::find_if(model.commands.begin(), model.commands.end(), [](auto& c) { return c[0] == 0x01; });
    // The second half guards init[1] below, which needs a command after the initialise.
    ASSERT_TRUE(init != model.commands.end() && init + 1 != model.commands.end());
    // The mailbox address goes out highest byte first in bytes 5 to 7, where the model reads it,
    // and the two counts must both be 16 for the model to call itself initialised.
    EXPECT_EQ(*init, (std::vector<uint8_t>{0x01, 7, 0x30, 0x18, 0x00, uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a), 16,
                                          16}));
    EXPECT_EQ(init[1], (std::vector<uint8_t>{0x02}));
    EXPECT_EQ(model.hcr, 0x04);
    EXPECT_TRUE(isadma.cascaded(6));
    nictest::isa_intr i = nictest::isa_intr_on(15);
    EXPECT_EQ(i.fun, wdsintr);
    EXPECT_EQ(i.type, IST_EDGE);
    // The SCBs that fit in the mailbox page after the mailboxes, every one hashed.
    EXPECT_EQ(sc->sc_numscbs, int((4096 - sizeof(wds_mbx) - 1) / sizeof(wds_scb)));
    EXPECT_EQ(sc->sc_adapter.openings, sc->sc_numscbs);
    EXPECT_EQ(sc->sc_adapter.max_periph, 1);
    // No command is outstanding after attach, so the free list is where the SCBs are found. Each
    // must be reachable from the physical address a completion will carry.
    for (wds_scb* s = sc->sc_free_scb.first; s != nullptr; s = s->link.next) {
        EXPECT_EQ(wds_scb_phys_kv(sc, s->hashkey), s);
        EXPECT_EQ(wds_scb_phys_kv(sc, s->hashkey + 32), s);   // the second command block
    }
}

TEST_F(WdsTest, MailboxAndScbAllocationFailuresAreCleanAttachFailures) {
    struct row {
        const char* what;
        // A pointer to member, so that one loop can set whichever failure counter the row names.
        int nictest::dma_model::*knob;
        // Which call fails, counted from 1. An SCB creates two maps and loads one, and 19 SCBs
        // come before the mailbox map: that map is create 2 * 19 + 1 = 39 and load 19 + 1 = 20. A
        // change in the number of SCBs moves both numbers.
        int nth;
        const char* msg;
    } rows[] = {
        {"mailbox page", &nictest::dma_model::fail_alloc, 1, "wds_init: can't create or map mailbox\n"},
        {"mailbox mapping", &nictest::dma_model::fail_map, 1, "wds_init: can't create or map mailbox\n"},
        {"an SCB's own map", &nictest::dma_model::fail_create, 1,
         "wds0: can't create scb dmamap_self\nwds0: can't initialize scb\nwds_init: can't create scbs\n"},
        {"an SCB's data map", &nictest::dma_model::fail_create, 2,
         "wds0: can't create scb dmamap_xfer\nwds0: can't initialize scb\nwds_init: can't create scbs\n"},
        {"loading an SCB's own map", &nictest::dma_model::fail_load, 1,
         "wds0: can't load scb dmamap_self\nwds0: can't initialize scb\nwds_init: can't create scbs\n"},
        {"the mailbox map", &nictest::dma_model::fail_create, 39, "wds_ionit: can't craete or load mailbox dma map\n"},
        {"loading the mailbox map", &nictest::dma_model::fail_load, 20,
         "wds_ionit: can't craete or load mailbox dma map\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        next_case();
        // Set between next_case() and attach(), so the count covers the driver's own calls from
        // the first one.
        dma.base.*r.knob = r.nth;
        S text = attach();
        EXPECT_TRUE(has(text, r.msg)) << text;
        // No bus line means no children were attached, and no version line means attach stopped
        // before it reported the revision.
        EXPECT_FALSE(has(text, "scsibus")) << text;
        EXPECT_FALSE(has(text, "version")) << text;
    }
    // A board that never says it is initialised: a bounded wait, then no bus.
    next_case();
    // Status bit 0x10 stays off even after a valid initialise command, so the driver's wait for it
    // has to run out.
    model.never_initialised = true;
    S text = attach();
    EXPECT_TRUE(has(text, "wds0: timed out waiting for status 0x10\n")) << text;
    EXPECT_FALSE(has(text, "scsibus")) << text;
    EXPECT_LT(model.now_us, 1200000u);     // the match's and the attach's resets, then 100 ms
}

// ---- Transfers.

TEST_F(WdsTest, ReadAndWrite64KibThroughTheScatterGatherList) {
    model.units[0].make_disk(512);
    attach();
    ASSERT_NE(sc, nullptr);
    scsipi_periph* p = periph(0);
    // 128 blocks of 512 bytes are 65536, the 64 KiB of the test's name.
    request& r = read10(p, 10, 128);
    ASSERT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.xs.resid, 0);
    EXPECT_EQ(r.bytes(), slice(model.units[0].image, 10 * 512, 65536));
    EXPECT_TRUE(r.guards_intact());
    std::vector<uint8_t> out(65536);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7 + 1);
    request& w = write10(p, 300, 128, out);
    EXPECT_EQ(w.xs.error, XERR_NONE);
    EXPECT_EQ(w.xs.resid, 0);
    EXPECT_EQ(slice(model.units[0].image, 300 * 512, 65536), out);
    // 65536 bytes are 16 pages, but a buffer that starts inside a page touches 17. The bus pages
    // do not adjoin, so each needs its own entry.
    EXPECT_EQ(model.sg_counts, (std::vector<int>{17, 17}));
    EXPECT_EQ(model.bad_addresses, 0);
    // Three pieces give a list of 18 bytes.
    model.hang_target = 0;
    // 9 * 512 = 0x1200 bytes from offset 0xf00: 0x100 up to the page end, one whole page of
    // 0x1000, and 0x100 in the third.
    request& x = make(p, read10_cdb(0, 9), 0x1200, XFER_DATA_IN, 0xf00);
    // The target hangs, so the request stays with the board and its SCB can be read in memory as
    // the driver built it.
    submit(x);
    const auto* s = reinterpret_cast<const wds_scb_hw*>(dma.host(held(), sizeof(wds_scb_hw)));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->opcode, WDS_OP_SCSI_SG);
    EXPECT_EQ(s->len[2], 18);
    // The request is a read, and 0x80 is what this field holds for it.
    EXPECT_EQ(s->write, 0x80);
    // Runs the held SCB although hang_target is still set, so the list just examined is also used
    // for a real transfer.
    model.finish_held(held());
    EXPECT_EQ(x.xs.error, XERR_NONE);
}

TEST_F(WdsTest, SingleSegmentBoardRefusesWhatItCannotMoveWhole) {
    model.rev_major = 0x07;
    model.rev_minor = 0xff;
    model.units[0].make_disk(64);
    attach();
    ASSERT_NE(sc, nullptr);
    // Offset 0x100 plus 0x400 bytes ends at 0x500, inside one page, so a single segment is enough.
    request& r = make(periph(0), read10_cdb(4, 2), 1024, XFER_DATA_IN, 0x100);
    submit(r);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.bytes(), slice(model.units[0].image, 4 * 512, 1024));
    // The model records 0 for a command with one plain data segment and no list.
    EXPECT_EQ(model.sg_counts, (std::vector<int>{0}));
    // Across a page boundary the buffer is two pieces: only the first would be moved.
    size_t m = mark();
    // 0xe00 plus 0x400 crosses 0x1000, giving two pieces of 0x200 bytes.
    request& x = make(periph(0), read10_cdb(4, 2), 1024, XFER_DATA_IN, 0xe00);
    submit(x);
    ASSERT_TRUE(x.xs.status & XFER_DONE);
    EXPECT_EQ(x.xs.error, XERR_DRIVER_ERROR);
    EXPECT_EQ(since(m), "wds0: more than 1 dma segments\n");
    // Still one entry: the request was refused before any command went to the board.
    EXPECT_EQ(model.sg_counts.size(), 1u);
    // The refused request must also unload its data map. One load for the mailbox and one for each
    // SCB stay live as long as the driver is attached.
    EXPECT_EQ(dma.base.loads_live, 1 + sc->sc_numscbs);   // the mailbox and SCB maps only
}

TEST_F(WdsTest, MailboxStatusesMapToErrors) {
    struct row {
        const char* what;
        bool absent;
        // Posted as the mailbox status itself, whereas `venderr` makes the model post status 2 and
        // put the code in the SCB.
        std::optional<uint8_t> mailbox;    // the board's own status
        std::optional<uint8_t> venderr;
        uint8_t scsi;
        int error;
        // Whether the driver clears the residual. It does so for a good end and for vendor error
        // 0x40, which counts as good.
        bool resid0;
        const char* msg;
    } rows[] = {
        {"good", false, {}, {}, 0, XERR_NONE, true, ""},
        {"selection time-out", true, {}, {}, 0, XERR_SELTIMEOUT, false, ""},
        {"vendor error 0", false, {}, 0x00, 0, XERR_DRIVER_ERROR, false, "wds0: Is this an error?\n"},
        {"check condition", false, {}, 0x01, 0x02, XERR_BUSY, false, ""},
        {"busy", false, {}, 0x01, 0x08, XERR_BUSY, false, ""},
        {"vendor 0x01, another status", false, {}, 0x01, 0x18, XERR_DRIVER_ERROR, false,
         "wds0: VENDOR ERROR 01, scsi 18\n"},
        {"vendor 0x40", false, {}, 0x40, 0, XERR_NONE, true, ""},
        {"other vendor error", false, {}, 0x23, 0x00, XERR_DRIVER_ERROR, false, "wds0: VENDOR ERROR 23, scsi 00\n"},
        {"status 5", false, 0x05, {}, 0, XERR_DRIVER_ERROR, false, ""},
        {"status 6", false, 0x06, {}, 0, XERR_DRIVER_ERROR, false, ""},
        {"status 0x82", false, 0x82, {}, 0, XERR_DRIVER_ERROR, false, ""},
        {"status 9 changes nothing", false, 0x09, {}, 0, XERR_NONE, false, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        next_case();
        // Without a disk the unit is not present, and the model answers with status 4.
        if (!r.absent) model.units[1].make_disk(64);
        attach();
        ASSERT_NE(sc, nullptr);
        model.units[1].host_stat_next = r.mailbox;
        // Set just before the request, because the first SCSI command to run uses it up.
        model.venderr_next = r.venderr;
        model.scsi_status_next = r.scsi;
        size_t m = mark();
        request& x = make(periph(1), read10_cdb(0, 1), 512, XFER_DATA_IN);
        // A nonzero start value tells a residual the driver cleared from one it left alone, as
        // with status 9, where neither error nor residual changes.
        x.xs.resid = 512;
        submit(x);
        ASSERT_TRUE(x.xs.status & XFER_DONE);
        EXPECT_EQ(x.xs.error, r.error);
        EXPECT_EQ(x.xs.resid == 0, r.resid0);
        EXPECT_EQ(since(m), r.msg);
        // Check condition (0x02) and busy (0x08) both come back as XERR_BUSY, so the upper layer
        // has to find the difference in scsi_status.
        if (r.error == XERR_BUSY) {
            EXPECT_EQ(x.xs.scsi_status, r.scsi);
        }
    }
}

TEST_F(WdsTest, DmaLoadFailuresAndTheResetRequest) {
    struct row {
        // `error` is what the DMA load returns and `xerr` what the request ends with. A shortage
        // passes silently, as it may go away; any other error is printed with its number.
        int error, xerr;
        const char* msg;
    } rows[] = {{ENOMEM, XERR_RESOURCE_SHORTAGE, ""}, {EINVAL, XERR_DRIVER_ERROR, "wds0: error 22 loading DMA map\n"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.error);
        next_case();
        model.units[0].make_disk(64);
        attach();
        ASSERT_NE(sc, nullptr);
        // Set after attach, so 1 is the next load, the one for this request's data.
        dma.base.fail_load = 1;
        dma.base.fail_error = r.error;
        size_t starts = model.commands.size();
        size_t m = mark();
        request& x = read10(periph(0), 0, 8);
        ASSERT_TRUE(x.xs.status & XFER_DONE);
        EXPECT_EQ(x.xs.error, r.xerr);
        EXPECT_EQ(since(m), r.msg);
        // A failed load must end the request before a mailbox is started.
        EXPECT_EQ(model.commands.size(), starts);
        // Only one load was made to fail; the same read now has to work.
        EXPECT_EQ(read10(periph(0), 0, 8).xs.error, XERR_NONE);
    }
    size_t m = mark();
    size_t n = model.commands.size();
    request& rst = run(periph(0), tur_cdb, 0, XFER_RESET);
    ASSERT_TRUE(rst.xs.status & XFER_DONE);
    EXPECT_EQ(rst.xs.error, XERR_NONE);
    EXPECT_EQ(since(m), "wds0: reset!\n");
    ASSERT_EQ(model.commands.size(), n + 2);   // the mailboxes handed over again
    EXPECT_EQ(model.commands[n][0], 0x01);
    // The model rejects start commands until it is initialised, so a good read proves that the
    // reset was followed by a full set-up.
    EXPECT_EQ(read10(periph(0), 0, 8).xs.error, XERR_NONE);
}

// ---- Time-outs.

TEST_F(WdsTest, SecondTimeoutAgainResetsTheBoardEndsItWith6OthersWith8AndThaws) {
    model.units[0].make_disk(64);
    model.units[1].make_disk(64);
    attach();
    ASSERT_NE(sc, nullptr);
    model.hang_target = 0;
    request& a = run(periph(0), tur_cdb, 0, 0);
    // The model hangs one target at a time. It is switched to 1 for b and then back to 0, so that
    // the second start of a is held too.
    model.hang_target = 1;
    request& b = make(periph(1), read10_cdb(0, 8), 4096, XFER_DATA_IN);
    // Longer than the 3 * hz + 2 ticks of the two waits below, so only a runs out of time and b is
    // caught by the reset.
    b.xs.timeout = 5000;
    submit(b);
    model.hang_target = 0;
    int resets = model.resets;
    size_t m = mark();
    ticks(hz + 1);                         // a: started once more, held again
    EXPECT_FALSE(a.xs.status & XFER_DONE);
    // The held list is now a, b, a: the same SCB address twice means that the first time-out
    // started the SCB again and did not reset the board.
    EXPECT_EQ(std::count(model.held.begin(), model.held.end(), model.held[0]), 2);
    ticks(2 * hz + 1);                     // a again: the board is reset
    EXPECT_EQ(since(m), "probe(wds0:0:0:0): timed out\nprobe(wds0:0:0:0): timed out AGAIN\n");
    // Exactly one more: ending both requests takes a single reset.
    EXPECT_EQ(model.resets, resets + 1);
    EXPECT_TRUE(model.inited);             // the mailboxes handed over again
    ASSERT_TRUE(a.xs.status & XFER_DONE);
    ASSERT_TRUE(b.xs.status & XFER_DONE);
    EXPECT_EQ(a.xs.error, XERR_TIMEOUT);
    // b did nothing wrong, so it gets XERR_RESET and not the time-out of the request that caused
    // it.
    EXPECT_EQ(b.xs.error, XERR_RESET);
    // A freeze count left above zero would keep the channel from starting any later request.
    EXPECT_EQ(sc->sc_channel.freeze, 0);
    EXPECT_EQ(dma.base.loads_live, 1 + sc->sc_numscbs);
    // Runs the clock past b's own 5 seconds, so a time-out still armed for a finished request
    // would fire here.
    ticks(6 * hz);
    model.hang_target = -1;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read10(periph(0), 0, 4).xs.error, XERR_NONE);
}

TEST_F(WdsTest, PolledCommandThatNeverEndsIsResetNotLeftWithTheBoard) {
    model.units[0].make_disk(64);
    attach();
    ASSERT_NE(sc, nullptr);
    model.hang_target = 0;
    size_t m = mark();
    // No ticks() follow in this test: a polled request has to end within submit(), with the driver
    // doing its own waiting and both time-outs.
    request& x = make(periph(0), tur_cdb, 0, XFER_POLL);
    x.xs.timeout = 500;
    submit(x);
    ASSERT_TRUE(x.xs.status & XFER_DONE);
    EXPECT_EQ(x.xs.error, XERR_TIMEOUT);
    EXPECT_EQ(since(m), "probe(wds0:0:0:0): timed out\nprobe(wds0:0:0:0): timed out AGAIN\n");
    model.hang_target = -1;
    // Polled again, now with the target answering: the reset must have left the board usable
    // without help from the clock.
    EXPECT_EQ(run(periph(0), tur_cdb, 0, XFER_POLL).xs.error, XERR_NONE);
}

TEST_F(WdsTest, CommandPortThatNeverGetsReadyIsABoundedWaitThenAReset) {
    model.units[0].make_disk(64);
    attach();
    ASSERT_NE(sc, nullptr);
    model.stuck = true;                    // never ready for a command byte again
    uint64_t t0 = model.now_us;
    size_t m = mark();
    request& x = run(periph(0), tur_cdb, 0, 0);
    EXPECT_EQ(since(m), "wds_cmd: timed out waiting for status 0x40\n");
    // The wait for bit 0x40 gives up after 100 ms; the other 1000 us leave room for small delays
    // around it.
    EXPECT_LE(model.now_us - t0, 100000u + 1000u);
    // The start failed, yet the request is not ended here: its time-out is what takes it further.
    EXPECT_FALSE(x.xs.status & XFER_DONE);
    ticks(hz + 1);                         // never started: the time-out starts it again
    ticks(2 * hz + 1);                     // and again: the board is reset
    ASSERT_TRUE(x.xs.status & XFER_DONE);
    EXPECT_EQ(x.xs.error, XERR_TIMEOUT);
    // Only a part of the text is compared, since the port is still stuck during the restart and
    // the reset, and their waits may print as well.
    EXPECT_TRUE(has(since(m), "timed out AGAIN\n")) << since(m);
    model.stuck = false;
    // No mailbox starts on an uninitialised board, so this read ends well only if the mailboxes
    // have been handed over.
    EXPECT_EQ(read10(periph(0), 0, 4).xs.error, XERR_NONE);
}

// ---- Mailbox rings.

TEST_F(WdsTest, IncomingMailboxesOutOfOrderAndHostileCompletions) {
    model.units[0].make_disk(64);
    attach();
    ASSERT_NE(sc, nullptr);
    scsipi_periph* p = periph(0);
    // The next completion lands five mailboxes past the expected one. The driver has to search the
    // ring for it and then go on from there.
    model.mbi_skip = 5;
    size_t m = mark();
    EXPECT_EQ(run(p, tur_cdb, 0, 0).xs.error, XERR_NONE);
    EXPECT_EQ(since(m), "wds0: mbi not in round-robin order\n");   // reported once
    m = mark();
    // The model continues after the mailbox it skipped to, so silence here shows that the driver
    // moved its own pointer to the same place.
    EXPECT_EQ(run(p, tur_cdb, 0, 0).xs.error, XERR_NONE);
    EXPECT_EQ(since(m), "");
    // A completion naming the second command block ends the SCB.
    model.hang_target = 0;
    request& x = run(p, tur_cdb, 0, 0);
    // Drops the model's record of the SCB, so only the completion posted by hand below can end the
    // request.
    model.held.clear();
    uint32_t addr = 0;
    // Finds the SCB by its request, going through all hash buckets; hashkey is its physical
    // address, the form in which the board names it.
    for (wds_scb* bucket : sc->sc_scbhash)
        for (wds_scb* s = bucket; s != nullptr; s = s->nexthash)
            if (s->xs == &x.xs) addr = s->hashkey;
    ASSERT_NE(addr, 0u);
    model.post(addr + 32, 1);
    ASSERT_TRUE(x.xs.status & XFER_DONE);
    EXPECT_EQ(x.xs.error, XERR_NONE);
    model.hang_target = -1;
    struct row {
        const char* what;
        int which;                         // 0 no SCB, 1 a free SCB
        uint8_t stat;
        const char* msg;
    } rows[] = {
        {"an address naming no SCB", 0, 1, "wds0: bad mbi scb pointer; skipping\n"},
        {"a free SCB", 1, 1, "wds0: exiting ccb not allocated!\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        m = mark();
        // Neither address belongs to a running command. The driver must report it, step over the
        // mailbox and end no request.
        model.post(r.which == 0 ? 0x0abcde : sc->sc_free_scb.first->hashkey, r.stat);
        EXPECT_EQ(since(m), r.msg);
    }
    m = mark();
    // An interrupt type that is neither 0xc0, a completion, nor 0x80, a freed mailbox; no mailbox
    // is filled for it.
    model.raise(0x40);
    EXPECT_EQ(since(m), "wds0: unrecognized interrupt type 40");
    // The bad completions took up mailboxes too, so these reads show that driver and board still
    // agree on the next one.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read10(p, 0, 4).xs.error, XERR_NONE);
}

TEST_F(WdsTest, FullOutgoingRingWaitsForTheMailboxFreeInterrupt) {
    model.units[0].make_disk(64);
    attach();
    ASSERT_NE(sc, nullptr);
    model.late_mbo_release = true;
    scsipi_periph* p = periph(0);
    // Each command ends normally, but its outgoing mailbox stays taken, so after 16 the ring is
    // full.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(run(p, tur_cdb, 0, 0).xs.error, XERR_NONE) << i;
    // The driver asks for the interrupt only when it finds no free mailbox, and so far each
    // command found one.
    EXPECT_FALSE(model.mfree_intr);
    request& x = run(p, tur_cdb, 0, 0);
    // The seventeenth has no mailbox and must wait in the driver without an error.
    EXPECT_FALSE(x.xs.status & XFER_DONE);
    EXPECT_TRUE(model.mfree_intr);         // asked for the mailbox-free interrupt
    EXPECT_EQ(model.commands.back(), (std::vector<uint8_t>{0x04}));
    // Switched off before the release, so that the mailbox x is about to use is freed in the
    // normal way.
    model.late_mbo_release = false;
    // Frees the 16 mailboxes and raises 0x80. The handler starts the waiting SCB, and x is done
    // without any clock tick.
    model.release_mbos();
    ASSERT_TRUE(x.xs.status & XFER_DONE);
    EXPECT_EQ(x.xs.error, XERR_NONE);
}

}  // namespace
}  // namespace storagetest
