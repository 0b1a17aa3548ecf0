// Raw-disk throughput of the first wd disk: the whole disk written, then read, in 64 KB
// requests, each one DMA command on a bus-master controller. Run with a scratch disk:
// `python3 bench/run.py --disk 128 bench_wd`.
#include "bench/bench.h"
#include "core/file.h"
#include "core/kprintf.h"
#include "core/malloc.h"
#include "core/proc.h"
#include "dev/ata/wdvar.h"
#include "include/sys/filestat.h"
#include "tests/kernel/ktest.h"
#include "tests/kernel/ktest_wd.h"

namespace {
constexpr uint32_t BLOCK = 65536;
}  // namespace

KTEST(bench_wd) {
    ktest_clock_start();
    wd_softc* wd = wd_cd.cd_ndevs > 0 ? reinterpret_cast<wd_softc*>(wd_cd.cd_devs[0]) : nullptr;
    KTEST_CHECK(wd != nullptr);
    if (wd == nullptr) return;
    dev_t dev = dev_make(WD_CHAR_MAJOR, WD_RAW_PART);
    KTEST_CHECK(wdopen(dev, FREAD | FWRITE, S_IFCHR, curproc) == 0);
    auto* data = static_cast<uint8_t*>(malloc(BLOCK, M_DEVBUF, 0));
    for (uint32_t i = 0; i < BLOCK; ++i) data[i] = static_cast<uint8_t>(i * 7);
    const uint32_t blocks = wd->sc_capacity / (BLOCK / 512);
    const uint64_t bytes = uint64_t(blocks) * BLOCK;
    printf("bench_wd: %u blocks of 64 KB, %s\n", blocks,
           (wd->drvp->drive_flags & (DRV_DMA | DRV_UDMA)) ? "DMA" : "PIO");
    int errors = 0;
    uint64_t t0 = bench_rdtsc();
    for (uint32_t b = 0; b < blocks; ++b) errors += ktest_wd_raw_io(dev, false, b * (BLOCK / 512), data, BLOCK) != 0;
    uint64_t t1 = bench_rdtsc();
    for (uint32_t b = 0; b < blocks; ++b) errors += ktest_wd_raw_io(dev, true, b * (BLOCK / 512), data, BLOCK) != 0;
    uint64_t t2 = bench_rdtsc();
    bench_report_rate("bench_wd", "raw write", bytes, t1 - t0);
    bench_report_rate("bench_wd", "raw read", bytes, t2 - t1);
    KTEST_CHECK(errors == 0);
    free(data, M_DEVBUF);
    KTEST_CHECK(wdclose(dev, FREAD | FWRITE, S_IFCHR, curproc) == 0);
}
