// The mass-storage driver over the memory host controller with the Bulk-Only disk model:
// umass attaches it with a scsibus and sd below, and the transport's recovery, the residue
// rules and the adapter's work-arounds are driven through it.
#include "tests/host/dev/usb/umass/umass_fixture.h"

using namespace usbtest;
using namespace umasstest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace umasstest {
std::vector<int> done_errors;
}

extern "C" {
uint32_t boot_flags;
void __wrap__Z5delayj(uint32_t) {}
void __real__Z11scsipi_doneP11scsipi_xfer(scsipi_xfer* xs);
void __wrap__Z11scsipi_doneP11scsipi_xfer(scsipi_xfer* xs) {
    done_errors.push_back(xs->error);
    __real__Z11scsipi_doneP11scsipi_xfer(xs);
}
}

cfdata config_table[10];
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}

namespace {
TEST_F(umass_test, bulk_only_disk_attaches_with_scsibus_and_sd) {
    bbb_disk d;
    attach(d);
    const std::string& text = hosted::console_text();
    EXPECT_THAT(text, HasSubstr("umass0 at uhub0 port 1 configuration 1 interface 0\n"));
    EXPECT_THAT(text, HasSubstr("umass0: using SCSI over Bulk-Only\n"));
    EXPECT_THAT(text, HasSubstr("scsibus0 at umass0: 2 targets, 1 luns per target\n"));
    EXPECT_THAT(text, HasSubstr("sd0 at scsibus0 target 1 lun 0: <MIRAST, USB STICK, 0.01>"));
    ASSERT_NE(sd(), nullptr);
    ASSERT_FALSE(d.cbws.empty());
    // Tags count up by one per wrapper; every wrapper is for LUN 0.
    for (size_t i = 1; i < d.cbws.size(); ++i) EXPECT_EQ(le32(&d.cbws[i][4]), le32(&d.cbws[i - 1][4]) + 1);
    EXPECT_EQ(le32(&d.cbws.back()[4]) + 1, umass_next_tag());
    EXPECT_EQ(d.resets, 0);
    EXPECT_EQ(umass()->sc_busquirks & UMASS_PQUIRK_ALWAYS, UMASS_PQUIRK_ALWAYS);
    EXPECT_EQ(channel()->default_quirks & int(UMASS_PQUIRK_ALWAYS), int(UMASS_PQUIRK_ALWAYS));
}

TEST_F(umass_test, reads_and_writes_move_the_image) {
    bbb_disk d;
    attach(d);
    ASSERT_NE(sd(), nullptr);
    bytes data(8 * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x5a ^ i);
    EXPECT_EQ(command({0x2a, 0, 0, 0, 0, 10, 0, 0, 8, 0}, data.data(), int(data.size()), XFER_DATA_OUT), 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), d.image.begin() + 10 * 512));
    bytes back(8 * 512, 0);
    EXPECT_EQ(command({0x28, 0, 0, 0, 0, 10, 0, 0, 8, 0}, back.data(), int(back.size()), XFER_DATA_IN), 0);
    EXPECT_EQ(back, data);
    // Polled: the whole command (here an INQUIRY) is over before the request entry returns.
    uint8_t inq[36] = {};
    EXPECT_EQ(command({SCSI_INQUIRY, 0, 0, 0, 36, 0}, inq, 36, XFER_DATA_IN | XFER_POLL), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inq + 8), 8), "MIRAST  ");
    EXPECT_EQ(hc->sc->sc_bus.use_polling, 0) << "polling ends with the polled command";
}

TEST_F(umass_test, a_polled_command_is_ended_by_polling_the_bus) {
    // Completions wait for the bus's poll: the command and its sense fetch run only because
    // the adapter polls before its request entry returns.
    bbb_disk d;
    attach(d);
    ASSERT_NE(sd(), nullptr);
    hc->mode = completion::polled;
    uint8_t inq[36] = {};
    EXPECT_EQ(command({SCSI_INQUIRY, 0, 0, 0, 36, 0}, inq, 36, XFER_DATA_IN | XFER_POLL), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inq + 16), 9), "USB STICK");
    done_errors.clear();
    (void)command({0x5a, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, XFER_POLL | XFER_SILENT);
    EXPECT_EQ(done_errors, std::vector<int>{XERR_SENSE});
    EXPECT_EQ(hc->sc->sc_bus.use_polling, 0);
    EXPECT_EQ(umass()->transfer_state, TSTATE_IDLE);
    hc->mode = completion::inline_done;
}

// The transport's recovery and checks, one command each: what the completion gets, the
// console line, the stall clears and the resets.
TEST_F(umass_test, bulk_only_recovery_and_status_wrapper_checks) {
    bbb_disk d;
    attach(d);
    ASSERT_NE(umass(), nullptr);
    struct row {
        const char* name;
        fault f;
        int status, residue;
        const char* message;
        int in_clears, resets;
        bool data_ok;
    } rows[] = {
        {"good", {}, STATUS_CMD_OK, 0, nullptr, 0, 0, true},
        {"status read stalls once", {.stall_status = 1}, STATUS_CMD_OK, 0, nullptr, 1, 0, true},
        {"status read stalls twice", {.stall_status = 2}, STATUS_WIRE_FAILED, 1024, nullptr, 2, 1, true},
        {"data stalls", {.stall_data = true}, STATUS_CMD_OK, 1024, nullptr, 1, 0, false},
        {"USBU signature without the quirk", {.sig = 0x55425355}, STATUS_WIRE_FAILED, 1024,
         "umass0: Invalid CSW: sig 0x55425355 should be 0x53425355\n", 1, 1, true},
        {"wrong tag", {.tag_delta = 1}, STATUS_WIRE_FAILED, 1024, "umass0: Invalid CSW: tag", 1, 1, true},
        {"status above 2", {.status = 3}, STATUS_WIRE_FAILED, 1024, "umass0: Invalid CSW: status 3 > 2\n", 1, 1, true},
        {"phase error", {.residue = 7, .status = 2}, STATUS_WIRE_FAILED, 1024, "umass0: Phase Error, residue = 7\n", 1,
         1, true},
        {"command failed", {.status = 1}, STATUS_CMD_FAILED, 0, nullptr, 0, 0, true},
        // Residues: the larger of the wrapper's and the bytes missing, never above the length.
        {"short data reported as none missing", {.short_by = 100, .residue = 0}, STATUS_CMD_OK, 100, nullptr, 0, 0,
         false},
        {"residue beyond the length", {.residue = 100000}, STATUS_CMD_OK, 1024, nullptr, 0, 0, true},
        {"residue larger than the shortfall", {.short_by = 10, .residue = 50}, STATUS_CMD_OK, 50, nullptr, 0, 0,
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        hosted::console_clear();
        d.faults = {r.f};
        d.m->requests.clear();
        int resets = d.resets;
        bytes out;
        outcome o = wire_read(4, 2, out);
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.residue, r.residue);
        if (r.message != nullptr) {
            EXPECT_THAT(hosted::console_text(), HasSubstr(r.message));
        }
        EXPECT_EQ(d.clears(EP_IN), r.in_clears);
        EXPECT_EQ(d.resets - resets, r.resets);
        if (r.resets != 0) {
            EXPECT_EQ(d.clears(EP_OUT), 1) << "the reset clears both pipes";
        }
        if (r.data_ok) {
            EXPECT_TRUE(std::equal(out.begin(), out.end(), d.image.begin() + 4 * 512));
        }
        EXPECT_EQ(umass()->transfer_state, TSTATE_IDLE);
        EXPECT_EQ(d.phase, bbb_disk::IDLE);
    }
}

// A device that stalls part-way through the data phase has sent what came before the stall:
// the residue counts those bytes as moved, so they must be in the caller's buffer (a read),
// and a write's residue says how much the device took.
TEST_F(umass_test, data_moved_before_a_stall_is_the_callers) {
    bbb_disk d;
    attach(d);
    bytes out;
    d.faults = {{.stall_after = 600}};
    d.m->requests.clear();
    outcome o = wire_read(4, 2, out);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.status, STATUS_CMD_OK);
    EXPECT_EQ(o.residue, 1024 - 600);
    EXPECT_EQ(d.clears(EP_IN), 1);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 600, d.image.begin() + 4 * 512));
    EXPECT_TRUE(std::all_of(out.begin() + 600, out.end(), [](uint8_t b) { return b == 0xee; }))
        << "nothing beyond what the device sent";
    EXPECT_EQ(umass()->transfer_state, TSTATE_IDLE);

    // The same on the way out: the device takes 700 bytes and stalls.
    bytes data(1024, 0x5a);
    d.faults = {{.stall_after = 700}};
    d.m->requests.clear();
    uint8_t cdb[10] = {0x2a, 0, 0, 0, 0, 8, 0, 0, 2, 0};
    outcome w;
    umass()->sc_methods->transfer(umass(), 0, cdb, 10, data.data(), 1024, DIR_OUT, 1000, record, &w);
    EXPECT_EQ(w.status, STATUS_CMD_OK);
    EXPECT_EQ(w.residue, 1024 - 700);
    EXPECT_EQ(d.clears(EP_OUT), 1);
    EXPECT_TRUE(std::all_of(d.image.begin() + 8 * 512, d.image.begin() + 8 * 512 + 700,
                            [](uint8_t b) { return b == 0x5a; }));
    EXPECT_EQ(umass()->transfer_state, TSTATE_IDLE);
}

TEST_F(umass_test, a_data_phase_above_the_buffer_is_refused_unsent) {
    bbb_disk d;
    attach(d);
    size_t sent = d.cbws.size();
    bytes out;
    outcome o = wire_read(0, 128, out, 65537);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.status, STATUS_WIRE_FAILED);
    EXPECT_EQ(o.residue, 65537);
    EXPECT_EQ(d.cbws.size(), sent);
    o = wire_read(0, 128, out, 65536);
    EXPECT_EQ(o.status, STATUS_CMD_OK);
    EXPECT_EQ(o.residue, 0);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), d.image.begin()));
}

TEST_F(umass_test, a_reset_step_that_cannot_start_still_ends_the_command) {
    bbb_disk d;
    attach(d);
    // Wrapper, data, status (stalls), clear, second status (stalls), then the reset request,
    // whose start fails.
    d.faults = {{.stall_status = 2}};
    d.m->requests.clear();
    hc->fail_start = 6;
    bytes out;
    outcome o = wire_read(0, 1, out);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.status, STATUS_WIRE_FAILED);
    EXPECT_EQ(o.residue, 512);
    EXPECT_THAT(hosted::console_text(), HasSubstr("umass0: BBB reset failed, "));
    EXPECT_EQ(d.resets, 0);
    EXPECT_EQ(d.clears(EP_OUT), 1) << "the sequence went on to its end";
    EXPECT_EQ(umass()->transfer_state, TSTATE_IDLE);
}

TEST_F(umass_test, usbu_signature_passes_with_its_quirk) {
    bbb_disk d(0x07b4, 0x0102);
    attach(d);
    ASSERT_NE(umass(), nullptr);
    EXPECT_EQ(umass()->sc_quirks, UMASS_QUIRK_WRONG_CSWSIG);
    d.faults = {{.sig = 0x55425355}};
    bytes out;
    outcome o = wire_read(1, 1, out);
    EXPECT_EQ(o.status, STATUS_CMD_OK);
    EXPECT_EQ(d.resets, 0);
}

TEST_F(umass_test, get_max_lun_answers) {
    struct row {
        std::optional<uint8_t> answer;
        const char* line;
    } rows[] = {
        {std::nullopt, "scsibus0 at umass0: 2 targets, 1 luns per target\n"},
        {1, "scsibus0 at umass0: 2 targets, 2 luns per target\n"},
        {0x20, "scsibus0 at umass0: 2 targets, 1 luns per target\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        TearDown();
        SetUp();
        cfg = memhc_config{};
        bbb_disk d;
        d.maxlun = r.answer;
        attach(d);
        EXPECT_THAT(hosted::console_text(), HasSubstr(r.line));
        EXPECT_EQ(d.m->count(UT_READ_CLASS_INTERFACE, 0xfe), 1);
        hosted::console_clear();
    }
}

TEST_F(umass_test, match_levels_and_wire_from_the_descriptor) {
    struct row {
        uint16_t vendor, product;
        uint8_t cls, subclass, protocol;
        int level;
    } rows[] = {
        {0x0781, 0x5151, 8, 6, 0x50, 5}, {0x0781, 0x5151, 8, 6, 0x62, 4}, {0x0781, 0x5151, 8, 7, 0x50, 3},
        {0x0781, 0x5151, 3, 6, 0x50, 0}, {0x054c, 0x1234, 3, 1, 1, 11},  {0x0528, 0xa001, 0xff, 0, 0, 13},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.level);
        usb_interface_descriptor id{};
        id.bLength = 9;
        id.bInterfaceClass = r.cls;
        id.bInterfaceSubClass = r.subclass;
        id.bInterfaceProtocol = r.protocol;
        usb_interface iface{};
        iface.idesc = &id;
        usb_attach_arg uaa{};
        uaa.iface = &iface;
        uaa.vendor = r.vendor;
        uaa.product = r.product;
        EXPECT_EQ(umass_match(nullptr, nullptr, &uaa), r.level);
    }
    usb_attach_arg whole{};
    EXPECT_EQ(umass_match(nullptr, nullptr, &whole), 0);
}

TEST_F(umass_test, adapter_sense_start_stop_and_minphys) {
    bbb_disk d(0x0686, 0x4007);            // no START STOP, no Get Max LUN
    attach(d);
    ASSERT_NE(sd(), nullptr);
    EXPECT_EQ(d.m->count(UT_READ_CLASS_INTERFACE, 0xfe), 0);

    size_t sent = d.cbws.size();
    EXPECT_EQ(command({SCSI_START_STOP, 0, 0, 0, 1, 0}, nullptr, 0, 0), 0);
    EXPECT_EQ(d.cbws.size(), sent) << "nothing reached the device";

    // A failed command: the adapter's own 6-byte REQUEST SENSE for 32 bytes; 18 sense bytes
    // are full sense data, 10 are short.
    struct row {
        uint32_t sense_len;
        int error;
    } rows[] = {{18, XERR_SENSE}, {10, XERR_SHORTSENSE}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.sense_len);
        d.sense_len = r.sense_len;
        done_errors.clear();
        sent = d.cbws.size();
        (void)command({0x5a, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, XFER_SILENT);
        ASSERT_GE(d.cbws.size(), sent + 2);
        const bytes& rs = d.cbws[sent + 1];
        EXPECT_EQ(rs[15], SCSI_REQUEST_SENSE);
        EXPECT_EQ(rs[14], 6);
        EXPECT_EQ(rs[19], 32);
        EXPECT_EQ(le32(&rs[8]), 32u);
        ASSERT_FALSE(done_errors.empty());
        EXPECT_EQ(done_errors.front(), r.error);
    }

    buf b{};
    b.b_bcount = 128 * 1024;
    channel()->adapter->minphys(&b);
    EXPECT_EQ(b.b_bcount, 65536);
}

// A command whose data phase times out is recovered and ended inside that transfer's
// completion; a caller that starts its next command from the callback (as the mid-layer does
// with its queue) sends that command's data read on the pipe that timed out, from inside its
// completion: the read must go out and the command end, not wait unstarted for ever.
namespace {
struct chained {
    umass_test* t;
    outcome first, second;
    bytes out1, out2;
};
}  // namespace

TEST_F(umass_test, a_command_started_from_a_timed_out_ones_completion_runs) {
    bbb_disk d;
    attach(d);
    ASSERT_NE(umass(), nullptr);
    d.faults = {{.never_data = true}};
    chained c{this, {}, {}, bytes(512, 0xee), bytes(512, 0xee)};
    static const uint8_t read4[10] = {0x28, 0, 0, 0, 0, 4, 0, 0, 1, 0};
    auto second = [](umass_softc* sc, void* priv, int residue, int status) {
        auto* ch = static_cast<chained*>(priv);
        record(sc, &ch->first, residue, status);
        sc->sc_methods->transfer(sc, 0, read4, 10, ch->out2.data(), 512, DIR_IN, 1000,
                                 [](umass_softc* s, void* p, int r, int st) {
                                     record(s, &static_cast<chained*>(p)->second, r, st);
                                 },
                                 ch);
    };
    umass()->sc_methods->transfer(umass(), 0, read4, 10, c.out1.data(), 512, DIR_IN, 1000, second, &c);
    for (int t = 0; (c.first.calls == 0 || c.second.calls == 0) && t < 60 * hz; ++t) hosted::clock_tick();
    EXPECT_EQ(c.first.calls, 1);
    EXPECT_EQ(c.first.status, STATUS_WIRE_FAILED);
    ASSERT_EQ(c.second.calls, 1) << "the second command's data read never went out";
    EXPECT_EQ(c.second.status, STATUS_CMD_OK);
    EXPECT_EQ(c.second.residue, 0);
    EXPECT_TRUE(std::equal(c.out2.begin(), c.out2.end(), d.image.begin() + 4 * 512));
    EXPECT_EQ(umass()->transfer_state, TSTATE_IDLE);
}

TEST_F(umass_test, unplug_mid_command_ends_it_and_detach_completes) {
    bbb_disk d;
    attach(d);
    ASSERT_NE(sd(), nullptr);
    d.faults = {{.never_data = true}};
    bytes out;
    outcome o = wire_read(0, 1, out);
    EXPECT_EQ(o.calls, 0) << "still waiting for data";
    cfg.root.unplug(1);
    usb_bus* bus = &hc->sc->sc_bus;
    bus->needs_explore = 1;
    usb_discover(reinterpret_cast<usb_softc*>(bus->usbctl));
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.status, STATUS_WIRE_FAILED);
    EXPECT_EQ(o.residue, 512);
    EXPECT_THAT(hosted::console_text(), HasSubstr("umass0: at uhub0 port 1 (addr 2) disconnected\n"));
    EXPECT_EQ(umass(), nullptr);
    EXPECT_EQ(sd(), nullptr);
}

// The disk goes while the recovery's reset request is still on the device's default pipe:
// the detach takes that transfer back (cancelled) before it frees the driver's records, so
// the pipe's own abort at the device's end finds nothing freed on its queue.
TEST_F(umass_test, unplug_with_the_reset_request_queued_frees_every_record_once) {
    bbb_disk d;
    attach(d);
    ASSERT_NE(sd(), nullptr);
    const int live = hc->xfers_live;
    auto disk_hook = d.m->hook;
    bool reset_seen = false;
    d.m->hook = [&, disk_hook](model& md, const usb_device_request& req, uint8_t* data, uint32_t& actlen,
                               usbd_status& st) {
        bool answered = disk_hook(md, req, data, actlen, st);
        if (req.bRequest == 0xff) {
            reset_seen = true;
            hc->mode = completion::pumped;   // its completion waits in the controller
        }
        return answered;
    };
    d.faults = {{.stall_status = 2}};
    bytes out;
    outcome o = wire_read(0, 1, out);
    ASSERT_TRUE(reset_seen);
    EXPECT_EQ(o.calls, 0) << "the reset is not done";
    usb_xfer* reset = umass()->transfer_xfer[XFER_BBB_RESET1];
    EXPECT_TRUE(usb_xfer_queue::linked(reset));

    hc->control_inline = true;             // the hubs' requests of the disconnect end at once
    cfg.root.unplug(1);
    usb_bus* bus = &hc->sc->sc_bus;
    bus->needs_explore = 1;
    usb_discover(reinterpret_cast<usb_softc*>(bus->usbctl));
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.status, STATUS_WIRE_FAILED);
    EXPECT_EQ(umass(), nullptr);
    EXPECT_TRUE(hc->done.empty()) << "the reset was taken back";
    EXPECT_EQ(hc->xfers_live, live - XFER_NR) << "each of the driver's records freed, once";
}

}  // namespace

namespace {
// The disk is pulled in a way the controller never notices (nothing it is sent ever ends
// but by a timeout). The command in flight ends once its wrapper and the reset have timed
// out, without the stall clears' time-outs on top; every later command, the adapter's
// included, fails at once without a transfer; the detach still takes every record back.
TEST_F(umass_test, a_disk_that_stops_answering_is_given_up_after_its_reset_times_out) {
    bbb_disk d;
    attach(d);
    ASSERT_NE(sd(), nullptr);
    const int live = hc->xfers_live;
    d.m->silent = true;
    const int starts = hc->starts;
    bytes out;
    outcome o = wire_read(0, 1, out);      // 1 s command time: each transfer waits 6 s
    int ticks = 0;
    while (o.calls == 0 && ticks < 120 * hz) {
        hosted::clock_tick();
        ++ticks;
    }
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.status, STATUS_WIRE_FAILED);
    EXPECT_EQ(o.residue, 512);
    EXPECT_LE(ticks, 12 * hz + 2) << "the wrapper's and the reset's time-outs only";
    EXPECT_EQ(hc->starts - starts, 2) << "no stall clears after the reset timed out";
    EXPECT_THAT(hosted::console_text(), HasSubstr("umass0: BBB reset failed, TIMEOUT\n"));

    outcome again = wire_read(0, 1, out);
    ASSERT_EQ(again.calls, 1) << "ended inside the call";
    EXPECT_EQ(again.status, STATUS_WIRE_FAILED);
    const bytes tur(6, 0);
    EXPECT_NE(command(tur, nullptr, 0, XFER_POLL | XFER_NOSLEEP), 0);
    EXPECT_EQ(hc->starts - starts, 2) << "nothing more was sent";

    cfg.root.unplug(1);
    usb_bus* bus = &hc->sc->sc_bus;
    bus->needs_explore = 1;
    usb_discover(reinterpret_cast<usb_softc*>(bus->usbctl));
    EXPECT_EQ(umass(), nullptr);
    EXPECT_EQ(sd(), nullptr);
    for (usb_xfer* w : hc->waiting) EXPECT_EQ(w->pipe->device, bus->root_hub) << "only the root hub's own";
    EXPECT_EQ(hc->xfers_live, live - XFER_NR);
}

// A device that is no longer there: a controller that sees no answer on the wire ends each
// transfer at once with an error, and one that knows the device has left its port refuses
// every transfer to it at the start. Either way the reset fails with an error and the device
// is given up as after a time-out: no stall clears and no round after round of recovery (each
// of which would print its failures). A reset that merely could not be sent, after the
// command's own transfers went out, does not give it up (above).
TEST_F(umass_test, a_disk_whose_reset_finds_nobody_is_given_up_at_once) {
    struct gone_case {
        const char* name;
        bool refused;                      // the controller refuses the starts
        int starts;                        // transfers that reach the wire
    };
    for (const gone_case& c : {gone_case{"nobody answers", false, 2}, gone_case{"starts refused", true, 0}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        cfg = memhc_config{};
        bbb_disk d;
        attach(d);
        ASSERT_NE(sd(), nullptr);
        const int address = d.m->address;
        if (c.refused) hc->refuse_address = address;
        else d.m->address = 127;           // nobody answers at the disk's address any more
        const int starts = hc->starts;
        bytes out;
        outcome o = wire_read(0, 1, out);
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.status, STATUS_WIRE_FAILED);
        EXPECT_EQ(hc->starts - starts, c.starts) << "the wrapper and the reset only";
        EXPECT_THAT(hosted::console_text(), HasSubstr("umass0: BBB reset failed, IOERROR\n"));
        EXPECT_THAT(hosted::console_text(), Not(HasSubstr("clear stall failed")));
        const int refusals = hc->refusals;
        outcome again = wire_read(0, 1, out);
        ASSERT_EQ(again.calls, 1) << "ended inside the call";
        EXPECT_EQ(again.status, STATUS_WIRE_FAILED);
        EXPECT_EQ(hc->starts - starts, c.starts) << "nothing more was sent";
        EXPECT_EQ(hc->refusals, refusals) << "nothing more was tried";
        d.m->address = address;
        hc->refuse_address = 0;
    }
}
}  // namespace
