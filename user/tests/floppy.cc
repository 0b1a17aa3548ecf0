// Raw transfers of a whole 1.44 MB floppy: "floppy <raw device>" reads the disk and checks it
// holds the boot test's pattern, writes the second pattern over all of it in uneven pieces,
// reads that back, and checks the end of the disk (a read there moves nothing, one across it
// is cut, one beyond it fails). Not run by rc.test: the floppy boot test types it, and checks
// the written image on the host afterwards.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "report.h"

namespace {

constexpr uint32_t disk_bytes = 1474560;

// The image the boot test gives the guest, and what the guest writes over it.
uint8_t pattern_before(uint32_t i) { return test_byte(i); }
uint8_t pattern_after(uint32_t i) { return static_cast<uint8_t>(test_byte(i + 12345) ^ 0x5a); }

uint8_t buf[65536];

// Reads the whole disk from offset 0 in pieces of `piece` bytes; the first offset whose byte
// differs from the pattern, disk_bytes when none does, or -1 on a short or failed read.
int64_t read_and_compare(int fd, uint32_t piece, uint8_t (*pattern)(uint32_t)) {
    for (uint32_t off = 0; off < disk_bytes; off += piece) {
        uint32_t n = piece < disk_bytes - off ? piece : disk_bytes - off;
        ssize_t got = pread(fd, buf, n, off);
        if (got != static_cast<ssize_t>(n)) return -1;
        for (uint32_t i = 0; i < n; ++i)
            if (buf[i] != pattern(off + i)) return off + i;
    }
    return disk_bytes;
}

}  // namespace

int main(int argc, char** argv, char**) {
    test_report r{"floppy", 0};
    const char* dev = argc > 1 ? argv[1] : "/dev/rfd0a";
    int fd = open(dev, O_RDWR);
    test_check(r, "open", fd >= 0, "open %s", dev);
    if (fd < 0) return test_done(r);

    int64_t at = read_and_compare(fd, 18432, pattern_before);   // a cylinder at a time
    test_check(r, "read_whole", at == disk_bytes, "the image differs at %ld", static_cast<long>(at));

    // Writes in pieces that straddle tracks and cylinders: 9 KB, then 64 KB, then 512 bytes.
    static const uint32_t pieces[] = {9216, 65536, 512};
    bool wrote = true;
    for (uint32_t off = 0, k = 0; off < disk_bytes && wrote; ++k) {
        uint32_t n = pieces[k % 3];
        if (n > disk_bytes - off) n = disk_bytes - off;
        for (uint32_t i = 0; i < n; ++i) buf[i] = pattern_after(off + i);
        wrote = pwrite(fd, buf, n, off) == static_cast<ssize_t>(n);
        off += n;
    }
    test_check(r, "write_whole", wrote, "a write failed");
    at = read_and_compare(fd, 65536, pattern_after);
    test_check(r, "read_back", at == disk_bytes, "the written disk differs at %ld", static_cast<long>(at));

    ssize_t n = pread(fd, buf, 512, disk_bytes);
    test_check(r, "read_at_end", n == 0, "read at the end gave %ld", static_cast<long>(n));
    n = pwrite(fd, buf, 512, disk_bytes);
    test_check(r, "write_at_end", n == 0, "write at the end gave %ld", static_cast<long>(n));
    memset(buf, 0, 1024);
    n = pread(fd, buf, 1024, disk_bytes - 512);
    test_check(r, "read_across_end", n == 512 && buf[0] == pattern_after(disk_bytes - 512) &&
                                         buf[511] == pattern_after(disk_bytes - 1),
               "read across the end gave %ld", static_cast<long>(n));
    errno = 0;
    n = pread(fd, buf, 512, disk_bytes + 512);
    test_check(r, "read_beyond_end", n == -1 && errno == EINVAL, "read beyond the end gave %ld",
               static_cast<long>(n));
    errno = 0;
    n = pwrite(fd, buf, 512, disk_bytes + 512);
    test_check(r, "write_beyond_end", n == -1 && errno == EINVAL, "write beyond the end gave %ld",
               static_cast<long>(n));
    close(fd);
    return test_done(r);
}
