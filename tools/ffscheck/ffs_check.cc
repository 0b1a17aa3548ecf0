// The image checker.
//
// Order: the superblock's own arithmetic (the checks mounting makes, then this system's own
// format); each group block's layout; every inode's blocks (claimed fragment by fragment, so a
// doubly allocated fragment is named with both owners); directory contents and link counts
// from a walk of the tree; then the maps and counters of each group compared with what the
// inodes imply.
//
// Rules:
// - Any image gives a list of faults, never a crash: a value is used only after the checks
//   that make it safe to use, and a geometry fault ends the check.
// - The work is bounded by the image: an indirect block is descended into only when its
//   claim succeeded (so each block is read at most once), directories are read only up to
//   the size of the file system in all, and faults past the caller's limit are only counted.
// - No exceptions: container sizes come from checked geometry.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "tools/ffscheck/ffs_check.h"

// Host helpers come before the kernel headers, which rename the C library's names.
namespace {
void copy_bytes(void* dst, const void* src, size_t n) { std::memcpy(dst, src, n); }
std::string vformat(const char* fmt, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}
}  // namespace

#include "fs/ffs/ffs_subr.h"
#include "ufs/dinode.h"
#include "ufs/dir.h"
#include "ufs/fs.h"

namespace ffscheck {
namespace {

constexpr int32_t owner_free = 0;
constexpr int32_t owner_meta = -1;             // superblock, group block, inodes, summary
constexpr size_t max_map_reports = 8;          // per map, so one slip does not flood the list

class checker {
public:
    checker(const uint8_t* img, size_t size, size_t max_faults)
        : img_(img), size_(size), max_faults_(max_faults) {}
    std::vector<std::string> run();

private:
    void fault(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void vfault(const char* fmt, va_list ap);
    static void vfault_of(void* self, const char* fmt, va_list ap) {
        static_cast<checker*>(self)->vfault(fmt, ap);
    }
    std::vector<std::string> finish();
    bool check_superblock();
    bool check_group_layout(int32_t g);
    const dinode* inode(uint32_t ino) const;
    bool claim(uint32_t ino, int32_t addr, int32_t frags);
    void check_inode(uint32_t ino);
    int64_t walk_indirect(uint32_t ino, int32_t addr, int level, int64_t first_lbn,
                          int64_t nblocks, std::vector<int32_t>* addrs);
    bool read_directory(uint32_t ino, std::string* out);
    void check_directory(uint32_t ino, uint32_t parent, std::vector<uint32_t>* subdirs);
    void check_tree();
    void check_group_maps(int32_t g);

    const uint8_t* img_;
    size_t size_;
    size_t max_faults_;
    size_t dropped_ = 0;                                // faults past max_faults_
    std::vector<std::string> faults_;
    fs_superblock fs_{};
    const fs_superblock* fs = &fs_;
    std::vector<int32_t> owner_;                        // by fragment: inode, free or meta
    std::map<uint32_t, std::vector<int32_t>> blocks_;   // directory inode -> address of each lbn
    int64_t dir_bytes_left_ = 0;                        // of directory data still to be read
    std::vector<int> refs_;                             // directory entries naming an inode
    std::vector<bool> reached_;
    std::vector<uint32_t> dir_parent_;
    csum total_{};                                      // of all groups, from the maps
};

void checker::vfault(const char* fmt, va_list ap) {
    if (faults_.size() < max_faults_) faults_.push_back(vformat(fmt, ap));
    else ++dropped_;
}

void checker::fault(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfault(fmt, ap);
    va_end(ap);
}

std::vector<std::string> checker::finish() {
    if (dropped_ != 0) faults_.push_back(std::to_string(dropped_) + " more faults not listed");
    return std::move(faults_);
}

bool checker::check_superblock() {
    if (size_ < SBOFF + sizeof(fs_superblock)) {
        fault("image of %zu bytes has no room for a superblock", size_);
        return false;
    }
    copy_bytes(&fs_, img_ + SBOFF, sizeof fs_);
    // What mounting checks, on the superblock as mounting sees it.
    ffs_oldfscompat(&fs_);
    const ffs_reporter why{&checker::vfault_of, this};
    if (!ffs_sbcheck(fs, &why)) return false;
    if (int64_t(fs->fs_size) * fs->fs_fsize != int64_t(size_))
        fault("image is %zu bytes, the file system %lld", size_, (long long)fs->fs_size * fs->fs_fsize);
    if (int64_t(fs->fs_size) * fs->fs_fsize > int64_t(size_)) return false;

    // What this system's own images must also be.
    if (fs->fs_sblkno != int32_t(SBOFF) / fs->fs_fsize || fs->fs_inodefmt != FS_44INODEFMT) {
        fault("superblock fs_sblkno %d and fs_inodefmt %d, want %d and %d", fs->fs_sblkno,
              fs->fs_inodefmt, int32_t(SBOFF) / fs->fs_fsize, FS_44INODEFMT);
        return false;
    }
    if (int64_t(fs->fs_fpg) * fs->fs_nspf != int64_t(fs->fs_cpg) * fs->fs_spc)
        fault("fs_fpg %d does not match %d cylinders of %d sectors", fs->fs_fpg, fs->fs_cpg, fs->fs_spc);
    if (fs->fs_cssize != fragroundup(fs, int64_t(fs->fs_ncg) * int64_t(sizeof(csum))))
        fault("fs_cssize %d, want %lld", fs->fs_cssize,
              (long long)fragroundup(fs, int64_t(fs->fs_ncg) * int64_t(sizeof(csum))));
    if (fs->fs_iblkno % fs->fs_frag != 0) fault("inode blocks at %d are not block-aligned", fs->fs_iblkno);
    int64_t cs_frags = numfrags(fs, fragroundup(fs, fs->fs_cssize));
    int64_t want_dsize = int64_t(fs->fs_size) - fs->fs_sblkno -
                         int64_t(fs->fs_ncg) * (fs->fs_dblkno - fs->fs_sblkno) - cs_frags;
    if (fs->fs_dsize != want_dsize) fault("fs_dsize %d, want %lld", fs->fs_dsize, (long long)want_dsize);
    if (fs->fs_csaddr < cgdmin(fs, 0) || fs->fs_csaddr + cs_frags > std::min(fs->fs_size, fs->fs_fpg)) {
        fault("summary array at fragment %d lies outside group 0's data", fs->fs_csaddr);
        return false;
    }
    if (fs->fs_maxfilesize != ffs_maxfilesize(fs))
        fault("fs_maxfilesize %llu, want %llu", (unsigned long long)fs->fs_maxfilesize,
              (unsigned long long)ffs_maxfilesize(fs));
    if (fs->fs_maxsymlinklen <= 0)
        fault("fs_maxsymlinklen %d is not the current format's", fs->fs_maxsymlinklen);
    if (fs->fs_postblformat == FS_42POSTBLFMT) fault("old rotational-table format");
    if (fs->fs_contigsumsize < 0) fault("fs_contigsumsize %d is negative", fs->fs_contigsumsize);
    if (fs->fs_minfree < 0 || fs->fs_minfree > 99) fault("fs_minfree %d", fs->fs_minfree);
    if (fs->fs_optim != FS_OPTTIME && fs->fs_optim != FS_OPTSPACE) fault("fs_optim %d", fs->fs_optim);
    if (fs->fs_clean != FS_ISCLEAN) fault("fs_clean %d: not clean", fs->fs_clean);
    if (fs->fs_pendingblocks != 0 || fs->fs_pendinginodes != 0)
        fault("pending counts %d %d", fs->fs_pendingblocks, fs->fs_pendinginodes);
    if (fs->fs_flags & FS_DOSOFTDEP) fault("soft-dependency flag set");
    return true;
}

int32_t frags_in(const fs_superblock* fs, int32_t g) {
    int32_t n = fs->fs_size - cgbase(fs, g);
    return n > fs->fs_fpg ? fs->fs_fpg : n;
}

// False when the group's maps cannot be read at the offsets it records.
bool checker::check_group_layout(int32_t g) {
    const cg* c = reinterpret_cast<const cg*>(img_ + size_t(cgtod(fs, g)) * fs->fs_fsize);
    if (c->cg_magic != CG_MAGIC) {
        fault("cg %d: magic 0x%x, want 0x%x", g, c->cg_magic, CG_MAGIC);
        return false;
    }
    bool ok = true;
    if (c->cg_cgx != g) fault("cg %d: cg_cgx %d", g, c->cg_cgx);
    int32_t n = frags_in(fs, g);
    if (c->cg_ndblk != n) fault("cg %d: cg_ndblk %d, want %d", g, c->cg_ndblk, n);
    struct region { const char* name; int64_t off, len, align; };
    const bool clusters = fs->fs_contigsumsize > 0;
    const region r[] = {
        {"cylinder block counts", c->cg_btotoff, int64_t(fs->fs_cpg) * 4, 4},
        {"rotational counts", c->cg_boff, int64_t(fs->fs_cpg) * fs->fs_nrpos * 2, 2},
        {"inode map", c->cg_iusedoff, (int64_t(fs->fs_ipg) + 7) / 8, 1},
        {"free map", c->cg_freeoff, (int64_t(fs->fs_fpg) + 7) / 8, 1},
        {"cluster summary", c->cg_clustersumoff, clusters ? int64_t(fs->fs_contigsumsize + 1) * 4 : 0, 4},
        {"cluster map", c->cg_clusteroff, clusters ? (int64_t(fragstoblks(fs, fs->fs_fpg)) + 7) / 8 : 0, 1},
    };
    int64_t end = offsetof(cg, cg_space);
    for (const region& x : r) {
        if (x.len == 0) continue;
        if (x.off < end || x.off + x.len > fs->fs_cgsize || x.off % x.align != 0) {
            fault("cg %d: %s at %lld (%lld bytes) overlaps, is misaligned or lies outside the group block",
                  g, x.name, (long long)x.off, (long long)x.len);
            ok = false;
        }
        end = x.off + x.len;
    }
    if (clusters && c->cg_nclusterblks != fragstoblks(fs, n))
        fault("cg %d: cg_nclusterblks %d, want %d", g, c->cg_nclusterblks, fragstoblks(fs, n));
    if (c->cg_rotor < 0 || c->cg_rotor >= n || c->cg_frotor < 0 || c->cg_frotor >= n ||
        c->cg_irotor < 0 || c->cg_irotor >= fs->fs_ipg)
        fault("cg %d: rotors %d %d %d out of range", g, c->cg_rotor, c->cg_frotor, c->cg_irotor);
    return ok;
}

const dinode* checker::inode(uint32_t ino) const {
    size_t at = size_t(ino_to_fsba(fs, ino)) * fs->fs_fsize + ino_to_fsbo(fs, ino) * DINODE_SIZE;
    return reinterpret_cast<const dinode*>(img_ + at);
}

// True when every fragment of the run was free and is now the inode's.
bool checker::claim(uint32_t ino, int32_t addr, int32_t frags) {
    if (addr < 0 || int64_t(addr) + frags > fs->fs_size) {
        fault("inode %u: block address %d outside the file system", ino, addr);
        return false;
    }
    bool ok = true;
    if (fragnum(fs, addr) + frags > fs->fs_frag) {
        fault("inode %u: fragment run at %d crosses a block boundary", ino, addr);
        ok = false;
    }
    for (int32_t f = addr; f < addr + frags; ++f) {
        int32_t& o = owner_[size_t(f)];
        if (o == owner_meta) {
            fault("fragment %d is doubly allocated: file-system metadata and inode %u", f, ino);
            ok = false;
        } else if (o != owner_free) {
            fault("fragment %d is doubly allocated: inode %d and inode %u", f, o, ino);
            ok = false;
        } else {
            o = int32_t(ino);
        }
    }
    return ok;
}

// Walks an indirect block of the given level (0 = it addresses data blocks); returns the
// fragments it and its descendants claim. `addrs` (directories only) receives the address of
// each logical block.
int64_t checker::walk_indirect(uint32_t ino, int32_t addr, int level, int64_t first_lbn,
                               int64_t nblocks, std::vector<int32_t>* addrs) {
    if (addr == 0) return 0;
    if (fragnum(fs, addr) != 0) fault("inode %u: indirect block %d is not block-aligned", ino, addr);
    // A block claimed twice (by another file, by metadata or by this file's own tree) is
    // not read again.
    if (!claim(ino, addr, fs->fs_frag)) return fs->fs_frag;
    int64_t claimed = fs->fs_frag;
    const uint8_t* block = img_ + size_t(addr) * fs->fs_fsize;
    int64_t span = 1;
    for (int l = 0; l < level; ++l) span *= fs->fs_nindir;
    for (int32_t i = 0; i < fs->fs_nindir; ++i) {
        int32_t a;
        copy_bytes(&a, block + 4 * i, 4);
        int64_t lbn = first_lbn + i * span;
        if (lbn >= nblocks) {
            if (a != 0) fault("inode %u: address %d past the end of the file", ino, a);
            continue;
        }
        if (level > 0) {
            claimed += walk_indirect(ino, a, level - 1, lbn, nblocks, addrs);
        } else if (a != 0) {
            if (fragnum(fs, a) != 0) fault("inode %u: block %d is not block-aligned", ino, a);
            claim(ino, a, fs->fs_frag);
            claimed += fs->fs_frag;
            if (addrs) (*addrs)[size_t(lbn)] = a;
        }
    }
    return claimed;
}

void checker::check_inode(uint32_t ino) {
    const dinode* di = inode(ino);
    uint16_t type = di->di_mode & IFMT;
    switch (type) {
    case IFIFO: case IFCHR: case IFDIR: case IFBLK: case IFREG: case IFLNK: case IFSOCK: break;
    default:
        fault("inode %u: mode 0%o has no file type", ino, di->di_mode);
        return;
    }
    if (di->di_nlink <= 0) fault("inode %u: allocated with link count %d", ino, di->di_nlink);
    if (type == IFLNK && di_isshortlink(*di, fs->fs_maxsymlinklen)) {
        // The target fills the address words; only the sector count says there are blocks.
        if (di->di_blocks != 0) fault("inode %u: short link with %d sectors", ino, di->di_blocks);
        return;
    }
    if (type != IFREG && type != IFDIR && type != IFLNK) {
        bool extra = di->di_blocks != 0 || di->di_ib[0] || di->di_ib[1] || di->di_ib[2];
        for (uint32_t i = (type == IFCHR || type == IFBLK) ? 1 : 0; i < NDADDR; ++i)
            extra = extra || di->di_db[i] != 0;
        if (di->di_size != 0)
            fault("inode %u: special file with size %llu", ino, (unsigned long long)di->di_size);
        if (extra) fault("inode %u: special file with block addresses", ino);
        return;
    }
    if (type == IFDIR && (di->di_size == 0 || di->di_size % DIRBLKSIZ != 0))
        fault("directory inode %u: size %llu is not a positive multiple of %u", ino,
              (unsigned long long)di->di_size, DIRBLKSIZ);
    if (di->di_size > fs->fs_maxfilesize) {
        fault("inode %u: size %llu above the largest file size", ino, (unsigned long long)di->di_size);
        return;
    }
    // A directory has no holes, so it is never larger than the file system; a regular file
    // may be sparse and as large as its addresses reach.
    if (type == IFDIR && di->di_size > uint64_t(fs->fs_size) * uint64_t(fs->fs_fsize)) {
        fault("directory inode %u: size %llu larger than the file system", ino,
              (unsigned long long)di->di_size);
        return;
    }
    int64_t nblocks = lblkno(fs, blkroundup(fs, int64_t(di->di_size)));
    std::vector<int32_t>* addrs = nullptr;
    if (type == IFDIR) {
        addrs = &blocks_[ino];
        addrs->assign(size_t(nblocks), 0);
    }
    int64_t claimed = 0;
    for (uint32_t lbn = 0; lbn < NDADDR; ++lbn) {
        int32_t a = di->di_db[lbn];
        if (lbn >= nblocks) {
            if (a != 0) fault("inode %u: address %d past the end of the file", ino, a);
            continue;
        }
        if (a == 0) {
            if (type == IFDIR) fault("directory inode %u: hole at block %u", ino, lbn);
            continue;
        }
        int32_t bytes = int32_t(blksize(fs, di->di_size, lbn));
        int32_t frags = int32_t(numfrags(fs, bytes));
        if (bytes == fs->fs_bsize && fragnum(fs, a) != 0)
            fault("inode %u: block %d is not block-aligned", ino, a);
        claim(ino, a, frags);
        claimed += frags;
        if (addrs) (*addrs)[lbn] = a;
    }
    int64_t first = NDADDR;
    for (uint32_t level = 0; level < NIADDR; ++level) {
        int64_t span = 1;
        for (uint32_t l = 0; l <= level; ++l) span *= fs->fs_nindir;
        if (first >= nblocks) {
            if (di->di_ib[level] != 0) fault("inode %u: indirect address %d past the end of the file",
                                             ino, di->di_ib[level]);
        } else {
            claimed += walk_indirect(ino, di->di_ib[level], int(level), first, nblocks, addrs);
        }
        first += span;
    }
    if (int64_t(di->di_blocks) != claimed * fs->fs_nspf)
        fault("inode %u: di_blocks %d, its blocks hold %lld sectors", ino, di->di_blocks,
              (long long)(claimed * fs->fs_nspf));
}

// The directory's data, holes and unusable addresses read as zeros; false when it was not
// read (its blocks were not mapped, or the directories read so far fill the file system).
bool checker::read_directory(uint32_t ino, std::string* out) {
    const dinode* di = inode(ino);
    auto it = blocks_.find(ino);
    if (it == blocks_.end()) return false;
    if (int64_t(di->di_size) > dir_bytes_left_) {
        fault("directory inode %u: not read, the directories are larger than the file system", ino);
        return false;
    }
    dir_bytes_left_ -= int64_t(di->di_size);
    const std::vector<int32_t>& addrs = it->second;
    out->clear();
    for (size_t lbn = 0; lbn < addrs.size(); ++lbn) {
        int64_t bytes = blksize(fs, di->di_size, int64_t(lbn));
        if (addrs[lbn] <= 0 || addrs[lbn] + numfrags(fs, bytes) > fs->fs_size)
            out->append(size_t(bytes), '\0');
        else
            out->append(reinterpret_cast<const char*>(img_ + size_t(addrs[lbn]) * fs->fs_fsize), size_t(bytes));
    }
    out->resize(size_t(di->di_size));
    return true;
}

// Checks one directory's entries; its subdirectories, in entry order, go to *subdirs.
void checker::check_directory(uint32_t ino, uint32_t parent, std::vector<uint32_t>* subdirs) {
    std::string data;
    if (!read_directory(ino, &data)) return;
    uint32_t ninodes = uint32_t(fs->fs_ncg) * uint32_t(fs->fs_ipg);
    std::set<std::string> names;
    size_t n_entries = 0;
    const bool old_format = fs->fs_maxsymlinklen <= 0;
    for (size_t chunk = 0; chunk + DIRBLKSIZ <= data.size(); chunk += DIRBLKSIZ) {
        size_t off = chunk;
        while (off < chunk + DIRBLKSIZ) {
            const uint8_t* e = reinterpret_cast<const uint8_t*>(data.data()) + off;
            const uint32_t room = uint32_t(chunk + DIRBLKSIZ - off);
            ufs_dirent_fault bad = ufs_dirbadentry(e, room, old_format);
            if (bad == ufs_dirent_crosses) {
                fault("directory inode %u: entry at offset %zu crosses a %u-byte chunk", ino, off, DIRBLKSIZ);
                break;
            }
            uint32_t d_ino;
            uint16_t reclen;
            copy_bytes(&d_ino, e, 4);
            copy_bytes(&reclen, e + 4, 2);
            uint8_t type = e[6], namlen = e[7];
            if (bad == ufs_dirent_reclen) {
                fault("directory inode %u: entry at offset %zu has record length %u", ino, off, reclen);
                break;
            }
            size_t at = off;
            off += reclen;
            if (d_ino == 0) continue;
            if (bad == ufs_dirent_name) {
                fault("directory inode %u: entry at offset %zu has a bad name", ino, at);
                continue;
            }
            std::string name(reinterpret_cast<const char*>(e + 8), namlen);
            size_t index = n_entries++;
            if (index == 0 && (name != "." || at != 0 || reclen != 12 || d_ino != ino))
                fault("directory inode %u: first entry is not \".\" of length 12", ino);
            if (index == 1 && (name != ".." || at != 12 || d_ino != parent))
                fault("directory inode %u: second entry is not \"..\" at offset 12 naming %u", ino, parent);
            if (index >= 2 && (name == "." || name == ".."))
                fault("directory inode %u: extra \"%s\" entry", ino, name.c_str());
            if (!names.insert(name).second)
                fault("directory inode %u: name \"%s\" appears twice", ino, name.c_str());
            if (d_ino == WINO) {
                // A whiteout names no inode; it only hides the name.
                if (type != DT_WHT)
                    fault("directory inode %u: whiteout \"%s\" has type %u", ino, name.c_str(), type);
                continue;
            }
            if (d_ino < ROOTINO || d_ino >= ninodes || inode(d_ino)->di_mode == 0) {
                fault("directory inode %u: \"%s\" names unallocated inode %u", ino, name.c_str(), d_ino);
                continue;
            }
            const dinode* target = inode(d_ino);
            if (type != iftodt(target->di_mode))
                fault("directory inode %u: \"%s\" has type %u, its inode %u", ino, name.c_str(), type,
                      iftodt(target->di_mode));
            refs_[d_ino]++;
            if (index >= 2 && (target->di_mode & IFMT) == IFDIR) subdirs->push_back(d_ino);
            if (index >= 2) reached_[d_ino] = true;
        }
    }
    if (n_entries < 2) fault("directory inode %u: lacks \".\" or \"..\"", ino);
}

// The tree from the root, depth first in entry order, without recursion: every directory
// is checked once, from its first parent.
void checker::check_tree() {
    reached_[ROOTINO] = true;
    dir_parent_[ROOTINO] = ROOTINO;
    std::vector<std::pair<uint32_t, uint32_t>> todo{{ROOTINO, ROOTINO}};   // directory, parent
    std::vector<uint32_t> subdirs;
    while (!todo.empty()) {
        auto [ino, parent] = todo.back();
        todo.pop_back();
        subdirs.clear();
        check_directory(ino, parent, &subdirs);
        size_t first = todo.size();
        for (uint32_t sub : subdirs) {
            if (dir_parent_[sub] != 0) {
                fault("directory inode %u has more than one parent", sub);
                continue;
            }
            dir_parent_[sub] = ino;
            todo.emplace_back(sub, ino);
        }
        std::reverse(todo.begin() + std::ptrdiff_t(first), todo.end());
    }
}

// Free runs of exactly n fragments in the block of map bits `bits` (fs_frag bits).
void count_runs(uint32_t bits, int32_t frag, int32_t* runs) {
    int32_t run = 0;
    for (int32_t i = 0; i <= frag; ++i) {
        if (i < frag && (bits & (1u << i))) {
            ++run;
        } else {
            if (run) runs[run]++;
            run = 0;
        }
    }
}

void checker::check_group_maps(int32_t g) {
    cg* c = reinterpret_cast<cg*>(const_cast<uint8_t*>(img_) + size_t(cgtod(fs, g)) * fs->fs_fsize);
    if (c->cg_magic != CG_MAGIC) return;
    int32_t n = frags_in(fs, g), base = cgbase(fs, g);
    const uint8_t* freemap = cg_blksfree(c);
    size_t reports = 0;
    for (int32_t f = 0; f < n && reports < max_map_reports; ++f) {
        bool want_free = owner_[base + f] == owner_free;
        if (want_free == isset(freemap, uint32_t(f))) continue;
        ++reports;
        if (want_free) fault("cg %d: fragment %d is marked in use but nothing owns it", g, base + f);
        else if (owner_[base + f] == owner_meta)
            fault("cg %d: metadata fragment %d is marked free", g, base + f);
        else fault("cg %d: fragment %d of inode %d is marked free", g, base + f, owner_[base + f]);
    }
    for (int32_t f = n; f < fs->fs_fpg; ++f)
        if (isset(freemap, uint32_t(f))) { fault("cg %d: free map bit %d past the group's end", g, f); break; }

    csum want{};
    int32_t frsum[MAXFRAG + 1] = {};
    std::vector<int32_t> btot(size_t(fs->fs_cpg), 0), brot(size_t(fs->fs_cpg * fs->fs_nrpos), 0);
    std::vector<bool> block_free(size_t(fragstoblks(fs, n)), false);
    for (int32_t b = 0; b < n; b += fs->fs_frag) {
        uint32_t bits = 0;
        int32_t len = std::min(fs->fs_frag, n - b);
        for (int32_t i = 0; i < len; ++i)
            if (owner_[base + b + i] == owner_free) bits |= 1u << i;
        if (len == fs->fs_frag && bits == (1u << fs->fs_frag) - 1) {
            want.cs_nbfree++;
            block_free[size_t(b / fs->fs_frag)] = true;
            int32_t cyl = (b << fs->fs_fsbtodb) / fs->fs_spc;
            btot[size_t(cyl)]++;
            brot[size_t(cyl * fs->fs_nrpos + cbtorpos(fs, b))]++;
        } else {
            for (int32_t i = 0; i < len; ++i) want.cs_nffree += (bits >> i) & 1;
            // A block cut short by the group's end has its runs counted too.
            count_runs(bits, fs->fs_frag, frsum);
        }
    }
    const uint8_t* iused = cg_inosused(c);
    reports = 0;
    for (int32_t i = 0; i < fs->fs_ipg; ++i) {
        uint32_t ino = uint32_t(g * fs->fs_ipg + i);
        const dinode* di = inode(ino);
        bool in_use = ino < ROOTINO || di->di_mode != 0;
        if (!in_use) want.cs_nifree++;
        if (di->di_mode != 0 && (di->di_mode & IFMT) == IFDIR) want.cs_ndir++;
        if (in_use != isset(iused, uint32_t(i)) && reports++ < max_map_reports)
            fault("cg %d: inode %u is %s in the inode map", g, ino, in_use ? "free" : "in use");
    }

    struct counter { const char* name; int32_t want, cgv, sumv; };
    const csum* summary = reinterpret_cast<const csum*>(img_ + size_t(fs->fs_csaddr) * fs->fs_fsize) + g;
    const counter counts[] = {
        {"free block count", want.cs_nbfree, c->cg_cs.cs_nbfree, summary->cs_nbfree},
        {"free fragment count", want.cs_nffree, c->cg_cs.cs_nffree, summary->cs_nffree},
        {"free inode count", want.cs_nifree, c->cg_cs.cs_nifree, summary->cs_nifree},
        {"directory count", want.cs_ndir, c->cg_cs.cs_ndir, summary->cs_ndir},
    };
    for (const counter& k : counts) {
        if (k.cgv != k.want) fault("cg %d: %s %d, the maps give %d", g, k.name, k.cgv, k.want);
        if (k.sumv != k.want) fault("summary entry of cg %d: %s %d, the maps give %d", g, k.name, k.sumv, k.want);
    }
    total_.cs_nbfree += want.cs_nbfree;
    total_.cs_nffree += want.cs_nffree;
    total_.cs_nifree += want.cs_nifree;
    total_.cs_ndir += want.cs_ndir;

    for (int32_t s = 0; s < int32_t(MAXFRAG); ++s) {
        int32_t w = (s >= 1 && s < fs->fs_frag) ? frsum[s] : 0;
        if (c->cg_frsum[s] != w) fault("cg %d: fragment runs of length %d counted %d, the map has %d",
                                       g, s, c->cg_frsum[s], w);
    }
    const int32_t* cbtot = cg_blktot(c);
    for (int32_t cyl = 0; cyl < fs->fs_cpg; ++cyl) {
        if (cbtot[cyl] != btot[size_t(cyl)])
            fault("cg %d: cylinder %d free blocks %d, the map has %d", g, cyl, cbtot[cyl], btot[size_t(cyl)]);
        const int16_t* rot = cg_blks(fs, c, cyl);
        for (int32_t r = 0; r < fs->fs_nrpos; ++r)
            if (rot[r] != brot[size_t(cyl * fs->fs_nrpos + r)])
                fault("cg %d: cylinder %d position %d free blocks %d, the map has %d", g, cyl, r, rot[r],
                      brot[size_t(cyl * fs->fs_nrpos + r)]);
    }
    if (fs->fs_contigsumsize > 0) {
        const uint8_t* cmap = cg_clustersfree(c);
        for (size_t b = 0; b < block_free.size(); ++b) {
            if (block_free[b] != isset(cmap, uint32_t(b))) {
                fault("cg %d: cluster map bit of block %zu is %d, the free map says %d", g, b,
                      isset(cmap, uint32_t(b)), int(block_free[b]));
                break;
            }
        }
        std::vector<int32_t> sum(size_t(fs->fs_contigsumsize + 1), 0);
        int32_t run = 0;
        for (size_t b = 0; b <= block_free.size(); ++b) {
            if (b < block_free.size() && block_free[b]) {
                ++run;
            } else if (run) {
                sum[size_t(std::min(run, fs->fs_contigsumsize))]++;
                run = 0;
            }
        }
        const int32_t* csum_have = cg_clustersum(c);
        for (int32_t l = 1; l <= fs->fs_contigsumsize; ++l)
            if (csum_have[l] != sum[size_t(l)])
                fault("cg %d: clusters of length %d counted %d, the map has %d", g, l, csum_have[l],
                      sum[size_t(l)]);
    }
}

std::vector<std::string> checker::run() {
    if (!check_superblock()) return finish();
    bool layout_ok = true;
    for (int32_t g = 0; g < fs->fs_ncg; ++g) layout_ok = check_group_layout(g) && layout_ok;
    if (!layout_ok) return finish();

    owner_.assign(size_t(fs->fs_size), owner_free);
    for (int32_t g = 0; g < fs->fs_ncg; ++g) {
        int32_t from = g == 0 ? 0 : cgsblock(fs, g);
        for (int32_t f = from; f < cgdmin(fs, g) && f < fs->fs_size; ++f) owner_[size_t(f)] = owner_meta;
    }
    for (int64_t f = 0; f < numfrags(fs, fragroundup(fs, fs->fs_cssize)); ++f)
        owner_[size_t(fs->fs_csaddr + f)] = owner_meta;
    dir_bytes_left_ = int64_t(fs->fs_size) * fs->fs_fsize;

    uint32_t ninodes = uint32_t(fs->fs_ncg) * uint32_t(fs->fs_ipg);
    refs_.assign(ninodes, 0);
    reached_.assign(ninodes, false);
    dir_parent_.assign(ninodes, 0);
    for (uint32_t ino = 0; ino < ROOTINO; ++ino)
        if (inode(ino)->di_mode != 0) fault("reserved inode %u is in use", ino);
    for (uint32_t ino = ROOTINO; ino < ninodes; ++ino)
        if (inode(ino)->di_mode != 0) check_inode(ino);

    const dinode* root = inode(ROOTINO);
    if ((root->di_mode & IFMT) != IFDIR) fault("root inode %u is not a directory", ROOTINO);
    else check_tree();
    for (uint32_t ino = ROOTINO; ino < ninodes; ++ino) {
        const dinode* di = inode(ino);
        if (di->di_mode == 0) continue;
        if (!reached_[ino]) fault("inode %u is allocated but in no directory", ino);
        if (di->di_nlink != refs_[ino])
            fault("inode %u: link count %d, directory entries give %d", ino, di->di_nlink, refs_[ino]);
    }
    for (int32_t g = 0; g < fs->fs_ncg; ++g) check_group_maps(g);
    struct counter { const char* name; int32_t have, want; };
    const counter totals[] = {
        {"free block count", fs->fs_cstotal.cs_nbfree, total_.cs_nbfree},
        {"free fragment count", fs->fs_cstotal.cs_nffree, total_.cs_nffree},
        {"free inode count", fs->fs_cstotal.cs_nifree, total_.cs_nifree},
        {"directory count", fs->fs_cstotal.cs_ndir, total_.cs_ndir},
    };
    for (const counter& k : totals)
        if (k.have != k.want) fault("superblock totals: %s %d, the maps give %d", k.name, k.have, k.want);
    return finish();
}

}  // namespace

std::vector<std::string> check_image(const uint8_t* image, size_t size, size_t max_faults) {
    checker c(image, size, max_faults);
    return c.run();
}

}  // namespace ffscheck
