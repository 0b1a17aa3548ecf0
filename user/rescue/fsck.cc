// fsck: checks an FFS file system on a disk partition or an image file and reports what is
// wrong; it changes nothing.
//     fsck [-n] DISK
// Exit status 0 when the file system is consistent, 1 when problems were found, 8 when the
// disk cannot be read, its superblock or group blocks are not usable, or the check does not
// fit in memory.
//
// The checks are the checking core's (tools/ffscheck/ffs_check_core.h), the same the host's
// image checker makes: every group's maps, counters and summary, the totals, every inode's
// blocks, the directory tree, link counts and unreachable files. This file reads the disk
// for it and prints what it finds.
#include <disk.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "rescue.h"
#include "sys/dkio.h"
#include "tools/ffscheck/ffs_check_core.h"

namespace {

constexpr int exit_problems = 1;
constexpr int exit_hopeless = 8;
constexpr uint32_t max_listed = 200;       // problems printed; the rest are only counted

struct disk {
    const char* path;
    int fd;
    uint32_t listed;
    int64_t sector;                        // what the device reads in
};

// Reads n bytes at off. A raw disk reads whole sectors only, so a piece that is not in whole
// sectors goes through a bounce buffer.
bool read_at(void* arg, uint64_t off, void* buf, size_t n) {
    auto* d = static_cast<disk*>(arg);
    const int64_t sector = d->sector;
    const int64_t from = int64_t(off) / sector * sector;
    const size_t span = size_t((int64_t(off) + int64_t(n) + sector - 1) / sector * sector - from);
    const bool whole = from == int64_t(off) && span == n;
    uint8_t* to = whole ? static_cast<uint8_t*>(buf) : static_cast<uint8_t*>(malloc(span));
    ssize_t got = -1;
    if (to != nullptr && lseek(d->fd, static_cast<off_t>(from), SEEK_SET) >= 0) got = read(d->fd, to, span);
    const bool ok = got == static_cast<ssize_t>(span);
    if (ok && !whole) memcpy(buf, to + (int64_t(off) - from), n);
    if (!whole) free(to);
    return ok;
}

void problem(void* arg, const char* fmt, va_list ap) {
    auto* d = static_cast<disk*>(arg);
    if (d->listed++ >= max_listed) return;
    printf("%s: ", d->path);
    vprintf(fmt, ap);
    putchar('\n');
}

void* zeroed(void*, size_t n) { return calloc(n == 0 ? 1 : n, 1); }
void release(void*, void* p) { free(p); }

}  // namespace

int fsck_main(int argc, char** argv) {
    int ch;
    optind = 1;
    while ((ch = getopt(argc, argv, "n")) != -1) {
        if (ch != 'n') {
            fprintf(stderr, "usage: fsck [-n] DISK\n");
            return exit_hopeless;
        }
    }
    if (argc - optind != 1) {
        fprintf(stderr, "usage: fsck [-n] DISK\n");
        return exit_hopeless;
    }
    disk d{argv[optind], open(argv[optind], O_RDONLY), 0, disk_label_unit};
    if (d.fd < 0) {
        rescue_fail("fsck", d.path);
        return exit_hopeless;
    }
    // An image file's size bounds the file system; a partition's reads fail past its end.
    struct stat st;
    ffs_check_device dev{0, false};
    disklabel lab;
    if (fstat(d.fd, &st) == 0 && S_ISREG(st.st_mode)) {
        dev.bytes = static_cast<uint64_t>(st.st_size);
    } else if (S_ISCHR(st.st_mode) && ioctl(d.fd, DIOCGDINFO, &lab) == 0) {
        // A partition bounds it as the label sizes it, and is read in the drive's sectors.
        d.sector = disk_sector_size(d.fd);
        dev.bytes = disk_partition_bytes(&lab, static_cast<int>(st.st_rdev & 0xff) % 8);
    }
    const ffs_check_ops ops{&read_at, &problem, &zeroed, &release, &d};
    ffs_check_totals t{};
    const ffs_check_verdict v = ffs_check(ops, dev, &t);
    const int status = v == ffs_check_verdict::unusable ? exit_hopeless
                     : v == ffs_check_verdict::faulty  ? exit_problems
                                                       : 0;
    close(d.fd);
    if (status != exit_hopeless)
        printf("%s: %u files, %u directories, %lld fragments used, %lld free (%d blocks, %d fragments)\n", d.path,
               t.files, t.directories, static_cast<long long>(t.data_frags - t.free_frags),
               static_cast<long long>(t.free_frags), t.nbfree, t.nffree);
    if (t.faults > max_listed) printf("%s: %u more problems not listed\n", d.path, t.faults - max_listed);
    if (status == exit_problems) printf("%s: %u problems found\n", d.path, t.faults);
    else if (status == exit_hopeless) printf("%s: cannot be checked\n", d.path);
    else printf("%s: clean\n", d.path);
    return status;
}
