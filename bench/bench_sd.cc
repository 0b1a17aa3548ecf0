// Raw-disk throughput of the first sd disk: the whole disk written, then read, in 64 KB
// requests through its raw partition (the character device's strategy routine), from one physically contiguous buffer (so each
// request is one data entry of the adapter's table). Run with a SCSI disk on an adapter:
// `python3 bench/scsi_disk.py`, which also prints the wall time of each pass.
#include "arch/i386/bus_dma.h"
#include "bench/bench.h"
#include "core/kprintf.h"
#include "core/proc.h"
#include "dev/scsipi/scsipiconf.h"
#include "dev/scsipi/sdvar.h"
#include "fs/vfs/buf.h"
#include "include/sys/filestat.h"
#include "core/file.h"
#include "tests/kernel/ktest.h"

namespace {
constexpr uint32_t BLOCK = 65536;

int raw_io(dev_t dev, bool read, uint32_t blkno, uint8_t* data) {
    buf b{};
    b.b_dev = dev;
    b.b_flags = read ? B_BUSY | B_READ : static_cast<uint32_t>(B_BUSY);
    b.b_blkno = static_cast<int32_t>(blkno);
    b.b_bcount = BLOCK;
    b.b_data = reinterpret_cast<char*>(data);
    b.b_proc = curproc;
    sdstrategy(&b);
    int error = biowait(&b);
    return error == 0 && b.b_resid != 0 ? 5 : error;
}
}  // namespace

KTEST(bench_sd) {
    ktest_clock_start();
    sd_softc* sd = sd_cd.cd_ndevs > 0 ? reinterpret_cast<sd_softc*>(sd_cd.cd_devs[0]) : nullptr;
    KTEST_CHECK(sd != nullptr);
    if (sd == nullptr) return;
    dev_t dev = dev_make(SD_CHAR_MAJOR, sd_minor(0, SD_RAW_PART));
    KTEST_CHECK(sdopen(dev, FREAD | FWRITE, S_IFCHR, curproc) == 0);
    bus_dma_tag* t = &i386_bus_dma_tag;
    bus_dma_segment seg;
    int rseg = 0;
    void* kva = nullptr;
    KTEST_CHECK(t->dmamem_alloc(t, BLOCK, 4096, 0, &seg, 1, &rseg, 0) == 0);
    KTEST_CHECK(t->dmamem_map(t, &seg, rseg, BLOCK, &kva, 0) == 0);
    auto* data = static_cast<uint8_t*>(kva);
    for (uint32_t i = 0; i < BLOCK; ++i) data[i] = static_cast<uint8_t>(i * 7);
    const uint32_t blocks = static_cast<uint32_t>(sd->params.disksize) / (BLOCK / 512);
    const uint64_t bytes = uint64_t(blocks) * BLOCK;
    printf("bench_sd: %u blocks of 64 KB on %s\n", blocks, sd->periph->channel->adapter->dev->dev_name);
    int errors = 0;
    printf("bench_sd: raw write starts\n");
    uint64_t t0 = bench_rdtsc();
    for (uint32_t b = 0; b < blocks; ++b) errors += raw_io(dev, false, b * (BLOCK / 512), data) != 0;
    uint64_t t1 = bench_rdtsc();
    printf("bench_sd: raw read starts\n");
    for (uint32_t b = 0; b < blocks; ++b) errors += raw_io(dev, true, b * (BLOCK / 512), data) != 0;
    uint64_t t2 = bench_rdtsc();
    printf("bench_sd: raw read ends\n");
    bench_report_rate("bench_sd", "raw write", bytes, t1 - t0);
    bench_report_rate("bench_sd", "raw read", bytes, t2 - t1);
    KTEST_CHECK(errors == 0);
    t->dmamem_unmap(t, kva, BLOCK);
    t->dmamem_free(t, &seg, rseg);
    KTEST_CHECK(sdclose(dev, FREAD | FWRITE, S_IFCHR, curproc) == 0);
}
