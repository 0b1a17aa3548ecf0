// The mly monitoring and control device over the controller model: events fetched in
// serial order and printed by class, rescan marks and the thread's rescans, user commands
// both ways with their bounds, the exclusive open and secure level, and the health sleep.
#include "tests/host/dev/storage/mly/mly_fixture.h"

#include "tests/host/support/fibers.h"

#include "core/cred.h"
#include "core/kern_clock.h"
#include "core/sleep.h"
#include "dev/scsipi/scsipi_all.h"
#include "sys/errno.h"

namespace mlytest {
namespace {

class mly_event_test : public mly_fixture {
protected:
    // Runs the monitoring thread's pass and returns what it printed.
    std::string pass() {
        size_t start = mark();
        mly_thread_pass(sc);
        return console_since(start);
    }
    dev_t control() const { return dev_make(MLY_CHAR_MAJOR, 0); }
};

TEST_F(mly_event_test, events_print_by_class_and_mark_devices_for_rescan) {
    attach();
    struct row {
        uint32_t code;
        uint8_t chan, target, lun, key, asc, ascq;
        const char* text;
        int mark_chan, mark_target;
    } rows[] = {
        {0x0c, 1, 3, 0, 3, 0x11, 0, "mly0: physical device 1:3 offline\nmly0:  sense key 3  asc 11  ascq 00\n"
                                    "mly0:  info 0000  csi 0000\n", 1, 3},
        {0x0c, 1, 4, 0, 2, 0x04, 0x01, "", 1, 4},   // becoming ready: quiet, still marked
        {0x01, 0, 5, 0, 0, 0, 0, "mly0: physical device 0:5 online\n", 0, 5},
        {0x05, 0, 6, 0, 0, 0, 0, "mly0: physical device 0:6 automatic rebuild started\n", -1, -1},
        {0x88, 0, 0, 17, 0, 0, 0, "mly0: logical device 3:1 online\n", 3, 1},
        {0x140, 0, 2, 3, 0, 0, 0, "mly0: enclosure 2 fan 3 failed", -1, -1},
        {0x188, 0, 0, 0, 0, 0, 0, "mly0: controller battery backup unit found\n", -1, -1},
        {0x21, 0, 1, 0, 0, 0, 0, "", -1, -1},
        {0x1c, 0, 1, 0, 9, 0x85, 0x02, "mly0: unknown event code - 1282\n", -1, -1},
        {0x1c, 0, 1, 17, 9, 0x80, 0x88, "mly0: logical device 3:1 online\n", 3, 1},   // 0x88 again
        {0x777, 0, 0, 0, 0, 0, 0, "mly0: unknown event code - 1911\n", -1, -1},
        {0x01, 9, 5, 0, 0, 0, 0, "mly0: physical device 9:5 online\n", -1, -1},   // beyond the table
    };
    for (const row& r : rows) {
        memset(sc->mly_table, 0, sizeof sc->mly_table);
        uint8_t ev[64] = {};
        ev[8] = static_cast<uint8_t>(r.code);
        ev[9] = static_cast<uint8_t>(r.code >> 8);
        ev[13] = r.chan;
        ev[14] = r.target;
        ev[15] = r.lun;
        ev[26] = r.key;
        ev[36] = r.asc;
        ev[37] = r.ascq;
        size_t start = mark();
        mly_process_event(sc, ev);
        EXPECT_EQ(console_since(start), r.text) << std::hex << r.code;
        for (int c = 0; c < MLY_MAX_CHANNELS; ++c)
            for (int t = 0; t < MLY_MAX_TARGETS; ++t)
                EXPECT_EQ((sc->mly_table[c][t].mb_flags & MLY_BTL_RESCAN) != 0, c == r.mark_chan && t == r.mark_target)
                    << std::hex << r.code << " " << c << ":" << t;
    }
}

TEST_F(mly_event_test, the_thread_fetches_new_events_in_order_and_rescans_what_they_mark) {
    model.pdevs[{1, 3}] = {0, 16, 80, 0};
    attach();
    EXPECT_EQ(sc->mly_event_counter, 100u);   // events before attach are not fetched
    model.log_event(0x0d, 1, 3, 0);           // found: rescan
    model.log_event(0x17, 1, 2, 0);           // soft error
    std::string text = pass();
    EXPECT_TRUE(has(text, "mly0: physical device 1:3 found\nmly0: physical device 1:2 soft error\n")) << text;
    EXPECT_EQ(sc->mly_event_counter, 102u);
    // The marked device was rescanned in the same pass (the events came in at once).
    EXPECT_EQ(sc->mly_table[1][3].mb_flags, MLY_BTL_PHYSICAL);
    // One rescan per pass.
    sc->mly_table[1][3].mb_flags |= MLY_BTL_RESCAN;
    sc->mly_table[1][5].mb_flags |= MLY_BTL_RESCAN;
    (void)pass();
    EXPECT_EQ(sc->mly_table[1][3].mb_flags, MLY_BTL_PHYSICAL);
    EXPECT_EQ(sc->mly_table[1][5].mb_flags & MLY_BTL_RESCAN, MLY_BTL_RESCAN);
    (void)pass();
    EXPECT_EQ(sc->mly_table[1][5].mb_flags, MLY_BTL_PROTECTED);   // nothing there
    // An event number past the wrap still comes after one just before it.
    model.next_event = 0xfffffffe;
    sc->mly_event_counter = 0xfffffffe;
    model.log_event(0x01, 0, 1, 0);
    model.log_event(0x01, 0, 2, 0);
    model.log_event(0x01, 0, 3, 0);
    text = pass();
    EXPECT_TRUE(has(text, "0:1 online\nmly0: physical device 0:2 online\nmly0: physical device 0:3 online\n")) << text;
    EXPECT_EQ(sc->mly_event_counter, 1u);
    // A fetch the controller fails is reported and skipped.
    model.next_event = 7;
    sc->mly_event_counter = 7;
    model.health_change++;
    model.event_log.clear();
    model.log_event(0x01, 0, 1, 0);
    model.event_log.clear();
    text = pass();
    EXPECT_TRUE(has(text, "mly0: unable to fetch event; status = 0x1\n")) << text;
    EXPECT_EQ(sc->mly_event_counter, 8u);
    EXPECT_EQ(free_ccbs(), 36);
}

TEST_F(mly_event_test, the_control_device_opens_once_and_obeys_the_secure_level) {
    attach();
    EXPECT_EQ(mlyopen(dev_make(MLY_CHAR_MAJOR, 3), 0, 0, nullptr), ENXIO);
    EXPECT_EQ(mlyopen(control(), 0, 0, nullptr), 0);
    EXPECT_EQ(mlyopen(control(), 0, 0, nullptr), EBUSY);
    EXPECT_EQ(mlyclose(control(), 0, 0, nullptr), 0);
    EXPECT_EQ(mlyopen(control(), 0, 0, nullptr), 0);
    EXPECT_EQ(mlyioctl(control(), 0x12345678, nullptr, 0, nullptr), ENOTTY);
    int saved = securelevel;
    securelevel = 2;
    mly_user_health h{};
    EXPECT_EQ(mlyioctl(control(), MLYIO_HEALTH, &h, 0, nullptr), EPERM);
    securelevel = saved;
    EXPECT_EQ(mlyread(control(), nullptr, 0), ENODEV);
}

TEST_F(mly_event_test, user_commands_move_data_both_ways_within_their_bounds) {
    model.chans[0].unit(1).present = true;
    model.chans[0].unit(1).make_disk(64);
    attach();
    hosted::user_memory_reset(0x10000000, 0x40000);
    uint8_t* ubuf = hosted::user_memory_ptr(0x10000000, 0x20000);
    auto command = [&](std::vector<uint8_t> cdb, int32_t len, uint32_t sense_len) {
        mly_user_command uc{};
        uc.packet[2] = MLY_OPCODE_SCSI;
        uc.packet[17] = 1;                 // target 1 on channel 0
        uc.packet[19] = 10;
        uc.packet[21] = static_cast<uint8_t>(cdb.size());
        memcpy(uc.packet + 22, cdb.data(), cdb.size());
        memset(uc.packet + 32, 0xab, 32);  // the caller's idea of the list: ignored
        uc.data_length = len;
        uc.sense_length = sense_len;
        uc.data_addr = 0x10000000;
        uc.sense_addr = 0x10030000;
        return uc;
    };
    int rv = -1;
    hosted::fibers_reset();
    // Data to the controller, then back.
    for (size_t i = 0; i < 4096; ++i) ubuf[i] = static_cast<uint8_t>(i * 5);
    mly_user_command w = command({0x2a, 0, 0, 0, 0, 4, 0, 0, 8, 0}, -4096, 0);
    hosted::fiber_spawn(30, [&] { rv = mlyioctl(control(), MLYIO_COMMAND, &w, 0, nullptr); });
    hosted::fibers_run();
    EXPECT_EQ(rv, 0);
    EXPECT_EQ(w.command_status, 0);
    EXPECT_EQ(memcmp(&model.chans[0].unit(1).image[4 * 512], ubuf, 4096), 0);
    memset(ubuf, 0, 4096);
    mly_user_command r = command({0x28, 0, 0, 0, 0, 4, 0, 0, 8, 0}, 4096, 0);
    hosted::fiber_spawn(31, [&] { rv = mlyioctl(control(), MLYIO_COMMAND, &r, 0, nullptr); });
    hosted::fibers_run();
    EXPECT_EQ(rv, 0);
    EXPECT_EQ(memcmp(&model.chans[0].unit(1).image[4 * 512], ubuf, 4096), 0);
    // A check condition: the sense, no longer than the caller asked nor the packet holds.
    model.sense_override = 255;
    uint8_t* usense = hosted::user_memory_ptr(0x10030000, 256);
    memset(usense, 0xee, 256);
    mly_user_command s = command({0x28, 0, 0, 0, 1, 0, 0, 0, 1, 0}, 512, 200);
    hosted::fiber_spawn(32, [&] { rv = mlyioctl(control(), MLYIO_COMMAND, &s, 0, nullptr); });
    hosted::fibers_run();
    EXPECT_EQ(rv, 0);
    EXPECT_EQ(s.command_status, 2);
    EXPECT_EQ(s.sense_length, 64u);
    EXPECT_EQ(usense[2] & 0x0f, SKEY_ILLEGAL_REQUEST);
    EXPECT_EQ(usense[64], 0xee);
    // Lengths beyond 64 KiB, the most negative included, fail before anything is sent.
    size_t sent = model.packets.size();
    for (int32_t len : {65537, -65537, INT32_MIN}) {
        mly_user_command big = command({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, len, 0);
        EXPECT_EQ(mlyioctl(control(), MLYIO_COMMAND, &big, 0, nullptr), EINVAL) << len;
    }
    EXPECT_EQ(model.packets.size(), sent);
    // A bad user address.
    mly_user_command bad = command({0x2a, 0, 0, 0, 0, 0, 0, 0, 1, 0}, -512, 0);
    bad.data_addr = 0x20000000;
    EXPECT_EQ(mlyioctl(control(), MLYIO_COMMAND, &bad, 0, nullptr), EFAULT);
    EXPECT_EQ(free_ccbs(), 36);

    // Unanswered for 60 s: the wait ends, the CCB and its buffer wait for the controller.
    model.sense_override = -1;
    model.hold = true;
    mly_user_command lost = command({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 0);
    hosted::fiber_id f = hosted::fiber_spawn(33, [&] { rv = mlyioctl(control(), MLYIO_COMMAND, &lost, 0, nullptr); });
    hosted::fibers_run();
    hosted::clock_tick(61 * hz);
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_EQ(rv, EWOULDBLOCK);
    EXPECT_EQ(free_ccbs(), 35);
    model.hold = false;
    model.release();
    EXPECT_EQ(free_ccbs(), 36);
    hosted::fibers_reset();
}

TEST_F(mly_event_test, a_health_request_sleeps_until_the_change_counter_moves) {
    attach();
    hosted::user_memory_reset(0x10000000, 0x1000);
    uint8_t* h = hosted::user_memory_ptr(0x10000000, 128);
    memcpy(h, model.health(), 128);        // the current counter
    mly_user_health uh{0, 0x10000000};
    int rv = -1;
    hosted::fibers_reset();
    hosted::fiber_id f = hosted::fiber_spawn(40, [&] { rv = mlyioctl(control(), MLYIO_HEALTH, &uh, 0, nullptr); });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::sleeping);
    model.log_event(0x01, 0, 1, 0);
    (void)pass();
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_EQ(rv, 0);
    EXPECT_EQ(h[16], static_cast<uint8_t>(model.health_change));
    // An older counter answers at once.
    h[16] ^= 1;
    rv = -1;
    hosted::fiber_spawn(41, [&] { rv = mlyioctl(control(), MLYIO_HEALTH, &uh, 0, nullptr); });
    hosted::fibers_run();
    EXPECT_EQ(rv, 0);
    hosted::fibers_reset();
}

}  // namespace
}  // namespace mlytest
