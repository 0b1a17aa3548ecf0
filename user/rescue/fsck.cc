// fsck: checks an FFS file system on a disk partition or an image file and reports what is
// wrong; it changes nothing.
//     fsck [-n] DISK
// Exit status 0 when the file system is consistent, 1 when problems were found, 8 when the
// disk cannot be read or its superblock is not usable.
//
// Order: the superblock (magic, then the checks mounting makes); every inode in use, its type
// and its block addresses, each fragment claimed once in a bitmap; the directories' records,
// counting the references to each inode; link counts; each group's maps and counters against
// what the inodes use; the totals.
//
// Rules:
// - The disk may be hostile: every size that an allocation or a loop depends on comes from a
//   superblock that passed ffs_sbcheck, and every address is range-checked before it is read.
// - Work is bounded by the file system: an indirect block is read only when its claim
//   succeeded, and a directory is read only when all its blocks were claimed cleanly, so each
//   block is read at most twice.
// - Nothing is written.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/ffs/ffs_subr.h"
#include "rescue.h"
#include "ufs/dinode.h"
#include "ufs/dir.h"
#include "ufs/fs.h"

namespace {

constexpr int exit_problems = 1;
constexpr int exit_hopeless = 8;
constexpr int max_listed = 200;             // problems printed; the rest are only counted
constexpr int max_map_listed = 8;           // per map of a group
constexpr uint64_t max_inode_bytes = 64u << 20;

struct checker {
    const char* path;
    int fd;
    fs_superblock fs;
    uint32_t ninodes;
    uint8_t* inodes;                        // every group's inode table, in inode order
    uint8_t* used;                          // fragment bitmap: metadata or claimed by an inode
    uint8_t* bad_blocks;                    // inode bitmap: a block address was refused
    int32_t* refs;                          // directory entries naming each inode
    uint32_t* dotdot;                       // each directory's ".." entry
    uint32_t* parent;                       // the directory naming each directory
    uint8_t* block[NIADDR + 1];             // one block per indirect level, and one for data
    uint8_t* cgbuf;
    int problems;
    uint32_t files, dirs;
};

checker ck;

void problem(const char* fmt, ...) __attribute__((format(__printf__, 1, 2)));
void problem(const char* fmt, ...) {
    if (ck.problems++ >= max_listed) return;
    va_list ap;
    va_start(ap, fmt);
    printf("%s: ", ck.path);
    vprintf(fmt, ap);
    putchar('\n');
    va_end(ap);
}

void report_why(void*, const char* fmt, va_list ap) {
    printf("%s: superblock: ", ck.path);
    vprintf(fmt, ap);
    putchar('\n');
}

// Reads n bytes at off. A raw disk reads whole sectors only, so a piece that is not in whole
// sectors goes through a bounce buffer.
bool read_at(void* buf, size_t n, int64_t off) {
    constexpr int64_t sector = 512;
    int64_t from = off / sector * sector;
    size_t span = size_t((off + int64_t(n) + sector - 1) / sector * sector - from);
    bool whole = from == off && span == n;
    uint8_t* to = whole ? static_cast<uint8_t*>(buf) : static_cast<uint8_t*>(malloc(span));
    ssize_t got = -1;
    errno = ENOMEM;
    if (to != nullptr && lseek(ck.fd, static_cast<off_t>(from), SEEK_SET) >= 0) got = read(ck.fd, to, span);
    bool ok = got == static_cast<ssize_t>(span);
    if (ok && !whole) memcpy(buf, to + (off - from), n);
    if (!whole) free(to);
    if (ok) return true;
    if (got >= 0) errno = EIO;
    printf("%s: cannot read %lu bytes at %lld: %s\n", ck.path, static_cast<unsigned long>(n),
           static_cast<long long>(off), strerror(errno));
    return false;
}

bool read_frags(void* buf, int32_t frag, size_t n) {
    return read_at(buf, n, static_cast<int64_t>(frag) * ck.fs.fs_fsize);
}

const dinode* inode(uint32_t ino) { return reinterpret_cast<const dinode*>(ck.inodes + size_t(ino) * DINODE_SIZE); }

bool bit(const uint8_t* map, uint32_t n) { return map[n >> 3] & (1u << (n & 7)); }
void set_bit(uint8_t* map, uint32_t n) { map[n >> 3] = static_cast<uint8_t>(map[n >> 3] | (1u << (n & 7))); }

// The superblock, its magic and the checks mounting makes; false when it is not usable.
bool load_superblock() {
    if (!read_at(&ck.fs, sizeof ck.fs, SBOFF)) return false;
    if (ck.fs.fs_magic != FS_MAGIC) {
        printf("%s: superblock: bad magic 0x%x, not a file system\n", ck.path, ck.fs.fs_magic);
        return false;
    }
    ffs_oldfscompat(&ck.fs);
    const ffs_reporter why{&report_why, nullptr};
    if (!ffs_sbcheck(&ck.fs, &why)) return false;
    struct stat st;
    if (fstat(ck.fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<int64_t>(ck.fs.fs_size) * ck.fs.fs_fsize > static_cast<int64_t>(st.st_size)) {
        printf("%s: superblock: the file system's %lld bytes do not fit the image's %lld\n", ck.path,
               static_cast<long long>(ck.fs.fs_size) * ck.fs.fs_fsize, static_cast<long long>(st.st_size));
        return false;
    }
    uint64_t n = static_cast<uint64_t>(ck.fs.fs_ncg) * static_cast<uint64_t>(ck.fs.fs_ipg);
    if (n * DINODE_SIZE > max_inode_bytes || n <= ROOTINO) {
        printf("%s: superblock: %llu inodes is not a usable count\n", ck.path, static_cast<unsigned long long>(n));
        return false;
    }
    ck.ninodes = static_cast<uint32_t>(n);
    return true;
}

bool allocate() {
    const fs_superblock* fs = &ck.fs;
    ck.inodes = static_cast<uint8_t*>(malloc(size_t(ck.ninodes) * DINODE_SIZE));
    ck.used = static_cast<uint8_t*>(calloc(size_t(fs->fs_size) / 8 + 1, 1));
    ck.bad_blocks = static_cast<uint8_t*>(calloc(ck.ninodes / 8 + 1, 1));
    ck.refs = static_cast<int32_t*>(calloc(ck.ninodes, sizeof(int32_t)));
    ck.dotdot = static_cast<uint32_t*>(calloc(ck.ninodes, sizeof(uint32_t)));
    ck.parent = static_cast<uint32_t*>(calloc(ck.ninodes, sizeof(uint32_t)));
    ck.cgbuf = static_cast<uint8_t*>(malloc(size_t(fs->fs_cgsize)));
    bool ok = ck.inodes && ck.used && ck.bad_blocks && ck.refs && ck.dotdot && ck.parent && ck.cgbuf;
    for (auto& b : ck.block) ok = (b = static_cast<uint8_t*>(malloc(size_t(fs->fs_bsize)))) != nullptr && ok;
    if (!ok) printf("%s: no memory for the maps of %d fragments and %u inodes\n", ck.path, fs->fs_size, ck.ninodes);
    return ok;
}

void free_all() {
    free(ck.inodes);
    free(ck.used);
    free(ck.bad_blocks);
    free(ck.refs);
    free(ck.dotdot);
    free(ck.parent);
    free(ck.cgbuf);
    for (auto& b : ck.block) free(b);
}

// Metadata (boot area, superblocks, group blocks, inode tables, the summary array) in use.
bool load_inodes_and_metadata() {
    const fs_superblock* fs = &ck.fs;
    for (int32_t g = 0; g < fs->fs_ncg; ++g) {
        int32_t from = g == 0 ? 0 : cgsblock(fs, g);
        for (int32_t f = from; f < cgdmin(fs, g) && f < fs->fs_size; ++f) set_bit(ck.used, uint32_t(f));
        size_t bytes = size_t(fs->fs_ipg) * DINODE_SIZE;
        if (!read_frags(ck.inodes + size_t(g) * bytes, cgimin(fs, g), bytes)) return false;
    }
    int32_t cs_frags = int32_t(numfrags(fs, fragroundup(fs, fs->fs_cssize)));
    for (int32_t f = 0; f < cs_frags && fs->fs_csaddr + f < fs->fs_size; ++f)
        set_bit(ck.used, uint32_t(fs->fs_csaddr + f));
    return true;
}

// Claims a run of fragments for the inode; false (after a line) when a fragment lies outside
// the data area or was claimed already.
bool claim(uint32_t ino, int32_t addr, int32_t frags) {
    const fs_superblock* fs = &ck.fs;
    if (addr < 0 || int64_t(addr) + frags > fs->fs_size) {
        problem("inode %u: block %d lies past the end of the file system", ino, addr);
        set_bit(ck.bad_blocks, ino);
        return false;
    }
    bool ok = true;
    for (int32_t f = addr; f < addr + frags; ++f) {
        if (bit(ck.used, uint32_t(f))) {
            if (ok) problem("inode %u: fragment %d is claimed twice", ino, f);
            ok = false;
        } else {
            set_bit(ck.used, uint32_t(f));
        }
    }
    if (!ok) set_bit(ck.bad_blocks, ino);
    return ok;
}

// Calls each(lbn, address, fragments) for every mapped block of the inode below nblocks, and
// claims the indirect blocks on the way when `claiming`; the fragments of indirect blocks
// are added to *meta.
template <typename F>
void walk_indirect(uint32_t ino, int32_t addr, int level, int64_t first, int64_t nblocks, bool claiming,
                   int64_t* meta, F& each) {
    const fs_superblock* fs = &ck.fs;
    if (addr == 0) return;
    if (claiming) {
        if (!claim(ino, addr, fs->fs_frag)) return;
        *meta += fs->fs_frag;
    }
    uint8_t* blk = ck.block[level];
    if (!read_frags(blk, addr, size_t(fs->fs_bsize))) {
        problem("inode %u: indirect block %d cannot be read", ino, addr);
        set_bit(ck.bad_blocks, ino);
        return;
    }
    int64_t span = 1;
    for (int l = 0; l < level; ++l) span *= fs->fs_nindir;
    for (int32_t i = 0; i < fs->fs_nindir; ++i) {
        int32_t a;
        memcpy(&a, blk + 4 * i, 4);
        int64_t lbn = first + i * span;
        if (a == 0) continue;
        if (lbn >= nblocks) {
            if (claiming) problem("inode %u: block %d past the end of the file", ino, a);
            if (claiming) set_bit(ck.bad_blocks, ino);
            continue;
        }
        if (level > 0) walk_indirect(ino, a, level - 1, lbn, nblocks, claiming, meta, each);
        else each(lbn, a, fs->fs_frag);
    }
}

template <typename F>
void walk_blocks(uint32_t ino, bool claiming, int64_t* meta, F each) {
    const fs_superblock* fs = &ck.fs;
    const dinode* di = inode(ino);
    int64_t nblocks = lblkno(fs, blkroundup(fs, int64_t(di->di_size)));
    for (int32_t lbn = 0; lbn < int32_t(NDADDR); ++lbn) {
        int32_t a = di->di_db[lbn];
        if (a == 0) continue;
        if (lbn >= nblocks) {
            if (claiming) problem("inode %u: block %d past the end of the file", ino, a);
            if (claiming) set_bit(ck.bad_blocks, ino);
            continue;
        }
        each(lbn, a, int32_t(numfrags(fs, blksize(fs, di->di_size, lbn))));
    }
    int64_t first = NDADDR;
    int64_t span = 1;
    for (int level = 0; level < int(NIADDR); ++level) {
        span *= fs->fs_nindir;
        int32_t a = di->di_ib[level];
        if (a != 0 && first >= nblocks) {
            if (claiming) problem("inode %u: indirect block %d past the end of the file", ino, a);
            if (claiming) set_bit(ck.bad_blocks, ino);
        } else {
            walk_indirect(ino, a, level, first, nblocks, claiming, meta, each);
        }
        first += span;
    }
}

void check_inode(uint32_t ino) {
    const fs_superblock* fs = &ck.fs;
    const dinode* di = inode(ino);
    uint16_t type = di->di_mode & IFMT;
    switch (type) {
    case IFDIR: ++ck.dirs; break;
    case IFREG: case IFLNK: case IFIFO: case IFCHR: case IFBLK: case IFSOCK: ++ck.files; break;
    default:
        problem("inode %u: mode 0%o is not a file type", ino, di->di_mode);
        set_bit(ck.bad_blocks, ino);
        return;
    }
    if (di->di_nlink <= 0) problem("inode %u: in use with link count %d", ino, di->di_nlink);
    bool has_blocks = type == IFREG || type == IFDIR || (type == IFLNK && !di_isshortlink(*di, fs->fs_maxsymlinklen));
    if (!has_blocks) return;
    if (di->di_size > fs->fs_maxfilesize) {
        problem("inode %u: size %llu is above the largest file", ino, static_cast<unsigned long long>(di->di_size));
        set_bit(ck.bad_blocks, ino);
        return;
    }
    if (type == IFDIR && (di->di_size == 0 || di->di_size % DIRBLKSIZ != 0)) {
        problem("directory %u: size %llu is not a multiple of %u", ino, static_cast<unsigned long long>(di->di_size),
                DIRBLKSIZ);
        set_bit(ck.bad_blocks, ino);
    }
    int64_t frags = 0;
    walk_blocks(ino, true, &frags, [&](int64_t, int32_t a, int32_t n) {
        if (claim(ino, a, n)) frags += n;
    });
    if (!bit(ck.bad_blocks, ino) && int64_t(di->di_blocks) != frags * fs->fs_nspf)
        problem("inode %u: block count %d, its blocks hold %lld sectors", ino, di->di_blocks,
                static_cast<long long>(frags * fs->fs_nspf));
}

bool allocated(uint32_t ino) { return ino >= ROOTINO && ino < ck.ninodes && inode(ino)->di_mode != 0; }

// One directory's entries: well-formed records, "." and ".." first, names of inodes in use.
void check_directory(uint32_t ino) {
    const fs_superblock* fs = &ck.fs;
    const dinode* di = inode(ino);
    uint32_t index = 0;
    bool stop = false;
    walk_blocks(ino, false, nullptr, [&](int64_t lbn, int32_t a, int32_t n) {
        if (stop) return;
        uint8_t* data = ck.block[NIADDR];
        size_t bytes = size_t(blksize(fs, di->di_size, lbn));
        if (bytes > size_t(n) * size_t(fs->fs_fsize)) bytes = size_t(n) * size_t(fs->fs_fsize);
        // Past the size (the rest of its last fragment) is not part of the directory.
        uint64_t left = di->di_size - uint64_t(lbn) * uint64_t(fs->fs_bsize);
        if (bytes > left) bytes = size_t(left);
        if (!read_frags(data, a, bytes)) {
            stop = true;
            return;
        }
        for (size_t chunk = 0; chunk + DIRBLKSIZ <= bytes; chunk += DIRBLKSIZ) {
            size_t off = chunk;
            while (off < chunk + DIRBLKSIZ) {
                const uint8_t* e = data + off;
                int64_t where = lbn * fs->fs_bsize + int64_t(off);
                ufs_dirent_fault bad = ufs_dirbadentry(e, uint32_t(chunk + DIRBLKSIZ - off), fs->fs_maxsymlinklen <= 0);
                uint32_t d_ino;
                uint16_t reclen;
                memcpy(&d_ino, e, 4);
                memcpy(&reclen, e + 4, 2);
                if (bad == ufs_dirent_crosses || bad == ufs_dirent_reclen) {
                    problem("directory %u: entry at offset %lld has a bad record length %u", ino,
                            static_cast<long long>(where), reclen);
                    break;
                }
                off += reclen;
                if (d_ino == 0) continue;
                uint8_t namlen = e[7];
                const char* name = reinterpret_cast<const char*>(e + 8);
                if (bad == ufs_dirent_name) {
                    problem("directory %u: entry at offset %lld has a bad name", ino, static_cast<long long>(where));
                    continue;
                }
                bool dot = namlen == 1 && name[0] == '.';
                bool dotdot = namlen == 2 && name[0] == '.' && name[1] == '.';
                if (index == 0 && (!dot || d_ino != ino))
                    problem("directory %u: first entry is not \".\" naming itself", ino);
                if (index == 1 && !dotdot) problem("directory %u: second entry is not \"..\"", ino);
                if (index >= 2 && (dot || dotdot)) problem("directory %u: extra \"%.*s\" entry", ino, namlen, name);
                ++index;
                if (d_ino == WINO) continue;
                if (!allocated(d_ino)) {
                    problem("directory %u: \"%.*s\" names inode %u, which is not in use", ino, namlen, name, d_ino);
                    continue;
                }
                ck.refs[d_ino]++;
                if (dotdot) ck.dotdot[ino] = d_ino;
                if (!dot && !dotdot && (inode(d_ino)->di_mode & IFMT) == IFDIR) {
                    if (ck.parent[d_ino] != 0) problem("directory %u has more than one parent", d_ino);
                    else ck.parent[d_ino] = ino;
                }
            }
        }
    });
    if (index < 2) problem("directory %u: lacks \".\" or \"..\"", ino);
}

// One group's maps and counters against the claims; adds what the maps should say to *total.
void check_group(int32_t g, csum* total, const csum* summary) {
    const fs_superblock* fs = &ck.fs;
    if (!read_frags(ck.cgbuf, cgtod(fs, g), size_t(fs->fs_cgsize))) {
        ++ck.problems;
        return;
    }
    cg* c = reinterpret_cast<cg*>(ck.cgbuf);
    if (c->cg_magic != CG_MAGIC) {
        problem("cg %d: bad magic 0x%x", g, c->cg_magic);
        return;
    }
    int32_t base = cgbase(fs, g);
    int32_t n = fs->fs_size - base < fs->fs_fpg ? fs->fs_size - base : fs->fs_fpg;
    const int64_t space = offsetof(cg, cg_space), size = fs->fs_cgsize;
    const int64_t free_bytes = (int64_t(fs->fs_fpg) + 7) / 8, inode_bytes = (int64_t(fs->fs_ipg) + 7) / 8;
    if (!cg_is_new_format(c) || c->cg_freeoff < space || c->cg_iusedoff < space ||
        c->cg_freeoff + free_bytes > size || c->cg_iusedoff + inode_bytes > size) {
        problem("cg %d: its maps lie outside the group block", g);
        return;
    }
    const uint8_t* freemap = cg_blksfree(c);
    const uint8_t* iused = cg_inosused(c);
    csum want{};
    int listed = 0;
    for (int32_t b = 0; b < n; b += fs->fs_frag) {
        int32_t nfree = 0, len = n - b < fs->fs_frag ? n - b : fs->fs_frag;
        for (int32_t i = 0; i < len; ++i) {
            int32_t f = b + i;
            bool in_use = bit(ck.used, uint32_t(base + f));
            if (!in_use) ++nfree;
            if (in_use == bit(freemap, uint32_t(f)) && listed++ < max_map_listed)
                problem("cg %d: fragment %d is %s in the free map", g, base + f, in_use ? "free" : "in use");
        }
        if (nfree == fs->fs_frag) want.cs_nbfree++;
        else want.cs_nffree += nfree;
    }
    listed = 0;
    for (int32_t i = 0; i < fs->fs_ipg; ++i) {
        uint32_t ino = uint32_t(g) * uint32_t(fs->fs_ipg) + uint32_t(i);
        bool in_use = ino < ROOTINO || inode(ino)->di_mode != 0;
        if (!in_use) want.cs_nifree++;
        if (in_use && ino >= ROOTINO && (inode(ino)->di_mode & IFMT) == IFDIR) want.cs_ndir++;
        if (in_use != bit(iused, uint32_t(i)) && listed++ < max_map_listed)
            problem("cg %d: inode %u is %s in the inode map", g, ino, in_use ? "free" : "in use");
    }
    struct counter { const char* name; int32_t want, in_cg, in_summary; };
    const counter counts[] = {
        {"free blocks", want.cs_nbfree, c->cg_cs.cs_nbfree, summary->cs_nbfree},
        {"free fragments", want.cs_nffree, c->cg_cs.cs_nffree, summary->cs_nffree},
        {"free inodes", want.cs_nifree, c->cg_cs.cs_nifree, summary->cs_nifree},
        {"directories", want.cs_ndir, c->cg_cs.cs_ndir, summary->cs_ndir},
    };
    for (const counter& k : counts) {
        if (k.in_cg != k.want) problem("cg %d: counts %d %s, the maps give %d", g, k.in_cg, k.name, k.want);
        if (k.in_summary != k.want)
            problem("cg %d: summary counts %d %s, the maps give %d", g, k.in_summary, k.name, k.want);
    }
    total->cs_nbfree += want.cs_nbfree;
    total->cs_nffree += want.cs_nffree;
    total->cs_nifree += want.cs_nifree;
    total->cs_ndir += want.cs_ndir;
}

int check() {
    const fs_superblock* fs = &ck.fs;
    if (!load_superblock()) return exit_hopeless;
    if (!allocate() || !load_inodes_and_metadata()) return exit_hopeless;
    for (uint32_t ino = 0; ino < ROOTINO; ++ino)
        if (inode(ino)->di_mode != 0) problem("reserved inode %u is in use", ino);
    for (uint32_t ino = ROOTINO; ino < ck.ninodes; ++ino)
        if (inode(ino)->di_mode != 0) check_inode(ino);
    if ((inode(ROOTINO)->di_mode & IFMT) != IFDIR) {
        problem("root inode %u is not a directory", ROOTINO);
        return exit_hopeless;
    }
    ck.parent[ROOTINO] = ROOTINO;
    for (uint32_t ino = ROOTINO; ino < ck.ninodes; ++ino)
        if ((inode(ino)->di_mode & IFMT) == IFDIR && !bit(ck.bad_blocks, ino)) check_directory(ino);
    for (uint32_t ino = ROOTINO; ino < ck.ninodes; ++ino) {
        const dinode* di = inode(ino);
        if (di->di_mode == 0) continue;
        if (di->di_nlink != ck.refs[ino])
            problem("inode %u: link count %d, directory entries give %d", ino, di->di_nlink, ck.refs[ino]);
        if ((di->di_mode & IFMT) == IFDIR && !bit(ck.bad_blocks, ino) && ck.parent[ino] != 0 &&
            ck.dotdot[ino] != 0 && ck.dotdot[ino] != ck.parent[ino])
            problem("directory %u: \"..\" names %u, its parent is %u", ino, ck.dotdot[ino], ck.parent[ino]);
    }
    size_t cs_bytes = size_t(fragroundup(fs, fs->fs_cssize));
    auto* summary = static_cast<csum*>(calloc(cs_bytes, 1));
    if (summary == nullptr || !read_frags(summary, fs->fs_csaddr, cs_bytes)) {
        free(summary);
        return exit_hopeless;
    }
    csum total{};
    for (int32_t g = 0; g < fs->fs_ncg; ++g) check_group(g, &total, summary + g);
    free(summary);
    struct counter { const char* name; int32_t have, want; };
    const counter totals[] = {
        {"free blocks", fs->fs_cstotal.cs_nbfree, total.cs_nbfree},
        {"free fragments", fs->fs_cstotal.cs_nffree, total.cs_nffree},
        {"free inodes", fs->fs_cstotal.cs_nifree, total.cs_nifree},
        {"directories", fs->fs_cstotal.cs_ndir, total.cs_ndir},
    };
    for (const counter& k : totals)
        if (k.have != k.want) problem("superblock counts %d %s, the maps give %d", k.have, k.name, k.want);
    int64_t free_frags = int64_t(total.cs_nbfree) * fs->fs_frag + total.cs_nffree;
    printf("%s: %u files, %u directories, %lld fragments used, %lld free (%d blocks, %d fragments)\n", ck.path,
           ck.files, ck.dirs, static_cast<long long>(fs->fs_dsize - free_frags), static_cast<long long>(free_frags),
           total.cs_nbfree, total.cs_nffree);
    return ck.problems != 0 ? exit_problems : 0;
}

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
    memset(&ck, 0, sizeof ck);
    ck.path = argv[optind];
    ck.fd = open(ck.path, O_RDONLY);
    if (ck.fd < 0) {
        rescue_fail("fsck", ck.path);
        return exit_hopeless;
    }
    int status = check();
    if (ck.problems > max_listed) printf("%s: %d more problems not listed\n", ck.path, ck.problems - max_listed);
    if (status == exit_problems) printf("%s: %d problems found\n", ck.path, ck.problems);
    else if (status == exit_hopeless) printf("%s: cannot be checked\n", ck.path);
    else printf("%s: clean\n", ck.path);
    close(ck.fd);
    free_all();
    return status;
}
