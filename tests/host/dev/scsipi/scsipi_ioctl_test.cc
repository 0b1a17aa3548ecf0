// The pass-through ioctls: access rules, data through physio, the adapter's transfer limit,
// status and sense in the request record, the bus address.
#include "tests/host/dev/scsipi/scsipi_fixture.h"

#include "core/file.h"
#include "core/proc.h"
#include "dev/scsipi/scsipi_all.h"
#include "sys/scsiio.h"
#include "tests/host/support/sched.h"

using namespace scsipi_test;

namespace {
// The unit under test is a hand-made periph at target 3, lun 1. unitdev gives it the name that
// appears in messages, and unitdev's parent busdev, unit 2, supplies the bus number that
// SCIOCIDENTIFY reports.
struct scsipi_ioctl : scsipi_fixture {
    device busdev{}, unitdev{};
    scsipi_periph* p = nullptr;
    static constexpr uint32_t ubase = 0x10000000;
    void SetUp() override {
        scsipi_fixture::SetUp();
        p = make_periph(3, 1);
        a.unit(3, 1).make_disk(1024);
        strcpy(busdev.dev_name, "scsibus2");
        busdev.dev_unit = 2;
        strcpy(unitdev.dev_name, "tdisk0");
        unitdev.dev_parent = &busdev;
        p->dev = &unitdev;
        // The window must hold the largest request made here, the 131072-byte read that physio
        // would split.
        hosted::user_memory_reset(ubase, 256 * 1024);
        hosted::set_main_pid(1);             // physio holds the calling process
        user = hosted::proc_make(50, 1000);
    }
    void TearDown() override {
        // unitdev is a member of this struct, so the periph lets go of it before the base teardown
        // runs.
        p->dev = nullptr;
        scsipi_fixture::TearDown();
    }
    // cmdlen follows from the byte list, and a zero len leaves databuf 0. Sense room of 48 exceeds
    // the 32 bytes the sense case expects back, so senselen_used is not clipped by the request
    // there.
    static scsireq request(std::initializer_list<uint8_t> cmd, uint32_t flags = 0, uint32_t len = 0) {
        scsireq r{};
        r.flags = flags;
        r.timeout = 1000;
        r.cmdlen = static_cast<uint8_t>(cmd.size());
        std::copy(cmd.begin(), cmd.end(), r.cmd);
        r.databuf = len != 0 ? ubase : 0;
        r.datalen = len;
        r.senselen = 48;
        return r;
    }
    proc* user = nullptr;                  // not the superuser
    // A null `who` means the ordinary process; cases that want the superuser pass curproc.
    int run(scsireq& r, int fflags, proc* who = nullptr) {
        return scsipi_do_ioctl(p, 0, SCIOCCOMMAND, &r, fflags, who != nullptr ? who : user);
    }
};

TEST_F(scsipi_ioctl, read_only_descriptors_pass_only_commands_that_read) {
    // `want` is a plain errno, 9 being EBADF. START STOP UNIT moves no data and still needs a
    // writable descriptor, while TEST UNIT READY does not, so the opcode counts and not just the
    // data direction.
    struct access_case { const char* name; scsireq req; int fflags; int want; };
    const access_case cases[] = {
        {"test unit ready, read-only", request({SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0}), FREAD, 0},
        {"test unit ready, read flag, read-only", request({SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0}, SCCMD_READ), FREAD, 0},
        {"inquiry, read-only", request({SCSI_INQUIRY, 0, 0, 0, 36, 0}, SCCMD_READ, 36), FREAD, 0},
        {"write, read-only", request({SCSI_WRITE_10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, SCCMD_WRITE, 512), FREAD, 9},
        {"start unit, read-only", request({SCSI_START_STOP, 0, 0, 0, 1, 0}), FREAD, 9},
        {"write, writable", request({SCSI_WRITE_10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, SCCMD_WRITE, 512), FREAD | FWRITE, 0},
    };
    for (const auto& c : cases) {
        scsireq r = c.req;
        EXPECT_EQ(run(r, c.fflags), c.want) << c.name;
        // The ioctl writes its results into the record, so the second run starts from an unused
        // copy. The status checked below is therefore the superuser's.
        r = c.req;
        EXPECT_EQ(run(r, c.fflags, curproc), 0) << c.name << ", superuser";
        if (c.want == 0) {
            EXPECT_EQ(r.retsts, SCCMD_OK) << c.name;
        }
    }
    int level = 0x1f;
    EXPECT_EQ(scsipi_do_ioctl(p, 0, SCIOCDEBUG, &level, FREAD, user), 9);
    EXPECT_EQ(scsipi_do_ioctl(p, 0, SCIOCDEBUG, &level, FREAD | FWRITE, user), 0);
    // Of 0x1f just the low four bits are kept, which gives 0xf.
    EXPECT_EQ(p->debug_flags, 0xf);
    EXPECT_EQ(scsipi_do_ioctl(p, 0, SCIOCRESET, nullptr, FREAD | FWRITE, curproc), 22);
    EXPECT_EQ(scsipi_do_ioctl(p, 0, SCIOCRECONFIG, nullptr, FREAD, user), 9);
    // An unknown command gives 25, ENOTTY. The superuser and a writable descriptor rule out access
    // as the reason.
    EXPECT_EQ(scsipi_do_ioctl(p, 0, 0x20005199, nullptr, FREAD | FWRITE, curproc), 25);
    EXPECT_EQ(scsipi_do_ioctl(p, 0, OSCIOCIDENTIFY, nullptr, FREAD, curproc), 25);
}

TEST_F(scsipi_ioctl, data_moves_through_physio_within_the_adapter_limit) {
    auto& img = a.unit(3, 1).image;
    // The pattern repeats after 256 bytes, so data shifted by less than that fails the comparison.
    // The command below asks for 128 sectors, 128 * 512 = 65536 bytes.
    for (size_t i = 0; i < 65536; ++i) img[i] = static_cast<uint8_t>(i * 7);
    scsireq r = request({SCSI_READ_10, 0, 0, 0, 0, 0, 0, 0, 128, 0}, SCCMD_READ, 65536);
    ASSERT_EQ(run(r, FREAD), 0);
    EXPECT_EQ(r.retsts, SCCMD_OK);
    EXPECT_EQ(r.datalen_used, 65536u);
    EXPECT_EQ(memcmp(hosted::user_memory_ptr(ubase, 65536), img.data(), 65536), 0);
    // Twice the limit: physio would split it, which a command cannot survive.
    scsireq big = request({SCSI_READ_10, 0, 0, 0, 0, 0, 0, 1, 0, 0}, SCCMD_READ, 131072);
    std::string out = output_of([&] { EXPECT_EQ(run(big, FREAD), 5); });
    EXPECT_EQ(out, "tdisk0(memscsi0:0:3:1): physio split the request.. cannot proceed\n");
    // This is still the first read alone: the split is noticed before even one half is sent.
    EXPECT_EQ(a.unit(3, 1).cmds.size(), 1u);
    // Refusals before anything is sent.
    scsireq zero = request({SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0});
    zero.timeout = 0;
    EXPECT_EQ(run(zero, FREAD), 22);
    scsireq longcmd = request({SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0});
    // The command keeps its six bytes, so the length field alone causes the refusal.
    longcmd.cmdlen = 17;
    EXPECT_EQ(output_of([&] { EXPECT_EQ(run(longcmd, FREAD | FWRITE), 14); }),
              "tdisk0(memscsi0:0:3:1): cmdlen too big\n");
    EXPECT_EQ(a.unit(3, 1).cmds.size(), 1u);
}

TEST_F(scsipi_ioctl, device_errors_come_back_in_the_record_not_as_the_result) {
    struct status_case { const char* name; outcome o; uint8_t retsts; uint8_t senselen_used; };
    const status_case cases[] = {
        {"check condition with sense", {.error = XERR_SENSE, .status = SCSI_CHECK, .key = SKEY_MEDIUM_ERROR, .asc = 0x11},
         SCCMD_SENSE, 32},
        {"timeout", {.error = XERR_TIMEOUT}, SCCMD_TIMEOUT, 0},
        {"busy", {.error = XERR_BUSY}, SCCMD_BUSY, 0},
        {"short sense", {.error = XERR_SHORTSENSE, .key = 0x54}, SCCMD_UNKNOWN, 4},
    };
    for (const auto& c : cases) {
        a.script(3, 1, c.o);
        scsireq r = request({SCSI_READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, SCCMD_READ, 512);
        EXPECT_EQ(run(r, FREAD), 0) << c.name;
        EXPECT_EQ(r.retsts, c.retsts) << c.name;
        EXPECT_EQ(r.senselen_used, c.senselen_used) << c.name;
        // Never retried, never interpreted.
        EXPECT_EQ(a.unit(3, 1).cmds.size(), 1u) << c.name;
        // The next row counts from zero again, so that a retry would show up as a second entry.
        a.unit(3, 1).cmds.clear();
        EXPECT_EQ(p->freeze, 0) << c.name;
        if (c.o.error == XERR_SENSE) {
            EXPECT_EQ(r.status, SCSI_CHECK);
            // In fixed-format sense data byte 2 holds the key and byte 12 the additional sense
            // code.
            EXPECT_EQ(r.sense[2], SKEY_MEDIUM_ERROR);
            EXPECT_EQ(r.sense[12], 0x11);
        }
    }
    EXPECT_EQ(p->active, 0);
}

TEST_F(scsipi_ioctl, identify_gives_the_bus_address) {
    scsi_addr sca{};
    ASSERT_EQ(scsipi_do_ioctl(p, 0, SCIOCIDENTIFY, &sca, FREAD, curproc), 0);
    EXPECT_EQ(sca.type, SCSIADDR_TYPE_SCSI);
    EXPECT_EQ(sca.scbus, 2);
    EXPECT_EQ(sca.target, 3);
    EXPECT_EQ(sca.lun, 1);
    // scsi_bustype is shared, so the type is changed in a copy.
    scsipi_bustype bt = scsi_bustype;
    bt.bustype_type = SCSIPI_BUSTYPE_ATAPI;
    a.chan.bustype = &bt;
    ASSERT_EQ(scsipi_do_ioctl(p, 0, SCIOCIDENTIFY, &sca, FREAD, curproc), 0);
    EXPECT_EQ(sca.type, SCSIADDR_TYPE_ATAPI);
    EXPECT_EQ(sca.target, 3);
    // A type that is neither SCSI nor ATAPI has no address form, and the ioctl answers 6, ENXIO.
    bt.bustype_type = 2;
    EXPECT_EQ(scsipi_do_ioctl(p, 0, SCIOCIDENTIFY, &sca, FREAD, curproc), 6);
    // bt goes out of scope here while the channel lives on into TearDown, so the pointer must go
    // back first.
    a.chan.bustype = &scsi_bustype;
}
}  // namespace

namespace {
TEST_F(scsipi_ioctl, with_the_thread_the_command_runs_asynchronously_and_the_ioctl_waits) {
    start_completion_thread(&a.chan);
    // The adapter keeps the command until release, which makes the waiting state visible.
    a.mode = completion::held;
    scsireq r = request({SCSI_READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, SCCMD_READ, 512);
    a.unit(3, 1).image[0] = 0x5a;
    int result = -1;
    // The ioctl sleeps until the command completes, so it runs in a fiber of its own; the test
    // body stays free to release the command.
    auto f = hosted::fiber_spawn(40, [&] { result = run(r, FREAD); });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_wmesg(f), "scistr");
    ASSERT_EQ(a.held.size(), 1u);
    EXPECT_TRUE(a.held[0]->control & XFER_ASYNC);
    EXPECT_TRUE(a.held[0]->control & XFER_USERCMD);
    a.release();
    // This pass lets the completion be processed and then the sleeping ioctl finish, which
    // replaces the -1 in result.
    hosted::fibers_run();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(r.retsts, SCCMD_OK);
    EXPECT_EQ(r.datalen_used, 512u);
    EXPECT_EQ(*hosted::user_memory_ptr(ubase, 1), 0x5a);
    EXPECT_EQ(p->active, 0);
}
}  // namespace
