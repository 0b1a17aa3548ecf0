// newfs: makes an empty FFS file system (its root directory only) on a disk partition or an
// image file, in the one-group layout the root image has.
//     newfs [-b block-size] [-f fragment-size] [-i bytes-per-inode] DISK
// DISK is a raw partition (its size from the label) or a file (its size). Without -b and -f
// the block grows from 8192 bytes until one group's maps fit in the group block.
//
// Rules:
// - Nothing is written until the whole geometry has passed the checks mounting makes.
// - The first 8192 bytes (the boot area, with the disk label of a partition that starts the
//   disk) are never written; everything from the superblock to the root directory is
//   written in one piece, so a stale file system's inodes cannot survive.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "rescue.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "tools/ffsimage/ffs_layout.h"
#include "ufs/dinode.h"
#include "ufs/dir.h"

namespace {

constexpr int32_t default_bsize = 8192;
constexpr int32_t default_fsize = 1024;
constexpr int32_t default_bytes_per_inode = 8192;
constexpr int32_t min_inodes = 32;

bool parse_number(const char* text, long long* out) {
    char* end;
    errno = 0;
    long long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v <= 0) return false;
    *out = v;
    return true;
}

// The partition's or the file's size in bytes, and the disk's shape (a file gets the common
// 63 sectors by 16 tracks); -1 after a message.
long long disk_bytes(int fd, const char* path, int32_t* nsect, int32_t* ntrak) {
    struct stat st;
    *nsect = 63;
    *ntrak = 16;
    if (fstat(fd, &st) < 0) return rescue_fail("newfs", path) ? -1 : -1;
    if (!S_ISCHR(st.st_mode)) return st.st_size;
    disklabel lab;
    if (ioctl(fd, DIOCGDINFO, &lab) < 0) return rescue_fail("newfs", path) ? -1 : -1;
    if (lab.d_nsectors > 0 && lab.d_nsectors <= 4096 && lab.d_ntracks > 0 && lab.d_ntracks <= 4096) {
        *nsect = static_cast<int32_t>(lab.d_nsectors);
        *ntrak = static_cast<int32_t>(lab.d_ntracks);
    }
    uint32_t part = (st.st_rdev & 0xff) % 8;
    if (part >= lab.d_npartitions || lab.d_partitions[part].p_size == 0) {
        fprintf(stderr, "newfs: %s: partition %c is empty in the label\n", path, 'a' + part);
        return -1;
    }
    return static_cast<long long>(lab.d_partitions[part].p_size) * lab.d_secsize;
}

// Writes one directory entry at out; returns its length.
uint32_t put_entry(uint8_t* out, uint32_t ino, const char* name, uint16_t reclen) {
    direct d{};
    d.d_ino = ino;
    d.d_reclen = reclen;
    d.d_type = iftodt(IFDIR);
    d.d_namlen = static_cast<uint8_t>(strlen(name));
    memcpy(d.d_name, name, d.d_namlen);
    uint32_t need = DIRSIZ(d.d_namlen);
    memcpy(out, &d, need);
    return need;
}

}  // namespace

int newfs_make(const newfs_target& target, const char* path, long long size, const newfs_options& o,
               newfs_summary* made) {
    if (target.mem != nullptr && static_cast<uint64_t>(size) > target.size) {
        errno = ENOSPC;
        return rescue_fail("newfs", path);
    }
    long long bsize = o.bsize, fsize = o.fsize;
    // Without sizes given, the block (and its eighth, the fragment) grows until it fits.
    bool chosen = bsize == 0 && fsize == 0;
    if (bsize == 0) bsize = fsize != 0 ? fsize * 8 : default_bsize;
    if (fsize == 0) fsize = chosen ? default_fsize : bsize / 8 < 512 ? 512 : bsize / 8;
    fs_superblock fs;
    cg tmpl;
    char why[256];
    const char* failed;
    for (;;) {
        ffs_layout_params p{.bytes = static_cast<uint64_t>(size) / static_cast<uint64_t>(fsize) *
                                     static_cast<uint64_t>(fsize),
                            .bsize = static_cast<int32_t>(bsize), .fsize = static_cast<int32_t>(fsize),
                            .nsect = o.nsect, .ntrak = o.ntrak, .ipg = 0, .time = static_cast<int32_t>(time(nullptr))};
        long long ipg = static_cast<long long>(p.bytes) / o.bytes_per_inode;
        p.ipg = static_cast<int32_t>(ipg < min_inodes ? min_inodes : ipg > 0x7fffffff ? 0x7fffffff : ipg);
        failed = ffs_layout_geometry(p, &fs, &tmpl, why, sizeof why);
        if (failed == nullptr || !chosen || bsize >= 65536) break;
        bsize *= 2;
        fsize *= 2;
    }
    if (failed != nullptr) {
        fprintf(stderr, "newfs: %s: %s\n", path, failed);
        return 1;
    }
    // Everything from the superblock to the root directory's fragment, in memory.
    int32_t root_frag = ffs_layout_first_data(&fs);
    size_t span = static_cast<size_t>(root_frag + 1) * static_cast<size_t>(fs.fs_fsize) - SBOFF;
    auto* area = static_cast<uint8_t*>(calloc(span, 1));
    auto* used = static_cast<uint8_t*>(calloc(static_cast<size_t>(fs.fs_size), 1));
    auto* block = static_cast<uint8_t*>(malloc(static_cast<size_t>(fs.fs_bsize)));
    if (area == nullptr || used == nullptr || block == nullptr) {
        fprintf(stderr, "newfs: %s: no memory for %lu bytes of metadata\n", path, static_cast<unsigned long>(span));
        free(area);
        free(used);
        free(block);
        return 1;
    }
    auto at = [&](int64_t frag) { return area + static_cast<size_t>(frag) * static_cast<size_t>(fs.fs_fsize) - SBOFF; };
    memset(used, 1, static_cast<size_t>(root_frag + 1));

    // The root directory: "." and ".." in one chunk, in one fragment.
    const uint16_t root_mode = IFDIR | (o.root_mode & 07777);
    uint8_t* dir = at(root_frag);
    uint32_t first = put_entry(dir, ROOTINO, ".", 12);
    put_entry(dir + first, ROOTINO, "..", static_cast<uint16_t>(DIRBLKSIZ - first));
    dinode di{};
    di.di_mode = root_mode;
    di.di_nlink = 2;
    di.di_size = DIRBLKSIZ;
    di.di_atime = di.di_mtime = di.di_ctime = fs.fs_time;
    di.di_gen = 1;
    di.di_db[0] = root_frag;
    di.di_blocks = static_cast<int32_t>(numfrags(&fs, blksize(&fs, di.di_size, 0))) * fs.fs_nspf;
    memcpy(at(ino_to_fsba(&fs, ROOTINO)) + ino_to_fsbo(&fs, ROOTINO) * DINODE_SIZE, &di, sizeof di);

    const uint16_t modes[] = {0, 0, root_mode};
    csum total = ffs_layout_group(&fs, &tmpl, fs.fs_time, used, modes, 3, block);
    memcpy(at(cgtod(&fs, 0)), block, static_cast<size_t>(fs.fs_cgsize));
    memcpy(at(fs.fs_csaddr), &total, sizeof total);
    memcpy(area, &fs, sizeof fs);

    int status = 0;
    if (target.mem != nullptr) {
        memcpy(target.mem + SBOFF, area, span);    // the geometry fits the size, so its memory
    } else if (lseek(target.fd, SBOFF, SEEK_SET) < 0) {
        status = rescue_fail("newfs", path);
    } else {
        ssize_t n = write(target.fd, area, span);
        if (n != static_cast<ssize_t>(span)) {
            if (n >= 0) errno = ENOSPC;
            status = rescue_fail("newfs", path);
        }
    }
    if (made != nullptr)
        *made = {static_cast<long long>(fs.fs_size) * fs.fs_fsize, fs.fs_bsize, fs.fs_fsize, fs.fs_ipg,
                 total.cs_nbfree};
    free(area);
    free(used);
    free(block);
    return status;
}

int newfs_main(int argc, char** argv) {
    newfs_options o;
    long long per_inode = default_bytes_per_inode;
    int ch;
    optind = 1;
    while ((ch = getopt(argc, argv, "b:f:i:")) != -1) {
        long long* to = ch == 'b' ? &o.bsize : ch == 'f' ? &o.fsize : ch == 'i' ? &per_inode : nullptr;
        if (to == nullptr || !parse_number(optarg, to) || *to > (1 << 30)) {
            fprintf(stderr, "usage: newfs [-b block-size] [-f fragment-size] [-i bytes-per-inode] DISK\n");
            return 1;
        }
    }
    if (argc - optind != 1) {
        fprintf(stderr, "usage: newfs [-b block-size] [-f fragment-size] [-i bytes-per-inode] DISK\n");
        return 1;
    }
    o.bytes_per_inode = per_inode;
    const char* path = argv[optind];
    int fd = open(path, O_RDWR);
    if (fd < 0) return rescue_fail("newfs", path);
    long long size = disk_bytes(fd, path, &o.nsect, &o.ntrak);
    if (size < 0) {
        close(fd);
        return 1;
    }
    newfs_summary made{};
    int status = newfs_make(newfs_target{fd, nullptr, 0}, path, size, o, &made);
    if (close(fd) < 0 && status == 0) status = rescue_fail("newfs", path);
    if (status == 0)
        printf("%s: %lld bytes, block %d, fragment %d, %d inodes, %d free blocks\n", path, made.bytes,
               made.bsize, made.fsize, made.inodes, made.free_blocks);
    return status;
}
