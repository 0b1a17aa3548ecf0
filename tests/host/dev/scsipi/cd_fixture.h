// The CD driver's fixture: the memory adapter as an ATAPI channel whose probe finds one CD
// drive (a 400-block disc of 2048-byte blocks, each byte a function of its position), a
// small buffer cache for the label reads, and the CD driver attached to it as cd0.
#pragma once

#include "tests/host/dev/scsipi/scsipi_fixture.h"

#include <algorithm>

#include "arch/i386/disklabel.h"
#include "core/disk.h"
#include "core/file.h"
#include "core/pool.h"
#include "dev/scsipi/cdvar.h"
#include "dev/scsipi/scsipi_all.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"

namespace scsipi_test {

// Open kinds: character and block device.
constexpr int S_CHR = 0x2000, S_BLK = 0x6000;

struct cd_fixture : atapi_fixture {
    cd_softc* cd = nullptr;
    std::string attach_out, open_out;
    int last_resid = 0;
    static constexpr uint32_t disc_blocks = 400;

    void SetUp() override {
        drive_inq = {T_CDROM, 1, "MEM CD-ROM", "SN1", "1.0"};
        atapi_fixture::SetUp();
        buffers();
        disk_init();
        mem_unit& u = unit();
        u.make_cdrom(disc_blocks);
        for (size_t i = 0; i < u.image.size(); ++i) u.image[i] = static_cast<uint8_t>(i * 7 + i / 2048);
        config_table[ROW_CD].cf_fstate = FSTATE_STAR;
        attach_out = output_of([&] { (void)config_found(&a.dev, &a.chan, atapiprint); });
        if (cd_cd.cd_ndevs > 0) cd = reinterpret_cast<cd_softc*>(cd_cd.cd_devs[0]);
    }

    // A small buffer cache (label reads use it) and the pool of buffer headers.
    static void buffers() {
        if (bufpool.pr_wchan != nullptr) pool_destroy(&bufpool);
        static std::vector<buf> headers;
        static std::vector<uint8_t> memory;
        nbuf = 8;
        bufpages = 16;
        headers.assign(8, buf{});
        bufs = headers.data();
        memory.assign(8 * MAXBSIZE, 0);
        ::buffers = reinterpret_cast<char*>(memory.data());
        bufinit();
    }

    mem_unit& unit() { return a.unit(0, 0); }
    static dev_t rawdev(bool chr = true) {
        return dev_make(chr ? CD_CHAR_MAJOR : CD_BLOCK_MAJOR, cd_minor(0, CD_RAW_PART));
    }
    int open_raw(int flags = FREAD) {
        int error = 0;
        open_out = output_of([&] { error = cdopen(rawdev(), flags, S_CHR, nullptr); });
        return error;
    }
    // Installs the default label with another sector size through the set-label request.
    int set_label_secsize(uint32_t secsize) {
        disklabel lab = *cd->sc_dk.dk_label;
        lab.d_secsize = secsize;
        lab.d_checksum = 0;
        lab.d_checksum = disklabel_checksum(&lab);
        return cdioctl(rawdev(), DIOCSDINFO, &lab, FREAD | FWRITE, nullptr);
    }
    // One transfer of `data` at 512-byte block `blkno` of the raw partition; its error.
    int io(bool read, daddr_t blkno, std::vector<uint8_t>& data) {
        test_buf t(data.data(), static_cast<int>(data.size()), read);
        t.b.b_dev = rawdev(false);
        t.b.b_blkno = blkno;
        cdstrategy(&t.b);
        EXPECT_TRUE(t.b.b_flags & B_DONE);
        last_resid = t.b.b_resid;
        return (t.b.b_flags & B_ERROR) ? t.b.b_error : 0;
    }
};

}  // namespace scsipi_test
