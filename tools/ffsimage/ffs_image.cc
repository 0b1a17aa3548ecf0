// The image builder: lays out one cylinder group, the inodes, directories and file data, and
// derives every superblock and group field from what it placed.
//
// Layout of the group (fragments from 0): boot area, superblock, the group block (one block),
// the inode blocks, then the summary array and the data. Data is placed first fit in inode
// order: whole blocks for full blocks, fragment runs inside one block for short tails, each
// indirect block before the blocks it addresses.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "tools/ffsimage/ffs_image.h"

// Host helpers come before the kernel headers, which rename the C library's names.
namespace {
void copy_bytes(void* dst, const void* src, size_t n) { std::memcpy(dst, src, n); }
std::string vformat(const char* fmt, va_list ap) {
    char buf[256];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}
}  // namespace

#include "core/types.h"
#include "fs/ffs/ffs_subr.h"
#include "ufs/dinode.h"
#include "ufs/dir.h"
#include "ufs/fs.h"

namespace ffsimage {
namespace {

// Disk geometry written into the superblock: a 3.5-inch high-density floppy's.
constexpr int32_t geom_nsect = 18;
constexpr int32_t geom_ntrak = 2;
constexpr int32_t geom_rps = 60;
constexpr int32_t image_maxcontig = 16;
constexpr int32_t image_minfree = 5;

struct node {
    uint16_t mode = 0;                         // type and permissions
    uint32_t uid = 0, gid = 0;
    std::string data;                          // file contents or link target
    uint32_t rdev = 0;
    uint32_t parent = 0;                       // directories
    std::vector<std::pair<std::string, uint32_t>> children;
    int nlink = 0;
};

constexpr int64_t round_up_to(int64_t v, int64_t align) { return (v + align - 1) / align * align; }

int log2_exact(int32_t v) {
    int s = 0;
    while ((1 << s) < v) ++s;
    return (1 << s) == v ? s : -1;
}

class builder {
public:
    builder(const options& opt, std::string* err) : opt_(opt), err_(err) {}
    bool run(const std::vector<entry>& entries, std::vector<uint8_t>* image);

private:
    bool fail(const std::string& why) { *err_ = why; return false; }
    bool add_entries(const std::vector<entry>& entries);
    bool set_geometry();
    std::string directory_contents(uint32_t ino);
    int32_t alloc_block();
    int32_t alloc_frags(int32_t n);
    bool write_data(uint32_t ino, dinode* di, const std::string& data);
    int32_t* indirect_slot(dinode* di, int64_t lbn, int32_t* claimed);
    void write_group();

    const options& opt_;
    std::string* err_;
    std::vector<node> nodes_;                  // by inode number
    std::map<std::string, uint32_t> by_path_;
    fs_superblock fs_{};
    std::vector<uint8_t> img_;
    std::vector<bool> used_;                   // by fragment
    cg group_template_{};                      // the group block's offsets
    bool full_ = false;
};

// Splits "/a/b" into "/a" and "b".
void split_path(const std::string& path, std::string* parent, std::string* name) {
    size_t slash = path.find_last_of('/');
    *parent = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
}

bool builder::add_entries(const std::vector<entry>& entries) {
    nodes_.resize(ROOTINO + 1);
    node& root = nodes_[ROOTINO];
    root.mode = IFDIR | 0755;
    root.parent = ROOTINO;
    by_path_["/"] = ROOTINO;
    for (const entry& e : entries) {
        std::string where = "line " + std::to_string(e.line) + ": " + e.path + ": ";
        if (e.path == "/") {
            if (e.kind != entry_kind::dir) return fail(where + "the root must be a directory");
            root.mode = static_cast<uint16_t>(IFDIR | e.perm);
            root.uid = e.uid;
            root.gid = e.gid;
            continue;
        }
        std::string parent, name;
        std::string path = e.path;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        split_path(path, &parent, &name);
        if (name.empty() || name == "." || name == ".." || name.size() > MAXNAMLEN)
            return fail(where + "bad name");
        auto pit = by_path_.find(parent);
        if (pit == by_path_.end() || (nodes_[pit->second].mode & IFMT) != IFDIR)
            return fail(where + "parent directory " + parent + " not in the manifest");
        if (by_path_.count(path)) return fail(where + "already in the manifest");
        uint32_t dir = pit->second;
        uint32_t ino;
        if (e.kind == entry_kind::hardlink) {
            auto tit = by_path_.find(e.data);
            if (tit == by_path_.end()) return fail(where + "link target " + e.data + " not found");
            if ((nodes_[tit->second].mode & IFMT) == IFDIR)
                return fail(where + "hard link to a directory");
            ino = tit->second;
        } else {
            ino = static_cast<uint32_t>(nodes_.size());
            nodes_.emplace_back();
            node& n = nodes_.back();
            uint16_t type = 0;
            switch (e.kind) {
            case entry_kind::dir: type = IFDIR; n.parent = dir; break;
            case entry_kind::file: type = IFREG; n.data = e.data; break;
            case entry_kind::symlink:
                type = IFLNK;
                n.data = e.data;
                if (n.data.empty()) return fail(where + "empty link target");
                break;
            case entry_kind::chr: type = IFCHR; n.rdev = dev_make(e.major, e.minor); break;
            case entry_kind::blk: type = IFBLK; n.rdev = dev_make(e.major, e.minor); break;
            case entry_kind::fifo: type = IFIFO; break;
            case entry_kind::hardlink: break;
            }
            n.mode = static_cast<uint16_t>(type | e.perm);
            n.uid = e.uid;
            n.gid = e.gid;
        }
        nodes_[dir].children.emplace_back(name, ino);
        by_path_[path] = ino;
    }
    // Link counts: one per directory entry; a directory also has its "." and each
    // subdirectory's "..".
    nodes_[ROOTINO].nlink = 2;
    for (uint32_t ino = ROOTINO; ino < nodes_.size(); ++ino) {
        for (const auto& c : nodes_[ino].children) {
            node& child = nodes_[c.second];
            if ((child.mode & IFMT) == IFDIR) {
                child.nlink += 2;
                nodes_[ino].nlink += 1;
            } else {
                child.nlink += 1;
            }
        }
    }
    for (uint32_t ino = ROOTINO; ino < nodes_.size(); ++ino)
        if (nodes_[ino].nlink > 0x7fff) return fail("too many links to inode " + std::to_string(ino));
    return true;
}

bool builder::set_geometry() {
    int32_t bsize = opt_.bsize, fsize = opt_.fsize;
    int bshift = log2_exact(bsize), fshift = log2_exact(fsize);
    if (bshift < 12 || bshift > 16) return fail("block size must be a power of two, 4096 to 65536");
    if (fshift < 9 || fshift > bshift || bshift - fshift > 3)
        return fail("fragment size must be a power of two, 512 or more, 1/1 to 1/8 of the block");
    if (opt_.image_bytes % fsize != 0 || opt_.image_bytes % DEV_BSIZE != 0)
        return fail("image size is not a multiple of the fragment size");
    fs_superblock& fs = fs_;
    fs.fs_bsize = bsize;
    fs.fs_fsize = fsize;
    fs.fs_frag = bsize / fsize;
    fs.fs_bshift = bshift;
    fs.fs_fshift = fshift;
    fs.fs_fragshift = bshift - fshift;
    fs.fs_bmask = ~(bsize - 1);
    fs.fs_fmask = ~(fsize - 1);
    fs.fs_qbmask = ~static_cast<int64_t>(fs.fs_bmask);
    fs.fs_qfmask = ~static_cast<int64_t>(fs.fs_fmask);
    fs.fs_nspf = fsize / static_cast<int32_t>(DEV_BSIZE);
    fs.fs_fsbtodb = fshift - static_cast<int32_t>(DEV_BSHIFT);
    fs.fs_nindir = bsize / static_cast<int32_t>(sizeof(int32_t));
    fs.fs_inopb = bsize / static_cast<int32_t>(DINODE_SIZE);
    fs.fs_size = static_cast<int32_t>(opt_.image_bytes / fsize);

    // One group spanning every cylinder.
    fs.fs_nsect = geom_nsect;
    fs.fs_npsect = geom_nsect;
    fs.fs_ntrak = geom_ntrak;
    fs.fs_spc = geom_nsect * geom_ntrak;
    // The group's cylinders are rounded up to hold whole blocks, so fs_fpg is both a whole
    // number of blocks and exactly fs_cpg cylinders.
    int32_t sectors = static_cast<int32_t>(opt_.image_bytes / DEV_BSIZE);
    int32_t block_sectors = fs.fs_nspf * fs.fs_frag;
    int32_t cyl_step = block_sectors / std::gcd(fs.fs_spc, block_sectors);
    fs.fs_ncyl = (sectors + fs.fs_spc - 1) / fs.fs_spc;
    fs.fs_cpg = static_cast<int32_t>(round_up_to(fs.fs_ncyl, cyl_step));
    fs.fs_fpg = fs.fs_cpg * fs.fs_spc / fs.fs_nspf;
    fs.fs_ncg = 1;
    fs.fs_rps = geom_rps;
    fs.fs_interleave = 1;
    fs.fs_trackskew = 0;
    fs.fs_rotdelay = 0;
    fs.fs_cgoffset = 0;
    fs.fs_cgmask = -1;

    // The group block starts at the first block past the superblock's SBSIZE bytes (for
    // fragments above 8192 bytes the superblock shares fragment 0 with the boot area).
    fs.fs_sblkno = static_cast<int32_t>(SBOFF) / fsize;
    fs.fs_cblkno = static_cast<int32_t>(round_up_to((SBOFF + SBSIZE + fsize - 1) / fsize, fs.fs_frag));
    fs.fs_iblkno = fs.fs_cblkno + fs.fs_frag;
    // Every inode the manifest uses, and free ones for the files made at run time.
    int64_t ipg = std::max<int64_t>(opt_.min_inodes, int64_t(nodes_.size()) + opt_.free_inodes);
    ipg = round_up_to(ipg, fs.fs_inopb);
    if (ipg / fs.fs_inopb >= fs.fs_size / fs.fs_frag)
        return fail("no room for data: too many inodes for the image");
    fs.fs_ipg = static_cast<int32_t>(ipg);
    fs.fs_dblkno = fs.fs_iblkno + fs.fs_ipg / fs.fs_inopb * fs.fs_frag;
    fs.fs_csaddr = cgdmin(&fs, 0);
    fs.fs_cssize = static_cast<int32_t>(fragroundup(&fs, fs.fs_ncg * int64_t(sizeof(csum))));
    fs.fs_dsize = fs.fs_size - fs.fs_sblkno - fs.fs_ncg * (fs.fs_dblkno - fs.fs_sblkno) -
                  static_cast<int32_t>(numfrags(&fs, fs.fs_cssize));
    if (fs.fs_dblkno + numfrags(&fs, fs.fs_cssize) >= fs.fs_size)
        return fail("no room for data: too many inodes for the image");
    int32_t group_blocks = fragstoblks(&fs, fs.fs_fpg);

    fs.fs_minfree = image_minfree;
    fs.fs_optim = FS_OPTSPACE;
    fs.fs_maxcontig = std::min(image_maxcontig, group_blocks);
    fs.fs_maxbpg = fs.fs_nindir;
    fs.fs_contigsumsize = std::min(fs.fs_maxcontig, int32_t(FS_MAXCONTIG));
    fs.fs_maxsymlinklen = static_cast<int32_t>(MAXSYMLINKLEN);
    fs.fs_inodefmt = FS_44INODEFMT;
    fs.fs_maxfilesize = ffs_maxfilesize(&fs);
    fs.fs_postblformat = FS_DYNAMICPOSTBLFMT;
    fs.fs_nrpos = 1;
    fs.fs_cpc = 0;                             // no rotational tables
    fs.fs_postbloff = offsetof(fs_superblock, fs_space);
    fs.fs_rotbloff = fs.fs_postbloff;
    fs.fs_sbsize = static_cast<int32_t>(round_up(sizeof(fs_superblock), DEV_BSIZE));
    fs.fs_avgfilesize = 16384;
    fs.fs_avgfpdir = 64;
    fs.fs_clean = FS_ISCLEAN;
    fs.fs_time = opt_.time;
    fs.fs_magic = FS_MAGIC;

    // The group block's maps, in this order after the fixed part.
    cg c{};
    uint32_t off = offsetof(cg, cg_space);
    c.cg_btotoff = static_cast<int32_t>(off);
    off += static_cast<uint32_t>(fs.fs_cpg) * sizeof(int32_t);
    c.cg_boff = static_cast<int32_t>(off);
    off += static_cast<uint32_t>(fs.fs_cpg * fs.fs_nrpos) * sizeof(int16_t);
    c.cg_iusedoff = static_cast<int32_t>(off);
    off += (ipg + 7) / 8;
    c.cg_freeoff = static_cast<int32_t>(off);
    off += static_cast<uint32_t>(fs.fs_fpg + 7) / 8;
    off = round_up(off, 4);
    c.cg_clustersumoff = static_cast<int32_t>(off);
    off += static_cast<uint32_t>(fs.fs_contigsumsize + 1) * sizeof(int32_t);
    c.cg_clusteroff = static_cast<int32_t>(off);
    off += static_cast<uint32_t>(fragstoblks(&fs, fs.fs_fpg) + 7) / 8;
    c.cg_nextfreeoff = static_cast<int32_t>(off);
    // The group block is read and written as whole fragments.
    fs.fs_cgsize = static_cast<int32_t>(fragroundup(&fs, off));
    if (fs.fs_cgsize > bsize)
        return fail("the image needs a group block larger than a block: make it smaller or the block larger");
    group_template_ = c;
    // What mounting will check, so that no image is built that the system refuses.
    std::string why;
    const ffs_reporter reporter{[](void* arg, const char* fmt, va_list ap) {
        *static_cast<std::string*>(arg) = vformat(fmt, ap);
    }, &why};
    if (!ffs_sbcheck(&fs, &reporter)) return fail("unusable geometry: " + why);
    return true;
}

std::string builder::directory_contents(uint32_t ino) {
    const node& d = nodes_[ino];
    std::vector<std::pair<std::string, uint32_t>> list;
    list.emplace_back(".", ino);
    list.emplace_back("..", d.parent);
    for (const auto& c : d.children) list.push_back(c);
    std::string out;
    size_t chunk_start = 0, last = 0;
    // Closes the chunk: its last entry takes the rest, so no entry crosses it.
    auto close_chunk = [&] {
        uint16_t reclen = static_cast<uint16_t>(chunk_start + DIRBLKSIZ - last);
        copy_bytes(&out[last + offsetof(direct, d_reclen)], &reclen, sizeof reclen);
        out.resize(chunk_start + DIRBLKSIZ, '\0');
    };
    for (const auto& [name, child] : list) {
        uint32_t need = DIRSIZ(static_cast<uint32_t>(name.size()));
        if (out.size() + need > chunk_start + DIRBLKSIZ) {
            close_chunk();
            chunk_start = out.size();
        }
        last = out.size();
        direct d{};
        d.d_ino = child;
        d.d_reclen = static_cast<uint16_t>(need);
        d.d_type = iftodt(nodes_[child].mode);
        d.d_namlen = static_cast<uint8_t>(name.size());
        copy_bytes(d.d_name, name.data(), name.size());
        out.append(reinterpret_cast<const char*>(&d), need);
    }
    close_chunk();
    return out;
}

int32_t builder::alloc_block() {
    for (int32_t b = 0; b + fs_.fs_frag <= fs_.fs_size; b += fs_.fs_frag) {
        bool free = true;
        for (int32_t i = 0; i < fs_.fs_frag && free; ++i) free = !used_[b + i];
        if (!free) continue;
        for (int32_t i = 0; i < fs_.fs_frag; ++i) used_[b + i] = true;
        return b;
    }
    full_ = true;
    return 0;
}

int32_t builder::alloc_frags(int32_t n) {
    for (int32_t b = 0; b + fs_.fs_frag <= fs_.fs_size; b += fs_.fs_frag) {
        for (int32_t p = 0; p + n <= fs_.fs_frag; ++p) {
            bool free = true;
            for (int32_t i = 0; i < n && free; ++i) free = !used_[b + p + i];
            if (!free) continue;
            for (int32_t i = 0; i < n; ++i) used_[b + p + i] = true;
            return b + p;
        }
    }
    full_ = true;
    return 0;
}

// The address slot of logical block lbn (>= NDADDR), allocating the indirect blocks on the
// way; their fragments are added to *claimed.
int32_t* builder::indirect_slot(dinode* di, int64_t lbn, int32_t* claimed) {
    int64_t off = lbn - NDADDR;
    int64_t span = 1;
    int level = 0;
    for (;;) {
        span *= fs_.fs_nindir;
        if (off < span) break;
        off -= span;
        if (++level == static_cast<int>(NIADDR)) return nullptr;
    }
    int32_t* slot = &di->di_ib[level];
    for (int l = level; l >= 0; --l) {
        if (*slot == 0) {
            *slot = alloc_block();
            if (full_) return nullptr;
            *claimed += fs_.fs_frag;
        }
        span /= fs_.fs_nindir;
        int64_t index = off / span;
        off %= span;
        slot = reinterpret_cast<int32_t*>(&img_[static_cast<size_t>(*slot) * fs_.fs_fsize]) + index;
    }
    return slot;
}

bool builder::write_data(uint32_t ino, dinode* di, const std::string& data) {
    uint64_t size = data.size();
    if (size > fs_.fs_maxfilesize) return fail("inode " + std::to_string(ino) + ": file too large");
    int64_t nblocks = lblkno(&fs_, blkroundup(&fs_, static_cast<int64_t>(size)));
    int32_t frags = 0;
    for (int64_t lbn = 0; lbn < nblocks; ++lbn) {
        int32_t bytes = static_cast<int32_t>(blksize(&fs_, size, lbn));
        int32_t* slot = &di->di_db[lbn < static_cast<int64_t>(NDADDR) ? lbn : 0];
        if (lbn >= static_cast<int64_t>(NDADDR)) {
            slot = indirect_slot(di, lbn, &frags);
            if (full_) return fail("the image is full");
            if (slot == nullptr) return fail("inode " + std::to_string(ino) + ": file too large");
        }
        int32_t addr = bytes == fs_.fs_bsize ? alloc_block()
                                             : alloc_frags(static_cast<int32_t>(numfrags(&fs_, bytes)));
        if (full_) return fail("the image is full");
        frags += static_cast<int32_t>(numfrags(&fs_, bytes));
        *slot = addr;
        int64_t start = lblktosize(&fs_, lbn);
        int64_t n = static_cast<int64_t>(size) - start;
        if (n > bytes) n = bytes;
        copy_bytes(&img_[static_cast<size_t>(addr) * fs_.fs_fsize], data.data() + start,
                    static_cast<size_t>(n));
    }
    di->di_size = size;
    di->di_blocks = frags * fs_.fs_nspf;
    return true;
}

void builder::write_group() {
    fs_superblock& fs = fs_;
    std::vector<uint8_t> block(static_cast<size_t>(fs.fs_bsize), 0);
    cg* c = reinterpret_cast<cg*>(block.data());
    *c = group_template_;
    c->cg_magic = CG_MAGIC;
    c->cg_time = opt_.time;
    c->cg_cgx = 0;
    int32_t frags_in_group = fs.fs_size - cgbase(&fs, 0);
    if (frags_in_group > fs.fs_fpg) frags_in_group = fs.fs_fpg;
    c->cg_ndblk = frags_in_group;
    c->cg_ncyl = static_cast<int16_t>((frags_in_group * fs.fs_nspf + fs.fs_spc - 1) / fs.fs_spc);
    c->cg_niblk = static_cast<int16_t>(fs.fs_ipg / fs.fs_inopb);
    c->cg_nclusterblks = fragstoblks(&fs, frags_in_group);

    uint8_t* inosused = cg_inosused(c);
    for (uint32_t ino = 0; ino < static_cast<uint32_t>(fs.fs_ipg); ++ino) {
        bool in_use = ino < ROOTINO || (ino < nodes_.size() && nodes_[ino].mode != 0);
        if (in_use) setbit(inosused, ino);
        else c->cg_cs.cs_nifree++;
        if (ino < nodes_.size() && (nodes_[ino].mode & IFMT) == IFDIR) c->cg_cs.cs_ndir++;
    }
    uint8_t* freemap = cg_blksfree(c);
    for (int32_t f = 0; f < frags_in_group; ++f)
        if (!used_[f]) setbit(freemap, static_cast<uint32_t>(f));
    int32_t* btot = cg_blktot(c);
    uint8_t* clusters = cg_clustersfree(c);
    // A last block cut short by the group's end is never a free block, but its free
    // fragments count as fragments and as runs (its map bits past the end are clear).
    for (int32_t b = 0; b < frags_in_group; b += fs.fs_frag) {
        if (b + fs.fs_frag <= frags_in_group && ffs_isblock(&fs, freemap, fragstoblks(&fs, b))) {
            c->cg_cs.cs_nbfree++;
            int32_t cyl = cbtocylno(&fs, b);
            btot[cyl]++;
            cg_blks(&fs, c, cyl)[cbtorpos(&fs, b)]++;
            setbit(clusters, static_cast<uint32_t>(fragstoblks(&fs, b)));
        } else {
            uint32_t bits = blkmap(&fs, freemap, static_cast<uint32_t>(b));
            for (int32_t i = 0; i < fs.fs_frag; ++i)
                if (bits & (1u << i)) c->cg_cs.cs_nffree++;
            ffs_fragacct(&fs, bits, c->cg_frsum, 1);
        }
    }
    if (fs.fs_contigsumsize > 0) {
        int32_t* sum = cg_clustersum(c);
        int32_t run = 0;
        for (int32_t b = 0; b <= c->cg_nclusterblks; ++b) {
            if (b < c->cg_nclusterblks && isset(clusters, static_cast<uint32_t>(b))) {
                ++run;
            } else if (run) {
                sum[run < fs.fs_contigsumsize ? run : fs.fs_contigsumsize]++;
                run = 0;
            }
        }
    }
    fs.fs_cstotal = c->cg_cs;
    copy_bytes(&img_[static_cast<size_t>(cgtod(&fs, 0)) * fs.fs_fsize], block.data(),
                static_cast<size_t>(fs.fs_cgsize));
    copy_bytes(&img_[static_cast<size_t>(fs.fs_csaddr) * fs.fs_fsize], &c->cg_cs, sizeof(csum));
}

bool builder::run(const std::vector<entry>& entries, std::vector<uint8_t>* image) {
    if (!add_entries(entries) || !set_geometry()) return false;
    img_.assign(opt_.image_bytes, 0);
    used_.assign(static_cast<size_t>(fs_.fs_size), false);
    for (int32_t f = 0; f < fs_.fs_dblkno; ++f) used_[f] = true;
    for (int32_t f = 0; f < numfrags(&fs_, fs_.fs_cssize); ++f) used_[fs_.fs_csaddr + f] = true;

    for (uint32_t ino = ROOTINO; ino < nodes_.size(); ++ino) {
        const node& n = nodes_[ino];
        dinode di{};
        di.di_mode = n.mode;
        di.di_nlink = static_cast<int16_t>(n.nlink);
        di.di_uid = n.uid;
        di.di_gid = n.gid;
        di.di_atime = di.di_mtime = di.di_ctime = opt_.time;
        di.di_gen = 1;
        switch (n.mode & IFMT) {
        case IFDIR:
            if (!write_data(ino, &di, directory_contents(ino))) return false;
            break;
        case IFREG:
            if (!write_data(ino, &di, n.data)) return false;
            break;
        case IFLNK:
            if (n.data.size() < MAXSYMLINKLEN) {
                copy_bytes(di_shortlink(di), n.data.data(), n.data.size());
                di.di_size = n.data.size();
            } else if (!write_data(ino, &di, n.data)) {
                return false;
            }
            break;
        case IFCHR:
        case IFBLK:
            di.di_db[0] = static_cast<int32_t>(n.rdev);
            break;
        }
        size_t at = static_cast<size_t>(ino_to_fsba(&fs_, ino)) * fs_.fs_fsize +
                    ino_to_fsbo(&fs_, ino) * DINODE_SIZE;
        copy_bytes(&img_[at], &di, sizeof di);
    }
    write_group();
    copy_bytes(&img_[SBOFF], &fs_, sizeof fs_);
    *image = std::move(img_);
    return true;
}

}  // namespace

bool build_image(const std::vector<entry>& entries, const options& opt, std::vector<uint8_t>* image,
                 std::string* err) {
    builder b(opt, err);
    return b.run(entries, image);
}

}  // namespace ffsimage
