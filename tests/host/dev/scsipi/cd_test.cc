// The CD-ROM driver over the memory adapter on an ATAPI channel: attachment through the
// ATAPI bus, the first open (no START while a disc plays), capacity fixes, straight and
// bounced reads, the write refusal, running out of memory for a bounce, and the sense hook.
#include "tests/host/dev/scsipi/cd_fixture.h"

#include "tests/host/support/kmem.h"

#include "core/kern_clock.h"

using namespace scsipi_test;

TEST_F(cd_fixture, attaches_on_the_atapi_bus_with_a_default_label) {
    EXPECT_EQ(attach_out, "atapibus0 at memscsi0 channel 0: 2 targets\n"
                          "cd0 at atapibus0 drive 0: <MEM CD-ROM, SN1, 1.0> type 5 cdrom removable\n");
    ASSERT_NE(cd, nullptr);
    EXPECT_STREQ(cd->name, "MEM CD-ROM");
    EXPECT_EQ(cd->periph->periphsw->start, cdstart);
    EXPECT_TRUE(cd->periph->flags & PF_GROW_OPENINGS);
    EXPECT_EQ(cd->periph->openings, 4);   // the channel's max_periph (own openings)

    ASSERT_EQ(open_raw(), 0);
    EXPECT_EQ(open_out, "cd0: no disk label\n");
    const disklabel* lp = cd->sc_dk.dk_label;
    EXPECT_EQ(lp->d_secsize, 2048u);
    EXPECT_EQ(lp->d_secperunit, 400u);
    EXPECT_EQ(lp->d_ncylinders, 5u);
    EXPECT_EQ(lp->d_type, 13);
    EXPECT_STREQ(lp->d_typename, "MEM CD-ROM");
    EXPECT_EQ(lp->d_npartitions, 4);
    for (int p : {0, 3}) {
        EXPECT_EQ(lp->d_partitions[p].p_size, 1600u) << p;
        EXPECT_EQ(lp->d_partitions[p].p_fstype, 12) << p;
    }
    EXPECT_EQ(disklabel_checksum(lp), 0);
    EXPECT_EQ(cdsize(rawdev()), -1);
    EXPECT_EQ(cddump(rawdev(), 0, nullptr, 0), ENXIO);
}

TEST_F(cd_fixture, takes_cd_and_write_once_drives_and_one_named_direct_access_drive) {
    struct match_case {
        const char* name;
        uint8_t type;
        int removable;
        const char* model;
        int want;
    };
    const match_case cases[] = {
        {"CD-ROM", T_CDROM, 1, "ANY CD", 2},
        {"write-once", 4, 1, "ANY WORM", 2},
        {"the named direct-access drive", T_DIRECT, 1, "NEC                 CD-ROM DRIVE:260", 38},
        {"another direct-access drive", T_DIRECT, 1, "NEC                 CD-ROM DRIVE:273", 0},
        {"a fixed CD-ROM", T_CDROM, 0, "ANY CD", 0},
    };
    scsipibus_attach_args sa{};
    sa.sa_periph = cd->periph;
    for (const auto& c : cases) {
        sa.sa_inqbuf = {c.type, c.removable, c.model, "", ""};
        EXPECT_EQ(cd_atapi_match(nullptr, nullptr, &sa), c.want) << c.name;
    }
    // Only on ATAPI channels.
    const scsipi_bustype* bt = a.chan.bustype;
    a.chan.bustype = &scsi_bustype;
    sa.sa_inqbuf = {T_CDROM, 1, "ANY CD", "", ""};
    EXPECT_EQ(cd_atapi_match(nullptr, nullptr, &sa), 0);
    a.chan.bustype = bt;
}

TEST_F(cd_fixture, first_open_starts_the_disc_locks_the_door_and_reads_the_label) {
    ASSERT_EQ(open_raw(), 0);
    std::vector<uint8_t> ops = unit().opcodes();
    ASSERT_GE(ops.size(), 6u);
    EXPECT_EQ(ops[0], SCSI_TEST_UNIT_READY);
    EXPECT_EQ(ops[1], CD_READ_SUBCHANNEL);
    EXPECT_EQ(ops[2], SCSI_START_STOP);
    EXPECT_EQ(ops[3], SCSI_PREVENT_ALLOW);
    EXPECT_EQ(ops[4], CD_READ_CD_CAPACITY);
    EXPECT_EQ(ops[5], SCSI_READ_10);      // the label
    EXPECT_TRUE(unit().prevented);
    EXPECT_TRUE(cd->periph->flags & PF_MEDIA_LOADED);

    // The last close lets the door go but keeps the medium known: the next open neither
    // starts the disc nor reads the label again.
    EXPECT_EQ(cdclose(rawdev(), FREAD, S_CHR, nullptr), 0);
    EXPECT_FALSE(unit().prevented);
    EXPECT_FALSE(cd->periph->flags & PF_OPEN);
    EXPECT_TRUE(cd->periph->flags & PF_MEDIA_LOADED);
    EXPECT_EQ(a.adapt.refcnt, 0);
    unit().cmds.clear();
    ASSERT_EQ(open_raw(), 0);
    ops = unit().opcodes();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), SCSI_START_STOP), 1);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), CD_READ_CD_CAPACITY), 0);
}

TEST_F(cd_fixture, a_playing_disc_is_not_restarted_by_the_first_open) {
    for (uint8_t status : {CD_AS_PLAY_IN_PROGRESS, CD_AS_PLAY_PAUSED, CD_AS_PLAY_COMPLETED}) {
        std::vector<uint8_t> sub(16, 0);
        sub[1] = status;
        unit().answers[CD_READ_SUBCHANNEL] = sub;
        unit().cmds.clear();
        ASSERT_EQ(open_raw(), 0);
        std::vector<uint8_t> ops = unit().opcodes();
        EXPECT_EQ(std::count(ops.begin(), ops.end(), SCSI_START_STOP), status == CD_AS_PLAY_COMPLETED ? 1 : 0)
            << int(status);
        const std::vector<uint8_t>& c = unit().cmds.at(1);
        EXPECT_EQ(c[0], CD_READ_SUBCHANNEL);
        EXPECT_EQ(c[2], 0x40);
        EXPECT_EQ(c[3], CD_CURRENT_POSITION);
        EXPECT_EQ(c[8], 48);
        EXPECT_EQ(cdclose(rawdev(), FREAD, S_CHR, nullptr), 0);
        cd->periph->flags &= ~PF_MEDIA_LOADED;
    }
}

TEST_F(cd_fixture, capacity_answers_are_fixed_up) {
    struct capacity_case {
        const char* name;
        uint32_t last_block, block_size;
        int want_blksize;
        uint32_t want_blocks;
    };
    constexpr capacity_case cases[] = {
        {"a data disc", 999, 2048, 2048, 1000},
        {"audio-sized blocks", 999, 2352, 2048, 1000},
        {"blocks below 512 bytes", 999, 256, 2048, 1000},
        {"4096-byte blocks", 999, 4096, 4096, 1000},
        {"50 blocks", 49, 2048, 2048, 400000},
        {"99 blocks", 98, 2048, 2048, 400000},
        {"100 blocks", 99, 2048, 2048, 100},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> d(8);
        scsipi_put_be32(d.data(), c.last_block);
        scsipi_put_be32(d.data() + 4, c.block_size);
        unit().answers[CD_READ_CD_CAPACITY] = d;
        EXPECT_EQ(cd_size(cd, 0), c.want_blocks) << c.name;
        EXPECT_EQ(cd->params.blksize, c.want_blksize) << c.name;
        EXPECT_EQ(cd->params.disksize, c.want_blocks) << c.name;
    }
    // A drive that cannot say is taken for a full disc of 2048-byte blocks unasked.
    cd->periph->quirks |= QUIRK_NO_CAPACITY;
    unit().cmds.clear();
    EXPECT_EQ(cd_size(cd, 0), 400000u);
    EXPECT_EQ(cd->params.blksize, 2048);
    EXPECT_TRUE(unit().cmds.empty());
    cd->periph->quirks &= ~QUIRK_NO_CAPACITY;
    // A failed READ CD CAPACITY: no size, and the open fails with 6.
    unit().answers.erase(CD_READ_CD_CAPACITY);
    a.script(0, 0, {.error = XERR_SENSE, .key = SKEY_MEDIUM_ERROR, .opcode = CD_READ_CD_CAPACITY});
    EXPECT_EQ(cd_get_parms(cd, XFER_SILENT), ENXIO);
    a.script(0, 0, {.error = XERR_SENSE, .key = SKEY_MEDIUM_ERROR, .opcode = CD_READ_CD_CAPACITY});
    (void)output_of([&] { EXPECT_EQ(open_raw(), ENXIO); });
    EXPECT_FALSE(cd->periph->flags & (PF_MEDIA_LOADED | PF_OPEN));
    EXPECT_EQ(a.adapt.refcnt, 0);
}

TEST_F(cd_fixture, a_512_byte_read_off_drive_blocks_goes_through_a_bounce) {
    ASSERT_EQ(open_raw(), 0);
    ASSERT_EQ(set_label_secsize(512), 0);
    size_t pool_out = bufpool.pr_nout;

    unit().cmds.clear();
    a.received.clear();
    std::vector<uint8_t> data(512, 0xee);
    EXPECT_EQ(io(true, 3, data), 0);
    ASSERT_EQ(unit().cmds.size(), 1u);
    const std::vector<uint8_t>& c = unit().cmds[0];
    EXPECT_EQ(c[0], SCSI_READ_10);
    EXPECT_EQ(scsipi_be32(&c[2]), 0u);    // drive block 0
    EXPECT_EQ(c[8], 1);
    EXPECT_EQ(a.received.back()->data_len, 2048);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), unit().image.begin() + 1536));
    EXPECT_EQ(last_resid, 0);
    EXPECT_EQ(bufpool.pr_nout, pool_out);  // the bounce header went back

    // Spanning two drive blocks: 1024 bytes from sector 7 read blocks 1 and 2.
    unit().cmds.clear();
    data.assign(1024, 0);
    EXPECT_EQ(io(true, 7, data), 0);
    EXPECT_EQ(scsipi_be32(&unit().cmds.at(0)[2]), 1u);
    EXPECT_EQ(unit().cmds[0][8], 2);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), unit().image.begin() + 7 * 512));

    // A bounced read the drive fails hands on no bytes and the error.
    data.assign(512, 0xee);
    a.script(0, 0, {.error = XERR_SENSE, .key = SKEY_MEDIUM_ERROR, .opcode = SCSI_READ_10});
    (void)output_of([&] { EXPECT_EQ(io(true, 5, data), EIO); });
    EXPECT_EQ(last_resid, 512);
    EXPECT_EQ(data[0], 0xee);
    EXPECT_EQ(bufpool.pr_nout, pool_out);
}

TEST_F(cd_fixture, reads_on_drive_blocks_go_straight) {
    ASSERT_EQ(open_raw(), 0);
    ASSERT_EQ(set_label_secsize(512), 0);
    a.received.clear();
    unit().cmds.clear();
    std::vector<uint8_t> data(2048, 0);
    EXPECT_EQ(io(true, 4, data), 0);
    ASSERT_EQ(unit().cmds.size(), 1u);
    EXPECT_EQ(scsipi_be32(&unit().cmds[0][2]), 1u);
    EXPECT_EQ(a.received.back()->data, static_cast<void*>(data.data()));   // no bounce
    EXPECT_TRUE(std::equal(data.begin(), data.end(), unit().image.begin() + 2048));

    // With the label's own 2048-byte sectors every whole-sector read is straight.
    ASSERT_EQ(set_label_secsize(2048), 0);
    a.received.clear();
    unit().cmds.clear();
    data.assign(3 * 2048, 0);
    EXPECT_EQ(io(true, 8, data), 0);       // 512-byte block 8 is sector 2
    EXPECT_EQ(scsipi_be32(&unit().cmds.at(0)[2]), 2u);
    EXPECT_EQ(unit().cmds[0][8], 3);
    EXPECT_EQ(a.received.back()->data, static_cast<void*>(data.data()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), unit().image.begin() + 2 * 2048));
    // A count that is not whole sectors, and a negative block, are refused.
    data.assign(512, 0);
    EXPECT_EQ(io(true, 0, data), EINVAL);
    data.assign(2048, 0);
    EXPECT_EQ(io(true, -4, data), EINVAL);
}

TEST_F(cd_fixture, raw_pieces_leave_room_for_a_bounce_within_the_adapter_limit) {
    ASSERT_EQ(open_raw(), 0);
    struct piece_case {
        uint32_t secsize;
        int32_t asked, want;
    };
    // The memory adapter moves at most 64 KB at a time.
    constexpr piece_case cases[] = {
        {2048, 131072, 65536}, {2048, 4096, 4096}, {512, 131072, 63488}, {512, 65536, 63488}, {512, 63488, 63488},
        {512, 1024, 1024},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(set_label_secsize(c.secsize), 0);
        buf b{};
        b.b_dev = rawdev();
        b.b_bcount = c.asked;
        cdminphys(&b);
        EXPECT_EQ(b.b_bcount, c.want) << c.secsize << " " << c.asked;
    }
    // Such a piece at an odd sector, bounced, is within the limit.
    std::vector<uint8_t> data(63488, 0);
    a.received.clear();
    EXPECT_EQ(io(true, 3, data), 0);
    EXPECT_EQ(a.received.back()->data_len, 65536);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), unit().image.begin() + 1536));
}

TEST_F(cd_fixture, writes_off_drive_blocks_are_refused_and_aligned_ones_reach_the_drive) {
    ASSERT_EQ(open_raw(FREAD | FWRITE), 0);
    ASSERT_EQ(set_label_secsize(512), 0);
    unit().cmds.clear();
    std::vector<uint8_t> data(512, 0x5a);
    EXPECT_EQ(io(false, 3, data), EACCES);
    EXPECT_TRUE(unit().cmds.empty());
    data.assign(2048, 0x5a);
    EXPECT_EQ(io(false, 4, data), 0);
    ASSERT_EQ(unit().cmds.size(), 1u);
    EXPECT_EQ(unit().cmds[0][0], SCSI_WRITE_10);
    EXPECT_EQ(unit().image[2048], 0x5a);
}

TEST_F(cd_fixture, a_bounce_without_memory_fails_with_12) {
    ASSERT_EQ(open_raw(), 0);
    ASSERT_EQ(set_label_secsize(512), 0);
    unit().cmds.clear();
    // No buffer header.
    pool_set_hardlimit(&bufpool, bufpool.pr_nout, nullptr, 0);
    std::vector<uint8_t> data(512, 0);
    EXPECT_EQ(io(true, 1, data), ENOMEM);
    pool_set_hardlimit(&bufpool, UINT32_MAX, nullptr, 0);
    // No bounce memory (a bounce larger than any free piece, with no pages to be had); the
    // header taken goes back.
    size_t pool_out = bufpool.pr_nout;
    // A header held here keeps the pool's page, and its other headers, at hand without new
    // pages: the memory is what runs out.
    void* held;
    {
        spl_guard s(IPL_BIO);
        held = pool_get(&bufpool, PR_NOWAIT);
    }
    hosted::kmem_fail_after(0);
    data.assign(63 * 1024, 0);
    int error = io(true, 1, data);
    hosted::kmem_fail_after(-1);
    {
        spl_guard s(IPL_BIO);
        pool_put(&bufpool, held);
    }
    EXPECT_EQ(error, ENOMEM);
    EXPECT_EQ(bufpool.pr_nout, pool_out);
    EXPECT_TRUE(unit().cmds.empty());
}

TEST_F(cd_fixture, without_a_medium_only_the_raw_character_device_opens) {
    unit().medium = false;
    EXPECT_EQ(cdopen(dev_make(CD_BLOCK_MAJOR, cd_minor(0, 0)), FREAD, S_BLK, nullptr), ENODEV);
    EXPECT_EQ(a.adapt.refcnt, 0);
    ASSERT_EQ(open_raw(), 0);
    EXPECT_FALSE(cd->periph->flags & (PF_OPEN | PF_MEDIA_LOADED));
    // I/O and the other requests find no medium; tray requests still go to the drive.
    std::vector<uint8_t> data(2048, 0);
    EXPECT_EQ(io(true, 0, data), ENODEV);
    ioc_toc_header h{};
    EXPECT_EQ(cdioctl(rawdev(), CDIOREADTOCHEADER, &h, FREAD, nullptr), ENODEV);
    EXPECT_EQ(cdioctl(rawdev(), CDIOCCLOSE, nullptr, FREAD, nullptr), 0);
    EXPECT_EQ(unit().cmds.back()[4], CD_SSS_START | CD_SSS_LOEJ);
    // The partition must exist in the label once a disc is there.
    unit().medium = true;
    EXPECT_EQ(cdclose(rawdev(), FREAD, S_CHR, nullptr), 0);
    EXPECT_EQ(cdopen(dev_make(CD_BLOCK_MAJOR, cd_minor(0, 1)), FREAD, S_BLK, nullptr), ENXIO);
    EXPECT_FALSE(cd->periph->flags & PF_OPEN);
    EXPECT_EQ(cdopen(dev_make(CD_BLOCK_MAJOR, cd_minor(0, 0)), FREAD, S_BLK, nullptr), 0);
}

TEST_F(cd_fixture, a_drive_becoming_ready_is_retried_after_five_seconds) {
    scsipi_xfer xs{};
    xs.periph = cd->periph;
    xs.sense.response_code = 0x70;
    xs.sense.flags = SKEY_NOT_READY;
    xs.sense.asc = 0x04;
    xs.sense.ascq = 0x01;
    EXPECT_EQ(cd_interpret_sense(&xs), -3);
    EXPECT_EQ(cd->periph->freeze, 1);
    EXPECT_TRUE(callout_active(&cd->periph->timer));
    EXPECT_EQ(cd_interpret_sense(&xs), -3);   // the timer is armed: no second freeze
    EXPECT_EQ(cd->periph->freeze, 1);
    for (int i = 0; i < 5 * hz; ++i) hosted::clock_tick();
    EXPECT_EQ(cd->periph->freeze, 0);
    xs.sense.ascq = 0x02;
    EXPECT_EQ(cd_interpret_sense(&xs), -2);
    xs.sense.ascq = 0x01;
    xs.sense.response_code = 0x72;
    EXPECT_EQ(cd_interpret_sense(&xs), -2);
}

TEST_F(cd_fixture, detach_fails_what_is_queued_and_takes_the_disk_away) {
    ASSERT_EQ(open_raw(), 0);
    ASSERT_EQ(cdclose(rawdev(), FREAD, S_CHR, nullptr), 0);
    ASSERT_NE(disk_find("cd0"), nullptr);
    // No opening: the buffer stays on the driver's queue.
    cd->periph->openings = 0;
    std::vector<uint8_t> data(2048, 0);
    test_buf t(data.data(), 2048, true);
    t.b.b_dev = rawdev(false);
    cdstrategy(&t.b);
    EXPECT_FALSE(t.b.b_flags & B_DONE);
    auto* bus = reinterpret_cast<atapibus_softc*>(atapibus_cd.cd_devs[0]);
    EXPECT_EQ(atapibus_detach(&bus->sc_dev, DETACH_FORCE), 0);
    EXPECT_TRUE(t.b.b_flags & B_DONE);
    EXPECT_TRUE(t.b.b_flags & B_ERROR);
    EXPECT_EQ(t.b.b_error, EIO);
    EXPECT_EQ(disk_find("cd0"), nullptr);
    EXPECT_EQ(cd_activate(nullptr, DVACT_ACTIVATE), EOPNOTSUPP);
    EXPECT_EQ(cd_activate(nullptr, DVACT_DEACTIVATE), 0);
}

TEST_F(cd_fixture, a_buffer_the_mid_layer_refuses_is_reported_and_ended) {
    ASSERT_EQ(open_raw(), 0);
    uint64_t xfers = cd->sc_dk.dk_xfer, bytes = cd->sc_dk.dk_bytes;
    // While the unit recovers no ordinary transfer record is handed out without waiting.
    cd->periph->flags |= PF_RECOVERING;
    std::vector<uint8_t> data(2048, 0);
    int error = 0;
    std::string out = output_of([&] { error = io(true, 0, data); });
    cd->periph->flags &= ~PF_RECOVERING;
    EXPECT_EQ(error, ENOMEM);
    EXPECT_EQ(out, "cd0: not queued, error 12\n");
    EXPECT_EQ(cd->sc_dk.dk_busy, 0);
    EXPECT_EQ(cd->sc_dk.dk_xfer, xfers);
    EXPECT_EQ(io(true, 0, data), 0);
    EXPECT_EQ(cd->sc_dk.dk_busy, 0);
    EXPECT_EQ(cd->sc_dk.dk_xfer, xfers + 1);
    EXPECT_EQ(cd->sc_dk.dk_bytes, bytes + 2048);
}
