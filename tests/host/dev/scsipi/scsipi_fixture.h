// The fixture of the mid-layer tests: a memory adapter with its channel started, helpers to
// make units on it, and a configuration table with the adapter, its SCSI and ATAPI buses and
// two test unit drivers ("tdisk" for direct-access units on SCSI buses, "tcd" for CD-ROM
// drives on ATAPI buses) and the disk driver sd; each takes units only while enabled. The
// CD driver's row is disabled unless a test enables it.
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/fibers.h"
#include "tests/host/support/intr_model.h"

#include "tests/host/dev/scsipi/mem_adapter.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/malloc.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/scsipi_all.h"
#include "fs/vfs/buf.h"

namespace scsipi_test {

// sd_enabled lets the real disk driver sd take direct-access and optical units on SCSI buses
// (ahead of tdisk, whose match is weaker).
extern bool tdisk_enabled, tcd_enabled, sd_enabled;
extern cfdriver tdisk_cd, tcd_cd;
constexpr int ROW_ADAPTER = 0, ROW_SCSIBUS = 1, ROW_ATAPIBUS = 2, ROW_TDISK = 3, ROW_TCD = 4, ROW_SD = 5;
// The real CD driver's row: disabled unless a test enables it (FSTATE_STAR).
constexpr int ROW_CD = 6;

// Records what the mid-layer calls of a unit driver.
struct driver_log {
    std::vector<scsipi_xfer*> done;
    std::vector<int> done_errors;          // the transfer's XERR_* when done
    int starts = 0;
    int error_answer = -2;                 // what the error hook answers
    int errors = 0;
    std::vector<std::vector<uint8_t>> inquiries;   // the INQUIRY answer each attach saw (SCSI)
};
extern driver_log drv_log;
extern const scsipi_periphsw logging_sw;

struct scsipi_fixture : ::testing::Test {
    mem_adapter a;

    void SetUp() override;
    void TearDown() override;
    // A unit at (target, lun) on the channel's hash, with the logging switch.
    scsipi_periph* make_periph(int target, int lun = 0, int openings = 1);
    // Text printed by fn.
    static std::string output_of(const std::function<void()>& fn) {
        size_t start = hosted::console_text().size();
        fn();
        return hosted::console_text().substr(start);
    }
    std::vector<scsipi_periph*> periphs;
};

// The memory adapter as an ATAPI adapter (ATAPI bus type, two drive positions) whose probe
// hook reports one removable CD drive at drive 0 with the identity `drive_inq`. The channel
// is not attached: config_found(&a.dev, &a.chan, atapiprint) does that.
struct atapi_fixture : scsipi_fixture {
    atapi_adapter aa{};
    scsipi_bustype bt{};
    scsipi_inquiry_pattern drive_inq{T_CDROM, 1, "NEC CD-ROM DRIVE:273", "X1", "4.21"};
    static atapi_fixture* self;
    static void probe_device(device* busdev, int drive);
    void SetUp() override;
};

// A private buffer for a transfer of `len` bytes at `data`.
struct test_buf {
    buf b{};
    explicit test_buf(void* data = nullptr, int len = 0, bool read = true) {
        b.b_data = static_cast<char*>(data);
        b.b_bcount = len;
        b.b_flags = B_BUSY | (read ? static_cast<uint32_t>(B_READ) : 0u);
        b.b_dev = NODEV;
    }
};

}  // namespace scsipi_test
