// The bha core and its front ends on the BusLogic board model.
#include "tests/host/dev/storage/bha_fixture.h"

#include "core/kern_clock.h"
#include "dev/scsipi/scsiconf.h"
#include "sys/errno.h"

namespace storagetest {
namespace {

using S = std::string;

// Drives the adapter code from probe to time-out against a simulated board and compares return
// codes, console text and what the board recorded. A test sets fields of the model first and
// attaches afterwards, since probing and attaching read them; failures meant for a later command
// are armed after the attach. The table tests call next_case() at the start of a row so that one
// row's settings do not reach the next. Console output is bracketed by mark() and since(), and an
// exact comparison with an empty string asserts silence. Requests that hang are ended by ticks(),
// by polling or by the model's own release calls.
bool has(const S& text, const S& part) { return text.find(part) != S::npos; }

class BhaTest : public bha_fixture {};

// ---- Probe and configuration.

TEST_F(BhaTest, FindRefusesBoardsThatDoNotAnswerAsTheFamily) {
    struct row {
        const char* what;
        bool board;
        // The 2100000 and 1500000 rows stand on either side of the two-second limit: 2.1 s is
        // refused, 1.5 s is still accepted.
        uint64_t ready_after_us;
        uint8_t ready_status, probe_port;
        char bus;
        bool found;
        // The whole console text expected from the probe, not a fragment, so an empty string means
        // the refusal must print nothing.
        const char* msg;
    } rows[] = {
        {"no board: every port reads 0xff", false, 0, 0x30, 0, 'A', false, ""},
        {"status after reset not exactly 0x30", true, 0, 0x31, 0, 'A', false, ""},
        {"ready only after more than 2 s", true, 2100000, 0x30, 0, 'A', false, ""},
        {"probe port reads 0xff", true, 0, 0x30, 0xff, 'A', false, ""},
        {"bus type M refused silently", true, 0, 0x30, 0, 'M', false, ""},
        {"illegal bus type", true, 0, 0x30, 0, 'X', false, "bha_find: illegal bus type X\n"},
        {"ISA board", true, 1500000, 0x30, 0, 'A', true, ""},
        {"EISA/PCI board", true, 0, 0x30, 0, 'E', true, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        next_case();
        model.ready_after_us = r.ready_after_us;
        model.ready_status = r.ready_status;
        model.probe_port = r.probe_port;
        model.bus_type = r.bus;
        // The first row never attaches the model, so bha_find() probes ports with no board behind
        // them.
        if (r.board) model.attach();
        size_t m = mark();
        EXPECT_EQ(bha_find(I386_BUS_SPACE_IO, bha_model::pci_base), r.found ? 1 : 0);
        EXPECT_EQ(since(m), r.msg);
    }
}

TEST_F(BhaTest, CommandPortFailuresResetTheInterfaceAndReturnOne) {
    struct row {
        const char* what;
        uint8_t opcode;
        bha_cmd_fault fault;
        const char* msg;
        // Resets of the command interface only, as counted by the model. A command that stalls or
        // loses its reply costs one, while one that merely never finishes costs none.
        int interface_resets;
    } rows[] = {
        {"parameter port stays full", 0x8d, {0, -1, false}, "bha0: bha_cmd, cmd/data port full\n", 1},
        {"reply cut short", 0x8d, {-1, 3, false}, "", 1},
        {"never finished", 0x0b, {-1, -1, true}, "bha0: bha_cmd, host not finished(0x0)\n", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        next_case();
        model.attach();
        bha_cmd_fault f = r.fault;
        // A stall_param of 0 on opcode 0x8d is raised to 1 before it reaches the model, so the
        // first table row runs with 1.
        if (r.opcode == 0x8d && f.stall_param == 0) f.stall_param = 1;
        // Faults are keyed by opcode, so commands with other opcodes are not disturbed by this
        // one.
        model.faults[r.opcode] = f;
        uint8_t cmd[2] = {r.opcode, 14}, reply[14];
        // Opcode 0x8d goes out as two bytes, the second being the reply length 14, and expects 14
        // bytes back; 0x0b goes out alone and expects 3. The lengths must agree with cmd and
        // reply, which are sized for the larger case.
        int ilen = r.opcode == 0x8d ? 2 : 1, olen = r.opcode == 0x8d ? 14 : 3;
        size_t m = mark();
        int rv = bha_cmd(I386_BUS_SPACE_IO, bha_model::pci_base, "bha0", ilen, cmd, olen, reply);
        EXPECT_EQ(rv, 1);
        EXPECT_EQ(since(m), r.msg);
        EXPECT_EQ(model.interface_resets, r.interface_resets);
    }
    // An opcode the firmware does not know: refused with its invalid-command bit, and the
    // reply that never comes fails the command.
    next_case();
    model.attach();
    uint8_t bad[1] = {0x23}, reply[8];
    EXPECT_EQ(bha_cmd(I386_BUS_SPACE_IO, bha_model::pci_base, "bha0", 1, bad, 8, reply), 1);
    EXPECT_EQ(model.interface_resets, 1);
    // A board that never goes idle.
    next_case();
    model.attach();
    model.faults[0x0b] = {1, -1, false};
    uint8_t cfg[1] = {0x0b};
    model.commands.clear();
    (void)bha_cmd(I386_BUS_SPACE_IO, bha_model::pci_base, "bha0", 1, cfg, 3, reply);  // interface reset
    uint8_t c2[2] = {0x8d, 14};
    model.faults[0x8d] = {1, -1, false};
    uint8_t ext[14];
    ASSERT_EQ(bha_cmd(I386_BUS_SPACE_IO, bha_model::pci_base, "bha0", 2, c2, 14, ext), 1);   // stuck mid-command
    // The mark is taken after the failing commands, so their messages stay out of the comparison
    // below.
    size_t m = mark();
    // A command that failed halfway must not block the port for the one after it: this 0x0b
    // returns 0 and prints nothing.
    EXPECT_EQ(bha_cmd(I386_BUS_SPACE_IO, bha_model::pci_base, "bha0", 1, cfg, 3, reply), 0);
    EXPECT_EQ(since(m), "");
}

TEST_F(BhaTest, InquireConfigDecodesDmaAndInterruptBits) {
    struct row {
        uint8_t dma, irq;
        int rv, drq, line;
        const char* msg;
    } rows[] = {
        {0x00, 0x01, 1, -1, 9, ""},   {0x01, 0x02, 1, 0, 10, ""}, {0x20, 0x04, 1, 5, 11, ""},
        {0x40, 0x08, 1, 6, 12, ""},   {0x80, 0x20, 1, 7, 14, ""}, {0x20, 0x40, 1, 5, 15, ""},
        {0x02, 0x04, 0, 0, 0, "bha: illegal drq setting 2\n"},
        {0x20, 0x10, 0, 0, 0, "bha: illegal irq setting 10\n"},
    };
    for (const row& r : rows) {
        // Packs both masks into one number for the failure trace: 0x20 and 0x04 print as 32 * 256
        // + 4 = 8196.
        SCOPED_TRACE(int(r.dma) * 256 + r.irq);
        next_case();
        model.dma_bits = r.dma;
        model.irq_bits = r.irq;
        model.attach();
        // Starts at -2 because -1 is a real answer (no DRQ); a field the probe left alone would
        // then fail the comparison.
        bha_probe_data d{-2, -2};
        size_t m = mark();
        EXPECT_EQ(bha_probe_inquire(I386_BUS_SPACE_IO, bha_model::pci_base, &d), r.rv);
        EXPECT_EQ(since(m), r.msg);
        // On a refusal the contents of d are not compared, so the zeros in those rows carry no
        // expectation.
        if (r.rv) {
            EXPECT_EQ(d.sc_drq, r.drq);
            EXPECT_EQ(d.sc_irq, r.line);
        }
    }
}

TEST_F(BhaTest, InfoSizesThePoolFromFirmwareAndModel) {
    struct row {
        char bus;
        // Four raw characters without a terminator, which is why they are copied with memcpy. The
        // first is the major number, the next two the minor, and the fourth a suffix that is
        // dropped when it is a space or zero: "425J" prints as 4.25J and "336 " as 3.36.
        char fw[4];
        // Six raw characters as well. Spaces inside are skipped rather than ending the name, so
        // "946 C " becomes BT-946C. The rows filled with x expect a name chosen from bus type and
        // firmware instead: bus E gives BT-742A at 2.10 but BT-747A at 0.90, and bus A gives
        // BT-542B at 2.10.
        char model[6];
        int hw_ccbs;
        // Tagged queueing depends on the firmware within a major version: 3.36 has it and 3.34
        // does not, 4.25J has it and 4.21 does not.
        bool tagged, round_robin;
        const char* line;
    } rows[] = {
        {'E', {'3', '3', '6', ' '}, {'9', '4', '6', ' ', 'C', ' '}, 30, true, true, "model BT-946C, firmware 3.36\n"},
        {'E', {'3', '3', '4', 0}, {'9', '4', '6', ' ', 'C', ' '}, 30, false, true, "model BT-946C, firmware 3.34\n"},
        {'A', {'4', '2', '5', 'J'}, {'5', '4', '5', 'C', ' ', ' '}, 50, true, true, "model BT-545C, firmware 4.25J\n"},
        {'E', {'4', '2', '1', ' '}, {'9', '5', '8', ' ', 'D', 0}, 100, false, true, "model BT-958D, firmware 4.21\n"},
        {'E', {'5', '0', '7', 'B'}, {'9', '5', '8', ' ', 'D', 0}, 192, true, true, "model BT-958D, firmware 5.07B\n"},
        {'E', {'2', '1', '0', ' '}, {'x', 'x', 'x', 'x', 'x', 'x'}, 30, false, false, "model BT-742A, firmware 2.10\n"},
        {'E', {'2', '2', '0', ' '}, {'x', 'x', 'x', 'x', 'x', 'x'}, 30, false, false, "model BT-742A, firmware 2.20\n"},
        {'E', {'0', '9', '0', ' '}, {'x', 'x', 'x', 'x', 'x', 'x'}, 30, false, false, "model BT-747A, firmware 0.90\n"},
        {'A', {'2', '1', '0', ' '}, {'x', 'x', 'x', 'x', 'x', 'x'}, 30, false, false, "model BT-542B, firmware 2.10\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        next_case();
        model.bus_type = r.bus;
        memcpy(model.fw, r.fw, 4);
        memcpy(model.model_id, r.model, 6);
        S text = attach_pci();
        ASSERT_NE(sc, nullptr);
        EXPECT_TRUE(has(text, S("bha0: ") + r.line)) << text;
        EXPECT_EQ(sc->sc_hw_ccbs, r.hw_ccbs);
        // There is one mailbox for each CCB the board can take, so the ring is sized by the same
        // number.
        EXPECT_EQ(sc->sc_mbox_count, r.hw_ccbs);
        EXPECT_EQ((sc->sc_flags & BHAF_TAGGED_QUEUEING) != 0, r.tagged);
        EXPECT_EQ((sc->sc_flags & BHAF_STRICT_ROUND_ROBIN) != 0, r.round_robin);
        // Opcode 0x8f must be sent exactly when the round-robin flag is expected. The 0.90, 2.10
        // and 2.20 rows check that older firmware is never given it.
        bool sent_8f = std::find(model.opcodes.begin(), model.opcodes.end(), 0x8f) != model.opcodes.end();
        EXPECT_EQ(sent_8f, r.round_robin);
    }
}

TEST_F(BhaTest, PciAttachLinesAndPool) {
    model.installed[0] = 0x01;             // one unit: two CCBs per unit
    model.installed[3] = 0x03;
    S text = attach_pci();
    ASSERT_NE(sc, nullptr);
    EXPECT_TRUE(has(text, "bha0 (root): BusLogic 9xxC SCSI\n")) << text;
    EXPECT_TRUE(has(text, "bha0: interrupting at irq 11\n")) << text;
    EXPECT_TRUE(has(text, "bha0: model BT-946C, firmware 3.36\nbha0: 30 H/W CCBs, sync, parity, tagged queueing\n"))
        << text;
    EXPECT_TRUE(has(text, "scsibus0 at bha0")) << text;
    // Target 0 has one unit and target 3 has two (0x03 has two bits set), so the pool starts at 3
    // * 2 = 6 CCBs, and the openings offered to the upper layer follow it.
    EXPECT_EQ(sc->sc_cur_ccbs, 6);
    EXPECT_EQ(sc->sc_adapter.openings, 6);
    EXPECT_EQ(sc->sc_adapter.max_periph, 30);
    EXPECT_EQ(sc->sc_channel.ntargets, 8);
    EXPECT_EQ(sc->sc_channel.id, 7);
    // The mailboxes handed to the board, then the ISA-compatible port switched off.
    ASSERT_GE(model.commands.size(), 2u);
    EXPECT_EQ(model.commands[model.commands.size() - 2][0], 0x81);
    EXPECT_EQ(model.mbox_count, 30);
    EXPECT_EQ(model.commands.back(), (std::vector<uint8_t>{0x95, 6}));
    // Grown a group at a time up to the board's count, then no more.
    int steps[] = {17, 28, 30};
    // A request adds up to 11 CCBs: 6 + 11 = 17, then 17 + 11 = 28. The third would reach 39 and
    // stops at the board's 30. The openings must move with the count, or the upper layer would
    // queue more or less than the pool can carry.
    for (int want : steps) {
        sc->sc_adapter.request(&sc->sc_channel, REQ_GROW_RESOURCES, nullptr);
        EXPECT_EQ(sc->sc_cur_ccbs, want);
        EXPECT_EQ(sc->sc_adapter.openings, want);
    }
    // Reaching 30 does not clear the flag by itself. It goes away on the next request, the first
    // that finds nothing left to add.
    EXPECT_NE(sc->sc_channel.flags & CF_CAN_GROW, 0);
    sc->sc_adapter.request(&sc->sc_channel, REQ_GROW_RESOURCES, nullptr);
    EXPECT_EQ(sc->sc_channel.flags & CF_CAN_GROW, 0);
}

// At two CCBs per unit an empty bus would give a pool of zero; the attach makes two all the same,
// so that commands can still be issued.
TEST_F(BhaTest, NoInstalledDevicesGivesTwoCcbs) {
    attach_pci();
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->sc_cur_ccbs, 2);
}

TEST_F(BhaTest, MailboxAndCcbGroupFailuresUndoTheirSteps) {
    struct fail_row {
        const char* what;
        // Pointer to the failure counter in the DMA model, which lets one loop arm a different
        // setup step in each row.
        int nictest::dma_model::*knob;
        const char* msg;
    } rows[] = {
        {"allocate", &nictest::dma_model::fail_alloc, "bha0: unable to allocate mailboxes, error = 12\n"},
        {"map", &nictest::dma_model::fail_map, "bha0: unable to map mailboxes, error = 12\n"},
        {"create", &nictest::dma_model::fail_create, "bha0: unable to create mailbox DMA map, error = 12\n"},
        {"load", &nictest::dma_model::fail_load, "bha0: unable to load mailbox DMA map, error = 12\n"},
    };
    for (const fail_row& r : rows) {
        SCOPED_TRACE(r.what);
        next_case();
        // Armed before the attach, so the failure lands in the mailbox setup. The later the
        // failing step, the more has to be undone: a load failure must give back the map, the
        // mapping and the memory.
        dma.base.*r.knob = 1;
        S text = attach_pci();
        EXPECT_TRUE(has(text, r.msg)) << text;
        EXPECT_FALSE(has(text, "scsibus")) << text;
        // All three counts must be back at zero, whichever step failed.
        EXPECT_EQ(dma.base.mem_live, 0);
        EXPECT_EQ(dma.base.mem_mapped, 0);
        EXPECT_EQ(dma.base.maps_live, 0);
    }
    // A CCB group that cannot be made stops the growth; the CCBs made so far stay.
    next_case();
    attach_pci();
    ASSERT_NE(sc, nullptr);
    int maps = dma.base.maps_live;
    // Armed only after the attach has made its own allocations, so the growth request is what
    // meets the failure.
    dma.base.fail_alloc = 1;
    size_t m = mark();
    sc->sc_adapter.request(&sc->sc_channel, REQ_GROW_RESOURCES, nullptr);
    EXPECT_EQ(since(m), "bha0: unable to allocate CCB group, error = 12\n");
    EXPECT_EQ(sc->sc_cur_ccbs, 11);        // the first group's CCBs, made without a new page
    // Nine new maps, one for each CCB added: the attach made 2, the page it already held had room
    // for 9 more, and 2 + 9 = 11. The failure comes when a second page is needed.
    EXPECT_EQ(dma.base.maps_live, maps + 9);
}

// A board that answered the match and then not the attach is left unattached with its
// message; the system goes on.
TEST_F(BhaTest, PciAttachFindFailureIsACleanFailure) {
    // The match resets the board once and the attach resets it again. With a limit of one, the
    // match succeeds and the second bha_find() gets no answer.
    model.dead_after_resets = 1;
    S text = attach_pci();
    EXPECT_TRUE(has(text, "bha_pci_attach: bha_find failed\n")) << text;
    EXPECT_FALSE(has(text, "scsibus")) << text;
    EXPECT_EQ(bar_unmaps(), 2);            // the match's mapping and the attach's
}

// ---- Transfers.

TEST_F(BhaTest, ReadAndWrite64KibFromUnalignedBuffers) {
    model.units[0].make_disk(512);
    attach_pci();
    ASSERT_NE(sc, nullptr);
    scsipi_periph* p = periph(0);
    // 128 sectors of 512 bytes are 65536 bytes, covering sectors 10 to 137 of the image.
    bha_req& r = read10(p, 10, 128);
    ASSERT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.xs.resid, 0);              // not the residual the board wrote into the CCB
    EXPECT_EQ(r.bytes(), std::vector<uint8_t>(model.units[0].image.begin() + 10 * 512,
                                              model.units[0].image.begin() + 138 * 512));
    std::vector<uint8_t> out(65536);
    // Mixing in the sector number i >> 9 makes sectors differ, so swapped or repeated pieces show
    // up: byte 0 of sector 0 is 0x5a and byte 0 of sector 1 is 0x5b.
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i ^ (i >> 9) ^ 0x5a);
    bha_req& w = write10(p, 300, 128, out);
    EXPECT_EQ(w.xs.error, XERR_NONE);
    EXPECT_EQ(w.xs.resid, 0);
    EXPECT_EQ(std::vector<uint8_t>(model.units[0].image.begin() + 300 * 512, model.units[0].image.begin() + 428 * 512),
              out);
    EXPECT_EQ(model.sg_faults, 0);
    EXPECT_EQ(dma.base.loads_live, 2);   // the mailboxes and the CCB group: the transfer's map unloaded
    // The bytes ahead of the unaligned buffer must still hold their 0xee fill; a transfer started
    // at a rounded-down address would have overwritten them.
    EXPECT_TRUE(std::all_of(r.block.begin(), r.block.begin() + (r.data - r.block.data()),
                            [](uint8_t b) { return b == 0xee; }));
}

TEST_F(BhaTest, StatusesMapToErrors) {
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
        {"other host status", 0x1a, {}, false, XERR_DRIVER_ERROR, "bha0: host_stat 1a\n"},
        {"other target status", {}, 0x18, false, XERR_DRIVER_ERROR, "bha0: target_stat 18\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        next_case();
        // The absent row leaves unit 1 without a disk, which is what produces the selection
        // time-out.
        if (!r.absent) model.units[1].make_disk(64);
        attach_pci();
        ASSERT_NE(sc, nullptr);
        // Set after the attach, so that the status is still pending when the command below is
        // issued.
        model.units[1].host_stat_next = r.host;
        model.units[1].status_next = r.target;
        size_t m = mark();
        bha_req& x = tur(periph(1));
        ASSERT_TRUE(x.xs.status & XFER_DONE);
        EXPECT_EQ(x.xs.error, r.error);
        EXPECT_EQ(since(m), r.msg);
        if (r.error == XERR_SENSE) {
            const auto* s = reinterpret_cast<const uint8_t*>(&x.xs.sense);
            EXPECT_EQ(s[0], 0x70);
            EXPECT_EQ(s[2], 0x06);
            EXPECT_EQ(s[12], 0x29);
            // The model fills the tail with 0xa0 plus the index, from 0xb2 at byte 18 to 0xbf at
            // byte 31. Checking it proves that the copy does not stop after the first 18 bytes.
            for (int i = 18; i < 32; ++i) EXPECT_EQ(s[i], uint8_t(0xa0 + i)) << i;   // all 32 bytes
        }
    }
}

TEST_F(BhaTest, DmaLoadFailures) {
    struct row {
        int error, xerr;
        const char* msg;
    } rows[] = {{ENOMEM, XERR_RESOURCE_SHORTAGE, ""}, {EAGAIN, XERR_RESOURCE_SHORTAGE, ""},
                {EINVAL, XERR_DRIVER_ERROR, "bha0: error 22 loading DMA map\n"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.error);
        next_case();
        model.units[0].make_disk(64);
        attach_pci();
        ASSERT_NE(sc, nullptr);
        // Armed after the attach, whose mailbox load would otherwise take the failure. One load
        // uses it up, which is why the second read below can succeed.
        dma.base.fail_load = 1;
        dma.base.fail_error = r.error;
        size_t m = mark();
        bha_req& x = read10(periph(0), 0, 8);
        // ENOMEM and EAGAIN are passing conditions, reported silently as a shortage; another error
        // such as EINVAL is the driver's own and is printed with its number.
        EXPECT_EQ(x.xs.error, r.xerr);
        EXPECT_EQ(since(m), r.msg);
        // The load fails before anything is posted, so the board must not have seen a start.
        EXPECT_TRUE(model.mbo_actions.empty());
        // The CCB went back: the next command runs.
        EXPECT_EQ(read10(periph(0), 0, 8).xs.error, XERR_NONE);
    }
}

TEST_F(BhaTest, TaggedCommandsAndResetsFillTheCcb) {
    model.units[2].make_disk(64);
    attach_pci();
    ASSERT_NE(sc, nullptr);
    // The hang keeps the CCB with the board, so its contents can be inspected before completion.
    model.units[2].hang_next = true;
    bha_req& t = make(periph(2, 0), {0, 0, 0, 0, 0, 0}, 0, XFER_ORDERED_TAG);
    t.xs.tag_type = 0x22;
    submit(t);
    const auto* ccb = reinterpret_cast<const bha_ccb_hw*>(dma.host(held(), sizeof(bha_ccb_hw)));
    ASSERT_NE(ccb, nullptr);
    EXPECT_EQ(ccb->opcode, 0x00);
    // The tag-enable bit 0x20 is joined by the low two bits of the tag type in bits 6 and 7, and
    // the LUN is 0. Tag type 0x22 gives 2 << 6 = 0x80, so the byte is 0xa0.
    EXPECT_EQ(ccb->lun_tag, 0x20 | 2 << 6);
    EXPECT_EQ(ccb->req_sense_length, 32);
    EXPECT_EQ(ccb->target, 2);
    // Completes the held command by hand, so that the reset below starts with nothing outstanding
    // on the target.
    model.finish_held(held());
    EXPECT_EQ(t.xs.error, XERR_NONE);
    bha_req& rst = tur(periph(2), XFER_RESET);
    EXPECT_EQ(rst.xs.error, XERR_NONE);
}

// ---- Time-outs.

TEST_F(BhaTest, TimeoutSendsOneAbortAndTheAbortEndsTheTransfer) {
    model.units[0].make_disk(64);
    attach_pci();
    ASSERT_NE(sc, nullptr);
    model.units[0].hang_next = true;
    bha_req& x = tur(periph(0), 0, 1000);
    EXPECT_FALSE(x.xs.status & XFER_DONE);
    size_t m = mark();
    // The time-out is 1000 ms, so one tick more than a second is enough to fire it once.
    ticks(hz + 1);
    EXPECT_TRUE(has(since(m), "(bha0:0:0:0): timed out\n")) << since(m);   // the unit's address, then the text
    ASSERT_TRUE(x.xs.status & XFER_DONE);
    EXPECT_EQ(x.xs.error, XERR_TIMEOUT);
    // One start followed by one abort; a second abort or a restart would lengthen the list.
    EXPECT_EQ(model.mbo_actions, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(model.resets, 2);            // the match's and the attach's only
}

TEST_F(BhaTest, SecondTimeoutResetsTheBoardAndEndsEverything) {
    model.units[0].make_disk(64);
    model.units[1].make_disk(64);
    model.installed[0] = model.installed[1] = 1;
    attach_pci();
    ASSERT_NE(sc, nullptr);
    model.ignore_abort = true;
    model.units[0].hang_next = true;
    model.units[1].hang_next = true;
    bha_req& a = tur(periph(0), 0, 1000);
    // The longer time-out keeps b from expiring by itself before the board is reset, so its end
    // can be put down to the reset.
    bha_req& b = tur(periph(1), 0, 5000);
    // The match and the attach have already reset the board, so the count is compared with this
    // baseline.
    int resets = model.resets;
    size_t m = mark();
    ticks(hz + 1);                         // a: abort sent, ignored
    EXPECT_FALSE(a.xs.status & XFER_DONE);
    ticks(2 * hz + 1);                     // a again: the board is reset
    S text = since(m);
    EXPECT_TRUE(has(text, "timed out\n")) << text;
    EXPECT_TRUE(has(text, "timed out AGAIN\n")) << text;
    EXPECT_EQ(model.resets, resets + 1);
    EXPECT_EQ(model.commands.back()[0], 0x81);   // mailboxes handed over again
    ASSERT_TRUE(a.xs.status & XFER_DONE);
    ASSERT_TRUE(b.xs.status & XFER_DONE);
    EXPECT_EQ(a.xs.error, XERR_TIMEOUT);
    // b had not timed out, as only a little over 3 s of its 5 s have passed. It is ended with a
    // different error from a, the command that caused the reset.
    EXPECT_EQ(b.xs.error, XERR_RESET);
    // Any freeze taken for the recovery must be released again, or the channel would start no
    // further commands.
    EXPECT_EQ(sc->sc_channel.freeze, 0);
    EXPECT_EQ(sc->sc_free_ccb.first != nullptr, true);
    // b's callout went with it; the board runs new commands.
    ticks(6 * hz);
    model.ignore_abort = false;
    EXPECT_EQ(read10(periph(0), 0, 4).xs.error, XERR_NONE);
}

TEST_F(BhaTest, PolledCommandThatNeverEndsIsResetNotLeftWithTheBoard) {
    model.units[0].make_disk(64);
    attach_pci();
    ASSERT_NE(sc, nullptr);
    model.ignore_abort = true;
    model.units[0].hang_next = true;
    size_t m = mark();
    // No ticks() call follows: polling has to measure the 500 ms itself and go through both the
    // abort and the reset before it returns.
    bha_req& x = tur(periph(0), XFER_POLL, 500);
    ASSERT_TRUE(x.xs.status & XFER_DONE);
    EXPECT_EQ(x.xs.error, XERR_TIMEOUT);
    S text = since(m);
    EXPECT_TRUE(has(text, "timed out\n")) << text;
    EXPECT_TRUE(has(text, "timed out AGAIN\n")) << text;
    // The reset is not a mailbox action, so the ring shows just the start and the ignored abort.
    EXPECT_EQ(model.mbo_actions, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(tur(periph(0), XFER_POLL).xs.error, XERR_NONE);
}

// ---- Mailbox rings.

TEST_F(BhaTest, IncomingEntriesOutOfOrderAndHostileCompletions) {
    model.units[0].make_disk(64);
    attach_pci();
    ASSERT_NE(sc, nullptr);
    scsipi_periph* p = periph(0);
    // The scan must search beyond the entry it expects and then carry on from where it found the
    // completion, which the second command checks.
    model.mbi_skip = 3;                    // posted three entries past the expected one
    EXPECT_EQ(tur(p).xs.error, XERR_NONE);
    EXPECT_EQ(tur(p).xs.error, XERR_NONE);  // and the next right after it
    // An address that names no CCB, and a completion for a CCB that is free.
    size_t m = mark();
    model.post(0x00123456, 1);
    EXPECT_EQ(since(m), "bha0: bad mbi ccb pointer 0x00123456; skipping\n");
    m = mark();
    // The hashkey is the address by which the board names a CCB. This one resolves to a CCB, but
    // one on the free list, so it must not be completed again.
    model.post(sc->sc_free_ccb.first->hashkey, 1);
    EXPECT_EQ(since(m), "bha0: exiting ccb not allocated!\n");
    m = mark();
    model.post(sc->sc_free_ccb.first->hashkey, 7);
    // The CCB is free here too, yet the only message is about the status: an unknown completion
    // code is rejected by itself.
    EXPECT_EQ(since(m), "bha0: bad mbi comp_stat 07; skipping\n");
    // After three bad entries the ring must still be in step with the board.
    EXPECT_EQ(tur(p).xs.error, XERR_NONE);
}

TEST_F(BhaTest, FullOutgoingRingWaitsForTheMailboxInterrupt) {
    model.units[0].make_disk(64);
    attach_pci();
    ASSERT_NE(sc, nullptr);
    model.late_mbo_release = true;
    scsipi_periph* p = periph(0);
    // The ring has 30 entries. The commands complete, but their outgoing entries stay occupied, so
    // the ring fills although no command is outstanding.
    for (int i = 0; i < 30; ++i) ASSERT_EQ(tur(p).xs.error, XERR_NONE) << i;
    EXPECT_FALSE(model.mbo_intr);
    bha_req& x = tur(p);
    // The 31st command is kept waiting rather than failed or written over an occupied entry.
    EXPECT_FALSE(x.xs.status & XFER_DONE);
    EXPECT_TRUE(model.mbo_intr);           // asked for the mailbox-available interrupt
    EXPECT_EQ(model.commands.back(), (std::vector<uint8_t>{0x05, 1}));
    model.late_mbo_release = false;
    // Freeing the entries raises the interrupt that sends the waiting command, and the request for
    // that interrupt is withdrawn once it has served.
    model.release_mbos();
    EXPECT_FALSE(model.mbo_intr);
    ASSERT_TRUE(x.xs.status & XFER_DONE);
    EXPECT_EQ(x.xs.error, XERR_NONE);
    EXPECT_EQ(model.mbo_actions.size(), 31u);
}

TEST_F(BhaTest, TransferModeReportsWhatTheBoardNegotiated) {
    model.wide = true;
    memcpy(model.fw, "507 ", 4);
    model.setup[8 + 3] = 0x80 | 0x20 | 8;  // target 3: synchronous, offset 8
    model.setup[21] = 1 << 3;              // ... and wide
    model.periods[3] = 10;                 // 100 ns
    attach_pci();
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->sc_channel.ntargets, 16);
    scsipi_periph* p = periph(3);
    p->cap = CAP_WIDE16 | CAP_SYNC | CAP_TAGGED;
    scsipi_xfer_mode xm{3, 0, 0, 0};
    bha_set_xfer_mode(sc, &xm);
    EXPECT_EQ(model.commands.back(), (std::vector<uint8_t>{0x8c, 16}));
    EXPECT_EQ(p->mode, CAP_WIDE16 | CAP_SYNC | CAP_TAGGED);
    EXPECT_EQ(p->offset, 8);
    // The period byte 10 counts steps of 10 ns, while the conversion is given tenths of a
    // nanosecond: 10 * 100 = 1000.
    EXPECT_EQ(p->period, scsipi_sync_period_to_factor(1000));
    // Below firmware 5.06L every target of a wide board is reported wide; a narrow target
    // without synchronous transfer reports neither.
    memcpy(sc->sc_firmware, "5.06", 5);
    scsipi_periph* q = periph(4);
    q->cap = CAP_WIDE16 | CAP_SYNC | CAP_TAGGED;
    scsipi_xfer_mode xq{4, 0, 0, 0};
    bha_set_xfer_mode(sc, &xq);
    // Target 4 has no bit in setup[21], where bit 3 alone is set, yet it is expected to be
    // reported wide because of the older firmware string.
    EXPECT_EQ(q->mode, CAP_WIDE16 | CAP_TAGGED);
    EXPECT_EQ(q->offset, 0);
}

// ---- ISA front end.

TEST_F(BhaTest, IsaMatchChecksLocatorsAgainstTheBoard) {
    struct row {
        int port, irq, drq;
        // The port must be given explicitly: the last row leaves it open and is refused although a
        // board sits at 0x330. An open IRQ or DRQ accepts whatever the board reports, but a given
        // one must equal it.
        bool match;
    } rows[] = {{0x330, LOC_ANY, LOC_ANY, true}, {0x330, 11, 5, true}, {0x330, 10, LOC_ANY, false},
                {0x330, LOC_ANY, 6, false},     {LOC_ANY, LOC_ANY, LOC_ANY, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.port * 1000 + r.irq * 10 + r.drq);
        next_case();
        model.base = 0x330;
        model.dma_bits = 0x20;             // DRQ 5
        model.attach();
        nictest::isa_args a(r.port, LOC_ANY, 0, r.irq, r.drq);
        EXPECT_EQ(bha_isa_ca.ca_match(nictest::isa_bus(), &config_table[2], &a.ia), r.match ? 1 : 0);
        if (r.match) {
            // A match writes the board's real values back, so the attach sees IRQ 11 and DRQ 5
            // even where the locators were left open.
            EXPECT_EQ(a.ia.ia_io[0].ir_size, 4);
            EXPECT_EQ(a.ia.ia_irq[0].ir_irq, 11);
            EXPECT_EQ(a.ia.ia_drq[0].ir_drq, 5);
        }
    }
}

TEST_F(BhaTest, IsaAttachCascadesTheDrqOrJudgesTheLocalBusFirmware) {
    struct row {
        // A zero mask means the board uses no DRQ. There is then nothing to cascade, and the
        // firmware version decides the DMA flags: 3.36 gets none, 3.37 gets BUS_DMA_BUS1.
        uint8_t dma_bits;
        char fw[4];
        int dmaflags;
        bool cascaded5;
        const char* msg;
    } rows[] = {
        {0x20, {'3', '3', '6', ' '}, 0, true, ""},
        {0x00, {'3', '3', '6', ' '}, 0, false, "bha0: buggy VLB controller, disabling 32-bit DMA\n"},
        {0x00, {'3', '3', '7', ' '}, BUS_DMA_BUS1, false, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.fw[2]);
        next_case();
        model.dma_bits = r.dma_bits;
        memcpy(model.fw, r.fw, 4);
        model.units[0].make_disk(64);
        S text = attach_isa();
        ASSERT_NE(sc, nullptr) << text;
        EXPECT_TRUE(has(text, "bha0 at isa0 port 0x330-0x333 irq 11")) << text;
        // A row's message serves only as a yes or no here; the search is for its "buggy VLB" part.
        EXPECT_EQ(has(text, "buggy VLB"), *r.msg != 0) << text;
        EXPECT_EQ(sc->sc_dmaflags, r.dmaflags);
        EXPECT_EQ(isadma.cascaded(5), r.cascaded5);
        nictest::isa_intr i = nictest::isa_intr_on(11);
        EXPECT_EQ(i.arg, sc);
        EXPECT_EQ(i.type, IST_EDGE);
        EXPECT_EQ(read10(periph(0), 0, 16).xs.error, XERR_NONE);
    }
    // A board that stops answering between match and attach gives its ports back.
    next_case();
    model.dead_after_resets = 1;
    S text = attach_isa();
    EXPECT_TRUE(has(text, "bha0: bha_isa_attach failed\n")) << text;
    bus_space_handle h;
    // Mapping the same four ports again succeeds only if the failed attach released them.
    EXPECT_EQ(i386_memio_map(I386_BUS_SPACE_IO, 0x330, 4, 0, &h), 0);
}

}  // namespace
}  // namespace storagetest
