// Test fixture for the image tools: a reader that finds files in an image independently of
// both tools, a sample manifest with every kind of entry, and helpers to build and check.
#pragma once

#include "tests/host/support/hosted.h"

#include <fstream>

#include "tools/ffscheck/ffs_check.h"
#include "tools/ffsimage/ffs_image.h"

// Before the kernel headers, which rename the C library's names.
namespace ffs_fixture {
inline void copy_bytes(void* dst, const void* src, size_t n) { std::memcpy(dst, src, n); }
}  // namespace ffs_fixture

#include "core/types.h"
#include "ufs/dinode.h"
#include "ufs/dir.h"
#include "ufs/fs.h"

namespace ffs_fixture {

using ffsimage::entry;
using ffsimage::entry_kind;

// Reads files back out of an image by path, independently of both tools.
struct reader {
    std::vector<uint8_t>& img;
    fs_superblock* fs() { return reinterpret_cast<fs_superblock*>(&img[SBOFF]); }
    dinode* inode(uint32_t ino) {
        return reinterpret_cast<dinode*>(&img[size_t(ino_to_fsba(fs(), ino)) * fs()->fs_fsize +
                                              ino_to_fsbo(fs(), ino) * DINODE_SIZE]);
    }
    cg* group(int32_t g = 0) { return reinterpret_cast<cg*>(&img[size_t(cgtod(fs(), g)) * fs()->fs_fsize]); }
    csum* summary(int32_t g) { return reinterpret_cast<csum*>(frag(fs()->fs_csaddr)) + g; }
    uint8_t* frag(int32_t f) { return &img[size_t(f) * fs()->fs_fsize]; }
    int32_t block_of(dinode* di, int64_t lbn) {
        if (lbn < int64_t(NDADDR)) return di->di_db[lbn];
        int32_t ind;
        copy_bytes(&ind, frag(di->di_ib[0]) + 4 * (lbn - NDADDR), 4);
        return ind;
    }
    std::string data(uint32_t ino) {
        dinode* di = inode(ino);
        std::string out;
        for (int64_t lbn = 0; int64_t(out.size()) < int64_t(di->di_size); ++lbn)
            out.append(reinterpret_cast<char*>(frag(block_of(di, lbn))), size_t(blksize(fs(), di->di_size, lbn)));
        out.resize(size_t(di->di_size));
        return out;
    }
    // Byte offset in the image of the directory entry `name` in directory `dir`.
    size_t entry_at(uint32_t dir, const std::string& name) {
        dinode* di = inode(dir);
        for (int64_t lbn = 0; lbn < lblkno(fs(), blkroundup(fs(), int64_t(di->di_size))); ++lbn) {
            size_t base = size_t(block_of(di, lbn)) * fs()->fs_fsize;
            for (size_t off = 0; off < size_t(blksize(fs(), di->di_size, lbn));) {
                const direct* d = reinterpret_cast<const direct*>(&img[base + off]);
                if (d->d_ino != 0 && std::string(d->d_name, d->d_namlen) == name) return base + off;
                off += d->d_reclen;
            }
        }
        return 0;
    }
    uint32_t lookup(const std::string& path) {
        uint32_t ino = ROOTINO;
        size_t pos = 1;
        while (pos < path.size()) {
            size_t slash = path.find('/', pos);
            std::string name = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
            size_t at = entry_at(ino, name);
            if (at == 0) return 0;
            ino = reinterpret_cast<const direct*>(&img[at])->d_ino;
            pos = slash == std::string::npos ? path.size() : slash + 1;
        }
        return ino;
    }
};

inline std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + size_t(seed) * 7 + i / 4096) & 0xff);
    return s;
}

inline entry make(entry_kind k, const std::string& path, uint32_t perm = 0644, std::string data = "",
           uint32_t major = 0, uint32_t minor = 0) {
    entry e;
    e.kind = k;
    e.path = path;
    e.perm = perm;
    e.uid = 0;
    e.gid = 5;
    e.data = std::move(data);
    e.major = major;
    e.minor = minor;
    return e;
}

// Every kind of entry, files of the sizes where the layout changes, a directory that needs
// several chunks.
inline std::vector<entry> sample_entries() {
    std::vector<entry> v = {
        make(entry_kind::dir, "/", 0755),
        make(entry_kind::dir, "/dev", 0755),
        make(entry_kind::dir, "/etc", 0755),
        make(entry_kind::dir, "/tmp", 01777),
        make(entry_kind::file, "/etc/empty", 0644, ""),
        make(entry_kind::file, "/etc/small", 0644, pattern(100, 1)),
        make(entry_kind::file, "/etc/oneblock", 0644, pattern(4096, 2)),
        make(entry_kind::file, "/etc/tail", 0644, pattern(4096 * 3 + 1500, 3)),
        make(entry_kind::file, "/etc/indirect", 0600, pattern(4096 * 12 + 1, 4)),
        make(entry_kind::file, "/etc/large", 04755, pattern(300000, 5)),
        make(entry_kind::hardlink, "/etc/small2", 0, "/etc/small"),
        make(entry_kind::symlink, "/etc/short", 0755, "small"),
        make(entry_kind::symlink, "/etc/long", 0755, std::string(80, 'x')),
        make(entry_kind::chr, "/dev/console", 0600, "", 0, 0),
        make(entry_kind::blk, "/dev/md0a", 0640, "", 17, 0),
        make(entry_kind::chr, "/dev/rmd0d", 0640, "", 24, 0x12345),
        make(entry_kind::fifo, "/tmp/fifo", 0644),
    };
    for (int i = 0; i < 60; ++i)
        v.push_back(make(entry_kind::fifo, "/dev/node-with-a-long-name-" + std::to_string(i), 0600));
    return v;
}

// The sample and a file of 2.5 MiB, over 8 groups of a megabyte: the file's blocks and the
// later inodes fall in several groups.
inline std::vector<entry> grouped_entries() {
    std::vector<entry> v = sample_entries();
    v.push_back(make(entry_kind::file, "/etc/spanning", 0644, pattern(2621440 + 333, 6)));
    return v;
}
inline ffsimage::options grouped_options() {
    ffsimage::options opt;
    opt.image_bytes = 8u << 20;
    opt.cpg = 1;
    return opt;
}

inline std::vector<uint8_t> build(const std::vector<entry>& entries, ffsimage::options opt = {}) {
    std::vector<uint8_t> img;
    std::string err;
    EXPECT_TRUE(ffsimage::build_image(entries, opt, &img, &err)) << err;
    return img;
}

inline std::string joined(const std::vector<std::string>& faults) {
    std::string s;
    for (const auto& f : faults) s += f + "\n";
    return s;
}

// The checker's report on an image, one fault a line.
inline std::string check(const std::vector<uint8_t>& img) {
    return joined(ffscheck::check_image(img.data(), img.size()));
}

}  // namespace ffs_fixture

