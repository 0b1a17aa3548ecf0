// The aha core and its ISA and Plug-and-Play front ends on the 154x board model.
#include "tests/host/dev/storage/aha_fixture.h"

#include "core/kern_clock.h"
#include "dev/scsipi/scsiconf.h"
#include "fs/vfs/buf.h"
#include "sys/errno.h"

namespace storagetest {
namespace {

using S = std::string;

// An empty part is found in any text, so a table row with no message needs its own guard before
// this is asked.
bool has(const S& text, const S& part) { return text.find(part) != S::npos; }

class AhaTest : public aha_fixture {};

// ---- Probe and the command port.

TEST_F(AhaTest, FindDecodesTheJumpersAndRefusesWhatIsNoBoard) {
    // The jumper bytes are one-hot. Bit n of dma_bits is DRQ n, so 0x20 gives 5, 0x80 gives 7 and
    // no bit at all gives -1. Bit n of irq_bits is IRQ 9 + n, so 0x01 gives 9 and 0x40 gives 15.
    // The last two rows set bits for lines the driver refuses, 0x02 (DRQ 1) and 0x10 (IRQ 13), and
    // the message prints the raw byte in hex.
    struct row {
        const char* what;
        bool board;
        uint64_t ready_after_us;
        uint8_t ready_status, dma_bits, irq_bits;
        int found, drq, irq;
        const char* msg;
    } rows[] = {
        {"no board: the ports read 0xff", false, 0, 0x30, 0x20, 0x04, 0, 0, 0, ""},
        {"status after reset not exactly 0x30", true, 0, 0x31, 0x20, 0x04, 0, 0, 0, ""},
        {"ready only after more than 2 s", true, 2100000, 0x30, 0x20, 0x04, 0, 0, 0, ""},
        {"ready after 1.5 s", true, 1500000, 0x30, 0x20, 0x04, 1, 5, 11, ""},
        {"no DRQ, IRQ 9", true, 0, 0x30, 0x00, 0x01, 1, -1, 9, ""},
        {"DRQ 0, IRQ 10", true, 0, 0x30, 0x01, 0x02, 1, 0, 10, ""},
        {"DRQ 6, IRQ 12", true, 0, 0x30, 0x40, 0x08, 1, 6, 12, ""},
        {"DRQ 7, IRQ 14", true, 0, 0x30, 0x80, 0x20, 1, 7, 14, ""},
        {"DRQ 5, IRQ 15", true, 0, 0x30, 0x20, 0x40, 1, 5, 15, ""},
        {"illegal DRQ bits", true, 0, 0x30, 0x02, 0x04, 0, 0, 0, "aha_find: illegal drq setting 2\n"},
        {"illegal IRQ bits", true, 0, 0x30, 0x20, 0x10, 0, 0, 0, "aha_find: illegal irq setting 10\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        next_case();
        model.ready_after_us = r.ready_after_us;
        model.ready_status = r.ready_status;
        model.dma_bits = r.dma_bits;
        model.irq_bits = r.irq_bits;
        model.scsi_id = 0x0d;              // only the low 3 bits are the id
        if (r.board) model.attach();
        // The value -2 is no result the table expects, not even for "no DRQ" (-1), so a field that
        // aha_find leaves unwritten fails the comparison.
        aha_probe_data d{-2, -2, -2};
        size_t m = mark();
        EXPECT_EQ(aha_find(I386_BUS_SPACE_IO, 0x330, &d), r.found);
        EXPECT_EQ(since(m), r.msg);
        if (r.found) {
            EXPECT_EQ(d.sc_drq, r.drq);
            EXPECT_EQ(d.sc_irq, r.irq);
            // 0x0d & 7 = 5: bit 3 of the byte the board reports must not reach the id.
            EXPECT_EQ(d.sc_scsi_dev, 5);
        }
        // An empty slot costs no wait: the compiled-in rows probe it at every boot.
        if (!r.board) {
            // The limit is in the model's own microseconds. A board that is present but slow may
            // use up to about 2 s here, as the rows at 1.5 s and 2.1 s show, so an empty port has
            // to be told apart before that wait starts.
            EXPECT_LT(model.now_us, 1000u);
        }
    }
}

TEST_F(AhaTest, CommandPortFailuresPrintTheirMessageAndResetTheInterface) {
    // The number that ends the "port empty" messages depends on how much of the 3-byte reply came:
    // a second fault value of 1 prints 1, and 0 prints 2. A false softc passes a null pointer to
    // aha_cmd, which then has no device name to print and uses "(aha probe)".
    struct row {
        const char* what;
        uint8_t opcode;
        mbox_cmd_fault fault;
        bool softc;
        const char* msg;
        int interface_resets;
    } rows[] = {
        {"parameter port stays full", 0x0d, {1, -1, false}, true, "aha0: aha_cmd, cmd/data port full\n", 1},
        {"reply cut short", 0x0b, {-1, 1, false}, true, "aha0: aha_cmd, cmd/data port empty 1\n", 1},
        {"reply cut short, probe", 0x0b, {-1, 0, false}, false, "(aha probe): aha_cmd, cmd/data port empty 2\n", 1},
        {"revision: failures are silent", 0x04, {-1, 2, false}, true, "", 1},
        {"never finished", 0x0b, {-1, -1, true}, true, "aha0: aha_cmd, host not finished(0x0)\n", 0},
    };
    model.attach();
    attach_isa();
    ASSERT_NE(sc, nullptr);
    // The rows share one attached board, with no next_case between them. The row that never
    // finishes has to stay last, because it leaves the board busy and a row after it would fail
    // with "host not idle".
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        model.faults.clear();
        model.faults[r.opcode] = r.fault;
        int resets = model.interface_resets;
        // The second byte, 17, is the reply length asked for and is sent for opcode 0x0d alone,
        // where ilen is 2. The reply buffer fits that longest answer; the other opcodes take 4
        // bytes (0x04) or 3 (0x0b).
        uint8_t cmd[2] = {r.opcode, 17}, reply[17];
        int ilen = r.opcode == 0x0d ? 2 : 1, olen = r.opcode == 0x0d ? 17 : r.opcode == 0x04 ? 4 : 3;
        size_t m = mark();
        EXPECT_EQ(aha_cmd(sc->sc_iot, sc->sc_ioh, r.softc ? sc : nullptr, ilen, cmd, olen, reply), 1);
        EXPECT_EQ(since(m), r.msg);
        EXPECT_EQ(model.interface_resets - resets, r.interface_resets);
        // The fault goes before the follow-up command, so that what this command meets is the
        // state the failure left behind and not the fault itself.
        model.faults.clear();
        // After an interface reset the next command goes through; the board that never
        // finished its command stays busy, and the next one finds it not idle.
        const uint8_t cfg[1] = {0x0b};
        m = mark();
        EXPECT_EQ(aha_cmd(sc->sc_iot, sc->sc_ioh, sc, 1, cfg, 3, reply), r.interface_resets ? 0 : 1);
        EXPECT_EQ(since(m), r.interface_resets ? "" : "aha0: aha_cmd, host not idle(0x0)\n");
    }
}

// ---- Attach.

TEST_F(AhaTest, AttachLinesModelsAndTheMailboxUnlock) {
    // The unlock column has to agree with honours_lock() in the model: types 'D' to 'F' ignore the
    // mailbox initialisation while locked, and the others take it at once. Type bytes 0x00 and '0'
    // both name a 1540.
    struct row {
        uint8_t type;
        const char* model;
        bool unlock;
    } rows[] = {
        {0x00, "1540", false}, {'0', "1540", false}, {'1', "1540", false},
        {'A', "1540A/1542A/1542B", false}, {'B', "1640", false}, {'C', "1740", false},
        {'D', "1542C", true}, {'E', "1542CF", true}, {'F', "1542CP", true}, {'Z', "unknown", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.model);
        next_case();
        model.board_type = r.type;
        model.fw[0] = '3';
        model.fw[1] = '2';
        S text = attach_isa();
        ASSERT_NE(sc, nullptr);
        EXPECT_TRUE(has(text, S("aha0: model AHA-") + r.model + ", firmware 3.2\n")) << text;
        EXPECT_EQ(has(text, "aha0: unlocking mailbox interface\n"), r.unlock) << text;
        EXPECT_TRUE(model.mailboxes_ready()) << "locked boards take their mailboxes once unlocked";
        EXPECT_TRUE(has(text, "scsibus0 at aha0")) << text;
    }
    // The whole text of a 1542CF with synchronous targets, and what the front end set up.
    next_case();
    model.setup[0] = 0x01;                 // sync, no parity
    // Setup byte 8 + t describes target t. Here it is 0xa8: the synchronous flag 0x80, the period
    // code 2 in the bits above the low nibble, and the offset 8 in the low nibble. It prints as
    // "offset 8, period 300nsec".
    model.setup[8 + 2] = 0x80 | 0x20 | 8;  // target 2: offset 8, code 2
    model.setup[8 + 5] = 0x80;             // synchronous flag alone: not printed
    model.setup[8 + 6] = 0x00 | 0x10 | 4;  // no synchronous flag: not printed
    // Entry t is a bit mask of the units on target t. 0x01 is one unit and 0x05 (bits 0 and 2) is
    // two more; at two CCBs a unit that makes the 6 checked in openings and max_periph below.
    model.installed[0] = 0x01;
    model.installed[4] = 0x05;             // three units: six CCBs
    S text = attach_isa();
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(text,
              "aha0 at isa0 port 0x330-0x333 irq 11 drq 5\n"
              "aha0: model AHA-1542CF, firmware 2.1\n"
              "aha0: unlocking mailbox interface\n"
              "aha0: sync, no parity\n"
              "aha0 targ 2: sync, offset 8, period 300nsec\n"
              "scsibus0 at aha0: 8 targets, 8 luns per target\n");
    EXPECT_EQ(sc->sc_adapter.openings, 6);
    EXPECT_EQ(sc->sc_adapter.max_periph, 6);
    EXPECT_EQ(sc->sc_channel.id, 7);
    EXPECT_EQ(sc->sc_channel.ntargets, 8);
    // The pool gets its size at attach, so the channel must not tell the midlayer that it can ask
    // for more openings.
    EXPECT_EQ(sc->sc_channel.flags & CF_CAN_GROW, 0);
    EXPECT_TRUE(isadma.cascaded(5));
    nictest::isa_intr i = nictest::isa_intr_on(11);
    EXPECT_EQ(i.fun, aha_intr);
    EXPECT_EQ(i.arg, sc);
    EXPECT_EQ(i.type, IST_EDGE);
    EXPECT_EQ(model.mbox_count, 16);
    EXPECT_EQ(model.mbox_addr, sc->sc_dmamap_control->dm_segs[0].ds_addr);
    // Mailbox entries and the address fields of a CCB are three bytes wide. The end of the control
    // area is checked as well as its start, since an address at or above 16 MB would be cut off
    // without any error.
    EXPECT_LT(model.mbox_addr + sizeof(aha_control), 1u << 24);
    // Every CCB is in its hash bucket under its own 24-bit bus address.
    for (aha_ccb* c = sc->sc_free_ccb.first; c != nullptr; c = c->link.next)
        EXPECT_EQ(aha_ccb_phys_kv(sc, c->hashkey), c);
}

TEST_F(AhaTest, PoolSizeFollowsTheInstalledUnits) {
    // Two CCBs for each unit, at least 2 and at most 16: no units still give 2, 3 give 6, 8 give
    // 16, and 20 would give 40 but stop at 16.
    struct row {
        int luns;
        int ccbs;
    } rows[] = {{0, 2}, {1, 2}, {3, 6}, {8, 16}, {20, 16}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.luns);
        next_case();
        // Units go to the eight targets first and then to the next lun: i = 9 sets bit 1 of target
        // 1. With 20 units the masks hold several bits, so the count has to come from the bits and
        // not from the nonzero bytes.
        for (int i = 0; i < r.luns; ++i) model.installed[i % 8] |= uint8_t(1u << (i / 8));
        attach_isa();
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->sc_adapter.openings, r.ccbs);
    }
}

TEST_F(AhaTest, RevisionRefusedAttachesAsUnknown) {
    model.refuse_revision = true;
    S text = attach_isa();
    ASSERT_NE(sc, nullptr);
    // The attach goes on without a revision. The type falls to "unknown" and the firmware digits
    // are left empty, which is why a blank stands before the newline.
    EXPECT_TRUE(has(text, "aha0: model AHA-unknown, firmware \n")) << text;
    EXPECT_TRUE(has(text, "scsibus0 at aha0")) << text;
}

TEST_F(AhaTest, ControlAreaAndCcbFailuresStopTheAttach) {
    // The knob is a pointer to the counter of one DMA step, and nth is the call of that step that
    // fails. The first map created belongs to the control area, so failing the second one hits the
    // first CCB instead.
    struct row {
        const char* what;
        int nictest::dma_model::*knob;
        int nth;
        const char* msg;
    } rows[] = {
        {"allocate", &nictest::dma_model::fail_alloc, 1, "aha0: unable to allocate control structures, error = 12\n"},
        {"map", &nictest::dma_model::fail_map, 1, "aha0: unable to map control structures, error = 12\n"},
        {"create", &nictest::dma_model::fail_create, 1, "aha0: unable to create control DMA map, error = 12\n"},
        {"load", &nictest::dma_model::fail_load, 1, "aha0: unable to load control DMA map, error = 12\n"},
        {"first CCB map", &nictest::dma_model::fail_create, 2,
         "aha0: unable to create ccb DMA map, error = 12\naha0: unable to initialize ccb, error = 12\n"
         "aha0: unable to create control blocks\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        next_case();
        dma.base.*r.knob = r.nth;
        S text = attach_isa();
        EXPECT_TRUE(has(text, r.msg)) << text;
        EXPECT_FALSE(has(text, "scsibus")) << text;
        if (r.nth == 1) {                  // the control area's own steps: given back
            EXPECT_EQ(dma.base.mem_live, 0);
            EXPECT_EQ(dma.base.mem_mapped, 0);
            EXPECT_EQ(dma.base.maps_live, 0);
        }
    }
    // Some CCBs made: the board runs with those.
    next_case();
    model.installed[0] = 0x03;             // four CCBs wanted
    model.units[0].make_disk(64);
    dma.base.fail_create = 4;              // the control map, two CCB maps, then a failure
    S text = attach_isa();
    ASSERT_NE(sc, nullptr);
    EXPECT_TRUE(has(text, "aha0: WARNING: only 2 of 4 control blocks created\n")) << text;
    EXPECT_EQ(sc->sc_adapter.openings, 2);
    EXPECT_EQ(read10(periph(0), 0, 8).xs.error, XERR_NONE);
}

// ---- Transfers.

TEST_F(AhaTest, ReadAndWrite64KibFromUnalignedBuffersThrough24BitSegments) {
    model.units[0].make_disk(512);
    attach_isa();
    ASSERT_NE(sc, nullptr);
    scsipi_periph* p = periph(0);
    // 128 blocks of 512 bytes are 65536 bytes, the largest transfer that aha_minphys lets through.
    request& r = read10(p, 10, 128);
    ASSERT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.xs.resid, 0);              // not the length the board wrote over the CCB's
    EXPECT_EQ(r.bytes(), slice(model.units[0].image, 10 * 512, 65536));
    EXPECT_TRUE(r.guards_intact());
    std::vector<uint8_t> out(65536);
    // The block number i >> 9 is mixed in, so the 128 blocks all differ and a swapped or repeated
    // segment shows up. Block 0 starts with 0x5a and block 1 with 0x5b.
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i ^ (i >> 9) ^ 0x5a);
    request& w = write10(p, 300, 128, out);
    EXPECT_EQ(w.xs.error, XERR_NONE);
    EXPECT_EQ(w.xs.resid, 0);
    EXPECT_EQ(slice(model.units[0].image, 300 * 512, 65536), out);
    // 64 KiB from inside a page spans 17 pages, none contiguous on the bus: every entry used.
    EXPECT_EQ(model.sg_counts, (std::vector<int>{17, 17}));
    EXPECT_EQ(model.bad_addresses, 0);
    EXPECT_EQ(dma.base.loads_live, 1);     // the control area: the transfer maps unloaded
    buf b{};
    b.b_bcount = 200000;
    // 64 KiB is what the 17 scatter/gather entries can carry from any start address: 16 pages'
    // worth, plus one entry for the page that an unaligned start splits in two.
    aha_minphys(&b);
    EXPECT_EQ(b.b_bcount, 65536);
}

TEST_F(AhaTest, StatusesMapToErrors) {
    // An empty optional leaves that status to the model. An absent target is made by giving unit 1
    // no disk, so its selection fails without a status being forced.
    struct row {
        const char* what;
        std::optional<uint8_t> host, target;
        bool absent;
        int error;
        const char* msg;
    } rows[] = {
        {"selection time-out", {}, {}, true, XERR_SELTIMEOUT, ""},
        {"busy", {}, 0x08, false, XERR_BUSY, ""},
        {"check condition", {}, 0x02, false, XERR_SENSE, ""},
        {"other host status", 0x1a, {}, false, XERR_DRIVER_ERROR, "aha0: host_stat 1a\n"},
        {"other target status", {}, 0x18, false, XERR_DRIVER_ERROR, "aha0: target_stat 18\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        next_case();
        if (!r.absent) model.units[1].make_disk(64);
        attach_isa();
        ASSERT_NE(sc, nullptr);
        // Both statuses are set after the attach, so that nothing the attach does can meet them in
        // place of the command under test.
        model.units[1].host_stat_next = r.host;
        model.units[1].status_next = r.target;
        size_t m = mark();
        // A 10-byte command: the sense lies after it, not at a fixed place.
        request& x = run(periph(1), read10_cdb(0, 1), 512, XFER_DATA_IN);
        ASSERT_TRUE(x.xs.status & XFER_DONE);
        EXPECT_EQ(x.xs.error, r.error);
        EXPECT_EQ(since(m), r.msg);
        if (r.error == XERR_SENSE) {
            const auto* s = reinterpret_cast<const uint8_t*>(&x.xs.sense);
            // In fixed-format sense data byte 0 is the response code, byte 2 holds the sense key
            // and byte 12 the additional sense code. 0x70, 6 and 0x29 together report a unit
            // attention after a reset.
            EXPECT_EQ(s[0], 0x70);
            EXPECT_EQ(s[2], 0x06);
            EXPECT_EQ(s[12], 0x29);
            for (int i = 18; i < 32; ++i) EXPECT_EQ(s[i], uint8_t(0xa0 + i)) << i;   // all 32 bytes
        }
    }
}

TEST_F(AhaTest, DmaLoadFailuresEndTheTransferAndFreeTheCcb) {
    // ENOMEM and EAGAIN may pass, so they end as a shortage and print nothing. The other two
    // errors are reported on the console and end as driver errors.
    struct row {
        int error, xerr;
        const char* msg;
    } rows[] = {{ENOMEM, XERR_RESOURCE_SHORTAGE, ""},
                {EAGAIN, XERR_RESOURCE_SHORTAGE, ""},
                {EFBIG, XERR_DRIVER_ERROR, "aha0: aha_scsi_cmd, more than 17 dma segments\n"},
                {EINVAL, XERR_DRIVER_ERROR, "aha0: error 22 loading DMA map\n"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.error);
        next_case();
        model.units[0].make_disk(64);
        attach_isa();
        ASSERT_NE(sc, nullptr);
        // This has to follow the attach, which loads a map for the control area. The first load
        // from here on is then that of the transfer.
        dma.base.fail_load = 1;
        dma.base.fail_error = r.error;
        size_t m = mark();
        request& x = read10(periph(0), 0, 8);
        ASSERT_TRUE(x.xs.status & XFER_DONE);
        EXPECT_EQ(x.xs.error, r.xerr);
        EXPECT_EQ(since(m), r.msg);
        // The load comes before the outgoing mailbox is filled, so after a failure the board has
        // never heard of the command and there is nothing to abort.
        EXPECT_TRUE(model.mbo_actions.empty());
        for (int i = 0; i < 3; ++i) EXPECT_EQ(read10(periph(0), 0, 8).xs.error, XERR_NONE);   // both CCBs back
    }
}

TEST_F(AhaTest, CcbCarriesTargetLunSenseLengthAndTheListAddress) {
    model.units[5].make_disk(64);
    attach_isa();
    ASSERT_NE(sc, nullptr);
    // A command that hangs leaves its CCB with the board, where its fields can be read as they
    // were sent. finish_held below then completes it in the normal way.
    model.units[5].hang_next = true;
    request& x = read10(periph(5, 0), 0, 1);
    ASSERT_EQ(model.held.size(), 1u) << x.xs.error << hosted::console_text();
    const aha_ccb_hw* c = ccb_at(held());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->opcode, AHA_INIT_SCAT_GATH_CCB);
    // The target number sits in the top three bits, 5 << 5 = 0xa0, and lun 0 adds nothing to it.
    EXPECT_EQ(c->lun, 5 << 5);
    EXPECT_EQ(c->scsi_cmd_length, 10);
    EXPECT_EQ(c->req_sense_length, 32);
    uint32_t list = uint32_t(c->data_addr[0]) << 16 | c->data_addr[1] << 8 | c->data_addr[2];
    // The scatter/gather list lies inside the CCB, 62 bytes from its bus address, so this address
    // is fixed by the CCB and not by the data buffer.
    EXPECT_EQ(list, held() + 62);
    model.finish_held(held());
    EXPECT_EQ(x.xs.error, XERR_NONE);
    // A reset request: the device-reset opcode and no command bytes (the board ends it at
    // once; its CCB is the one freed last).
    size_t ran = model.units[5].cdbs.size();
    request& rst = run(periph(5), {0x12, 0, 0, 0, 36, 0}, 0, XFER_RESET);
    EXPECT_EQ(rst.xs.error, XERR_NONE);
    // The free list is last in, first out, and freeing a CCB leaves its opcode and command length
    // in place, so the CCB just sent can still be examined here.
    c = &sc->sc_free_ccb.first->hw;
    EXPECT_EQ(c->opcode, AHA_RESET_CCB);
    EXPECT_EQ(c->scsi_cmd_length, 0);
    EXPECT_EQ(model.units[5].cdbs.size(), ran);   // nothing ran on the target
}

// ---- Time-outs.

TEST_F(AhaTest, TimeoutSendsOneAbortAndTheAbortEndsTheTransfer) {
    model.units[0].make_disk(64);
    attach_isa();
    ASSERT_NE(sc, nullptr);
    model.units[0].hang_next = true;
    request& x = run(periph(0), {0, 0, 0, 0, 0, 0}, 0, 0);
    EXPECT_FALSE(x.xs.status & XFER_DONE);
    size_t m = mark();
    // One tick more than a second passes the command's limit. The time-out sends the abort, and
    // the model's answer to it ends the transfer within the same call, so no second time-out is
    // needed.
    ticks(hz + 1);
    EXPECT_EQ(since(m), "probe(aha0:0:0:0): timed out\n");   // the unit's address, then the text
    ASSERT_TRUE(x.xs.status & XFER_DONE);
    EXPECT_EQ(x.xs.error, XERR_TIMEOUT);
    // Action 1 starts a CCB and action 2 asks for its abort. A single 2 shows that the abort was
    // not repeated.
    EXPECT_EQ(model.mbo_actions, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(model.resets, 2);            // the match's and the attach's only
}

TEST_F(AhaTest, SecondTimeoutAgainResetsTheBoardEndsItWith6OthersWith8AndThaws) {
    model.units[0].make_disk(64);
    model.units[1].make_disk(64);
    // One unit on each of two targets gives a pool of four CCBs, so a and b can both be with the
    // board at once.
    model.installed[0] = model.installed[1] = 1;
    attach_isa();
    ASSERT_NE(sc, nullptr);
    model.ignore_abort = true;
    model.units[0].hang_next = true;
    model.units[1].hang_next = true;
    request& a = run(periph(0), {0, 0, 0, 0, 0, 0}, 0, 0);
    request& b = read10(periph(1), 0, 8);
    b.xs.timeout = 5000;                   // its callout is already armed for 1 s: restart it
    {
        spl_guard s(IPL_BIO);
        // With this timer stopped, b cannot time out during the ticks below. The time-outs of a
        // alone lead to the board reset, and b is a command that the reset merely sweeps up.
        callout_stop(&b.xs.timer);
    }
    int resets = model.resets;
    size_t m = mark();
    ticks(hz + 1);                         // a: abort sent, ignored
    EXPECT_FALSE(a.xs.status & XFER_DONE);
    // The abort has a time limit of its own, longer than the command's; this many further ticks
    // pass it.
    ticks(2 * hz + 1);                     // a again: the board is reset
    S text = since(m);
    // The unlock message comes again because a reset locks the model's mailboxes (on_reset).
    // Without a second unlock the board would ignore the new mailbox initialisation and take no
    // more commands.
    EXPECT_EQ(text, "probe(aha0:0:0:0): timed out\nprobe(aha0:0:0:0): timed out AGAIN\n"
                    "aha0: unlocking mailbox interface\n");
    EXPECT_EQ(model.resets, resets + 1);
    EXPECT_TRUE(model.mailboxes_ready());  // unlocked and handed over again
    ASSERT_TRUE(a.xs.status & XFER_DONE);
    ASSERT_TRUE(b.xs.status & XFER_DONE);
    // The command that caused the reset keeps the time-out error, while the bystander gets
    // XERR_RESET, so the layers above can tell the two apart.
    EXPECT_EQ(a.xs.error, XERR_TIMEOUT);
    EXPECT_EQ(b.xs.error, XERR_RESET);
    // The channel is frozen while the board is reset. A count left above zero would keep later
    // commands from being started.
    EXPECT_EQ(sc->sc_channel.freeze, 0);
    EXPECT_EQ(dma.base.loads_live, 1);     // b's map unloaded
    model.ignore_abort = false;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read10(periph(0), 0, 4).xs.error, XERR_NONE);   // every CCB back
}

TEST_F(AhaTest, PolledCommandThatNeverEndsIsResetNotLeftWithTheBoard) {
    model.units[0].make_disk(64);
    attach_isa();
    ASSERT_NE(sc, nullptr);
    model.ignore_abort = true;
    model.units[0].hang_next = true;
    size_t m = mark();
    request& x = make(periph(0), {0, 0, 0, 0, 0, 0}, 0, XFER_POLL);
    x.xs.timeout = 500;
    // No ticks are given here: a polled submit does its own waiting, first for the command and
    // then for the abort, and returns after the reset has ended the transfer. Returning earlier
    // would leave the board holding a CCB whose owner believes it is finished.
    submit(x);
    ASSERT_TRUE(x.xs.status & XFER_DONE);
    EXPECT_EQ(x.xs.error, XERR_TIMEOUT);
    S text = since(m);
    EXPECT_TRUE(has(text, "timed out\n")) << text;
    EXPECT_TRUE(has(text, "timed out AGAIN\n")) << text;
    EXPECT_EQ(model.mbo_actions, (std::vector<uint8_t>{1, 2}));
    // The later command uses the same unit and is polled too, which shows that the reset left the
    // mailboxes and the CCB pool usable.
    EXPECT_EQ(run(periph(0), {0, 0, 0, 0, 0, 0}, 0, XFER_POLL).xs.error, XERR_NONE);
}

// ---- Mailbox rings.

TEST_F(AhaTest, IncomingEntriesOutOfRoundRobinOrderAndHostileCompletions) {
    model.units[0].make_disk(64);
    attach_isa();
    ASSERT_NE(sc, nullptr);
    scsipi_periph* p = periph(0);
    model.mbi_skip = 3;                    // posted three entries past the expected one
    size_t m = mark();
    EXPECT_EQ(run(p, {0, 0, 0, 0, 0, 0}, 0, 0).xs.error, XERR_NONE);
    EXPECT_EQ(since(m), "aha0: mbi not in round-robin order\n");
    m = mark();
    EXPECT_EQ(run(p, {0, 0, 0, 0, 0, 0}, 0, 0).xs.error, XERR_NONE);   // and the next right after it
    // No message this time: the driver has moved its place in the ring to just after the entry it
    // found. Had it kept the old place, this completion would be out of order as well.
    EXPECT_EQ(since(m), "");
    struct row {
        const char* what;
        bool free_ccb;
        uint32_t addr;
        uint8_t code;
        const char* msg;
    } rows[] = {
        {"an address naming no CCB", false, 0x123456, 1, "aha0: bad mbi ccb pointer; skipping\n"},
        {"a CCB's address plus one", false, 1, 1, "aha0: bad mbi ccb pointer; skipping\n"},
        {"a free CCB", true, 0, 1, "aha0: exiting ccb not allocated!\n"},
        {"an abort done for a free CCB", true, 0, 3, "aha0: exiting ccb not allocated!\n"},
        {"an unknown code", true, 0, 7, "aha0: bad mbi status 07; skipping\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The key of a CCB is its bus address. Rows with free_ccb use the key of the first free
        // CCB, the address 1 is a marker for that key plus one, and another value is posted as it
        // stands. The key plus one must fail the lookup even though it points into a real CCB.
        uint32_t addr = r.free_ccb ? sc->sc_free_ccb.first->hashkey : r.addr == 1 ? sc->sc_free_ccb.first->hashkey + 1 : r.addr;
        m = mark();
        model.post(addr, r.code);
        EXPECT_EQ(since(m), r.msg);
    }
    // The refused completions must not have ended, freed twice or unlinked a CCB, or these
    // ordinary reads would suffer.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read10(p, 0, 4).xs.error, XERR_NONE);
}

TEST_F(AhaTest, FullOutgoingRingWaitsForTheMailboxInterrupt) {
    model.units[0].make_disk(64);
    attach_isa();
    ASSERT_NE(sc, nullptr);
    model.late_mbo_release = true;
    scsipi_periph* p = periph(0);
    // The ring has 16 outgoing entries. The commands complete, but the model gives none of their
    // entries back, so the next command finds no entry free although CCBs are available.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(run(p, {0, 0, 0, 0, 0, 0}, 0, 0).xs.error, XERR_NONE) << i;
    EXPECT_FALSE(model.mbo_intr);
    request& x = run(p, {0, 0, 0, 0, 0, 0}, 0, 0);
    EXPECT_FALSE(x.xs.status & XFER_DONE);
    EXPECT_TRUE(model.mbo_intr);           // asked for the mailbox-available interrupt
    // Command 0x05 with argument 1 switches the interrupt on. It is the last command the board
    // received, so no start command was sent for the waiting transfer.
    EXPECT_EQ(model.commands.back(), (std::vector<uint8_t>{0x05, 1}));
    // This is cleared before the old entries are released, so the entry of the waiting command is
    // given back in the usual way.
    model.late_mbo_release = false;
    model.release_mbos();
    EXPECT_FALSE(model.mbo_intr);          // switched off again from the interrupt
    ASSERT_TRUE(x.xs.status & XFER_DONE);
    EXPECT_EQ(x.xs.error, XERR_NONE);
    // The 16 commands that filled the ring and the one that waited: it was sent exactly once.
    EXPECT_EQ(model.mbo_actions.size(), 17u);
}

// ---- Front ends.

TEST_F(AhaTest, IsaMatchNeedsAFixedPortAndTheBoardsOwnLines) {
    // LOC_ANY for the IRQ or DRQ accepts what the board reports, while a number given there has to
    // agree with it. The port must be named, because the probe writes to it and cannot go looking
    // for a board.
    struct row {
        int port, irq, drq;
        bool match;
    } rows[] = {{0x330, LOC_ANY, LOC_ANY, true}, {0x330, 11, 5, true}, {0x330, 10, LOC_ANY, false},
                {0x330, LOC_ANY, 6, false},     {LOC_ANY, LOC_ANY, LOC_ANY, false}, {0x334, LOC_ANY, LOC_ANY, false}};
    for (const row& r : rows) {
        // The three locators are packed into one number for the trace: port 0x330 with IRQ 11 and
        // DRQ 5 reads 816115.
        SCOPED_TRACE(r.port * 1000 + r.irq * 10 + r.drq);
        next_case();
        model.attach();
        nictest::isa_args a(r.port, LOC_ANY, 0, r.irq, r.drq);
        EXPECT_EQ(aha_isa_ca.ca_match(nictest::isa_bus(), &config_table[0], &a.ia), r.match ? 1 : 0);
        // A successful match fills in the lines read from the board, also where the caller gave
        // wildcards, and claims four ports and no I/O memory.
        if (r.match) {
            EXPECT_EQ(a.ia.ia_io[0].ir_size, 4);
            EXPECT_EQ(a.ia.ia_irq[0].ir_irq, 11);
            EXPECT_EQ(a.ia.ia_drq[0].ir_drq, 5);
            EXPECT_EQ(a.ia.ia_ndrq, 1);
            EXPECT_EQ(a.ia.ia_niomem, 0);
        }
    }
    // A Plug-and-Play name is not this front end's.
    next_case();
    model.attach();
    nictest::isa_args a(0x330);
    // The same board at the same port matched in the table above, so the name alone causes this
    // refusal.
    a.ia.ia_pnpname = "ADP1542";
    EXPECT_EQ(aha_isa_ca.ca_match(nictest::isa_bus(), &config_table[0], &a.ia), 0);
}

TEST_F(AhaTest, IsaAttachWithoutDrqAndBoardGoneBetweenMatchAndAttach) {
    model.dma_bits = 0x00;                 // bus-mastering without a DRQ
    model.units[0].make_disk(64);
    S text = attach_isa();
    ASSERT_NE(sc, nullptr) << text;
    EXPECT_TRUE(has(text, "aha0 at isa0 port 0x330-0x333 irq 11\n")) << text;
    // Without a DRQ there is no channel to cascade, and a stray cascade would take a channel that
    // belongs to another device.
    for (int ch = 0; ch < 8; ++ch) EXPECT_FALSE(isadma.cascaded(ch)) << ch;
    EXPECT_EQ(read10(periph(0), 0, 16).xs.error, XERR_NONE);
    next_case();
    // The board survives the reset done by the match and is gone when the attach resets it again,
    // so the attach cannot rely on what the match found.
    model.dead_after_resets = 1;
    text = attach_isa();
    EXPECT_TRUE(has(text, "aha0: aha_find failed\n")) << text;
    EXPECT_FALSE(has(text, "scsibus")) << text;
    bus_space_handle h;
    EXPECT_EQ(i386_memio_map(I386_BUS_SPACE_IO, 0x330, 4, 0, &h), 0);   // the ports went back
}

TEST_F(AhaTest, PnpIdsAndTheBoardsLinesAgainstTheAssignedOnes) {
    // ADP1542 counts only as the logical id and PNP00A0 only as the compatible one; with the
    // fields swapped neither matches. ADP154 shows that a shared beginning is not enough.
    struct id_row {
        const char* logic;
        const char* compat;
        int match;
    } ids[] = {{"ADP1542", "", 1},  {"XYZ0001", "PNP00A0", 1}, {"PNP00A0", "", 0},
               {"XYZ0001", "ADP1542", 0}, {"ADP1540", "", 0}, {"ADP154", "", 0}};
    for (const id_row& r : ids) {
        isapnp_attach_args a{};
        strcpy(a.ipa_devlogic, r.logic);
        strcpy(a.ipa_devcompat, r.compat);
        // The match decides from the ids alone and needs neither the parent nor the configuration
        // entry, so both can be null.
        EXPECT_EQ(aha_isapnp_match(nullptr, nullptr, &a), r.match) << r.logic << " " << r.compat;
    }
    // A drq of -1 means that Plug and Play assigned none. The board's jumpers must say the same as
    // the assignment, or the attach stops: dma_bits 0x40 is DRQ 6, which differs from the assigned
    // 5.
    struct row {
        const char* what;
        uint8_t dma_bits;
        int irq, drq;
        bool attached;
        const char* msg;
    } rows[] = {
        {"lines agree", 0x20, 11, 5, true, ""},
        {"no DRQ either side", 0x00, 11, -1, true, ""},
        {"no PnP DRQ, board has one", 0x20, 11, -1, false, "aha1: no PnP drq, but card has one\n"},
        {"DRQs differ", 0x40, 11, 5, false, "aha1: card drq # (6) != PnP # (5)\n"},
        {"IRQs differ", 0x20, 10, 5, false, "aha1: card irq # (11) != PnP # (10)\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        next_case();
        model.dma_bits = r.dma_bits;
        model.units[0].make_disk(64);
        S text = attach_pnp("ADP1542", r.irq, r.drq);
        EXPECT_EQ(has(text, "scsibus0 at aha1"), r.attached) << text;
        if (*r.msg) {
            EXPECT_TRUE(has(text, r.msg)) << text;
        }
        // A refused attach must leave no handler on the assigned IRQ, since it would be called for
        // a device that was never set up.
        EXPECT_EQ(nictest::isa_intr_on(r.irq).fun != nullptr, r.attached);
        if (!r.attached) continue;
        EXPECT_EQ(nictest::isa_intr_on(r.irq).type, IST_EDGE);
        // Rows that failed to attach have already been skipped, so this compares the two good
        // rows: channel 5 is cascaded when it was assigned and left alone when there is no DRQ.
        EXPECT_EQ(isadma.cascaded(5), r.drq == 5);
        EXPECT_EQ(read10(periph(0), 0, 16).xs.error, XERR_NONE);
    }
}

}  // namespace
}  // namespace storagetest
