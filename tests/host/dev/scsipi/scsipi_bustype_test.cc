// Bus types and ready-made commands: how commands go out on SCSI and ATAPI, the quirks that
// suppress them, the inquiry matcher, device-type names and inquiry strings.
#include "tests/host/dev/scsipi/scsipi_fixture.h"

#include "dev/scsipi/scsipi_all.h"

using namespace scsipi_test;

namespace {
using scsipi_bustype_test = scsipi_fixture;

// Sends commands through the mid-layer to a memory adapter and compares the bytes the adapter
// logged for the unit addressed. The usual path is make_periph, a command call, then a look at
// a.unit(...).cmds, whose last entry is the newest command. The channel's bus type decides how a
// command is laid out, so the ATAPI test swaps in this table and later puts scsi_bustype back. The
// tests of inquiry matching, string cleaning and type names call plain functions and send nothing.
const scsipi_bustype test_atapi_bustype = {
    .bustype_type = SCSIPI_BUSTYPE_ATAPI,
    .bustype_cmd = atapi_scsipi_cmd,
    .bustype_interpret_sense = atapi_interpret_sense,
    .bustype_printaddr = atapi_print_addr,
    .bustype_kill_pending = scsi_kill_pending,
};

TEST_F(scsipi_bustype_test, scsi_units_before_scsi3_take_the_lun_in_byte_1) {
    struct lun_case { int version; uint8_t want_byte1; };
    // Lun 3 shifted left by 5 gives 0x60. The 0x01 is already in byte 1 of the command and has to
    // survive when the lun is merged in.
    const lun_case cases[] = {{2, 0x60 | 0x01}, {1, 0x60 | 0x01}, {3, 0x01}, {5, 0x01}};
    for (const auto& c : cases) {
        scsipi_periph* p = make_periph(1, 3);
        p->version = c.version;
        // The log belongs to the adapter's unit, not to the periph, so it outlives the periph of
        // the previous pass.
        a.unit(1, 3).cmds.clear();
        uint8_t cmd[6] = {SCSI_START_STOP, 0x01, 0, 0, 1, 0};
        ASSERT_EQ(scsipi_command(p, cmd, 6, nullptr, 0, 0, 1000, nullptr, 0), 0);
        ASSERT_EQ(a.unit(1, 3).cmds.size(), 1u);
        EXPECT_EQ(a.unit(1, 3).cmds[0][1], c.want_byte1) << "version " << c.version;
        EXPECT_EQ(a.unit(1, 3).cmds[0].size(), 6u);
        // Frees the address for the next pass. The pointer stays in the fixture's list and
        // TearDown still stops its timer, so the record must remain valid memory.
        scsipi_remove_periph(&a.chan, p);
    }
}

TEST_F(scsipi_bustype_test, atapi_packets_are_12_or_16_bytes_whatever_the_command) {
    a.chan.bustype = &test_atapi_bustype;
    scsipi_periph* p = make_periph(0, 0);
    // 0xff in byte 1 would expose a changed lun field, and 0x77 in the last byte shows that all
    // ten bytes were copied.
    uint8_t cmd[10] = {SCSI_READ_10, 0xff, 0, 0, 0, 0, 0, 0, 1, 0x77};
    uint8_t d[512];
    ASSERT_EQ(scsipi_command(p, cmd, 10, d, 512, 0, 1000, nullptr, XFER_DATA_IN), 0);
    std::vector<uint8_t> want(cmd, cmd + 10);
    // The two bytes past the 10-byte command must go out as zeros.
    want.resize(12, 0);
    EXPECT_EQ(a.unit(0).cmds.back(), want);   // byte 1 untouched: no lun bits on ATAPI
    p->cap |= CAP_CMD16;
    ASSERT_EQ(scsipi_command(p, cmd, 10, d, 512, 0, 1000, nullptr, XFER_DATA_IN), 0);
    EXPECT_EQ(a.unit(0).cmds.back().size(), 16u);
    // The mode commands carry the length's high byte in byte 3 on ATAPI only.
    std::vector<uint8_t> page(300);
    (void)scsipi_mode_sense(p, 0x08, 0x2a, page.data(), 300, 0, 0, 1000);
    // 300 is 0x12c, so byte 3 carries 1 and byte 4 carries 0x2c.
    EXPECT_EQ(a.unit(0).cmds.back()[3], 1);
    EXPECT_EQ(a.unit(0).cmds.back()[4], 300 & 0xff);
    a.chan.bustype = &scsi_bustype;
    (void)scsipi_mode_sense(p, 0x08, 0x2a, page.data(), 300, 0, 0, 1000);
    EXPECT_EQ(a.unit(0).cmds.back()[3], 0);
}

TEST_F(scsipi_bustype_test, ready_made_commands_and_the_quirks_that_skip_them) {
    scsipi_periph* p = make_periph(1);
    // A skip_quirk of 0 means that no quirk suppresses the command.
    struct cmd_case {
        const char* name;
        std::function<int()> run;
        uint8_t opcode;
        int skip_quirk;
    };
    // The lambdas capture p by reference and read its quirks when run, so one entry serves both
    // passes of the loop below.
    const cmd_case cases[] = {
        {"test unit ready", [&] { return scsipi_test_unit_ready(p, 0); }, SCSI_TEST_UNIT_READY, QUIRK_NO_TUR},
        {"prevent", [&] { return scsipi_prevent(p, 1, 0); }, SCSI_PREVENT_ALLOW, QUIRK_NO_DOOR_LOCK},
        {"start", [&] { return scsipi_start(p, 1, 0); }, SCSI_START_STOP, QUIRK_NO_START_UNIT},
        {"change definition", [&] { return scsi_change_def(p, 0); }, SCSI_CHANGE_DEFINITION, 0},
    };
    // Each entry runs first without quirks, where exactly one command must reach the unit. It then
    // runs with its quirk set, where the call must report success and send nothing.
    for (const auto& c : cases) {
        a.unit(1).cmds.clear();
        p->quirks = 0;
        int r = c.run();
        ASSERT_EQ(a.unit(1).cmds.size(), 1u) << c.name;
        EXPECT_EQ(a.unit(1).cmds[0][0], c.opcode) << c.name;
        if (c.opcode != SCSI_CHANGE_DEFINITION) {
            EXPECT_EQ(r, 0) << c.name;
        }
        if (c.skip_quirk == 0) continue;
        p->quirks = c.skip_quirk;
        a.unit(1).cmds.clear();
        EXPECT_EQ(c.run(), 0) << c.name;
        EXPECT_TRUE(a.unit(1).cmds.empty()) << c.name;
    }
    p->quirks = 0;
    // Left over from the first "prevent" run; the quirk run sent nothing that could have undone
    // it.
    EXPECT_TRUE(a.unit(1).prevented);
    // Timeouts follow the start bit.
    a.mode = completion::held;
    start_completion_thread(&a.chan);
    (void)scsipi_start(p, 1, XFER_ASYNC);
    ASSERT_EQ(a.held.size(), 1u);
    EXPECT_EQ(a.held[0]->timeout, 60000);
    a.release();
    (void)scsipi_start(p, 0, XFER_ASYNC);
    // Index 0 holds the second command because release emptied the list.
    EXPECT_EQ(a.held[0]->timeout, 10000);
    a.release();
}

TEST_F(scsipi_bustype_test, size_is_the_last_block_plus_one_or_zero_with_a_message) {
    scsipi_periph* p = make_periph(1);
    // Replaces the 64-block disk that make_periph set up. The last block is 12344, and adding one
    // gives the size.
    a.unit(1).make_disk(12345);
    EXPECT_EQ(scsipi_size(p, 0), 12345u);
    a.unit(1).medium = false;
    // XFER_SILENT does not suppress this line, and it must be the only one printed.
    std::string out = output_of([&] { EXPECT_EQ(scsipi_size(p, XFER_SILENT), 0u); });
    EXPECT_EQ(out, "probe(memscsi0:0:1:0): could not get size\n");
    EXPECT_EQ(a.unit(1).cmds.back()[0], SCSI_READ_CAPACITY);
    EXPECT_TRUE(a.unit(1).controls.back() & XFER_DATA_ONSTACK);
}

TEST_F(scsipi_bustype_test, no_transfer_record_fails_the_command_and_its_buffer) {
    scsipi_periph* p = make_periph(1, 0, 1);
    // Takes the unit's single opening, so the command below finds no record and, with
    // XFER_NOSLEEP, may not wait for one.
    scsipi_xfer* hog = scsipi_get_xs(p, XFER_NOSLEEP);
    test_buf tb;
    uint8_t cmd[6] = {SCSI_TEST_UNIT_READY};
    EXPECT_EQ(scsipi_command(p, cmd, 6, nullptr, 0, 0, 1000, &tb.b, XFER_NOSLEEP), 12);
    // The buffer has to be finished as well as the call failed, or whoever waits on the buffer
    // would never wake.
    EXPECT_TRUE(tb.b.b_flags & B_DONE);
    EXPECT_TRUE(tb.b.b_flags & B_ERROR);
    EXPECT_EQ(tb.b.b_error, 12);
    scsipi_put_xs(hog);
}

struct row {
    // Must stay the first member: scsipi_inqmatch gets only the table's base and stride, and so
    // finds each pattern at the start of its entry.
    scsipi_inquiry_pattern pattern;
    int id;
};

TEST_F(scsipi_bustype_test, inqmatch_takes_the_longest_strings_and_the_first_of_equals) {
    const row rows[] = {
        {{5, 1, "VEND", "", ""}, 1},
        {{5, 1, "VEND", "PRODUCT X       ", ""}, 2},
        {{5, 1, "VEND", "PRODUCT X       ", ""}, 3},          // equal to 2: 2 wins
        {{5, 0, "VEND", "PRODUCT X       ", "1.0"}, 4},       // fixed: no match
        {{0, 1, "VEND", "PRODUCT X       ", "1.0"}, 5},       // other type
        {{5, 1, "", "", "1.0"}, 6},
        {{5, 1, "VENDOR", "", ""}, 7},                         // longer than the unit's
    };
    struct match_case { const char* vendor; const char* product; const char* rev; int want_id; int want_pri; };
    // A match scores 2 plus the lengths of the strings it matched: 2 + 4 + 16 = 22 for vendor and
    // product, 2 + 3 = 5 for a revision alone. Rows 2 and 3 both reach 22, so a later row must
    // score strictly more to win.
    const match_case cases[] = {
        {"VEND    ", "PRODUCT X       ", "2.0", 2, 2 + 4 + 16},
        {"VEND    ", "OTHER           ", "2.0", 1, 6},
        {"ACME    ", "THING           ", "1.0", 6, 5},
        {"ACME    ", "THING           ", "2.0", 0, 0},
    };
    for (const auto& c : cases) {
        scsipi_inquiry_pattern pat{5, 1, c.vendor, c.product, c.rev};
        // Starts at -1 so that the 0 expected for "no match" has to be written by the call.
        int pri = -1;
        // The 7 is the number of rows and has to change with the table.
        const auto* best = static_cast<const row*>(scsipi_inqmatch(&pat, rows, 7, sizeof rows[0], &pri));
        EXPECT_EQ(best != nullptr ? best->id : 0, c.want_id) << c.vendor << c.product;
        EXPECT_EQ(pri, c.want_pri) << c.vendor << c.product;
    }
}

TEST_F(scsipi_bustype_test, strvis_trims_escapes_and_stops_at_the_room_left) {
    struct vis_case { std::vector<uint8_t> src; int dlen; const char* want; };
    // An escape is written whole or not at all. With room for 5, "ABC" plus a two-character
    // backslash and the terminator would need 6, so output ends at "ABC". In the fourth case 0x80
    // needs four characters and does not fit; output stops there, although the Y after it would
    // have fitted.
    const vis_case cases[] = {
        {{' ', ' ', 'A', 'B', 'C', '\\', 'D', ' '}, 8, "ABC\\\\D"},
        {{' ', ' ', 'A', 'B', 'C', '\\', 'D', ' '}, 5, "ABC"},
        {{0, 0xff, 'X', 0x01, 'Y', 0, 0xff, ' '}, 16, "X\\001Y"},
        {{'X', 0x80, 'Y'}, 5, "X"},
        {{' ', ' '}, 4, ""},
        {{'A', 'B'}, 1, ""},
    };
    for (const auto& c : cases) {
        char dst[32];
        // Filling the array first means that the terminator must come from the call.
        memset(dst, '#', sizeof dst);
        scsipi_strvis(dst, c.dlen, c.src.data(), static_cast<int>(c.src.size()));
        EXPECT_STREQ(dst, c.want);
        EXPECT_LT(strlen(dst), static_cast<size_t>(c.dlen));
    }
}

TEST_F(scsipi_bustype_test, device_type_names_never_panic) {
    struct dt { int type; const char* name; };
    // 200 lies outside the five-bit type field and still has to give a name.
    const dt cases[] = {{0, "direct"}, {5, "cdrom"}, {10, "graphic arts pre-press"}, {11, "graphic arts pre-press"},
                        {16, "unknown"}, {17, "object-based storage"}, {18, "unknown"}, {30, "unknown"},
                        {31, "no device"}, {200, "unknown"}};
    for (const auto& c : cases) EXPECT_STREQ(scsipi_dtype(c.type), c.name) << c.type;
}
}  // namespace
