// A whole SCSI disk through its raw device: "scsidisk <raw device> [<scsibus device>]" writes
// a pattern over the disk in 64 KiB writes from a buffer that starts off any page or sector
// boundary, reads it back the same way and compares; then the disk's end: the last sector,
// reads and writes at, across and beyond the end; then, when a bus device is named, a bus
// reset asked of the adapter through it, after which transfers go on. Every write puts the pattern's own bytes where
// they land, so the disk holds exactly the pattern afterwards (the boot test checks its
// SHA-256 on the host). Word i of the pattern is i * 2654435761 + 0x9e3779b9,
// little-endian. Not run by rc.test: the SCSI boot test runs it with a disk attached.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "report.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/scsiio.h"

namespace {

constexpr uint32_t chunk = 65536;
constexpr uint32_t skew = 4096 - 7;        // the buffers' distance past a page boundary
uint8_t* out;
uint8_t* in;

// A transfer buffer `skew` bytes past a page boundary.
uint8_t* skewed_buffer() {
    auto* p = static_cast<uint8_t*>(malloc(chunk + 2 * 4096));
    if (p == nullptr) return nullptr;
    uintptr_t page = (reinterpret_cast<uintptr_t>(p) + 4095) & ~uintptr_t{4095};
    return reinterpret_cast<uint8_t*>(page) + skew;
}

// The pattern's bytes [off, off + n) into p.
void pattern(uint8_t* p, uint64_t off, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) {
        uint64_t b = off + k;
        uint32_t w = static_cast<uint32_t>(b / 4) * 2654435761u + 0x9e3779b9u;
        p[k] = static_cast<uint8_t>(w >> (8 * (b % 4)));
    }
}

bool matches(const uint8_t* p, uint64_t off, uint32_t n) {
    static uint8_t want[chunk];
    pattern(want, off, n);
    return memcmp(p, want, n) == 0;
}

}  // namespace

int main(int argc, char** argv, char**) {
    test_report r{"scsidisk", 0};
    out = skewed_buffer();
    in = skewed_buffer();
    if (out == nullptr || in == nullptr) return test_done(r);
    const char* dev = argc > 1 ? argv[1] : "/dev/rsd0d";
    const char* bus = argc > 2 ? argv[2] : nullptr;
    int fd = open(dev, O_RDWR);
    test_check(r, "open", fd >= 0, "open %s", dev);
    if (fd < 0) return test_done(r);
    disklabel label;
    int rc = ioctl(fd, DIOCGDINFO, &label);
    test_check(r, "label", rc == 0 && label.d_secsize == 512 && label.d_secperunit > 0,
               "label: rc %d, %u-byte sectors", rc, label.d_secsize);
    if (rc != 0) return test_done(r);
    const uint64_t size = uint64_t{label.d_secperunit} * 512;
    dprintf(1, "scsidisk: %s holds %llu bytes\n", dev, static_cast<unsigned long long>(size));

    // The whole disk, written and read back.
    uint64_t off = 0;
    bool ok = true;
    for (; ok && off < size; off += chunk) {
        uint32_t n = size - off < chunk ? static_cast<uint32_t>(size - off) : chunk;
        pattern(out, off, n);
        ok = pwrite(fd, out, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
    }
    test_check(r, "write_whole", ok, "write stopped at %llu", static_cast<unsigned long long>(off));
    ok = true;
    for (off = 0; ok && off < size; off += chunk) {
        uint32_t n = size - off < chunk ? static_cast<uint32_t>(size - off) : chunk;
        memset(in, 0x5a, n);
        ok = pread(fd, in, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n) && matches(in, off, n);
    }
    test_check(r, "read_back", ok, "read or compare failed at %llu", static_cast<unsigned long long>(off - chunk));
    dprintf(1, "scsidisk: %llu bytes written and read back\n", static_cast<unsigned long long>(size));

    // The end of the disk: the last sector is there; at the end there is nothing to read
    // and no room to write; across it only what lies before it moves.
    pattern(out, size - 512, 512);
    ok = pwrite(fd, out, 512, static_cast<off_t>(size - 512)) == 512 &&
         pread(fd, in, 512, static_cast<off_t>(size - 512)) == 512 && matches(in, size - 512, 512);
    test_check(r, "last_sector", ok, "the last sector");
    errno = 0;
    test_check(r, "read_at_end", pread(fd, in, 512, static_cast<off_t>(size)) == 0, "a read at the end");
    errno = 0;
    ssize_t got = pwrite(fd, out, 512, static_cast<off_t>(size));
    test_check(r, "write_at_end", got == -1 && errno == ENOSPC, "a write at the end gave %d", static_cast<int>(got));
    got = pread(fd, in, 3072, static_cast<off_t>(size - 1024));
    test_check(r, "read_across_end", got == 1024 && matches(in, size - 1024, 1024), "a read across the end gave %d",
               static_cast<int>(got));
    pattern(out, size - 1024, 3072);
    got = pwrite(fd, out, 3072, static_cast<off_t>(size - 1024));
    test_check(r, "write_across_end", got == 1024, "a write across the end gave %d", static_cast<int>(got));
    errno = 0;
    got = pread(fd, in, 512, static_cast<off_t>(size + 4096));
    test_check(r, "read_beyond_end", got == -1 && errno == EINVAL, "a read beyond the end gave %d",
               static_cast<int>(got));
    errno = 0;
    got = pwrite(fd, out, 512, static_cast<off_t>(size + 4096));
    test_check(r, "write_beyond_end", got == -1 && errno == EINVAL, "a write beyond the end gave %d",
               static_cast<int>(got));
    if (bus == nullptr) {
        close(fd);
        return test_done(r);
    }

    // A bus reset: asked of the adapter, reported by it, and the disk answers afterwards.
    int bfd = open(bus, O_RDWR);
    test_check(r, "bus_open", bfd >= 0, "open %s", bus);
    if (bfd >= 0) {
        dprintf(1, "scsidisk: asking for a bus reset\n");
        rc = ioctl(bfd, SCBUS_IOC_RESET, nullptr);
        test_check(r, "bus_reset", rc == 0, "the reset request gave %d", rc);
        close(bfd);
    }
    ok = true;
    for (off = 0; ok && off < 16 * uint64_t{chunk}; off += chunk) {
        ok = pread(fd, in, chunk, static_cast<off_t>(off)) == static_cast<ssize_t>(chunk) && matches(in, off, chunk);
        if (ok) {
            pattern(out, off, chunk);
            ok = pwrite(fd, out, chunk, static_cast<off_t>(off)) == static_cast<ssize_t>(chunk);
        }
    }
    test_check(r, "after_reset", ok, "transfers after the reset stopped at %llu", static_cast<unsigned long long>(off));
    close(fd);
    return test_done(r);
}
