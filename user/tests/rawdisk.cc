// Raw transfers of a whole disk: "rawdisk <raw device>" writes the disk pattern over all of
// it in 64 KB records from a buffer at an odd address, reads it back into another at a
// different odd address and compares, and checks the end of the disk (the last sector read
// and written; at the end a read moves nothing and a write finds no room; across it both
// are cut; beyond it both fail). Every byte written is the pattern's, so the host can check
// the image afterwards. Not run by rc.test: the disk boot tests type it.
//
// The pattern: 32-bit word i of the disk is i * 2654435761 + 0x9e3779b9, little-endian.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "report.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"

namespace {

constexpr uint32_t record = 65536;

uint8_t pattern(uint64_t off) {
    uint32_t w = static_cast<uint32_t>(off / 4) * 2654435761u + 0x9e3779b9u;
    return static_cast<uint8_t>(w >> (8 * (off % 4)));
}

void fill(uint8_t* p, uint64_t off, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) p[i] = pattern(off + i);
}

// The first offset in [off, off + n) whose byte is not the pattern's, or -1.
int64_t differs(const uint8_t* p, uint64_t off, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] != pattern(off + i)) return static_cast<int64_t>(off + i);
    return -1;
}

}  // namespace

int main(int argc, char** argv, char**) {
    test_report r{"rawdisk", 0};
    const char* dev = argc > 1 ? argv[1] : "/dev/rsd0d";
    int fd = open(dev, O_RDWR);
    test_check(r, "open", fd >= 0, "open %s", dev);
    if (fd < 0) return test_done(r);
    disklabel lp;
    bool labelled = ioctl(fd, DIOCGDINFO, &lp) == 0;
    test_check(r, "size", labelled && lp.d_secsize == 512 && lp.d_secperunit > 0, "no size from the label");
    if (!labelled) return test_done(r);
    const uint64_t size = uint64_t(lp.d_secperunit) * lp.d_secsize;

    // Buffers at odd addresses: the driver's DMA must cope with any alignment.
    uint8_t* out_block = static_cast<uint8_t*>(malloc(record + 8));
    uint8_t* in_block = static_cast<uint8_t*>(malloc(record + 8));
    uint8_t* out = out_block + 1;
    uint8_t* in = in_block + 3;
    bool wrote = true;
    for (uint64_t off = 0; off < size && wrote; off += record) {
        uint32_t n = size - off < record ? static_cast<uint32_t>(size - off) : record;
        fill(out, off, n);
        wrote = pwrite(fd, out, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
    }
    test_check(r, "write_whole", wrote, "a write failed");
    int64_t at = -1;
    bool read_all = true;
    for (uint64_t off = 0; off < size && at < 0 && read_all; off += record) {
        uint32_t n = size - off < record ? static_cast<uint32_t>(size - off) : record;
        memset(in, 0, n);
        read_all = pread(fd, in, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
        if (read_all) at = differs(in, off, n);
    }
    test_check(r, "read_back", read_all && at < 0, "the disk differs at %lld", static_cast<long long>(at));
    dprintf(1, "rawdisk: %llu bytes written and read back\n", static_cast<unsigned long long>(size));

    const off_t end = static_cast<off_t>(size);
    fill(out, size - 512, 512);
    ssize_t n = pwrite(fd, out, 512, end - 512);
    test_check(r, "write_last_sector", n == 512, "write of the last sector gave %ld", static_cast<long>(n));
    memset(in, 0, 512);
    n = pread(fd, in, 512, end - 512);
    test_check(r, "read_last_sector", n == 512 && differs(in, size - 512, 512) < 0,
               "read of the last sector gave %ld", static_cast<long>(n));
    n = pread(fd, in, 512, end);
    test_check(r, "read_at_end", n == 0, "read at the end gave %ld", static_cast<long>(n));
    errno = 0;
    n = pwrite(fd, out, 512, end);
    test_check(r, "write_at_end", n == -1 && errno == ENOSPC, "write at the end gave %ld", static_cast<long>(n));
    memset(in, 0, 2048);
    n = pread(fd, in, 2048, end - 1024);
    test_check(r, "read_across_end", n == 1024 && differs(in, size - 1024, 1024) < 0,
               "read across the end gave %ld", static_cast<long>(n));
    fill(out, size - 512, 4096);
    n = pwrite(fd, out, 4096, end - 512);
    test_check(r, "write_across_end", n == 512, "write across the end gave %ld", static_cast<long>(n));
    errno = 0;
    n = pread(fd, in, 512, end + 4096);
    test_check(r, "read_beyond_end", n == -1 && errno == EINVAL, "read beyond the end gave %ld", static_cast<long>(n));
    errno = 0;
    n = pwrite(fd, out, 512, end + 4096);
    test_check(r, "write_beyond_end", n == -1 && errno == EINVAL, "write beyond the end gave %ld",
               static_cast<long>(n));
    free(out_block);
    free(in_block);
    close(fd);
    return test_done(r);
}
