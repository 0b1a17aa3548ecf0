// Bus configuration: the SCSI bus probe (order, padding, qualifiers, quirks, capabilities,
// attach lines), the ATAPI bus's drive probe, the quirk tables and the control device.
#include "tests/host/dev/scsipi/scsipi_fixture.h"

#include "core/file.h"
#include "core/kern_clock.h"
#include "dev/scsipi/scsipi_all.h"
#include "sys/scsiio.h"

using namespace scsipi_test;

namespace {
// Attaches a bus to the memory adapter's channel and returns what the probe printed, so that a
// test can compare whole lines and then look at the units that stayed. The units have to be set up
// with disk() or on the adapter before attach_bus(), because the probe runs inside that call. bus
// is null until the attach, and a test that detaches the bus itself sets it back to null, so that
// TearDown leaves the channel alone.
struct scsiconf : scsipi_fixture {
    scsibus_softc* bus = nullptr;
    std::string attach_bus() {
        // The flag has to be set before config_found. Without it the attach sleeps through the
        // settle delay, which needs a fiber and a moving clock.
        a.chan.flags |= CF_NO_SETTLE;
        return output_of([&] {
            bus = reinterpret_cast<scsibus_softc*>(config_found(&a.dev, &a.chan, scsiprint));
        });
    }
    void TearDown() override {
        // -1 for target and lun means all of them, so units left by the probe go away before the
        // base fixture takes the adapter down.
        if (bus != nullptr) (void)scsipi_target_detach(&a.chan, -1, -1, DETACH_FORCE);
        scsipi_fixture::TearDown();
    }
    void disk(int t, int l, const char* vendor, const char* product, const char* rev, uint8_t version = 2) {
        mem_unit& u = a.unit(t, l);
        u.make_disk(100);
        u.vendor = vendor;
        u.product = product;
        u.revision = rev;
        u.version = version;
    }
};

TEST_F(scsiconf, probe_attaches_units_in_order_with_their_lines) {
    // Must be on before the attach, since drivers are offered a unit while it is being probed; a
    // disk that none takes is printed as not configured.
    tdisk_enabled = true;
    disk(0, 0, "SEAGATE", "ST19171", "0001");
    disk(0, 1, "SEAGATE", "ST19171", "0001");
    disk(2, 0, "OLDCO", "ANCIENT", "1");     // version 0: only lun 0
    // disk() filled in version 2, so this has to come after it. The unit at 2:1 exists only to
    // show that the scan does not reach it.
    a.unit(2, 0).version = 0;
    disk(2, 1, "OLDCO", "ANCIENT", "1");
    a.unit(4, 0).make_cdrom(10);             // no driver takes it
    a.unit(4, 0).vendor = "ACME";
    // The unit reports a single backslash. The attach line prints it doubled, which takes four in
    // the expected literal.
    a.unit(4, 0).product = "SPIN\\CD";
    std::string out = attach_bus();       // probes at once: interrupts work already
    EXPECT_EQ(out,
              "scsibus0 at memscsi0: 8 targets, 8 luns per target\n"
              "tdisk0 at scsibus0 target 0 lun 0: <SEAGATE, ST19171, 0001> SCSI2 0/direct fixed\n"
              "tdisk1 at scsibus0 target 0 lun 1: <SEAGATE, ST19171, 0001> SCSI2 0/direct fixed\n"
              "tdisk2 at scsibus0 target 2 lun 0: <OLDCO, ANCIENT, 1> SCSI0 0/direct fixed\n"
              "scsibus0 target 4 lun 0: <ACME, SPIN\\\\CD, 1.0> SCSI2 5/cdrom removable not configured\n");
    // Each target: TEST UNIT READY then INQUIRY per lun, up to the first lun that ends the
    // scan (no unit, or a unit without luns); never the adapter's own id 7.
    std::vector<std::string> order;
    for (auto& s : a.sent_log)
        if (s.opcode == SCSI_INQUIRY) order.push_back(std::to_string(s.target) + ":" + std::to_string(s.lun));
    // Targets 0 and 4 get one INQUIRY past their last unit (0:2 and 4:1), the empty lun that ends
    // the scan. Targets 1, 3, 5 and 6 are empty at lun 0 and get just that one. 2:1 is absent
    // although a unit is there.
    EXPECT_EQ(order, (std::vector<std::string>{"0:0", "0:1", "0:2", "1:0", "2:0", "3:0", "4:0", "4:1", "5:0", "6:0"}));
    scsipi_periph* p = scsipi_lookup_periph(&a.chan, 0, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->quirks, QUIRK_NO_MODE_SENSE);      // "SEAGATE " "ST19171" row
    EXPECT_EQ(scsipi_lookup_periph(&a.chan, 4, 0), nullptr);   // freed
    EXPECT_TRUE(scsipi_lookup_periph(&a.chan, 2, 0)->quirks & QUIRK_NO_LUNS);
    // A rescan finds nothing new: known units end their target's lun scan.
    size_t before = a.sent_log.size();
    // Lun -1 asks for every lun of target 0, but lun 0 still has its periph, so the scan stops
    // there without an INQUIRY and without a second attach line.
    out = output_of([&] { ASSERT_EQ(scsibus_probe_targets(bus, 0, -1), 0); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(a.sent_log.size(), before + 1);       // only the transfer-mode TEST UNIT READY
    // The bus has targets 0 to 7 and luns 0 to 7, so 8 is the first value out of range for either
    // argument.
    EXPECT_EQ(scsibus_probe_targets(bus, 8, -1), 22);
    EXPECT_EQ(scsibus_probe_targets(bus, 0, 8), 22);
    EXPECT_EQ(a.ioctls.back(), SCBUS_IOC_PROBE_NOTICE);
    // The probe has to give back each adapter reference it takes, since the adapter is disabled
    // only when the count returns to 0.
    EXPECT_EQ(a.adapt.refcnt, 0);
}

TEST_F(scsiconf, forced_luns_a_cdrom_quirk_and_qualifiers) {
    tdisk_enabled = true;
    disk(1, 0, "EMULEX  ", "MD21/S2     ESDI", "A00", 0);   // version 0 but FORCE_LUNS
    disk(1, 1, "EMULEX  ", "MD21/S2     ESDI", "A00", 0);
    disk(3, 0, "TOSHIBA ", "CD-ROM XM-3401TA", "0283");     // a CD-ROM that says direct
    disk(3, 1, "TOSHIBA ", "CD-ROM XM-3401TA", "0283");
    disk(5, 0, "GONE", "OFFLINE", "1");
    // The top three bits of this byte are the qualifier and the low five the type: 0x20 is
    // qualifier 1 with type 0, so the unit still attaches as a disk.
    a.unit(5, 0).device = 0x20;                              // not present now: printed offline
    disk(6, 0, "NONE", "TYPE31", "1");
    a.unit(6, 0).device = T_NODEVICE;
    disk(6, 1, "NONE", "UNSUPP", "1");
    // 0x60 is qualifier 3 with type 0. Looking at the type alone would take this unit for a disk.
    a.unit(6, 1).device = 0x60;
    std::string out = attach_bus();       // probes at once: interrupts work already
    // Target 3 was built by disk() like the others, yet its line says removable and tdisk does not
    // take it, while the type is still printed as it was reported.
    EXPECT_EQ(out,
              "scsibus0 at memscsi0: 8 targets, 8 luns per target\n"
              "tdisk0 at scsibus0 target 1 lun 0: <EMULEX, MD21/S2     ESDI, A00> SCSI0 0/direct fixed\n"
              "tdisk1 at scsibus0 target 1 lun 1: <EMULEX, MD21/S2     ESDI, A00> SCSI0 0/direct fixed\n"
              "scsibus0 target 3 lun 0: <TOSHIBA, CD-ROM XM-3401TA, 0283> SCSI2 0/direct removable not configured\n"
              "tdisk2 at scsibus0 target 5 lun 0: <GONE, OFFLINE, 1> SCSI2 0/direct fixed offline\n");
    // The CD-ROM quirk ended target 3's lun scan (no luns), and type 31 or qualifier 3 are
    // not units at all.
    for (auto& s : a.sent_log) EXPECT_FALSE(s.target == 3 && s.lun == 1) << "lun 1 of target 3 probed";
    EXPECT_EQ(scsipi_lookup_periph(&a.chan, 6, 0), nullptr);
}

TEST_F(scsiconf, short_inquiry_answers_are_padded_and_capabilities_follow_the_answer) {
    tdisk_enabled = true;
    disk(0, 0, "SHORTY", "ABCDEFGHIJKLMNOP", "9.99", 3);
    // The vendor is in bytes 8 to 15 and the product starts at byte 16, so an answer of 20 bytes
    // stops after "ABCD" and carries no revision. The attach line shows both.
    a.unit(0, 0).inquiry_len = 20;                // vendor and 4 product bytes
    a.unit(0, 0).flags3 = SID_CmdQue | SID_Sync | SID_WBus16 | SID_Linked;
    // These bits travel in byte 56, so they count only once the unit gives the longer answer
    // further down.
    a.unit(0, 0).flags4 = SID_CLOCKING_DT_ONLY | SID_QAS;
    disk(1, 0, "IBM     ", "DXHS36D", "1", 2);   // grants sync and wide whatever it says
    disk(2, 0, "HP      ", "C372", "1", 2);      // no tags
    a.unit(2, 0).flags3 = SID_CmdQue | SID_Sync;
    std::string out = attach_bus();       // probes at once: interrupts work already
    EXPECT_NE(out.find("tdisk0 at scsibus0 target 0 lun 0: <SHORTY, ABCD, > SCSI3 0/direct fixed\n"),
              std::string::npos) << out;
    ASSERT_GE(drv_log.inquiries.size(), 1u);
    const auto& inq = drv_log.inquiries[0];
    // Text fields are filled with blanks, but bytes 36 to 57 must become zero: byte 56 holds
    // flags, and a blank there (0x20) would read as a set bit.
    for (int i = 20; i < 36; ++i) EXPECT_EQ(inq[i], ' ') << i;
    for (int i = 36; i < 58; ++i) EXPECT_EQ(inq[i], 0) << i;
    for (int i = 58; i < 74; ++i) EXPECT_EQ(inq[i], ' ') << i;
    // Byte 7 came with the short answer; byte 56 did not (no DT, no QAS).
    EXPECT_EQ(scsipi_lookup_periph(&a.chan, 0, 0)->cap, CAP_TAGGED | CAP_LINKED | CAP_SYNC | CAP_WIDE16);
    EXPECT_EQ(scsipi_lookup_periph(&a.chan, 1, 0)->cap, CAP_SYNC | CAP_WIDE16);
    // The unit offers tags as well as sync, but only sync is kept because its quirk row rules tags
    // out.
    EXPECT_EQ(scsipi_lookup_periph(&a.chan, 2, 0)->cap, CAP_SYNC);
    // Clocking 1 (DT only): DT without sync or wide.
    (void)scsipi_target_detach(&a.chan, 0, 0, 0);
    // The unit was detached first because a known one is not asked for its INQUIRY again. 74 bytes
    // now include byte 56, so DT and QAS appear, and sync and wide drop out although byte 7 still
    // offers them.
    a.unit(0, 0).inquiry_len = 74;
    out = output_of([&] { ASSERT_EQ(scsibus_probe_targets(bus, 0, -1), 0); });
    EXPECT_EQ(scsipi_lookup_periph(&a.chan, 0, 0)->cap, CAP_TAGGED | CAP_LINKED | CAP_DT | CAP_QAS);
    // The transfer-mode request names the target and its capabilities.
    ASSERT_FALSE(a.mode_requests.empty());
    EXPECT_EQ(a.mode_requests.back().xm_target, 0);
    EXPECT_EQ(a.mode_requests.back().xm_mode, CAP_TAGGED | CAP_LINKED | CAP_DT | CAP_QAS);
}

TEST_F(scsiconf, settle_delay_waits_two_seconds_before_the_probe) {
    a.unit(0, 0).make_disk(10);
    std::string out;
    // The attach sleeps here, so it runs in a fiber of its own while the test moves the clock.
    auto f = hosted::fiber_spawn(20, [&] {
        out = output_of([&] { bus = reinterpret_cast<scsibus_softc*>(config_found(&a.dev, &a.chan, scsiprint)); });
    });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_wmesg(f), "scsidly");
    EXPECT_EQ(hosted::fiber_timeout_ticks(f), 2 * hz);
    EXPECT_TRUE(a.sent_log.empty());
    // The tick only ends the sleep; the probe itself runs in the fibers_run that follows.
    hosted::clock_tick(2 * hz);
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_EQ(out, "scsibus0 at memscsi0: 8 targets, 8 luns per target\n"
                   "scsibus0: waiting 2 seconds for devices to settle...\n"
                   "scsibus0 target 0 lun 0: <MIRAST, MEMDISK, 1.0> SCSI2 0/direct fixed not configured\n");
    EXPECT_FALSE(a.sent_log.empty());
}

TEST_F(scsiconf, activation_and_detach_walk_every_unit) {
    tdisk_enabled = true;
    disk(0, 0, "A", "B", "C");
    disk(3, 2, "A", "B", "C");
    // Luns 0 and 1 have to exist for the disk at 3:2 to be found, as the scan of a target ends at
    // the first empty lun.
    a.unit(3, 0).make_disk(8);
    a.unit(3, 1).make_disk(8);
    (void)attach_bus();
    ASSERT_NE(scsipi_lookup_periph(&a.chan, 3, 2), nullptr);
    EXPECT_EQ(scsibus_activate(&bus->sc_dev, DVACT_ACTIVATE), 45);
    EXPECT_EQ(scsibus_activate(&bus->sc_dev, DVACT_DEACTIVATE), 0);
    // Checking all three luns of target 3 shows that the walk does not stop at lun 0.
    for (int l = 0; l < 3; ++l) EXPECT_FALSE(scsipi_lookup_periph(&a.chan, 3, l)->dev->dev_flags & DVF_ACTIVE);
    EXPECT_EQ(scsibus_detach(&bus->sc_dev, DETACH_FORCE), 0);
    EXPECT_EQ(scsipi_lookup_periph(&a.chan, 0, 0), nullptr);
    EXPECT_EQ(scsipi_lookup_periph(&a.chan, 3, 2), nullptr);
    // The bus is already detached, so TearDown must not detach its units again.
    bus = nullptr;
}

// One lookup: the table with its row count, the INQUIRY fields to match, and the quirks of the row
// that should win, or 0 if no row matches.
struct quirk_case {
    const scsi_quirk_inquiry_pattern* table;
    size_t rows;
    scsipi_inquiry_pattern unit;
    int want;
};

TEST_F(scsiconf, quirk_rows_match_as_listed) {
    // The IOMEGA pair differs only in revision, and J.03 gets one bit more than J.02 (0x50 against
    // 0x40), so the revision takes part in the match. The VMware pair gets the same quirks as type
    // 5 removable and as type 0 fixed. The first ATAPI case borrows its vendor string from the
    // table because that string has its own spacing.
    const quirk_case cases[] = {
        {scsi_quirk_patterns, 119, {5, 1, "SONY    ", "CD-ROM CDU-76S  ", "1.0 "}, 0x16},
        {scsi_quirk_patterns, 119, {5, 1, "VMware  ", "Virtual         ", "1.0 "}, 0x2080},
        {scsi_quirk_patterns, 119, {0, 0, "VMware  ", "Virtual         ", "1.0 "}, 0x2080},
        {scsi_quirk_patterns, 119, {0, 1, "IOMEGA  ", "ZIP 100         ", "J.03"}, 0x50},
        {scsi_quirk_patterns, 119, {0, 1, "IOMEGA  ", "ZIP 100         ", "J.02"}, 0x40},
        {scsi_quirk_patterns, 119, {1, 1, "        ", "                ", "    "}, 0x10},
        {scsi_quirk_patterns, 119, {1, 1, "SONY    ", "SDT-5000        ", "3.14"}, 0x6},
        {scsi_quirk_patterns, 119, {13, 0, "SUN     ", "SENA            ", "1.00"}, 0x10},
        {scsi_quirk_patterns, 119, {3, 0, "SYMBIOS ", "ANYTHING        ", "1.00"}, 0x10},
        {scsi_quirk_patterns, 119, {0, 0, "IBM     ", "DXHS36D         ", "1.00"}, 0x180000},
        {scsi_quirk_patterns, 119, {0, 0, "NOBODY  ", "NOTHING         ", "1.00"}, 0},
        {atapi_quirk_patterns, 21, {5, 1, atapi_quirk_patterns[11].pattern.vendor, "X123", "4.21"}, 0x1000},
        {atapi_quirk_patterns, 21, {5, 1, "MATSHITA CR-574", "", "1.06"}, 0x800},
        {atapi_quirk_patterns, 21, {5, 1, "UJDCD8730", "SN", "1.14"}, 0x2000},
        {atapi_quirk_patterns, 21, {0, 1, "FUJIFILM", "USB-DRIVEUNIT", "1.00"}, 0x24000},
        {atapi_quirk_patterns, 21, {5, 1, "QEMU DVD-ROM", "QM00003", "2.5+"}, 0},
    };
    for (const auto& c : cases) {
        int pri;
        // The matcher works on untyped rows of a given size, so its answer has to be cast back. It
        // is null when nothing matches, which counts as no quirks.
        const auto* row = static_cast<const scsi_quirk_inquiry_pattern*>(
            scsipi_inqmatch(&c.unit, c.table, c.rows, sizeof c.table[0], &pri));
        EXPECT_EQ(row != nullptr ? row->quirks : 0, c.want) << c.unit.vendor << c.unit.product;
    }
    // Pinning the first row and the last ones (118 of 119, 20 of 21) catches a row that was added
    // or lost, which would shift the end of a table.
    EXPECT_STREQ(scsi_quirk_patterns[0].pattern.product, "CD-ROM CDS-431  ");
    EXPECT_STREQ(scsi_quirk_patterns[118].pattern.vendor, "SUN     ");
    EXPECT_STREQ(atapi_quirk_patterns[20].pattern.vendor, "FUJIFILM");
}

TEST_F(scsiconf, the_control_device_checks_units_opens_and_access) {
    disk(0, 0, "A", "B", "C");
    tdisk_enabled = true;
    (void)attach_bus();
    // The minor number picks the bus: 0 is scsibus0, and there is no bus 5.
    dev_t d0 = dev_make(SCSIBUS_CHAR_MAJOR, 0), d5 = dev_make(SCSIBUS_CHAR_MAJOR, 5);
    EXPECT_EQ(scsibusopen(d5, FREAD, 0, nullptr), 6);
    ASSERT_EQ(scsibusopen(d0, FREAD, 0, nullptr), 0);
    EXPECT_EQ(scsibusopen(d0, FREAD, 0, nullptr), 16);
    // The refused second open must not have taken a reference, or the single close at the end
    // would leave the adapter enabled.
    EXPECT_EQ(a.adapt.refcnt, 1);
    scbusioscan_args all{-1, -1};
    struct ioctl_case { const char* name; uint32_t cmd; int flags; int want; };
    // A value that the bus code does not return for the other cases, so a 45 shows that the
    // request reached the adapter.
    a.ioctl_answer = 45;
    // The cases run in order on one open device. Scan, reset and detach need write access, which
    // is checked before anything else: a read-only reset gives 9, not the adapter's 45. Detach
    // comes last because it removes the unit.
    const ioctl_case cases[] = {
        {"scan, read-only", SCBUS_IOC_SCAN, FREAD, 9},
        {"reset, read-only", SCBUS_IOC_RESET, FREAD, 9},
        {"detach, read-only", SCBUS_IOC_DETACH, FREAD, 9},
        {"other, read-only: the adapter's answer", 0x20005599, FREAD, 45},
        {"reset: to the adapter", SCBUS_IOC_RESET, FREAD | FWRITE, 45},
        {"scan", SCBUS_IOC_SCAN, FREAD | FWRITE, 0},
        {"detach", SCBUS_IOC_DETACH, FREAD | FWRITE, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(scsibusioctl(d0, c.cmd, &all, c.flags, nullptr), c.want) << c.name;
    EXPECT_EQ(scsipi_lookup_periph(&a.chan, 0, 0), nullptr);
    a.adapt.ioctl = nullptr;
    EXPECT_EQ(scsibusioctl(d0, 0x20005599, &all, FREAD, nullptr), 25);
    EXPECT_EQ(scsibusclose(d0, FREAD, 0, nullptr), 0);
    EXPECT_EQ(a.adapt.refcnt, 0);
    // Opening again after the close shows that the close cleared the open state that gave 16
    // before.
    EXPECT_EQ(scsibusopen(d0, FREAD, 0, nullptr), 0);
    EXPECT_EQ(scsibusclose(d0, FREAD, 0, nullptr), 0);
}

using atapi_probe = atapi_fixture;

TEST_F(atapi_probe, drives_get_their_quirks_and_lines) {
    std::string out = output_of([&] { (void)config_found(&a.dev, &a.chan, atapiprint); });
    EXPECT_EQ(out, "atapibus0 at memscsi0 channel 0: 2 targets\n"
                   "atapibus0 drive 0: <NEC CD-ROM DRIVE:273, X1, 4.21> type 5 cdrom removable"
                   " not configured\n");
    EXPECT_EQ(a.chan.nluns, 1);
    tcd_enabled = true;
    // The result of config_found was dropped above, so the bus is taken from its driver's device
    // table.
    auto* bus = reinterpret_cast<atapibus_softc*>(atapibus_cd.cd_devs[0]);
    // No driver took the drive the first time, so it was not kept as a known unit and this second
    // probe can find and attach it.
    out = output_of([&] { EXPECT_EQ(atapibus_probe_drives(bus, -1), 0); });
    EXPECT_EQ(out, "tcd0 at atapibus0 drive 0: <NEC CD-ROM DRIVE:273, X1, 4.21> type 5 cdrom removable\n");
    scsipi_periph* p = scsipi_lookup_periph(&a.chan, 0, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->quirks, 0);               // the table's model string has its own spacing
    // The channel has 2 targets, so drive 2 is the first one out of range.
    EXPECT_EQ(atapibus_probe_drives(bus, 2), 6);
    EXPECT_EQ(atapibus_activate(&bus->sc_dev, DVACT_ACTIVATE), 45);
    EXPECT_EQ(atapibus_detach(&bus->sc_dev, DETACH_FORCE), 0);
    EXPECT_EQ(scsipi_lookup_periph(&a.chan, 0, 0), nullptr);
}
}  // namespace
