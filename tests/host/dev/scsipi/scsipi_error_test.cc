// Error recovery: the sense interpreter, the mapping of adapter results, QUEUE FULL, the
// ATAPI short sense, transfer-mode events and the period conversions.
#include "tests/host/dev/scsipi/scsipi_fixture.h"

#include "core/kern_clock.h"
#include "dev/scsipi/scsipi_all.h"

using namespace scsipi_test;

namespace {
using scsipi_error = scsipi_fixture;

// Feeds prepared sense data and adapter results to the recovery code and checks the returned code,
// the console text and the effect on the unit together. Most tests take a transfer with
// scsipi_get_xs, fill in its error, status or sense, call the interpreter or mapper directly and
// give the record back with scsipi_put_xs. Positive results are error numbers, 0 is success and -3
// asks for a retry. One test sends a real command through the adapter to see the retry happen. The
// last ones cover rate conversions and the channel events that change transfer modes and openings.
struct sense_case {
    const char* name;
    uint8_t code, key, asc, ascq;
    bool removable;
    uint32_t flags;
    int want;
    const char* printed;                   // after the address prefix; "" for nothing
    bool media_loaded_after;
};

TEST_F(scsipi_error, interpret_sense_by_key_and_flags) {
    // In the old-format rows the code byte is the whole error, so key, asc and ascq stay 0: 0x20
    // gives 22 and 0x25 gives 13, both without a message. Unit attention depends on the unit: asc
    // 0x28 fails with 5 on a removable one but is retried on a fixed one.
    const sense_case cases[] = {
        {"soft error", 0x70, 1, 0, 0, false, 0, 0, "soft error (corrected)\n", true},
        {"not ready, no medium, silent", 0x70, 2, 0x3a, 0, true, XFER_SILENT_NODEV, 19, "", false},
        {"not ready, no medium", 0x70, 2, 0x3a, 0, true, 0, 19, "not ready\n", false},
        {"not ready ignored", 0x70, 2, 0x04, 1, false, XFER_IGNORE_NOT_READY, 0, "", true},
        {"power-on reset, removable", 0x70, 6, 0x29, 0, true, 0, -3, "", true},
        {"medium change, removable", 0x70, 6, 0x28, 0, true, 0, 5, "unit attention\n", false},
        {"medium change, ignored", 0x70, 6, 0x28, 0, true, XFER_IGNORE_MEDIA_CHANGE, -3, "", false},
        {"unit attention, fixed", 0x70, 6, 0x28, 0, false, 0, -3, "", true},
        {"illegal request", 0x70, 5, 0x20, 0, false, 0, 22, "illegal request\n", true},
        {"unit not supported while probing", 0x70, 5, 0x25, 0, false, XFER_DISCOVERY, 22, "", true},
        {"illegal request ignored", 0x70, 5, 0x20, 0, false, XFER_IGNORE_ILLEGAL_REQUEST, 0, "", true},
        {"write protect", 0x70, 7, 0x27, 0, false, 0, 30, "readonly device\n", true},
        {"blank check", 0x70, 8, 0, 0, false, 0, 0, "no data found\n", true},
        {"aborted", 0x70, 11, 0, 0, false, 0, -3, "command aborted\n", true},
        {"volume overflow", 0x70, 13, 0, 0, false, 0, 28, "volume overflow\n", true},
        {"medium error", 0x70, 3, 0x11, 0, false, 0, 5, "medium error\n", true},
        {"old format 0", 0x00, 0, 0, 0, false, 0, 0, "", true},
        {"old format 4, removable", 0x04, 0, 0, 0, true, 0, 5, "", false},
        {"old format 0x20", 0x20, 0, 0, 0, false, 0, 22, "", true},
        {"old format 0x25", 0x25, 0, 0, 0, false, 0, 13, "", true},
        {"unknown format", 0x10, 0, 0, 0, false, 0, 5, "Sense Error Code 0x10\n", true},
    };
    scsipi_periph* p = make_periph(1);
    for (const auto& c : cases) {
        // Assigned whole in each pass, with the loaded flag set, so that a flag cleared by one
        // case cannot leak into the next.
        p->flags = PF_MEDIA_LOADED | (c.removable ? PF_REMOVABLE : 0);
        scsipi_xfer* xs = scsipi_get_xs(p, XFER_NOSLEEP | c.flags);
        xs->cmd = xs->cmd_store;
        xs->cmd_store[0] = SCSI_READ_10;
        // Starts with nothing transferred, so the soft-error case can show that the interpreter
        // clears the residue.
        xs->data_len = xs->resid = 512;
        xs->sense.response_code = c.code;
        xs->sense.flags = c.key;
        xs->sense.asc = c.asc;
        xs->sense.ascq = c.ascq;
        int got = 0;
        std::string out = output_of([&] { got = scsipi_interpret_sense(xs); });
        EXPECT_EQ(got, c.want) << c.name;
        // A case with text expects the address prefix in front of it; one without expects no
        // output at all, not even the prefix.
        EXPECT_EQ(out, *c.printed ? std::string("probe(memscsi0:0:1:0): ") + c.printed : "") << c.name;
        EXPECT_EQ((p->flags & PF_MEDIA_LOADED) != 0, c.media_loaded_after) << c.name;
        // The old-format rows also have key 0, so the code must be tested too. In this table the
        // soft error is the one row that gets here.
        if (c.key <= 1 && c.code == 0x70) {
            EXPECT_EQ(xs->resid, 0) << c.name;
        }
        scsipi_put_xs(xs);
    }
}

TEST_F(scsipi_error, sense_messages_show_information_and_only_the_bytes_the_area_holds) {
    scsipi_periph* p = make_periph(1);
    scsipi_xfer* xs = scsipi_get_xs(p, XFER_NOSLEEP);
    xs->cmd = xs->cmd_store;
    xs->cmd_store[0] = SCSI_WRITE_10;
    xs->retries = 2;
    auto* raw = reinterpret_cast<uint8_t*>(&xs->sense);
    // The 0x80 bit marks the information field as valid, which is what lets its value appear in
    // the message.
    xs->sense.response_code = 0x80 | 0x70;
    xs->sense.flags = SKEY_ABORTED_COMMAND;
    scsipi_put_be32(xs->sense.info, 0x1234);
    // Claims far more bytes than the sense area has; the output must stop at the area's end, byte
    // 31.
    xs->sense.extra_len = 255;
    // Each byte holds its own offset, so the dump shows which bytes were printed. Bytes 0 to 7
    // keep the fields set above.
    for (int i = 8; i < 32; ++i) raw[i] = static_cast<uint8_t>(i);
    std::string out = output_of([&] { EXPECT_EQ(scsipi_interpret_sense(xs), -3); });
    std::string want = "probe(memscsi0:0:1:0): command aborted, retrying, cmd 0x2a, info 0x1234, data =";
    // Offsets 8 to 31 make 24 bytes, from 08 to 1f.
    for (int i = 8; i < 32; ++i) {
        char b[8];
        snprintf(b, sizeof b, " %02x", i);
        want += b;
    }
    EXPECT_EQ(out, want + "\n");
    // A deferred medium error with a valid information field.
    xs->sense.response_code = 0x80 | 0x71;
    // Response code 0x71 means a deferred error, reported on its own line first. The information
    // field still holds 0x1234, which is 4660 in decimal.
    xs->sense.flags = SKEY_MEDIUM_ERROR;
    // Bytes 8 to 31 are still filled, but a length of 0 keeps them out of the message.
    xs->sense.extra_len = 0;
    out = output_of([&] { EXPECT_EQ(scsipi_interpret_sense(xs), 5); });
    EXPECT_EQ(out, "probe(memscsi0:0:1:0):  DEFERRED ERROR, key = 0x3\n"
                   "probe(memscsi0:0:1:0): medium error, info = 4660 (decimal)\n");
    // Blank check: the information is the requested size.
    xs->sense.response_code = 0x80 | 0x70;
    xs->sense.flags = SKEY_BLANK_CHECK;
    scsipi_put_be32(xs->sense.info, 7);
    out = output_of([&] { EXPECT_EQ(scsipi_interpret_sense(xs), 0); });
    EXPECT_EQ(out, "probe(memscsi0:0:1:0): no data found, requested size: 7 (decimal)\n");
    // The unit driver's hook answers first.
    p->periphsw = &logging_sw;
    // Until now the hook answered -2, which lets the generic interpretation go on. With 16 it
    // decides the result itself: the same sense data returned 0 just above.
    drv_log.error_answer = 16;
    EXPECT_EQ(scsipi_interpret_sense(xs), 16);
    scsipi_put_xs(xs);
}

// retries_after shows which results use up a retry and which leave the count alone.
struct map_case {
    const char* name;
    int error;
    uint8_t status;
    int retries;
    uint32_t flags;
    int want;
    int retries_after;
    const char* printed;
};

TEST_F(scsipi_error, adapter_results_map_to_errors_and_retries) {
    // A timeout takes one retry, 2 to 1, and fails with 5 once none is left. A requeue returns -3
    // even at 0 retries, because the command is to be sent again without being charged for it. A
    // reset that hits a REQUEST SENSE returns 4 and is not retried here.
    const map_case cases[] = {
        {"none", XERR_NONE, 0, 2, 0, 0, 2, ""},
        {"driver error", XERR_DRIVER_ERROR, 0, 2, 0, 5, 2, "generic HBA error\n"},
        {"selection timeout", XERR_SELTIMEOUT, 0, 2, 0, 5, 2, ""},
        {"timeout, retries left", XERR_TIMEOUT, 0, 2, 0, -3, 1, ""},
        {"timeout, none left", XERR_TIMEOUT, 0, 0, 0, 5, 0, ""},
        {"reset, retries left", XERR_RESET, 0, 1, 0, -3, 0, ""},
        {"reset of a REQUEST SENSE", XERR_RESET, 0, 1, XFER_REQSENSE | XFER_URGENT, 4, 1, ""},
        {"requeue uses no retry", XERR_REQUEUE, 0, 0, 0, -3, 0, ""},
        {"busy, none left", XERR_BUSY, 0, 0, 0, 16, 0, ""},
        {"busy, polled: waits a second", XERR_BUSY, 0, 1, XFER_POLL, -3, 0, ""},
        {"resource shortage", XERR_RESOURCE_SHORTAGE, 0, 0, 0, 16, 0, "adapter resource shortage\n"},
        {"invalid code", 12, 0, 0, 0, 5, 0, "invalid return code from adapter: 12\n"},
    };
    scsipi_periph* p = make_periph(1, 0, 4);
    for (const auto& c : cases) {
        scsipi_xfer* xs = scsipi_get_xs(p, XFER_NOSLEEP | c.flags);
        xs->error = c.error;
        // Status 0 keeps the busy rows on the plain busy path; a QUEUE FULL status with the same
        // error changes the openings instead.
        xs->scsi_status = c.status;
        xs->retries = c.retries;
        int got = 0;
        std::string out = output_of([&] { got = scsipi_map_error(xs); });
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(xs->retries, c.retries_after) << c.name;
        EXPECT_EQ(out, *c.printed ? std::string("probe(memscsi0:0:1:0): ") + c.printed : "") << c.name;
        scsipi_put_xs(xs);
    }
    // The polled busy row waits in place, so no freeze count may be left behind.
    EXPECT_EQ(p->freeze, 0);
}

TEST_F(scsipi_error, busy_with_a_thread_freezes_the_unit_for_a_second) {
    scsipi_periph* p = make_periph(1, 0, 4);
    // With a completion thread running, the wait becomes a freeze ended by a timer instead of a
    // delay in the caller.
    start_completion_thread(&a.chan);
    scsipi_xfer* xs = scsipi_get_xs(p, XFER_NOSLEEP);
    xs->error = XERR_BUSY;
    // Enough for both busy results below, which use one retry each.
    xs->retries = 3;
    EXPECT_EQ(scsipi_map_error(xs), -3);
    EXPECT_EQ(p->freeze, 1);
    EXPECT_TRUE(callout_pending(&p->timer));
    // A second busy while the timer runs does not freeze again.
    EXPECT_EQ(scsipi_map_error(xs), -3);
    // A second freeze would leave the count at 1 after the single timer expires, and the unit
    // would stay stopped.
    EXPECT_EQ(p->freeze, 1);
    // hz ticks are one second: the timer thaws the unit and asks the thread to restart the queue.
    hosted::clock_tick(hz);
    EXPECT_EQ(p->freeze, 0);
    EXPECT_TRUE(a.chan.thread_requests & CT_KICK);
    // Lets the completion thread run and consume the request.
    hosted::fibers_run();
    EXPECT_EQ(a.chan.thread_requests, 0);
    scsipi_put_xs(xs);
}

TEST_F(scsipi_error, queue_full_lowers_the_openings_but_never_below_one) {
    struct qf_case { int active, openings, want; bool message; };
    // The new limit is one less than the active count, since the refused command is among them: 3
    // active gives 2. With 1 active the result would be 0, which is raised to 1 and reported.
    const qf_case cases[] = {{1, 4, 1, true}, {3, 4, 2, false}, {4, 4, 3, false}, {1, 1, 1, true}};
    for (const auto& c : cases) {
        scsipi_periph* p = make_periph(1, 0, c.openings);
        scsipi_xfer* xs = scsipi_get_xs(p, XFER_NOSLEEP);
        // Simulates a fuller queue; just one transfer has really been taken.
        p->active = c.active;
        xs->error = XERR_BUSY;
        xs->scsi_status = SCSI_QUEUE_FULL;
        std::string out = output_of([&] { EXPECT_EQ(scsipi_map_error(xs), -3); });
        EXPECT_EQ(p->openings, c.want) << c.active << "/" << c.openings;
        // The message names the computed 0, although the unit keeps one opening.
        EXPECT_EQ(out, c.message ? "probe(memscsi0:0:1:0): QUEUE FULL resulted in 0 openings\n" : "");
        // Restores the true count before the record goes back, or the accounting would be wrong.
        p->active = 1;
        scsipi_put_xs(xs);
        scsipi_remove_periph(&a.chan, p);
    }
}

TEST_F(scsipi_error, a_power_on_reset_is_retried_silently_on_the_way_through) {
    scsipi_periph* p = make_periph(1);
    p->flags |= PF_REMOVABLE | PF_MEDIA_LOADED;
    // Scripts a single answer, so the first command fails with this sense and its retry succeeds.
    a.script(1, 0, {.error = XERR_SENSE, .status = SCSI_CHECK, .key = SKEY_UNIT_ATTENTION, .asc = 0x29});
    uint8_t d[512];
    uint8_t cmd[10] = {SCSI_READ_10, 0, 0, 0, 0, 1, 0, 0, 1, 0};
    std::string out = output_of([&] {
        EXPECT_EQ(scsipi_command(p, cmd, sizeof cmd, d, 512, 2, 1000, nullptr, XFER_DATA_IN), 0);
    });
    EXPECT_EQ(out, "");
    // The original command and one retry.
    EXPECT_EQ(a.unit(1).cmds.size(), 2u);
    // Unlike a medium change (asc 0x28), a reset leaves the medium marked as loaded.
    EXPECT_TRUE(p->flags & PF_MEDIA_LOADED);
    // Any freeze taken during recovery has to be matched by a thaw.
    EXPECT_EQ(p->freeze, 0);
}

// reg is the ATA error register: the sense key in the upper four bits, error bits in the lower
// four.
struct short_case { const char* name; uint8_t reg; uint32_t flags; int want; const char* printed; };

TEST_F(scsipi_error, atapi_short_sense_by_key_and_error_bits) {
    // 0x06 has two error bits set, and the abort bit 0x04 decides the result. 0x94 holds key 9,
    // which has no message of its own, so the whole register is printed in decimal: 148.
    // XFER_SILENT changes the result too: an illegal request then gives 5 instead of 22.
    const short_case cases[] = {
        {"no error", 0x00, 0, 0, ""},
        {"illegal length", 0x01, 0, 5, "ATA illegal length indication\n"},
        {"overflow and abort: abort wins", 0x06, 0, -3, "ATA command aborted\n"},
        {"soft error", 0x10, 0, 0, "soft error (corrected)\n"},
        {"not ready", 0x20, 0, 5, "not ready\n"},
        {"not ready ignored", 0x20, XFER_IGNORE_NOT_READY, 0, ""},
        {"medium error", 0x30, 0, 5, "medium error\n"},
        {"illegal request", 0x50, 0, 22, "illegal request\n"},
        {"illegal request, silent", 0x50, XFER_SILENT, 5, ""},
        {"unit attention, removable", 0x60, 0, 5, "unit attention\n"},
        {"readonly", 0x70, 0, 30, "readonly device\n"},
        {"aborted", 0xb0, 0, -3, "command aborted\n"},
        {"unknown key", 0x94, 0, 5, "unknown error code 148\n"},
    };
    // A copy, so the shared SCSI table stays unchanged while the channel uses ATAPI sense handling
    // and addresses, which print no lun.
    scsipi_bustype bt = scsi_bustype;
    bt.bustype_type = SCSIPI_BUSTYPE_ATAPI;
    bt.bustype_interpret_sense = atapi_interpret_sense;
    bt.bustype_printaddr = atapi_print_addr;
    a.chan.bustype = &bt;
    scsipi_periph* p = make_periph(0);
    for (const auto& c : cases) {
        p->flags = PF_REMOVABLE | PF_MEDIA_LOADED;
        scsipi_xfer* xs = scsipi_get_xs(p, XFER_NOSLEEP | c.flags);
        xs->error = XERR_SHORTSENSE;
        // A short sense carries its register value in the first byte of the sense area.
        xs->sense.response_code = c.reg;
        xs->data_len = xs->resid = 2048;
        int got = 0;
        std::string out = output_of([&] { got = atapi_interpret_sense(xs); });
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(out, *c.printed ? std::string("probe(memscsi0:0:0): ") + c.printed : "") << c.name;
        scsipi_put_xs(xs);
    }
}

TEST_F(scsipi_error, period_factor_and_rate_conversions) {
    struct conv { int factor, period, khz; };
    // Periods are in tenths of a nanosecond. Factor 25 follows the general rule of 4 ns per step,
    // giving 1000, while 9 to 12 have fixed values: 12 is 500, not 480. The rate is 10,000,000
    // divided by the period, so 303 gives 33003 kHz.
    const conv cases[] = {{9, 125, 80000}, {10, 250, 40000}, {11, 303, 33003}, {12, 500, 20000}, {25, 1000, 10000}};
    for (const auto& c : cases) {
        EXPECT_EQ(scsipi_sync_factor_to_period(c.factor), c.period) << c.factor;
        EXPECT_EQ(scsipi_sync_factor_to_freq(c.factor), c.khz) << c.factor;
    }
    struct back { int period, factor; };
    // A period between two table entries takes the slower one: 260 lies between 250 and 303 and
    // becomes 11. One shorter than the fastest entry still gives 9. Beyond the table the rule is
    // period / 40, so 600 gives 15.
    const back backs[] = {{100, 9}, {125, 9}, {260, 11}, {303, 11}, {500, 12}, {600, 15}, {1000, 25}};
    for (const auto& b : backs) EXPECT_EQ(scsipi_sync_period_to_factor(b.period), b.factor) << b.period;
}

TEST_F(scsipi_error, transfer_mode_events_store_and_print_the_mode_once) {
    scsipi_periph* p = make_periph(2, 0);
    // A second lun on the same target with fewer capabilities. The event names just the target, so
    // both units receive it and each keeps what it supports.
    scsipi_periph* p1 = make_periph(2, 1);
    device d{};
    strcpy(d.dev_name, "tdisk0");
    p->dev = &d;
    p->cap = CAP_SYNC | CAP_WIDE16 | CAP_TAGGED;
    p1->cap = CAP_SYNC;
    struct mode_case { scsipi_xfer_mode xm; const char* printed; };
    // The second entry repeats the first and must print nothing. In the third, factor 12 is 20
    // MHz, which makes 40 MB/s on the 16-bit unit and 20 MB/s on the 8-bit one.
    const mode_case cases[] = {
        {{2, CAP_SYNC, 25, 15}, "tdisk0: sync (100.0ns offset 15), 8-bit (10.000MB/s) transfers\n"
                                 "probe: sync (100.0ns offset 15), 8-bit (10.000MB/s) transfers\n"},
        {{2, CAP_SYNC, 25, 15}, ""},
        {{2, CAP_SYNC | CAP_WIDE16 | CAP_TAGGED, 12, 8},
         "tdisk0: sync (50.0ns offset 8), 16-bit (40.000MB/s) transfers, tagged queueing\n"
         "probe: sync (50.0ns offset 8), 8-bit (20.000MB/s) transfers\n"},
        {{2, CAP_WIDE16, 12, 8}, "tdisk0: async, 16-bit transfers\n"
                                 "probe: async, 8-bit transfers\n"},
    };
    for (const auto& c : cases) {
        scsipi_xfer_mode xm = c.xm;
        std::string out = output_of([&] { scsipi_async_event(&a.chan, ASYNC_XFER_MODE, &xm); });
        EXPECT_EQ(out, c.printed);
    }
    EXPECT_TRUE(p->flags & PF_MODE_VALID);
    // The last event had no CAP_SYNC, so its factor 12 must not be stored.
    EXPECT_EQ(p->period, 0);
    // A slow rate shows in KB/s.
    p->mode = CAP_SYNC;
    // Factor 255 is 1020 ns, and 10,000,000 / 10200 is 980, below the 1000 needed for MB/s.
    p->period = 255;
    EXPECT_EQ(output_of([&] { scsipi_print_xfer_mode(p); }), "tdisk0: sync (1020.0ns offset 0), 8-bit (980KB/s) transfers\n");
    // The device is a local variable, so the unit must let go of it before the test returns.
    p->dev = nullptr;
}

TEST_F(scsipi_error, max_openings_events_lower_always_and_raise_only_when_allowed) {
    scsipi_periph* p0 = make_periph(1, 0, 8);
    scsipi_periph* p1 = make_periph(1, 1, 8);
    // Lun -1 addresses all units of target 1, so both drop from 8 to 4.
    scsipi_max_openings mo{1, -1, 4};
    scsipi_async_event(&a.chan, ASYNC_MAX_OPENINGS, &mo);
    EXPECT_EQ(p0->openings, 4);
    EXPECT_EQ(p1->openings, 4);
    // Aimed at lun 1 alone. It is ignored at first and takes effect once PF_GROW_OPENINGS is set,
    // with 300 cut to the limit.
    mo = {1, 1, 300};
    scsipi_async_event(&a.chan, ASYNC_MAX_OPENINGS, &mo);
    EXPECT_EQ(p1->openings, 4);
    p1->flags |= PF_GROW_OPENINGS;
    scsipi_async_event(&a.chan, ASYNC_MAX_OPENINGS, &mo);
    EXPECT_EQ(p1->openings, SCSIPI_MAX_OPENINGS);   // never beyond the tag space
    EXPECT_EQ(p0->openings, 4);
}
}  // namespace
