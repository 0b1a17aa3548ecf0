// newfs: makes an empty FFS file system (its root directory only) on a disk partition or an
// image file, with as many cylinder groups as its size needs.
//     newfs [-b block-size] [-f fragment-size] [-i bytes-per-inode] [-c cylinders-per-group] DISK
// DISK is a raw partition (its size from the label) or a file (its size). The defaults are
// 8192-byte blocks of 1024-byte fragments, an inode for every 8 KiB of a small disk and
// for more space on larger ones, and groups as large as one group block maps. The cylinders
// are a megabyte each: the file system keeps no rotational layout, so the disk's own shape
// does not matter and -c counts megabytes. A disk larger than the 32-bit sector numbers
// reach gets a file system of the largest size they do.
//
// Rules:
// - Nothing is written until the whole geometry has passed the checks mounting makes.
// - The first 8192 bytes (the boot area, with the disk label of a partition that starts the
//   disk) are never written. The primary superblock is first cleared, then every other
//   group is written whole (its superblock's copy, group block and zeroed inode blocks),
//   then group 0 with the superblock: a newfs that stops part way leaves no superblock that
//   describes groups it did not write, and no stale inode survives in the groups it did.
#include <disk.h>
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

namespace {

constexpr int32_t default_bsize = 8192;
constexpr int32_t default_fsize = 1024;
constexpr int64_t min_inodes = 32;
constexpr int32_t shape_nsect = 64, shape_ntrak = 32;     // a megabyte a cylinder
constexpr const char* usage_text =
    "usage: newfs [-b block-size] [-f fragment-size] [-i bytes-per-inode] [-c cylinders-per-group] DISK\n";

// Bytes of space for each inode by the file system's size: small disks hold many small
// files, large ones fewer and larger (and their inode tables stay a small share).
int32_t default_density(uint64_t bytes) {
    constexpr uint64_t mib = uint64_t(1) << 20;
    if (bytes < 512 * mib) return 8192;
    if (bytes < 4096 * mib) return 16384;
    if (bytes < 32768 * mib) return 32768;
    return 65536;
}

bool parse_number(const char* text, long long* out) {
    char* end;
    errno = 0;
    long long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v <= 0) return false;
    *out = v;
    return true;
}

// The partition's or the file's size in bytes, and what the device writes in; -1 after a
// message.
long long disk_bytes(int fd, const char* path, uint32_t* sector) {
    struct stat st;
    *sector = disk_label_unit;
    if (fstat(fd, &st) < 0) return rescue_fail("newfs", path) ? -1 : -1;
    if (!S_ISCHR(st.st_mode)) return st.st_size;
    disklabel lab;
    if (ioctl(fd, DIOCGDINFO, &lab) < 0) return rescue_fail("newfs", path) ? -1 : -1;
    int part = static_cast<int>(st.st_rdev & 0xff) % 8;
    uint64_t bytes = disk_partition_bytes(&lab, part);
    if (bytes == 0) {
        fprintf(stderr, "newfs: %s: partition %c is empty in the label\n", path, 'a' + part);
        return -1;
    }
    *sector = disk_sector_size(fd);
    return static_cast<long long>(bytes);
}

struct maker {
    const char* path;
    newfs_target to;                       // a disk or file, or memory
    uint16_t root_mode;                    // IFDIR and the root directory's permission bits
    fs_superblock fs;
    cg tmpl;
    uint8_t* area;                         // one group's metadata, from its superblock
    uint8_t* block;                        // a group block
    csum* summary;                         // every group's
    uint8_t* root_used;                    // by group 0's fragment: the root directory's
};

// Writes n bytes at byte offset off; false after a message.
bool put(const maker& m, const void* data, size_t n, int64_t off) {
    if (m.to.mem != nullptr) {
        if (off < 0 || uint64_t(off) > m.to.size || n > m.to.size - uint64_t(off)) {
            errno = ENOSPC;
            rescue_fail("newfs", m.path);
            return false;
        }
        memcpy(m.to.mem + off, data, n);
        return true;
    }
    ssize_t done = -1;
    if (lseek(m.to.fd, static_cast<off_t>(off), SEEK_SET) >= 0) done = write(m.to.fd, data, n);
    if (done == static_cast<ssize_t>(n)) return true;
    if (done >= 0) errno = ENOSPC;
    rescue_fail("newfs", m.path);
    return false;
}

// Group g >= 1 from its superblock's copy to its first data fragment.
bool write_group(maker& m, int32_t g) {
    const fs_superblock* fs = &m.fs;
    const size_t fsize = static_cast<size_t>(fs->fs_fsize);
    const size_t span = static_cast<size_t>(fs->fs_dblkno - fs->fs_sblkno) * fsize;
    memset(m.area, 0, span);
    memcpy(m.area, fs, sizeof *fs);
    memcpy(m.area + static_cast<size_t>(fs->fs_cblkno - fs->fs_sblkno) * fsize, m.block,
           static_cast<size_t>(fs->fs_cgsize));
    return put(m, m.area, span, int64_t(cgsblock(fs, g)) * fs->fs_fsize);
}

// Group 0 from the superblock to the root directory's fragment.
bool write_group0(maker& m, int32_t root_frag) {
    const fs_superblock* fs = &m.fs;
    const size_t fsize = static_cast<size_t>(fs->fs_fsize);
    const size_t span = static_cast<size_t>(root_frag + 1) * fsize - SBOFF;
    auto at = [&](int64_t frag) { return m.area + static_cast<size_t>(frag) * fsize - SBOFF; };
    memset(m.area, 0, span);
    dinode root;
    ffs_layout_root(fs, root_frag, &root, at(root_frag));
    root.di_mode = m.root_mode;
    memcpy(at(ino_to_fsba(fs, ROOTINO)) + ino_to_fsbo(fs, ROOTINO) * DINODE_SIZE, &root, sizeof root);
    memcpy(at(cgtod(fs, 0)), m.block, static_cast<size_t>(fs->fs_cgsize));
    memcpy(at(fs->fs_csaddr), m.summary, static_cast<size_t>(fs->fs_ncg) * sizeof(csum));
    memcpy(m.area, fs, sizeof *fs);
    return put(m, m.area, span, SBOFF);
}

int make(maker& m) {
    fs_superblock* fs = &m.fs;
    const size_t fsize = static_cast<size_t>(fs->fs_fsize);
    const int32_t root_frag = ffs_layout_first_data(fs);
    const size_t group0 = static_cast<size_t>(root_frag + 1) * fsize - SBOFF;
    const size_t others = static_cast<size_t>(fs->fs_dblkno - fs->fs_sblkno) * fsize;
    m.area = static_cast<uint8_t*>(malloc(group0 > others ? group0 : others));
    m.block = static_cast<uint8_t*>(malloc(static_cast<size_t>(fs->fs_bsize)));
    m.summary = static_cast<csum*>(calloc(static_cast<size_t>(fs->fs_ncg), sizeof(csum)));
    m.root_used = static_cast<uint8_t*>(calloc(static_cast<size_t>(ffs_layout_group_frags(fs, 0)), 1));
    if (m.area == nullptr || m.block == nullptr || m.summary == nullptr || m.root_used == nullptr) {
        fprintf(stderr, "newfs: %s: no memory for the metadata of %d groups\n", m.path, fs->fs_ncg);
        return 1;
    }
    m.root_used[root_frag] = 1;
    const uint16_t modes[] = {0, 0, m.root_mode};

    // The totals first, so that every superblock copy carries them.
    fs->fs_cstotal = csum{};
    for (int32_t g = 0; g < fs->fs_ncg; ++g) {
        m.summary[g] = ffs_layout_group(fs, &m.tmpl, g, fs->fs_time, g == 0 ? m.root_used : nullptr,
                                        g == 0 ? modes : nullptr, g == 0 ? 3 : 0, m.block);
        ffs_layout_add(&fs->fs_cstotal, m.summary[g]);
    }
    memset(m.area, 0, SBSIZE);
    if (!put(m, m.area, SBSIZE, SBOFF)) return 1;
    for (int32_t g = 1; g < fs->fs_ncg; ++g) {
        ffs_layout_group(fs, &m.tmpl, g, fs->fs_time, nullptr, nullptr, 0, m.block);
        if (!write_group(m, g)) return 1;
    }
    ffs_layout_group(fs, &m.tmpl, 0, fs->fs_time, m.root_used, modes, 3, m.block);
    return write_group0(m, root_frag) ? 0 : 1;
}

}  // namespace

int newfs_make(const newfs_target& target, const char* path, long long size, const newfs_options& o,
               newfs_summary* made) {
    if (target.mem != nullptr && static_cast<uint64_t>(size) > target.size) {
        errno = ENOSPC;
        return rescue_fail("newfs", path);
    }
    long long bsize = o.bsize, fsize = o.fsize;
    if (bsize == 0) bsize = fsize == 0 ? default_bsize : fsize * 8 > 65536 ? 65536 : fsize * 8;
    if (fsize == 0) fsize = bsize == default_bsize ? default_fsize : bsize / 8 < 512 ? 512 : bsize / 8;
    uint64_t bytes = static_cast<uint64_t>(size) / static_cast<uint64_t>(fsize) * static_cast<uint64_t>(fsize);
    if (bytes > ffs_layout_max_bytes) {
        bytes = ffs_layout_max_bytes / static_cast<uint64_t>(fsize) * static_cast<uint64_t>(fsize);
        printf("%s: the file system takes the first %llu of the disk's %llu bytes, as far as its "
               "sector numbers reach\n", path, static_cast<unsigned long long>(bytes),
               static_cast<unsigned long long>(size));
    }
    const ffs_layout_params p{.bytes = bytes, .bsize = static_cast<int32_t>(bsize),
                              .fsize = static_cast<int32_t>(fsize), .nsect = shape_nsect,
                              .ntrak = shape_ntrak, .cpg = static_cast<int32_t>(o.cpg),
                              .inodes = min_inodes,
                              .density = o.bytes_per_inode != 0 ? static_cast<int32_t>(o.bytes_per_inode)
                                                                : default_density(bytes),
                              .time = static_cast<int32_t>(time(nullptr))};
    maker m{};
    m.path = path;
    m.to = target;
    m.root_mode = static_cast<uint16_t>(IFDIR | (o.root_mode & 07777));
    char why[256];
    int status;
    if (const char* failed = ffs_layout_geometry(p, &m.fs, &m.tmpl, why, sizeof why); failed != nullptr) {
        fprintf(stderr, "newfs: %s: %s\n", path, failed);
        status = 1;
    } else {
        status = make(m);
    }
    if (status == 0 && made != nullptr)
        *made = {static_cast<long long>(m.fs.fs_size) * m.fs.fs_fsize, m.fs.fs_bsize, m.fs.fs_fsize,
                 m.fs.fs_ipg * m.fs.fs_ncg, m.fs.fs_cstotal.cs_nbfree, m.fs.fs_ncg, m.fs.fs_cpg};
    free(m.area);
    free(m.block);
    free(m.summary);
    free(m.root_used);
    return status;
}

int newfs_main(int argc, char** argv) {
    newfs_options o;
    int ch;
    optind = 1;
    while ((ch = getopt(argc, argv, "b:f:i:c:")) != -1) {
        long long* to = ch == 'b' ? &o.bsize : ch == 'f' ? &o.fsize : ch == 'i' ? &o.bytes_per_inode
                      : ch == 'c' ? &o.cpg : nullptr;
        if (to == nullptr || !parse_number(optarg, to) || *to > (1 << 30)) {
            fputs(usage_text, stderr);
            return 1;
        }
    }
    if (argc - optind != 1) {
        fputs(usage_text, stderr);
        return 1;
    }
    const char* path = argv[optind];
    int fd = open(path, O_RDWR);
    if (fd < 0) return rescue_fail("newfs", path);
    uint32_t sector;
    long long size = disk_bytes(fd, path, &sector);
    if (size < 0) {
        close(fd);
        return 1;
    }
    // Every write is of whole fragments at fragment offsets: a device of larger sectors takes
    // them only when a fragment is whole sectors.
    if (sector > static_cast<uint32_t>(default_fsize)) {
        if (o.fsize == 0) o.fsize = sector;
        if (o.bsize == 0) o.bsize = sector > static_cast<uint32_t>(default_bsize) ? sector : default_bsize;
    }
    if (sector > disk_label_unit && o.fsize % sector != 0) {
        fprintf(stderr, "newfs: %s: fragment of %lld bytes is no whole number of the disk's %u-byte sectors\n",
                path, o.fsize, sector);
        close(fd);
        return 1;
    }
    newfs_summary made{};
    int status = newfs_make(newfs_target{fd, nullptr, 0}, path, size, o, &made);
    if (close(fd) < 0 && status == 0) status = rescue_fail("newfs", path);
    if (status == 0)
        printf("%s: %lld bytes, block %d, fragment %d, %d inodes, %d free blocks, %d groups of %d cylinders\n",
               path, made.bytes, made.bsize, made.fsize, made.inodes, made.free_blocks, made.groups, made.cpg);
    return status;
}
