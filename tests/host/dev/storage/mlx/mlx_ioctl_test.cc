// The Mylex control device and the monitor: opening, the security level, channel pauses,
// rebuilds and checks, drive lookups and detaches, user mailbox commands, the event log's
// catch-up, drive-state lines, background operations, and rescans.
#include "tests/host/dev/storage/mlx/mlx_fixture.h"

#include "core/cred.h"
#include "core/lib/libkern.h"

namespace mlxtest {
namespace {

// Drives the controller's control device and its periodic monitor against the board model,
// comparing return codes, console text and the mailboxes the model received. Requests that may
// sleep go through ioctl(), which runs them in a fiber; the others call mlxioctl() directly. The
// tests set the model's answers first, act, then read back both the caller's argument and the
// model's records. Console checks take a mark beforehand so that earlier output does not count.
class mlx_ctl : public mlx_fixture {
protected:
    int ioctl(uint32_t cmd, void* data) {
        return in_fiber([&] { return mlxioctl(ctl_dev(), cmd, data, 0, nullptr); });
    }
    // One monitor pass with every answer delivered.
    void monitor() {
        mlx_periodic_work(sc);
        // One pass can take several interrupts, because an answer may make the driver post another
        // command, as the event log's catch-up does. The limit of 20 keeps a driver that never
        // settles from hanging the test.
        for (int i = 0; i < 20 && model.waiting() != 0; ++i) model.interrupt();
    }
};

TEST_F(mlx_ctl, open_is_exclusive_and_needs_a_ready_controller) {
    EXPECT_EQ(mlxopen(ctl_dev(), 0, 0, nullptr), 6);   // no controller
    model.add_drive(64);
    attach(3);
    EXPECT_EQ(mlxopen(ctl_dev(), 0, 0, nullptr), 0);
    // The device admits one opener at a time; the close that follows makes it free again.
    EXPECT_EQ(mlxopen(ctl_dev(), 0, 0, nullptr), 16);
    EXPECT_EQ(mlxclose(ctl_dev(), 0, 0, nullptr), 0);
    EXPECT_EQ(mlxopen(ctl_dev(), 0, 0, nullptr), 0);
    // Clearing the flag shows that open checks the controller's state and not just its presence,
    // while a close of an already open device still succeeds.
    sc->mlx_flags &= ~MLXF_INITOK;
    EXPECT_EQ(mlxclose(ctl_dev(), 0, 0, nullptr), 0);
    EXPECT_EQ(mlxopen(ctl_dev(), 0, 0, nullptr), 6);
}

TEST_F(mlx_ctl, every_request_fails_above_security_level_1_and_unknown_ones_give_25) {
    model.add_drive(64);
    attach(3);
    int arg = 0;
    securelevel = 2;
    for (uint32_t cmd : {MLX_RESCAN_DRIVES, MLX_PAUSE_CHANNEL, MLX_COMMAND, MLX_REBUILDASYNC, MLX_REBUILDSTAT,
                         MLX_GET_SYSDRIVE, MLXD_STATUS, MLXD_CHECKASYNC, MLXD_DETACH, 0x12345678u}) {
        uint8_t buf[64] = {};
        EXPECT_EQ(mlxioctl(ctl_dev(), cmd, buf, 0, nullptr), 1) << std::hex << cmd;
    }
    securelevel = 1;
    EXPECT_EQ(mlxioctl(ctl_dev(), 0x12345678u, &arg, 0, nullptr), 25);
}

TEST_F(mlx_ctl, channel_pauses_are_scheduled_sent_and_resumed) {
    model.add_drive(64);
    attach(3);
    mlx_pause mp{1, 0, 20};
    EXPECT_EQ(mlxioctl(ctl_dev(), MLX_PAUSE_CHANNEL, &mp, 0, nullptr), 45);   // not supported
    // The attached board does not have this flag, hence the 45 above; setting it by hand opens the
    // rest of the pause path.
    sc->mlx_flags |= MLXF_PAUSEWORKS;
    struct bad {
        int32_t when, howlong;
    } bads[] = {{3601, 10}, {0, 0}, {0, 451}, {-1, 10}};
    // Each row breaks one limit: a start just over an hour away, a zero length, a length one above
    // the 450 accepted below, and a negative start.
    for (const bad& b : bads) {
        mlx_pause p{1, b.when, b.howlong};
        EXPECT_EQ(mlxioctl(ctl_dev(), MLX_PAUSE_CHANNEL, &p, 0, nullptr), 22) << b.when << " " << b.howlong;
    }
    // A mask of 0 cancels a scheduled pause.
    mlx_pause later{1, 100, 20};
    EXPECT_EQ(mlxioctl(ctl_dev(), MLX_PAUSE_CHANNEL, &later, 0, nullptr), 0);
    mlx_pause cancel{0, 0, 0};
    EXPECT_EQ(mlxioctl(ctl_dev(), MLX_PAUSE_CHANNEL, &cancel, 0, nullptr), 0);
    EXPECT_EQ(sc->mlx_pause_which, 0u);

    struct row {
        uint32_t which;
        int32_t howlong;
        std::vector<uint8_t> bytes;
        int32_t seconds;
    } rows[] = {{1, 20, {0x00}, 20}, {0xff, 450, {0xf0, 0xf1, 0xf2}, 450}};
    for (const row& r : rows) {
        model.pauses.clear();
        model.pause_commands.clear();
        mlx_pause p{r.which, 0, r.howlong};
        EXPECT_EQ(mlxioctl(ctl_dev(), MLX_PAUSE_CHANNEL, &p, 0, nullptr), 0);
        // The driver writes the reduced mask back into the caller's request: 0xff becomes 7 and 1
        // stays 1.
        EXPECT_EQ(p.mp_which, r.which & 0x7u);   // cut to the three channels
        size_t from = mark();
        // The ioctl only schedules the pause; the commands go out in the monitor pass, even with a
        // start time of 0.
        monitor();
        EXPECT_EQ(model.pauses, r.bytes);
        EXPECT_EQ(model.pause_commands, std::vector<uint8_t>(r.bytes.size(), 0x13));
        EXPECT_TRUE(has(console_since(from), "mlx0: channel 0 pausing for " + std::to_string(r.seconds) + " seconds\n"))
            << console_since(from);
        mlx_pause again{1, 0, 10};
        EXPECT_EQ(mlxioctl(ctl_dev(), MLX_PAUSE_CHANNEL, &again, 0, nullptr), 16);   // one runs
        // Moving the clock by exactly the pause's length is enough for the next pass to resume.
        // The last command is then 0x12 instead of 0x13, and the cleared mask lets the next row
        // schedule its own pause.
        advance(r.seconds);
        from = mark();
        monitor();
        EXPECT_EQ(model.pause_commands.back(), 0x12);
        EXPECT_TRUE(has(console_since(from), "mlx0: channel 0 resuming\n")) << console_since(from);
        EXPECT_EQ(sc->mlx_pause_which, 0u);
    }
}

TEST_F(mlx_ctl, rebuilds_and_checks_report_their_statuses) {
    model.add_drive(64);
    model.add_drive(64);
    attach(3);
    mlx_rebuild_request rr{1, 2, -1};
    size_t from = mark();
    // The ioctl returns 0 whenever the command was carried out; whether the controller accepted
    // the rebuild is told by `rr_status`. The -1 put there beforehand proves that the field was
    // written.
    EXPECT_EQ(ioctl(MLX_REBUILDASYNC, &rr), 0);
    EXPECT_EQ(rr.rr_status, 0);
    EXPECT_TRUE(has(console_since(from), "mlx0: rebuild started for 1:2\n")) << console_since(from);
    // The channel and target of the request travel in mailbox bytes 2 and 3.
    EXPECT_EQ(model.posts.back().mbox[2], 1);
    EXPECT_EQ(model.posts.back().mbox[3], 2);
    mlx_rebuild_request busy{1, 3, -1};
    EXPECT_EQ(ioctl(MLX_REBUILDASYNC, &busy), 0);
    EXPECT_EQ(busy.rr_status, 0x106);
    int drive = 0;
    // A check request reports differently from a rebuild: a refusal becomes the return code, 16
    // here, and the controller's status 0x106 replaces the drive number in the argument.
    EXPECT_EQ(ioctl(MLXD_CHECKASYNC, &drive), 16);
    EXPECT_EQ(drive, 0x106);
    // The rebuild ends: the monitor's rebuild status says nothing runs.
    from = mark();
    monitor();
    EXPECT_TRUE(has(console_since(from), "mlx0: drive rebuild completed\n")) << console_since(from);

    model.rebuild_answer = 0x0002;
    mlx_rebuild_request failing{0, 0, -1};
    from = mark();
    EXPECT_EQ(ioctl(MLX_REBUILDASYNC, &failing), 0);
    EXPECT_EQ(failing.rr_status, 2);
    EXPECT_TRUE(has(console_since(from), "mlx0: REBUILD ASYNC failed - attempt to rebuild online drive (0x2)\n"))
        << console_since(from);

    struct row {
        uint16_t answer;
        int result;
    } rows[] = {{0x0002, 5}, {0x0105, 34}, {0x0106, 16}, {0x0777, 22}, {0, 0}};
    for (const row& r : rows) {
        model.check_answer = r.answer;
        // The argument is the drive number going in and the status coming out, so it must be set
        // again for each call.
        int d = 1;
        from = mark();
        EXPECT_EQ(ioctl(MLXD_CHECKASYNC, &d), r.result) << r.answer;
        EXPECT_EQ(d, r.answer);
        // Drive 1 is sent as 0x81: its number with the top bit set.
        EXPECT_EQ(model.posts.back().mbox[7], 0x81);
        if (r.answer == 0) {
            EXPECT_TRUE(has(console_since(from), "ld1: consistency check started")) << console_since(from);
        }
    }
    EXPECT_EQ(sc->mlx_bg, MLX_BG_CHECK);
    from = mark();
    monitor();
    EXPECT_TRUE(has(console_since(from), "mlx0: consistency check completed\n")) << console_since(from);
    // Drive numbers out of the table, and drives without a disk.
    for (int bad : {32, 255, -1}) {
        int d = bad;
        EXPECT_EQ(ioctl(MLXD_STATUS, &d), 22) << bad;
    }
    int empty = 5;
    EXPECT_EQ(ioctl(MLXD_CHECKASYNC, &empty), 2);
}

TEST_F(mlx_ctl, the_rebuild_status_words_and_background_operations_seen_by_the_monitor) {
    model.add_drive(64);
    attach(3);
    // The model now reports an operation that no request here started, so the driver can learn of
    // it only from the monitor's status query.
    model.rebuild_status = 0;
    model.rebuild_words[0] = 0x0102;
    model.rebuild_words[1] = 5000;
    model.rebuild_words[2] = 1200;
    size_t from = mark();
    monitor();
    EXPECT_TRUE(has(console_since(from), "mlx0: background check/rebuild started\n")) << console_since(from);
    mlx_rebuild_status rs{};
    // The three words reach the caller in order as code, size and remaining amount.
    EXPECT_EQ(ioctl(MLX_REBUILDSTAT, &rs), 0);
    EXPECT_EQ(rs.rs_code, 0x0102u);
    EXPECT_EQ(rs.rs_size, 5000u);
    EXPECT_EQ(rs.rs_remaining, 1200u);
    // With this status the controller says that nothing is running, which the monitor turns into
    // the completed message and a cleared `mlx_bg`.
    model.rebuild_status = 0x105;
    from = mark();
    monitor();
    EXPECT_TRUE(has(console_since(from), "mlx0: background check/rebuild completed\n")) << console_since(from);
    EXPECT_EQ(sc->mlx_bg, MLX_BG_NONE);
}

TEST_F(mlx_ctl, drives_are_found_by_their_disks_unit_number_and_detached) {
    // Twelve drives give units 0 to 11, so the lookup is tried with two-digit unit numbers too,
    // and 12 is the first that does not exist.
    for (int i = 0; i < 12; ++i) model.add_drive(64);
    attach(3);
    struct row {
        int unit, drive, result;
    } rows[] = {{0, 0, 0}, {10, 10, 0}, {11, 11, 0}, {12, -1, 2}};
    for (const row& r : rows) {
        int arg = r.unit;
        EXPECT_EQ(mlxioctl(ctl_dev(), MLX_GET_SYSDRIVE, &arg, 0, nullptr), r.result) << r.unit;
        if (r.result == 0) {
            EXPECT_EQ(arg, r.drive) << r.unit;
        }
    }
    int d = 3;
    EXPECT_EQ(ioctl(MLXD_STATUS, &d), 0);
    EXPECT_EQ(d, 3);                       // online
    d = 3;
    // The detach removes the ld child as well, after which the drive's status request fails with 2
    // as for a drive that never had a disk.
    EXPECT_EQ(ioctl(MLXD_DETACH, &d), 0);
    EXPECT_EQ(disk(3), nullptr);
    d = 3;
    EXPECT_EQ(ioctl(MLXD_STATUS, &d), 2);
}

TEST_F(mlx_ctl, user_commands_move_data_both_ways_and_refuse_bad_shapes) {
    model.add_drive(64);
    attach(3);
    // Sets up the range of user addresses that the driver's copies may use; the buffers at 0x11000
    // and 0x12000 both lie inside it.
    hosted::user_memory_reset(0x10000, 0x20000);
    auto* ubuf = reinterpret_cast<void*>(uintptr_t(0x11000));
    // ENQUIRY2 into the user's buffer, its address at mailbox offset 8.
    mlx_usercommand mu{};
    mu.mu_datasize = 128;
    mu.mu_buf = ubuf;
    mu.mu_bufptr = 8;
    mu.mu_bufdir = MU_XFER_IN;
    mu.mu_command[0] = 0x1c;
    EXPECT_EQ(ioctl(MLX_COMMAND, &mu), 0);
    EXPECT_EQ(mu.mu_status, 0);
    const uint8_t* u = hosted::user_memory_ptr(0x11000, 128);
    // Bytes 60 and 61 form a 16-bit value, low byte first. Finding it in user memory shows that
    // the reply was copied out.
    EXPECT_EQ(u[60] | u[61] << 8, 128);
    EXPECT_EQ(u[4], 3);
    // All 63 command slots are free again, so the request gave back the one it used. The same
    // check ends the test, after the refused requests.
    EXPECT_EQ(mlx_free_count(sc), 63);

    // A direct SCSI command: its block's second word gets the data's bus address + 88.
    uint8_t* cdb = hosted::user_memory_ptr(0x12000, 200);
    // The fill makes the driver's own change visible: byte 0 must still be 0x11 at the board,
    // while bytes 4 to 7 must hold an address.
    memset(cdb, 0x11, 200);
    mlx_usercommand d{};
    d.mu_datasize = 200;
    d.mu_buf = reinterpret_cast<void*>(uintptr_t(0x12000));
    d.mu_bufptr = 2;                       // replaced by 8
    d.mu_bufdir = MU_XFER_OUT;
    d.mu_command[0] = 0x04;
    // A refusal by the controller is not a failure of the ioctl: the call returns 0 and
    // `mu_status` carries the 2.
    model.cdb_answer = 0x0002;
    EXPECT_EQ(ioctl(MLX_COMMAND, &d), 0);
    EXPECT_EQ(d.mu_status, 2);
    const mlx_model::post& p = model.posts.back();
    uint32_t addr = p.mbox[8] | p.mbox[9] << 8 | p.mbox[10] << 16 | uint32_t(p.mbox[11]) << 24;
    ASSERT_EQ(model.cdb_seen.size(), 88u);
    uint32_t word = model.cdb_seen[4] | model.cdb_seen[5] << 8 | model.cdb_seen[6] << 16 |
                    uint32_t(model.cdb_seen[7]) << 24;
    // The 200 bytes are one transfer: 88 of command block, then 112 of data. With the block at bus
    // address 0x1000, the word must read 0x1058.
    EXPECT_EQ(word, addr + 88);
    EXPECT_EQ(model.cdb_seen[0], 0x11);

    // Without a buffer: a flush.
    mlx_usercommand f{};
    f.mu_command[0] = 0x0a;
    int flushes = model.flushes;
    EXPECT_EQ(ioctl(MLX_COMMAND, &f), 0);
    EXPECT_EQ(model.flushes, flushes + 1);

    struct bad {
        const char* name;
        uint32_t size;
        int32_t offset;
        uint32_t dir;
        uint8_t cmd;
    } bads[] = {{"offset 13", 64, 13, 1, 0x1c},
                {"negative offset", 64, -1, 1, 0x1c},
                {"65537 bytes", 65537, 8, 1, 0x1c},
                {"direction 4", 64, 8, 4, 0x1c},
                {"direct block under 88 bytes", 87, 8, 2, 0x04}};
    for (const bad& b : bads) {
        mlx_usercommand x{};
        x.mu_datasize = b.size;
        x.mu_buf = ubuf;
        x.mu_bufptr = b.offset;
        x.mu_bufdir = b.dir;
        x.mu_command[0] = b.cmd;
        size_t posts = model.posts.size();
        EXPECT_EQ(ioctl(MLX_COMMAND, &x), 22) << b.name;
        // An unchanged count shows that the request was turned down before anything was posted to
        // the board.
        EXPECT_EQ(model.posts.size(), posts) << b.name;
    }
    EXPECT_EQ(mlx_free_count(sc), 63);
}

// Builds a 32-byte log record. `chantarg` holds the channel in the high half and the target in the
// low half, so 0x12 prints as 1:2. Bytes 9 to 12 print as the info field and byte 14 begins the
// csi field, which gives the fixed 1:2:3:4 and 5:0:0:0 in the expected text.
std::vector<uint8_t> log_entry(uint8_t type, uint8_t chantarg, uint8_t key, uint8_t asc, uint8_t ascq) {
    std::vector<uint8_t> e(32, 0);
    e[0] = type;
    e[2] = chantarg;
    e[8] = key;
    e[9] = 1;
    e[10] = 2;
    e[11] = 3;
    e[12] = 4;
    e[14] = 5;
    e[18] = asc;
    e[19] = ascq;
    return e;
}

TEST_F(mlx_ctl, new_event_log_entries_are_read_one_after_another_until_caught_up) {
    model.add_drive(64);
    attach(3);
    model.eventseq = 0xfffe;
    monitor();                             // the first answer only sets the sequence
    // `mlx_lastevent` names the next entry to read, not the last one read: entry 0xfffe itself is
    // fetched in the following pass.
    EXPECT_EQ(sc->mlx_lastevent, 0xfffe);
    model.eventlog[0xfffe] = log_entry(0, 0x12, 9, 0x80, 3);
    model.eventlog[0xffff] = log_entry(0, 0x21, 6, 0x29, 0);
    model.eventlog[0x0000] = log_entry(0, 0x05, 2, 4, 1);   // becoming ready: not printed
    model.eventlog[0x0001] = log_entry(7, 0, 0, 0, 0);
    // The sequence is 16 bits wide, so from 0xfffe to 0x0002 there are four entries: 0xfffe,
    // 0xffff, 0 and 1. Comparing with less-than instead of inequality would find nothing to read.
    model.eventseq = 0x0002;               // the sequence wrapped
    advance(10);
    size_t from = mark();
    monitor();
    EXPECT_EQ(console_since(from),
              "mlx0: physical drive 1:2 killed because it was removed\n"
              "mlx0: physical drive 1:2 error log: sense = 9 asc = 80 asq = 3\n"
              "mlx0:   info = 1:2:3:4  csi = 5:0:0:0\n"
              "mlx0: physical drive 2:1 reset\n"
              "mlx0: physical drive 2:1 error log: sense = 6 asc = 29 asq = 0\n"
              "mlx0:   info = 1:2:3:4  csi = 5:0:0:0\n"
              "mlx0: unknown log message type 0x7\n");
    EXPECT_EQ(sc->mlx_lastevent, 0x0002);
    EXPECT_EQ(sc->mlx_flags & MLXF_EVENTLOG_BUSY, 0);
    // Four reads for three reported entries: the silent one is fetched and passed over like the
    // others.
    EXPECT_EQ(model.posts_of(0x72).size(), 4u);
    // A read the controller refuses ends the catch-up at the newest.
    model.eventseq = 0x0009;
    advance(10);
    from = mark();
    monitor();
    EXPECT_EQ(console_since(from), "mlx0: error reading message log - invalid log entry request (0x105)\n");
    EXPECT_EQ(sc->mlx_lastevent, 0x0009);
    EXPECT_EQ(mlx_free_count(sc), 63);
}

TEST_F(mlx_ctl, drive_state_changes_are_reported_once) {
    model.add_drive(64);
    model.add_drive(64);
    attach(3);
    // This pass runs with both drives still in their first state, so the lines below come from the
    // changes alone.
    monitor();
    model.drives[0].state = 0xff;
    model.drives[1].state = 4;
    advance(10);
    size_t from = mark();
    monitor();
    EXPECT_EQ(console_since(from), "mlx0: unit 0 offline\nmlx0: unit 1 critical\n");
    advance(10);
    from = mark();
    monitor();
    // The driver remembers the state it last reported, so a second pass over the same states
    // prints nothing.
    EXPECT_EQ(console_since(from), "");
    // A state the driver has no name for is still a change and is printed as unknown.
    model.drives[0].state = 9;
    advance(10);
    from = mark();
    monitor();
    EXPECT_EQ(console_since(from), "mlx0: unit 0 unknown\n");
}

TEST_F(mlx_ctl, a_rescan_reattaches_a_changed_drive_and_keeps_an_unchanged_one) {
    model.add_drive(64);
    model.add_drive(64);
    attach(3);
    ld_mlx_softc* keep = disk(0);
    model.drives[1].sectors = 32;
    // The backing store shrinks together with the sector count, to 32 * 512 = 16384 bytes, so the
    // model's drive stays consistent.
    model.drives[1].media.resize(32 * 512);
    size_t from = mark();
    EXPECT_EQ(ioctl(MLX_RESCAN_DRIVES, nullptr), 0);
    // The same pointer shows that drive 0 was never detached; a detach and attach would have made
    // a new record.
    EXPECT_EQ(disk(0), keep);
    ASSERT_NE(disk(1), nullptr);
    EXPECT_EQ(disk(1)->sc_ld.secperunit, 32);
    EXPECT_TRUE(has(console_since(from), "at mlx0 unit 1: RAID5, online\n")) << console_since(from);
    // The queue depth is checked on both disks, because the one that was kept must agree with the
    // one attached anew.
    EXPECT_EQ(disk(0)->sc_ld.maxqueuecnt, 28);
    EXPECT_EQ(disk(1)->sc_ld.maxqueuecnt, 28);
}

}  // namespace
}  // namespace mlxtest
