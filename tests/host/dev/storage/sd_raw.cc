// The sd raw-device helpers of sd_raw.h.
#include "tests/host/dev/storage/sd_raw.h"

#include "tests/host/fs/vfs/vfs_fixture.h"

#include <new>

#include "core/autoconf.h"
#include "core/lib/libkern.h"
#include "core/proc.h"
#include "core/subr_autoconf.h"

namespace storagetest {

namespace {
// Runs an attached sd disk through 64 KiB raw transfers and checks every byte by checksum.
// attach_and_probe() brings the unit into being, whole_disk() opens it and makes a write pass and
// a read pass through sdio(), and a guarded staging buffer shows stores outside the transfer. The
// buffer cache from buffers() has to be there before the open.
constexpr int FMT_CHR = 0x2000;
constexpr int FREAD_ = 0x1, FWRITE_ = 0x2;
constexpr size_t chunk = 65536;
constexpr size_t page = 4096;
constexpr size_t lead = 0x200;             // where in its page the buffer starts
constexpr uint8_t guard = 0xee;

// A 64 KiB buffer `lead` bytes into a page, a guard page on each side.
struct staging {
    // One guard page goes in front; behind the data 3 * 4096 - 4096 - 512 = 7680 guard bytes
    // remain. block is declared before data because data is initialized from it.
    uint8_t* block = static_cast<uint8_t*>(::operator new(chunk + 3 * page, std::align_val_t(page)));
    uint8_t* data = block + page + lead;
    staging() { memset(block, guard, chunk + 3 * page); }
    ~staging() { ::operator delete(block, std::align_val_t(page)); }
    staging(const staging&) = delete;
    staging& operator=(const staging&) = delete;
    bool guards_intact() const {
        for (const uint8_t* p = block; p < data; ++p)
            if (*p != guard) return false;
        for (const uint8_t* p = data + chunk; p < block + chunk + 3 * page; ++p)
            if (*p != guard) return false;
        return true;
    }
};
}  // namespace

// 32-bit FNV-1a; the unsigned product wraps by design, and order matters, so swapped chunks show
// up.
uint32_t checksum(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

void sd_raw::buffers() {
    static hosted::vfs_env* env = new hosted::vfs_env;
    env->buffers(8, 2);
}

sd_softc* sd_raw::sd(int unit) {
    return unit < sd_cd.cd_ndevs ? reinterpret_cast<sd_softc*>(sd_cd.cd_devs[unit]) : nullptr;
}

buf& sd_raw::sdio(int unit, bool read, daddr_t blkno, uint8_t* data, int32_t len) {
    // A deque keeps references to earlier elements valid as it grows, so the returned buf stays
    // usable after later transfers.
    buf& b = bufs.emplace_back();
    b.b_dev = dev_make(SD_BLOCK_MAJOR, sd_minor(static_cast<uint32_t>(unit), SD_RAW_PART));
    b.b_flags = B_BUSY | (read ? static_cast<uint32_t>(B_READ) : 0u);
    b.b_blkno = blkno;
    b.b_bcount = len;
    b.b_data = reinterpret_cast<char*>(data);
    sdstrategy(&b);
    return b;
}

hosted::fiber_id sd_raw::in_process(std::function<void()> fn) {
    hosted::fiber_id f = hosted::fiber_spawn(80, std::move(fn));
    hosted::fibers_run();
    return f;
}

std::string sd_raw::attach_and_probe(const std::function<std::string()>& attach) {
    cold = 1;
    std::string out = attach();
    cold = 0;
    // Taken after attach(), whose own text is already in out, so only the probes' output is added.
    size_t start = hosted::console_text().size();
    config_process_deferred(interrupt_config_queue, nullptr);
    return out + hosted::console_text().substr(start);
}

void sd_raw::whole_disk(int unit, const std::vector<uint8_t>& disk, const std::function<void()>& after_write) {
    ASSERT_EQ(disk.size() % chunk, 0u);
    ASSERT_EQ(sdopen(dev_make(SD_CHAR_MAJOR, sd_minor(static_cast<uint32_t>(unit), SD_RAW_PART)), FREAD_ | FWRITE_,
                     FMT_CHR, curproc),
              0);
    std::vector<uint8_t> image(disk.size());
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 2654435761u) >> 11);
    staging s;
    for (size_t off = 0; off < image.size(); off += chunk) {
        memcpy(s.data, &image[off], chunk);
        // Block numbers count 512 bytes, so the second chunk, at 65536, starts at block 128.
        buf& b = sdio(unit, false, static_cast<daddr_t>(off / 512), s.data, chunk);
        ASSERT_NE(b.b_flags & B_DONE, 0u) << off;
        ASSERT_EQ(b.b_error, 0) << off;
        EXPECT_EQ(b.b_resid, 0) << off;
    }
    EXPECT_TRUE(s.guards_intact());
    // disk refers to the target's live image, so this compares what reached the medium,
    // independently of the read path.
    EXPECT_EQ(checksum(disk.data(), disk.size()), checksum(image.data(), image.size()));
    if (after_write) after_write();
    std::vector<uint8_t> back(image.size(), 0);
    for (size_t off = 0; off < image.size(); off += chunk) {
        // The buffer still holds the previous chunk; clearing it keeps a read that stores nothing
        // from passing on old bytes.
        memset(s.data, 0, chunk);
        buf& b = sdio(unit, true, static_cast<daddr_t>(off / 512), s.data, chunk);
        ASSERT_NE(b.b_flags & B_DONE, 0u) << off;
        ASSERT_EQ(b.b_error, 0) << off;
        EXPECT_EQ(b.b_resid, 0) << off;
        memcpy(&back[off], s.data, chunk);
    }
    EXPECT_TRUE(s.guards_intact());
    EXPECT_EQ(checksum(back.data(), back.size()), checksum(image.data(), image.size()));
}

}  // namespace storagetest
