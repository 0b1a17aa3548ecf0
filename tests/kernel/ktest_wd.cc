// Self-test of the first wd disk on the real machine: the whole disk written with a pattern in
// 64 KB raw requests and read back (on a bus-master controller each request is one DMA
// command, counted and printed); then a request whose buffer starts at an odd address, which
// must go by PIO and still be right. The harness compares the disk image with the pattern.
// A second test runs transfers at, across and beyond the end of the raw disk.
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/proc.h"
#include "core/file.h"
#include "dev/ata/wdvar.h"
#include "fs/vfs/buf.h"
#include "include/sys/filestat.h"
#include "tests/kernel/ktest.h"
#include "tests/kernel/ktest_wd.h"

namespace {
constexpr uint32_t BLOCK = 65536;

// Word i of the disk, as the harness computes it too.
uint32_t pattern_word(uint32_t i) { return i * 2654435761u + 0x9e3779b9u; }

void fill(uint8_t* p, uint32_t byte_offset) {
    for (uint32_t o = 0; o < BLOCK; o += 4) {
        uint32_t v = pattern_word((byte_offset + o) / 4);
        memcpy(p + o, &v, 4);
    }
}

// A simple running checksum of everything read back.
uint32_t sum_add(uint32_t sum, const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) sum = (sum << 5 | sum >> 27) ^ p[i];
    return sum;
}

// One raw request as the driver leaves it: the error, the count it kept and what was left.
struct raw_result { int error; int32_t bcount, resid; };
raw_result raw_request(dev_t dev, bool read, uint32_t sector, uint8_t* data, uint32_t len) {
    buf b{};
    b.b_dev = dev;
    b.b_flags = read ? B_BUSY | B_READ : static_cast<uint32_t>(B_BUSY);
    b.b_blkno = static_cast<int32_t>(sector);
    b.b_bcount = static_cast<int32_t>(len);
    b.b_data = reinterpret_cast<char*>(data);
    b.b_proc = curproc;
    wdstrategy(&b);
    int error = biowait(&b);
    return {error, b.b_bcount, b.b_resid};
}
}  // namespace

int ktest_wd_raw_io(dev_t dev, bool read, uint32_t sector, uint8_t* data, uint32_t len) {
    raw_result r = raw_request(dev, read, sector, data, len);
    return r.error == 0 && r.resid != 0 ? EIO : r.error;
}

KTEST(wd_raw_rw) {
    ktest_clock_start();
    wd_softc* wd = wd_cd.cd_ndevs > 0 ? reinterpret_cast<wd_softc*>(wd_cd.cd_devs[0]) : nullptr;
    KTEST_CHECK(wd != nullptr);
    if (wd == nullptr) return;
    dev_t dev = dev_make(WD_CHAR_MAJOR, 0 * 8 + WD_RAW_PART);
    KTEST_CHECK(wdopen(dev, FREAD | FWRITE, S_IFCHR, curproc) == 0);
    auto* out = static_cast<uint8_t*>(malloc(BLOCK + 4, M_DEVBUF, 0));
    auto* in = static_cast<uint8_t*>(malloc(BLOCK + 4, M_DEVBUF, 0));
    const uint32_t sectors = wd->sc_capacity;
    const uint32_t per_block = BLOCK / 512;
    KTEST_CHECK(sectors % per_block == 0);
    uint32_t dma_before = wd->drvp->n_xfers;
    int errors = 0;
    for (uint32_t s = 0; s + per_block <= sectors; s += per_block) {
        fill(out, s * 512);
        if (ktest_wd_raw_io(dev, false, s, out, BLOCK) != 0) ++errors;
    }
    uint32_t sum_want = 0, sum_got = 0;
    int mismatches = 0;
    for (uint32_t s = 0; s + per_block <= sectors; s += per_block) {
        memset(in, 0, BLOCK);
        if (ktest_wd_raw_io(dev, true, s, in, BLOCK) != 0) ++errors;
        fill(out, s * 512);
        sum_want = sum_add(sum_want, out, BLOCK);
        sum_got = sum_add(sum_got, in, BLOCK);
        if (memcmp(in, out, BLOCK) != 0) ++mismatches;
    }
    uint32_t dma_used = wd->drvp->n_xfers - dma_before;
    printf("wd ktest: %u sectors, %s, %u DMA commands, checksum 0x%08x read, 0x%08x written\n", sectors,
           (wd->drvp->drive_flags & (DRV_DMA | DRV_UDMA)) ? "DMA" : "PIO", dma_used, sum_got, sum_want);
    KTEST_CHECK(errors == 0);
    KTEST_CHECK(mismatches == 0);
    KTEST_CHECK(sum_got == sum_want);
    // With DMA, one command per 64 KB request each way (the count stops at 4001).
    if (wd->drvp->drive_flags & (DRV_DMA | DRV_UDMA))
        KTEST_CHECK(dma_used == 2 * sectors / per_block || wd->drvp->n_xfers > 4000);

    // Odd buffer addresses: the second block rewritten and read back through PIO.
    uint32_t odd_before = wd->drvp->n_xfers;
    fill(out + 1, per_block * 512);
    KTEST_CHECK(ktest_wd_raw_io(dev, false, per_block, out + 1, BLOCK) == 0);
    memset(in, 0, BLOCK + 4);
    KTEST_CHECK(ktest_wd_raw_io(dev, true, per_block, in + 3, BLOCK) == 0);
    KTEST_CHECK(memcmp(in + 3, out + 1, BLOCK) == 0);
    KTEST_CHECK(wd->drvp->n_xfers == odd_before);
    printf("wd ktest: odd-address request %s\n", memcmp(in + 3, out + 1, BLOCK) == 0 ? "matches" : "differs");
    free(in, M_DEVBUF);
    free(out, M_DEVBUF);
    KTEST_CHECK(wdclose(dev, FREAD | FWRITE, S_IFCHR, curproc) == 0);
}

// The end of the raw disk on a DMA drive: transfers at, across and beyond it end there
// without reaching the drive past its last sector, and the drive keeps its DMA mode and
// error count (one refused read at the end once stepped it down to PIO for good).
KTEST(wd_raw_end) {
    wd_softc* wd = wd_cd.cd_ndevs > 0 ? reinterpret_cast<wd_softc*>(wd_cd.cd_devs[0]) : nullptr;
    KTEST_CHECK(wd != nullptr);
    if (wd == nullptr) return;
    dev_t dev = dev_make(WD_CHAR_MAJOR, 0 * 8 + WD_RAW_PART);
    KTEST_CHECK(wdopen(dev, FREAD | FWRITE, S_IFCHR, curproc) == 0);
    ata_drive_data* drvp = wd->drvp;
    const uint16_t modes = drvp->drive_flags & (DRV_DMA | DRV_UDMA);
    const uint8_t dma_mode = drvp->DMA_mode, udma_mode = drvp->UDMA_mode, errs = drvp->n_dmaerrs;
    KTEST_CHECK(modes != 0);
    const uint32_t end = wd->sc_capacity;
    auto* data = static_cast<uint8_t*>(malloc(BLOCK, M_DEVBUF, 0));
    struct { const char* name; bool read; uint32_t sector, len; int error; int32_t bcount, resid; } cases[] = {
        {"read at the end", true, end, 512, 0, 512, 512},
        {"read across the end", true, end - 2, 4096, 0, 1024, 0},
        {"read beyond the end", true, end + 1, 512, EINVAL, 512, 512},
        {"write at the end", false, end, 512, ENOSPC, 512, 512},
        {"write across the end", false, end - 1, BLOCK, 0, 512, 0},
        {"write beyond the end", false, end + 8, 512, EINVAL, 512, 512},
    };
    for (auto& c : cases) {
        if (!c.read) memset(data, 0x6b, BLOCK);
        raw_result r = raw_request(dev, c.read, c.sector, data, c.len);
        if (r.error != c.error || r.bcount != c.bcount || r.resid != c.resid)
            ktest_fail("%s: error %d, count %d, resid %d", c.name, r.error, r.bcount, r.resid);
    }
    KTEST_CHECK((drvp->drive_flags & (DRV_DMA | DRV_UDMA)) == modes);
    KTEST_CHECK(drvp->DMA_mode == dma_mode && drvp->UDMA_mode == udma_mode);
    KTEST_CHECK(drvp->n_dmaerrs == errs);
    // A later whole request still goes as one DMA command.
    uint32_t before = drvp->n_xfers;
    KTEST_CHECK(ktest_wd_raw_io(dev, true, end - BLOCK / 512, data, BLOCK) == 0);
    KTEST_CHECK(drvp->n_xfers == before + 1 || before > 4000);
    printf("wd ktest: end of the raw disk at sector %u, %s kept, %u DMA command after\n", end,
           (drvp->drive_flags & DRV_UDMA) ? "Ultra-DMA" : "DMA", drvp->n_xfers - before);
    free(data, M_DEVBUF);
    KTEST_CHECK(wdclose(dev, FREAD | FWRITE, S_IFCHR, curproc) == 0);
}
