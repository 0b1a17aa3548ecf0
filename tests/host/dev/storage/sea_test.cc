// The sea driver on its board model: the BIOS-signature search and the board-RAM check,
// attach on both board types, transfers in blocks and bytes through the data-register
// window, disconnection and reselection, the status and sense path, time-outs (abort, then
// the second one ends the command), bus resets, and what hostile targets and boards do.
#include "tests/host/dev/storage/sea_fixture.h"

#include "tests/host/dev/nic/isa_fixture.h"

#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "dev/scsipi/scsiconf.h"

namespace storagetest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using sea = sea_fixture;

// Drives the sea driver against scripted boards and targets, and compares console text, request
// results and the driver's queues with what each case expects. Tests on the plain fixture choose
// the ROM and attach for themselves; those on sea_attached begin with a Seagate board attached and
// a disk at target 0. Where a table needs a new world per case, next_case() replaces the board
// models and runs SetUp again, so a case must arm its misbehaviour after that call. Time passes
// only through ticks() or inside polled requests.
const std::string seagate_st01 = "ST01 v1.7  (C) Copyright 1987 Seagate";
const std::string tmc950 = "FUTURE DOMAIN TMC-950";
// What the emulator's option ROMs start with: the 0x55 0xaa header, a length, code.
void option_rom(sea_model& b, const char* text) {
    // Zero filled, unlike the model's default of 0xff. With registers off, the model drops writes
    // before it records them, so the controls list stays empty for such an area.
    b.rom.assign(0x1800, 0);
    b.rom[0] = 0x55;
    b.rom[1] = 0xaa;
    b.rom[2] = 0x40;
    b.sign(text, 0x1e);
    b.registers = false;
}

// ---- The signature search and attach.

TEST_F(sea, signature_rows_give_their_board_type_first_match_wins) {
    // Each case writes its texts at the given ROM offsets and names the type the search must
    // return. The V5.0C text has an X as its 46th character, where a real date would go on; it
    // still has to match, which holds the compare to 45 bytes.
    struct {
        const char* name;
        std::vector<std::pair<std::string, size_t>> texts;
        int type;
    } cases[] = {
        {"blank ROM", {}, SEA_TYPE_NONE},
        {"ST01 at 15", {{seagate_st01, 15}}, SEA_TYPE_SEAGATE},
        {"SCSI BIOS 2.00 at 15", {{"SCSI BIOS 2.00  (C) Copyright 1987 Seagate", 15}}, SEA_TYPE_SEAGATE},
        {"SEAGATE at 16", {{"SEAGATE SCSI BIOS ", 16}}, SEA_TYPE_SEAGATE},
        {"SEAGATE at 17 (row 4 after rows 1-3 fail)", {{"SEAGATE SCSI BIOS ", 17}}, SEA_TYPE_SEAGATE},
        {"SEAGATE at 18: no row", {{"SEAGATE SCSI BIOS ", 18}}, SEA_TYPE_NONE},
        {"FD V5.0C compares 45 bytes", {{"FUTURE DOMAIN CORP. (C) 1986-1989 V5.0C2/14/8X", 5}}, SEA_TYPE_FD},
        {"FD V6.0A", {{"FUTURE DOMAIN CORP. (C) 1986-1989 V6.0A7/28/89", 5}}, SEA_TYPE_FD},
        {"FD V6.01", {{"FUTURE DOMAIN CORP. (C) 1986-1990 V6.0105/31/90", 5}}, SEA_TYPE_FD},
        {"FD V6.02", {{"FUTURE DOMAIN CORP. (C) 1986-1990 V6.0209/18/90", 5}}, SEA_TYPE_FD},
        {"FD V7.00", {{"FUTURE DOMAIN CORP. (C) 1986-1990 V7.009/18/90", 5}}, SEA_TYPE_FD},
        {"FD V8.00", {{"FUTURE DOMAIN CORP. (C) 1992 V8.00.004/02/92", 5}}, SEA_TYPE_FD},
        {"TMC-950", {{tmc950, 5}}, SEA_TYPE_FD},
        {"TMC-950 cut short", {{"FUTURE DOMAIN TMC-95", 5}}, SEA_TYPE_NONE},
        {"ST01 text one byte off", {{seagate_st01, 14}}, SEA_TYPE_NONE},
        // Two texts in one ROM: the Seagate rows come first.
        {"FD and SEAGATE", {{tmc950, 5}, {"SEAGATE SCSI BIOS ", 17}}, SEA_TYPE_SEAGATE},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This must come before the signing, because it replaces the board and with it the ROM.
        next_case();
        for (auto& [text, off] : c.texts) board.sign(text, off);
        board.attach();
        // The search is called directly with the board's port as its handle, so neither the
        // configuration table nor the hole mapping takes part.
        EXPECT_EQ(sea_find_type(I386_BUS_SPACE_IO, board.port), c.type);
    }
}

TEST_F(sea, rom_area_with_none_one_and_two_boards) {
    struct {
        const char* name;
        bool first, second;
    } cases[] = {{"none", false, false}, {"one", true, false}, {"two", true, true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        if (c.first) board.sign(seagate_st01, 15);
        else option_rom(board, "IBM VGA Compatible BIOS");
        if (c.second) {
            // The model's register layout has to agree with the ROM text: a Future Domain
            // signature makes the driver look for the control register at 0x1c00, where only a
            // type 2 model has it.
            board2.type = 2;
            board2.sign(tmc950, 5);
        } else {
            option_rom(board2, "iPXE (http://ipxe.org)");
        }
        std::string text = attach(0);
        text += attach(1);
        // The unit table may be empty or shorter than the unit number, so its size is tested
        // before the entry is read.
        EXPECT_EQ(sea_cd.cd_ndevs > 0 && sea_cd.cd_devs[0] != nullptr, c.first);
        EXPECT_EQ(sea_cd.cd_ndevs > 1 && sea_cd.cd_devs[1] != nullptr, c.second);
        // The expected text is built in the order of the two attach calls, and a row without a
        // board adds nothing to it.
        std::string want;
        if (c.first) want += "sea0 at isa0 iomem 0xc8000-0xc9fff irq 5\nscsibus0 at sea0: 8 targets, 8 luns per target\n";
        if (c.second)
            want += "sea1 at isa0 iomem 0xca000-0xcbfff irq 10\nscsibus1 at sea1: 8 targets, 8 luns per target\n";
        EXPECT_EQ(text, want);
        EXPECT_EQ(board.controls.empty(), !c.first) << "a ROM without a board is only read";
    }
}

TEST_F(sea, attach_sets_up_each_board_type) {
    // One row per board type: what the ROM says, and the id and register offsets that must follow
    // from it. The offsets equal those of the model's csr() and dr(), without which the control
    // writes checked below would not arrive.
    struct {
        int type;
        std::string text;
        size_t off;
        int own_id;
        bus_size_t csr, dr;
    } cases[] = {
        {1, seagate_st01, 15, 7, 0x1a00, 0x1c00},
        {2, tmc950, 5, 6, 0x1c00, 0x1e00},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.type);
        next_case();
        board.type = c.type;
        board.sign(c.text, c.off);
        EXPECT_EQ(attach(), "sea0 at isa0 iomem 0xc8000-0xc9fff irq 5\nscsibus0 at sea0: 8 targets, 8 luns per target\n");
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->type, c.type);
        EXPECT_EQ(sc->our_id, c.own_id);
        EXPECT_EQ(sc->sc_channel.id, c.own_id);
        EXPECT_EQ(sc->sc_csr, c.csr);
        EXPECT_EQ(sc->sc_dr, c.dr);
        // The first value has the reset bit 0x01 set and the second has it clear. Both carry 0x40,
        // the bit the model asks for before it raises its interrupt line.
        EXPECT_EQ(board.controls, (std::vector<uint8_t>{0xe1, 0x60})) << "the bus is reset, then the board rests";
        EXPECT_EQ(board.bus_resets, 1);
        EXPECT_EQ(sc->sc_adapter.openings, SCB_TABLE_SIZE);
        EXPECT_EQ(sc->free_list.count(), size_t(SCB_TABLE_SIZE));
        nictest::isa_intr ih = nictest::isa_intr_on(SEA_ROW0_IRQ);
        EXPECT_EQ(ih.fun, seaintr);
        EXPECT_EQ(ih.type, IST_EDGE);
    }
}

TEST_F(sea, board_ram_that_does_not_keep_its_bytes_refuses_the_attach) {
    board.sign(seagate_st01, 15);
    // The signature is good, so the row is accepted as a board and the RAM reading back 0xff is
    // the one thing left to refuse it.
    board.ram_broken = true;
    std::string text = attach();
    EXPECT_THAT(text, HasSubstr("sea0: board RAM failure\n"));
    EXPECT_THAT(text, Not(HasSubstr("scsibus")));
    EXPECT_TRUE(board.controls.empty()) << "the board is left alone";
    EXPECT_EQ(nictest::isa_intr_on(SEA_ROW0_IRQ).fun, nullptr);
}

TEST_F(sea, match_needs_a_memory_window_and_an_irq_in_the_hole) {
    board.sign(seagate_st01, 15);
    // The unedited arguments must match first; otherwise the zeros below could have some other
    // cause than the edit.
    EXPECT_EQ(match(0), 1);
    struct {
        const char* name;
        // A plain function pointer, so the lambdas capture nothing. Each one spoils a single field
        // of freshly built arguments. In the last case an 8 KB window from 0xff000 would reach
        // 0x100fff, beyond the first megabyte.
        void (*edit)(isa_attach_args&);
    } cases[] = {
        {"no memory locator", [](isa_attach_args& ia) { ia.ia_iomem[0].ir_addr = LOC_ANY; }},
        {"no irq", [](isa_attach_args& ia) { ia.ia_irq[0].ir_irq = ISACF_IRQ_DEFAULT; }},
        {"no memory ranges", [](isa_attach_args& ia) { ia.ia_niomem = 0; }},
        {"a Plug-and-Play card", [](isa_attach_args& ia) { ia.ia_pnpname = "ADP1520"; }},
        {"window past the hole", [](isa_attach_args& ia) { ia.ia_iomem[0].ir_addr = 0xff000; }},
    };
    for (auto& c : cases) EXPECT_EQ(match(0, c.edit), 0) << c.name;
}

// ---- Transfers.

class sea_attached : public sea_fixture {
protected:
    // The override also runs from next_case(), so a looping test gets a newly attached board and a
    // new p0 each time round. periph() comes last because it needs the channel that attach() sets.
    void SetUp() override {
        sea_fixture::SetUp();
        board.sign(seagate_st01, 15);
        board.target(0).make_disk(512);
        ASSERT_THAT(attach(), HasSubstr("scsibus0 at sea0"));
        p0 = periph(0);
    }
    scsipi_periph* p0 = nullptr;
};

TEST_F(sea_attached, read_and_write_of_64k_move_in_blocks) {
    scsi_target& t = board.target(0);
    expect_64k_read_and_write(p0, t);
    ASSERT_EQ(t.commands.size(), 2u);
    EXPECT_EQ(t.commands[0].identify, 0xc0) << "identify with disconnection allowed";
    // 64 KB is 128 blocks in each direction. The first byte of a block is at offset 0 and is not
    // counted, which leaves 511 per block; a byte-by-byte transfer would leave the count at 0.
    EXPECT_EQ(board.block_accesses, 2 * 128 * 511) << "whole blocks through the window";
    EXPECT_EQ(board.stray_reads + board.stray_writes, 0);
    EXPECT_EQ(sc->free_list.count(), size_t(SCB_TABLE_SIZE));
    EXPECT_EQ(sc->busy[0], 0);
    // Both ended before their request entry returned: no time-out is left behind them.
    size_t start = mark();
    // Longer than the one second and the two more that a time-out takes, so a timer left running
    // would have printed by now.
    ticks(5 * hz);
    EXPECT_EQ(console_since(start), "");
}

// The length of the whole request picks the path: 1536 is three blocks and goes through the
// window, giving 3 * 511 = 1533 counted accesses, while 1000 goes entirely byte by byte instead of
// as one block and a rest.
TEST_F(sea_attached, lengths_not_a_multiple_of_512_move_byte_by_byte) {
    struct {
        size_t len;
        int block_accesses;
    } cases[] = {{1536, 3 * 511}, {1000, 0}, {512, 511}, {1, 0}};
    scsi_target& t = board.target(0);
    for (auto& c : cases) {
        SCOPED_TRACE(c.len);
        board.block_accesses = 0;
        // READ(6) of 3 blocks, of which the target sends what the buffer takes.
        t.short_data = static_cast<int>(c.len);
        request& r = run(p0, {0x08, 0, 0, 4, 3, 0}, c.len, XFER_DATA_IN);
        t.commands.clear();
        EXPECT_EQ(r.xs.error, XERR_NONE);
        EXPECT_EQ(r.xs.resid, 0);
        EXPECT_EQ(board.block_accesses, c.block_accesses);
        // The command names block 4, so the data starts at byte 2048 of the image.
        EXPECT_EQ(r.bytes(), slice(t.image, 4 * 512, c.len));
        EXPECT_TRUE(r.guards_intact());
    }
}


// The target ends its data early and goes on to status, which is no error: the residual tells the
// caller, 2048 - 1024 = 1024 on the block path and 1000 - 600 = 400 on the byte path.
TEST_F(sea_attached, short_read_reports_its_residual) {
    scsi_target& t = board.target(0);
    struct {
        std::vector<uint8_t> cdb;
        size_t len;
        int sent;
    } cases[] = {
        {read10_cdb(0, 4), 2048, 1024},    // whole blocks, then status
        {{0x08, 0, 0, 0, 2, 0}, 1000, 600},   // byte by byte
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.len);
        t.short_data = c.sent;
        request& r = run(p0, c.cdb, c.len, XFER_DATA_IN);
        EXPECT_EQ(r.xs.error, XERR_NONE);
        EXPECT_EQ(r.xs.resid, static_cast<int>(c.len) - c.sent);
        // Only the part that was sent is compared; the rest of the buffer has no promised content.
        EXPECT_EQ(slice(r.bytes(), 0, size_t(c.sent)), slice(t.image, 0, size_t(c.sent)));
        EXPECT_TRUE(r.guards_intact());
    }
}

// The mid-layer's view of a finished command, through a unit's completion hook.
struct seen {
    // The starting values are ones no good completion gives, so a hook that did not run cannot be
    // taken for success.
    int error = -1;
    uint8_t status = 0xff;
    scsipi_sense_data sense{};
};
// The hook is a bare function pointer with no argument for the test's own state, so the result
// goes through a global. A test must clear it before use.
seen last_seen;
// The test never holds the xfer that scsipi_command works with, so the fields it wants are copied
// out here.
void record_done(scsipi_xfer* xs) {
    last_seen.error = xs->error;
    last_seen.status = xs->scsi_status;
    last_seen.sense = xs->sense;
}
constinit const scsipi_periphsw recording_sw = {.error = nullptr, .start = nullptr, .async = nullptr,
                                                .done = record_done};

TEST_F(sea_attached, check_condition_is_answered_by_request_sense) {
    scsi_target& t = board.target(0);
    t.status_next = SCSI_CHECK;
    t.sense_key = 0x05;                    // ILLEGAL REQUEST: not retried
    t.sense_asc = 0x24;
    // The hook has to be in place before the command is issued, since a polled command completes
    // within the call.
    p0->periphsw = &recording_sw;
    last_seen = {};
    const uint8_t tur[6] = {0x00, 0, 0, 0, 0, 0};
    (void)scsipi_command(p0, tur, sizeof tur, nullptr, 0, 0, 1000, nullptr, XFER_POLL | XFER_SILENT);
    EXPECT_EQ(last_seen.error, XERR_SENSE);
    EXPECT_EQ(last_seen.status, SCSI_CHECK);
    // The mask drops the top bit, which says whether the information field is valid; 0x70 is
    // current sense data in the fixed format. The low four bits of flags hold the sense key.
    EXPECT_EQ(last_seen.sense.response_code & 0x7f, 0x70);
    EXPECT_EQ(last_seen.sense.flags & 0x0f, 0x05);
    EXPECT_EQ(last_seen.sense.asc, 0x24);
    // Exactly two: the command itself and the request for its sense data, with no retry of the
    // first.
    ASSERT_EQ(t.commands.size(), 2u);
    EXPECT_EQ(t.commands[1].cdb[0], 0x03) << "REQUEST SENSE followed";
}

// These requests show the driver's own mapping. CHECK CONDITION, 0x02, comes back as XERR_BUSY
// with the status byte kept; the sense data in the test above appears when the command goes
// through scsipi_command.
TEST_F(sea_attached, statuses_map_to_errors) {
    struct {
        uint8_t status;
        int error;
    } cases[] = {{0x00, XERR_NONE}, {0x02, XERR_BUSY}, {0x08, XERR_BUSY}, {0x28, XERR_BUSY}, {0x18, XERR_DRIVER_ERROR}};
    for (auto& c : cases) {
        SCOPED_TRACE(int(c.status));
        board.target(0).status_next = c.status;
        request& r = run(p0, {0x00, 0, 0, 0, 0, 0}, 0, 0);
        EXPECT_EQ(r.xs.scsi_status, c.status);
        EXPECT_EQ(r.xs.error, c.error);
    }
}

TEST_F(sea_attached, absent_target_ends_after_its_timeout_and_two_seconds_more) {
    // Nothing was set up at id 3, so the model connects no target on selection and BSY does not
    // appear.
    scsipi_periph* p3 = periph(3);
    size_t start = mark();
    request& r = read10(p3, 0, 1);
    EXPECT_FALSE(r.xs.status & XFER_DONE) << "a selection without answer waits for the time-out";
    // One SCB stays with the command while it waits, and it must be back on the free list when the
    // command ends.
    EXPECT_EQ(sc->free_list.count(), size_t(SCB_TABLE_SIZE - 1));
    ticks(hz);
    // The first time-out prints but does not finish the request. Two more seconds must pass before
    // the second one does, which is why the ticks are split in two steps here.
    EXPECT_EQ(console_since(start), "probe(sea0:0:3:0): timed out\n");
    EXPECT_FALSE(r.xs.status & XFER_DONE);
    ticks(2 * hz);
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    EXPECT_EQ(r.xs.retries, 0);
    EXPECT_THAT(console_since(start), HasSubstr("timed out AGAIN\n"));
    EXPECT_EQ(sc->free_list.count(), size_t(SCB_TABLE_SIZE));

    // Polled, the same two waits run from the request entry.
    request& q = read10(p3, 0, 1, XFER_POLL);
    EXPECT_EQ(q.xs.error, XERR_TIMEOUT);
    // The board is fine afterwards.
    request& ok = read10(p0, 1, 1);
    EXPECT_EQ(ok.xs.error, XERR_NONE);
}

TEST_F(sea_attached, disconnect_and_reselect) {
    scsi_target& t = board.target(0);
    // The target leaves after 1024 of the 2048 bytes, so the second half has to continue at the
    // right place in the buffer.
    t.disconnect_at = 1024;
    request& r = read10(p0, 16, 4);
    EXPECT_FALSE(r.xs.status & XFER_DONE);
    // The command moved from nexus to nexus_list: the bus is free for others, but the command is
    // not over.
    EXPECT_EQ(sc->nexus, nullptr);
    EXPECT_EQ(sc->nexus_list.count(), 1u);
    EXPECT_EQ(sc->busy[0], 1) << "the lun stays busy while disconnected";
    // The model raises the line inside this call, so the rest of the transfer has finished when it
    // returns.
    ASSERT_TRUE(board.reselect(0));        // the board's interrupt runs the reselection
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.xs.resid, 0);
    EXPECT_EQ(r.bytes(), slice(t.image, 16 * 512, 2048));
    EXPECT_EQ(t.reselections, 1);
    EXPECT_EQ(sc->busy[0], 0);

    // Polled: the loop notices the reselection itself.
    t.reselect_auto = true;
    request& q = read10(p0, 2, 4, XFER_POLL);
    EXPECT_EQ(q.xs.error, XERR_NONE);
    EXPECT_EQ(q.bytes(), slice(t.image, 2 * 512, 2048));
    EXPECT_EQ(t.reselections, 2);
}

TEST_F(sea_attached, a_second_unit_runs_while_the_first_is_disconnected) {
    board.target(2).make_disk(64, 9);
    scsipi_periph* p2 = periph(2);
    // Zero makes the target leave before its first data byte, so the whole block of the first
    // request is still owed when the second one runs.
    board.target(0).disconnect_at = 0;
    request& a = read10(p0, 0, 1);
    request& b = read10(p2, 3, 1);
    EXPECT_FALSE(a.xs.status & XFER_DONE);
    EXPECT_EQ(b.xs.error, XERR_NONE);
    EXPECT_EQ(b.bytes(), slice(board.target(2).image, 3 * 512, 512));
    ASSERT_TRUE(board.reselect(0));
    EXPECT_EQ(a.xs.error, XERR_NONE);
    EXPECT_EQ(a.bytes(), slice(board.target(0).image, 0, 512));
}

// A time-out of a disconnected command selects the target again to deliver ABORT, message 0x06.
// That frees the lun and the nexus list at once, while the request itself stays open until the
// second time-out two seconds later.
TEST_F(sea_attached, disconnected_command_timeout_aborts_then_second_timeout_ends_it) {
    scsi_target& t = board.target(0);
    t.disconnect_at = 0;
    t.reselects_left = 0;                  // it never comes back
    size_t start = mark();
    request& r = read10(p0, 0, 1);
    ticks(hz);
    EXPECT_THAT(console_since(start), HasSubstr("timed out\n"));
    EXPECT_THAT(t.msgs_out, ::testing::Contains(std::vector<uint8_t>{0x06})) << "ABORT went to the target";
    EXPECT_EQ(sc->nexus_list.count(), 0u);
    EXPECT_EQ(sc->nexus, nullptr);
    EXPECT_EQ(sc->busy[0], 0);
    EXPECT_FALSE(r.xs.status & XFER_DONE);
    ticks(2 * hz);
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    // The target's settings are put back before the last request, which would otherwise disconnect
    // for good as well.
    t.reselects_left = 1000;
    t.disconnect_at = -1;
    request& next = read10(p0, 1, 1);
    EXPECT_EQ(next.xs.error, XERR_NONE) << "the target and lun are free again";
}

TEST_F(sea_attached, bus_reset_by_another_initiator_loses_the_disconnected_command) {
    scsi_target& t = board.target(0);
    t.disconnect_at = 512;
    request& r = read10(p0, 0, 2);
    // The driver is not told of this reset: the target has lost the command while the driver still
    // counts it as disconnected, so the time-outs have to end it. Three seconds cover the first
    // one and the two seconds after it.
    board.external_bus_reset();
    EXPECT_FALSE(board.reselect(0)) << "the target forgot it";
    ticks(3 * hz);
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    t.disconnect_at = -1;
    request& next = read10(p0, 1, 1);
    EXPECT_EQ(next.xs.error, XERR_NONE);
}

TEST_F(sea_attached, arbitration_failures_leave_the_command_queued) {
    size_t start = mark();
    // One loss only: the model shows SEL until the host drops its arbitration bit, and the next
    // attempt wins. Polling lets the retry happen within the call.
    board.arb_lost = 1;
    request& r = read10(p0, 0, 1, XFER_POLL);
    EXPECT_THAT(console_since(start), HasSubstr("sea0: arbitration lost\n"));
    EXPECT_EQ(r.xs.error, XERR_NONE) << "the attempt that won leaves no error behind";
    EXPECT_EQ(r.bytes(), slice(board.target(0).image, 0, 512));

    board.arb_never = true;
    start = mark();
    request& q = read10(p0, 0, 1);
    EXPECT_THAT(console_since(start), HasSubstr("sea0: arbitration timeout\n"));
    // Without arbitration the command has not reached a target, so it waits on the ready list and
    // not on the nexus list.
    EXPECT_EQ(sc->ready_list.count(), 1u);
    ticks(hz);                             // the time-out takes it off the ready list
    EXPECT_EQ(sc->ready_list.count(), 0u);
    ticks(2 * hz);
    EXPECT_EQ(q.xs.error, XERR_TIMEOUT);
}

TEST_F(sea_attached, reselection_seen_while_taking_a_ready_command_goes_first) {
    board.target(2).make_disk(64, 9);
    scsipi_periph* p2 = periph(2);
    scsi_target& t = board.target(0);
    t.disconnect_at = 0;
    request& a = read10(p0, 5, 1);
    // The reselection starts with interrupts held off, so the next request's walk sees it.
    request* b = nullptr;
    {
        // At this level the board's interrupt stays pending, so the reselection is already on the
        // bus when the second request is submitted. Without the guard the handler would run inside
        // reselect() and the two would not meet.
        spl_guard s(IPL_BIO);
        ASSERT_TRUE(board.reselect(0));
        b = &make(p2, read10_cdb(0, 1), 512, XFER_DATA_IN);
        submit(*b);
    }
    EXPECT_EQ(a.xs.error, XERR_NONE);
    EXPECT_EQ(a.bytes(), slice(t.image, 5 * 512, 512));
    EXPECT_EQ(b->xs.error, XERR_NONE) << "the ready one ran after the reselected one";
    // One selection in total: the model grants no arbitration during a reselection, so the second
    // command reached its target just once, after the first was dealt with.
    EXPECT_EQ(board.target(2).selections, 1);
}


TEST_F(sea_attached, reset_requests_grow_and_transfer_modes) {
    size_t start = mark();
    request& r = make(p0, {0x00, 0, 0, 0, 0, 0}, 0, XFER_RESET);
    submit(r);
    EXPECT_EQ(console_since(start), "sea0: resetting\n");
    // The request ends with an error of its own and no command goes to the target, as the empty
    // list shows.
    EXPECT_EQ(r.xs.error, XERR_DRIVER_ERROR);
    EXPECT_TRUE(board.target(0).commands.empty());

    // Each request adds one SCB. The flag is still set after the last one that fits; only a
    // further request, which finds the table full, clears it and leaves the count as it was.
    for (int n = SCB_TABLE_SIZE; n < SEA_MAX_SCBS; ++n) {
        sc->sc_adapter.request(&sc->sc_channel, REQ_GROW_RESOURCES, nullptr);
        EXPECT_TRUE(sc->sc_channel.flags & CF_CAN_GROW);
    }
    EXPECT_EQ(sc->numscbs, SEA_MAX_SCBS);
    EXPECT_EQ(sc->free_list.count(), size_t(SEA_MAX_SCBS));
    sc->sc_adapter.request(&sc->sc_channel, REQ_GROW_RESOURCES, nullptr);
    EXPECT_FALSE(sc->sc_channel.flags & CF_CAN_GROW) << "at 32 the channel stops asking";
    EXPECT_EQ(sc->numscbs, SEA_MAX_SCBS);

    // A synchronous, wide mode is asked for, and the report must say zero for mode, period and
    // offset.
    scsipi_xfer_mode want = {.xm_target = 0, .xm_mode = CAP_SYNC | CAP_WIDE16, .xm_period = 25, .xm_offset = 8};
    adapter_mode_reports().clear();
    sc->sc_adapter.request(&sc->sc_channel, REQ_SET_XFER_MODE, &want);
    ASSERT_EQ(adapter_mode_reports().size(), 1u);
    EXPECT_EQ(adapter_mode_reports()[0].xm_mode, 0) << "asynchronous and narrow";
    EXPECT_EQ(adapter_mode_reports()[0].xm_period, 0);
    EXPECT_EQ(adapter_mode_reports()[0].xm_offset, 0);
}

// ---- What hostile targets and boards do: each ends in a message, the bus usable again.

TEST_F(sea_attached, waits_that_run_out_reset_the_bus_and_end_the_active_commands) {
    // With a limit of 512, the first block is complete and REQ is missing before the second. With
    // 700 it stops 188 bytes into the second block, where the model answers 0xff to the remaining
    // reads. A length of 1000 takes the byte path, and 0 gives the command no buffer.
    struct {
        const char* name;
        void (*arm)(sea_model&);
        size_t len;                        // READ(10) of 2 blocks; byte path when not 1024
        const char* message;
    } cases[] = {
        {"no REQ ever", [](sea_model& b) { b.req_dead = true; }, 1024, "sea0: timeout in data transfer\n"},
        {"REQ stops before a block", [](sea_model& b) { b.req_dies_after = 512; }, 1024,
         "sea0: timeout waiting for STAT_REQ\n"},
        // Inside a block the window is read blind: the command still fails, never succeeds.
        {"REQ stops inside a block", [](sea_model& b) { b.req_dies_after = 700; }, 1024,
         "sea0: timeout in data transfer\n"},
        {"REQ stops inside a byte transfer", [](sea_model& b) { b.req_dies_after = 300; }, 1000,
         "sea0: timeout waiting for STAT_REQ\n"},
        {"hung in the status phase", [](sea_model& b) { b.target(0).hang_in = tphase::status; }, 1024,
         "sea0: timeout in data transfer\n"},
        {"more data than the buffer", [](sea_model& b) { b.target(0).extra_data = 16; }, 1024,
         "sea0: timeout in data transfer\n"},
        {"data for a command without a buffer", [](sea_model&) {}, 0,
         "no data address!\nsea0: timeout in data transfer\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();                       // attached again, target 0 a disk
        board.target(1).make_disk(64, 3);
        scsipi_periph* t0 = p0;
        scsipi_periph* t1 = periph(1);
        // Another command waits disconnected: the reset ends it too.
        board.target(1).disconnect_at = 0;
        // Sent before the board is armed, so the misbehaviour does not touch it. It leaves before
        // its first data byte and so uses up nothing of the data-byte limits.
        request& other = read10(t1, 0, 1);
        ASSERT_EQ(sc->nexus_list.count(), 1u);
        c.arm(board);
        int resets = board.bus_resets;
        size_t start = mark();
        request& r = run(t0, read10_cdb(0, 2), c.len, XFER_DATA_IN);
        EXPECT_EQ(console_since(start), c.message);
        EXPECT_TRUE(r.xs.status & XFER_DONE);
        EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
        EXPECT_TRUE(r.guards_intact());
        EXPECT_EQ(other.xs.error, XERR_TIMEOUT);
        // One reset must end both commands, the active one and the disconnected one, and bring
        // both SCBs and both lun counts back.
        EXPECT_EQ(board.bus_resets, resets + 1);
        EXPECT_EQ(sc->nexus, nullptr);
        EXPECT_EQ(sc->free_list.count(), size_t(SCB_TABLE_SIZE));
        EXPECT_EQ(sc->busy[0] | sc->busy[1], 0);
        // The bus works afterwards.
        board.req_dead = false;
        board.req_dies_after = -1;
        // A bus reset does not undo the test's settings, so the target is replaced. A new one
        // needs its id set by hand, because the board's attach(), which numbers the targets, is
        // not run again.
        board.target(0) = scsi_target{};
        board.target(0).id = 0;
        board.target(0).make_disk(64);
        request& next = read10(t0, 1, 1);
        EXPECT_EQ(next.xs.error, XERR_NONE);
    }
}

TEST_F(sea_attached, target_that_aborts_the_command) {
    scsi_target& t = board.target(0);
    // The target sends ABORT itself, message 0x06, straight after the command. The request ends at
    // once with XERR_TIMEOUT, although no time has passed.
    t.after_command = {{0x06}};
    size_t start = mark();
    request& r = read10(p0, 0, 1);
    EXPECT_EQ(console_since(start), "sea: command aborted by target\n");
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    EXPECT_EQ(sc->nexus, nullptr);
    EXPECT_EQ(sc->busy[0], 0);
}

TEST_F(sea_attached, target_that_drops_busy_ends_with_driver_error) {
    scsi_target& t = board.target(0);
    t.vanish_next = 1;                     // bus free after the data, no status
    size_t start = mark();
    request& r = read10(p0, 0, 1);
    EXPECT_EQ(console_since(start), "sea0: !STAT_BSY unit in data transfer!\n");
    // Unlike a wait that runs out, a lost BSY ends the request without resetting the world around
    // it: the error is XERR_DRIVER_ERROR and the next request on the same lun works.
    EXPECT_EQ(r.xs.error, XERR_DRIVER_ERROR);
    EXPECT_EQ(sc->busy[0], 0);
    request& next = read10(p0, 1, 1);
    EXPECT_EQ(next.xs.error, XERR_NONE) << "the lun is free again";
}

TEST_F(sea_attached, messages_in_unknown_ones_rejected) {
    struct {
        const char* name;
        std::vector<uint8_t> msg;
        const char* console;
        bool rejected;
    } cases[] = {
        {"extended, length 0", {0x01, 0x00}, "sea0: unknown message in: 1\n", true},
        {"extended, length 200", [] {
             std::vector<uint8_t> m = {0x01, 200, 0x01};
             // Two header bytes and the 200 the length byte announces, so the message is as long
             // as it claims to be.
             m.resize(202, 0x55);
             return m;
         }(), "sea0: unknown message in: 1\n", true},
        {"SDTR from the target", {0x01, 0x03, 0x01, 25, 8}, "sea0: unknown message in: 1\n", true},
        {"unknown one-byte", {0x0b}, "sea0: unknown message in: b\n", true},
        {"message reject", {0x07}, "sea0: message_reject received\n", false},
        {"save and restore pointers", {0x02}, "", false},
    };
    scsi_target& t = board.target(0);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.after_command = {c.msg};
        // The same target serves the whole table, so the messages of the case before are cleared
        // to make the count below exact.
        t.msgs_out.clear();
        size_t start = mark();
        request& r = read10(p0, 2, 1);
        EXPECT_EQ(console_since(start), c.console);
        EXPECT_EQ(r.xs.error, XERR_NONE);
        EXPECT_EQ(r.bytes(), slice(t.image, 2 * 512, 512));
        // One MESSAGE REJECT, 0x07, per unknown message, however many bytes it had. The two known
        // messages get none, and the read completes in each case.
        EXPECT_EQ(std::count(t.msgs_out.begin(), t.msgs_out.end(), std::vector<uint8_t>{0x07}), c.rejected ? 1 : 0);
        EXPECT_FALSE(t.sync_agreed);
    }
}

TEST_F(sea_attached, parity_errors_are_reported) {
    // In the data phase the model shows the error until the next data read. The driver reports it,
    // but the request still ends without an error.
    board.parity_next = true;
    size_t start = mark();
    request& r = read10(p0, 0, 1);
    EXPECT_THAT(console_since(start), HasSubstr("sea0: parity error detected\n"));
    EXPECT_EQ(r.xs.error, XERR_NONE);
    // At the interrupt, a parity error stops the reselection from being taken.
    board.target(0).disconnect_at = 0;
    request& d = read10(p0, 0, 1);
    // Set after the command has disconnected, because a data-register read before that would have
    // cleared it.
    board.parity_next = true;
    start = mark();
    ASSERT_TRUE(board.reselect(0));
    EXPECT_EQ(console_since(start), "sea0: parity error\n");
    EXPECT_FALSE(d.xs.status & XFER_DONE);
    // The model raises its line once per reselection, so the handler is called by hand. The error
    // was used up by the first look at the status, and this time the reselection is taken.
    EXPECT_EQ(seaintr(sc), 1);             // the next interrupt takes it
    EXPECT_TRUE(d.xs.status & XFER_DONE);
    EXPECT_EQ(d.xs.error, XERR_NONE);
}

TEST_F(sea_attached, reselections_that_do_not_fit_are_aborted) {
    // The bits stand for ids, and 0x80 is the host's own, id 7. Taking it away from 0x83 leaves
    // 03, which the message prints as a bit mask; 0x03 alone lacks the host's bit and is left
    // unanswered.
    struct {
        const char* name;
        int bits;                          // on the data lines (-1: the target's and ours)
        const char* console;
        bool abort;
    } cases[] = {
        {"two target bits", 0x80 | 0x03, "sea0: target 03 lun 0 not disconnected\n", true},
        {"a target with nothing disconnected", 0x80 | 0x20, "sea0: target 20 lun 0 not disconnected\n", true},
        {"not for us", 0x01 | 0x02, "sea0: polled reselection was not for me: 0x3\n", false},
        {"no bits at all", 0x00, "sea0: polled reselection was not for me: 0x0\n", false},
    };
    scsi_target& t = board.target(0);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.disconnect_at = 0;
        t.msgs_out.clear();
        request& r = read10(p0, 3, 1);
        ASSERT_FALSE(r.xs.status & XFER_DONE);
        // Changed once the command is disconnected, so that only the reselection below sees it.
        board.reselect_bits = c.bits;
        size_t start = mark();
        ASSERT_TRUE(board.reselect(0));
        EXPECT_EQ(console_since(start), c.console);
        EXPECT_FALSE(r.xs.status & XFER_DONE);
        if (c.abort) {
            // Whatever the bits claimed, the model connects the target that really came back, so
            // ABORT arrives at target 0.
            EXPECT_THAT(t.msgs_out, ::testing::Contains(std::vector<uint8_t>{0x06}));
        }
        // The command ends through its time-outs; the board goes on.
        board.reselect_bits = -1;
        // An unanswered reselection would keep the model's bus occupied and block later commands;
        // a reset from outside releases it.
        if (!c.abort) board.external_bus_reset();
        ticks(3 * hz);
        EXPECT_TRUE(r.xs.status & XFER_DONE);
        EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
        EXPECT_EQ(sc->nexus, nullptr);
        t.disconnect_at = -1;
        request& next = read10(p0, 4, 1);
        EXPECT_EQ(next.xs.error, XERR_NONE);
    }
}

TEST_F(sea_attached, identify_missing_from_a_reselection_is_aborted) {
    scsi_target& t = board.target(0);
    t.disconnect_at = 0;
    request& r = read10(p0, 3, 1);
    // The reconnection's IDENTIFY is replaced by a plain message byte.
    ASSERT_EQ(t.disconnected_commands(), 1u);
    // IDENTIFY has its top bit set and 0x02 does not. The model replaces just the first byte after
    // a reselection.
    board.reselect_first_byte = 0x02;
    size_t start = mark();
    ASSERT_TRUE(board.reselect(0));
    EXPECT_EQ(console_since(start), "sea0: expecting IDENTIFY message, got 0x2\n");
    EXPECT_THAT(t.msgs_out, ::testing::Contains(std::vector<uint8_t>{0x06}));
    // The abort finished the exchange on the bus but not the request, which still ends through its
    // two time-outs.
    ticks(3 * hz);
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
}

}  // namespace
}  // namespace storagetest
