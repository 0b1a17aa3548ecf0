// The image builder: lays out the cylinder groups, the inodes, directories and file data, and
// derives every superblock and group field from what it placed.
//
// Layout of each group (fragments from its start): the boot area and superblock (group 0) or
// the superblock's copy, the group block (one block), the inode blocks, then in group 0 the
// summary array, and the data. Inode numbers follow the manifest, so they fill group 0's
// inodes first. Data is placed first fit in inode order over the whole image: whole blocks
// for full blocks, fragment runs inside one block for short tails, each indirect block
// before the blocks it addresses.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tools/ffsimage/ffs_image.h"

// Host helpers come before the kernel headers, which rename the C library's names.
namespace {
void copy_bytes(void* dst, const void* src, size_t n) { std::memcpy(dst, src, n); }
}  // namespace

#include "core/types.h"
#include "fs/ffs/ffs_subr.h"
#include "ufs/dinode.h"
#include "ufs/dir.h"
#include "ufs/fs.h"
#include "tools/ffsimage/ffs_layout.h"

namespace ffsimage {
namespace {

// The shapes the geometry is laid out on: a 3.5-inch high-density floppy's, and cylinders
// of a megabyte for images that need several groups.
constexpr int32_t floppy_nsect = 18, floppy_ntrak = 2;
// With 512-byte sectors, 64 sectors by 32 tracks is 2048 sectors, which is the one-megabyte
// cylinder.
constexpr int32_t disk_nsect = 64, disk_ntrak = 32;

// One inode to be written. Hard links add no node of their own: they add another name for an
// existing number in some directory's children, and the link count follows from those names.
struct node {
    uint16_t mode = 0;                         // type and permissions
    uint32_t uid = 0, gid = 0;
    // Stays empty for directories, whose contents directory_contents generates from children when
    // the inode is written.
    std::string data;                          // file contents or link target
    uint32_t rdev = 0;
    uint32_t parent = 0;                       // directories
    std::vector<std::pair<std::string, uint32_t>> children;
    // Wider than the 16-bit field on disk, so that add_entries can count first and test the limit
    // afterwards.
    int nlink = 0;
};

// Builds one image per instance: run fills the members in a fixed order and moves img_ out at the
// end. Errors travel as a false return with the text in *err_.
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
    void write_groups();

    // Held by reference, so the caller's options must outlive the builder.
    const options& opt_;
    std::string* err_;
    std::vector<node> nodes_;                  // by inode number
    std::map<std::string, uint32_t> by_path_;
    fs_superblock fs_{};
    // Sized once in run, before any data is written, and not resized while blocks are placed; the
    // pointers into it that indirect_slot returns depend on that.
    std::vector<uint8_t> img_;
    std::vector<uint8_t> used_;                // by fragment: non-zero in use
    cg group_template_{};                      // the group block's offsets
    // Set by the allocators when nothing fits and not reset. Callers test this flag rather than
    // the returned address, which is then 0.
    bool full_ = false;
};

// Splits "/a/b" into "/a" and "b".
void split_path(const std::string& path, std::string* parent, std::string* name) {
    // "/a" gives "/" and "a", since a slash at position 0 would otherwise leave an empty parent. A
    // path without a slash yields itself as both parts, and add_entries then finds no such parent.
    size_t slash = path.find_last_of('/');
    *parent = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
}

bool builder::add_entries(const std::vector<entry>& entries) {
    // Makes the vector index equal the inode number. The slots below ROOTINO stay with mode 0 and
    // are never given to an entry.
    nodes_.resize(ROOTINO + 1);
    node& root = nodes_[ROOTINO];
    root.mode = IFDIR | 0755;
    root.parent = ROOTINO;
    by_path_["/"] = ROOTINO;
    // A single pass, so order matters: a directory must be listed before its contents, and a link
    // target before the hard link that names it.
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
        // The length limit also keeps the name within directory_contents' fixed d_name array and
        // its one-byte d_namlen. An empty name arises from a path such as "//", which the loop
        // above strips to "/".
        if (name.empty() || name == "." || name == ".." || name.size() > MAXNAMLEN)
            return fail(where + "bad name");
        auto pit = by_path_.find(parent);
        if (pit == by_path_.end() || (nodes_[pit->second].mode & IFMT) != IFDIR)
            return fail(where + "parent directory " + parent + " not in the manifest");
        if (by_path_.count(path)) return fail(where + "already in the manifest");
        // An inode number stays valid when emplace_back below moves the nodes; a reference to the
        // parent would not.
        uint32_t dir = pit->second;
        uint32_t ino;
        if (e.kind == entry_kind::hardlink) {
            auto tit = by_path_.find(e.data);
            if (tit == by_path_.end()) return fail(where + "link target " + e.data + " not found");
            // A second name for a directory would upset the counting below, which adds an entry, a
            // "." and a ".." for every name that leads to one.
            if ((nodes_[tit->second].mode & IFMT) == IFDIR)
                return fail(where + "hard link to a directory");
            ino = tit->second;
        } else {
            // The next free index is the new inode number, so numbers run without gaps in manifest
            // order, starting right after the root.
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
            // Not reached, as the branch above takes hard links; it completes the switch over the
            // kinds.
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
    // The root starts at 2 because no parent's entry counts for it. Each subdirectory gets 2, for
    // its entry and its own ".", and gives its parent 1 for its "..". A root holding one file and
    // two empty directories ends at 4, the directories at 2 and the file at 1.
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
    // di_nlink is a signed 16-bit field, and run narrows the count to it without a further test.
    for (uint32_t ino = ROOTINO; ino < nodes_.size(); ++ino)
        if (nodes_[ino].nlink > 0x7fff) return fail("too many links to inode " + std::to_string(ino));
    return true;
}

bool builder::set_geometry() {
    // Every inode the manifest uses, and free ones for the files made at run time.
    int64_t inodes = std::max<int64_t>(opt_.min_inodes, int64_t(nodes_.size()) + opt_.free_inodes);
    if (inodes > 0x7fffffff) return fail("too many inodes");
    ffs_layout_params p{.bytes = opt_.image_bytes, .bsize = opt_.bsize, .fsize = opt_.fsize,
                        .nsect = floppy_nsect, .ntrak = floppy_ntrak, .cpg = opt_.cpg,
                        .inodes = inodes, .density = 0, .time = opt_.time};
    char why[256];
    // A floppy's shape while one group holds the image (the root image's layout); larger
    // images get groups of whole megabyte cylinders.
    if (opt_.cpg == 0 && ffs_layout_geometry(p, &fs_, &group_template_, why, sizeof why) == nullptr &&
        fs_.fs_ncg == 1)
        return true;
    // Reached when a cylinder-group size was requested, when the floppy shape failed, or when it
    // needed several groups. The second call fills fs_ and group_template_ anew, and its error is
    // the one reported.
    p.nsect = disk_nsect;
    p.ntrak = disk_ntrak;
    if (ffs_layout_geometry(p, &fs_, &group_template_, why, sizeof why) != nullptr) return fail(why);
    if (uint64_t(fs_.fs_size) * uint64_t(fs_.fs_fsize) != opt_.image_bytes)
        return fail("the groups leave the image's last " +
                    std::to_string(opt_.image_bytes - uint64_t(fs_.fs_size) * uint64_t(fs_.fs_fsize)) +
                    " bytes unused: choose another size");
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
        // Stretches the last record to the chunk's end. With 512-byte chunks, one starting at 512
        // whose last entry begins at 980 gets a record length of 512 + 512 - 980 = 44.
        uint16_t reclen = static_cast<uint16_t>(chunk_start + DIRBLKSIZ - last);
        copy_bytes(&out[last + offsetof(direct, d_reclen)], &reclen, sizeof reclen);
        out.resize(chunk_start + DIRBLKSIZ, '\0');
    };
    for (const auto& [name, child] : list) {
        uint32_t need = DIRSIZ(static_cast<uint32_t>(name.size()));
        // An entry that ends exactly on the boundary still fits; the next one then closes the
        // chunk. The test cannot fire before "." is appended, so close_chunk has an entry to patch
        // whenever it runs.
        if (out.size() + need > chunk_start + DIRBLKSIZ) {
            close_chunk();
            chunk_start = out.size();
        }
        last = out.size();
        // Zeroed first, so the bytes after the name, which are part of the need bytes appended,
        // are zero.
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
    // Steps by whole blocks, so the result is block-aligned and a partial block at the end of the
    // file system is not used. The scan restarts at 0 on each call, which is what makes placement
    // first fit.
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
        // Keeps the run inside one block: with 8 fragments to a block and n = 3, p goes from 0 to
        // 5. Tails of several files can therefore share a block.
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
    // Finds the level of indirection and leaves off relative to the first block that level
    // addresses. With 2048 addresses to a block and 12 direct ones, lbn 7060 starts as 7048,
    // passes the single level, and becomes 5000 at level 1.
    for (;;) {
        span *= fs_.fs_nindir;
        if (off < span) break;
        off -= span;
        if (++level == static_cast<int>(NIADDR)) return nullptr;
    }
    int32_t* slot = &di->di_ib[level];
    for (int l = level; l >= 0; --l) {
        // Zero means not yet allocated. This works for entries inside a new indirect block too,
        // because img_ starts zeroed.
        if (*slot == 0) {
            *slot = alloc_block();
            if (full_) return nullptr;
            *claimed += fs_.fs_frag;
        }
        span /= fs_.fs_nindir;
        // Continuing the example, span is 2048 at the upper block, so the index is 2 and off
        // becomes 904; at the lower block span is 1 and the index 904. The loop ends on the data
        // block's own slot, which write_data fills.
        int64_t index = off / span;
        off %= span;
        slot = reinterpret_cast<int32_t*>(&img_[static_cast<size_t>(*slot) * fs_.fs_fsize]) + index;
    }
    return slot;
}

bool builder::write_data(uint32_t ino, dinode* di, const std::string& data) {
    uint64_t size = data.size();
    if (size > fs_.fs_maxfilesize) return fail("inode " + std::to_string(ino) + ": file too large");
    // Empty data gives no blocks, leaving the addresses, size and block count at zero.
    int64_t nblocks = lblkno(&fs_, blkroundup(&fs_, static_cast<int64_t>(size)));
    int32_t frags = 0;
    for (int64_t lbn = 0; lbn < nblocks; ++lbn) {
        int32_t bytes = static_cast<int32_t>(blksize(&fs_, size, lbn));
        // Index 0 merely keeps the expression in range for later blocks; indirect_slot replaces
        // the pointer before it is used.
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
        // With 8192-byte blocks and 1024-byte fragments, 10000 bytes take a full block and then
        // 1808 bytes in two fragments. The 240 bytes left over keep img_'s zeros. The total of 10
        // fragments is converted to sectors below by fs_nspf.
        int64_t n = static_cast<int64_t>(size) - start;
        if (n > bytes) n = bytes;
        copy_bytes(&img_[static_cast<size_t>(addr) * fs_.fs_fsize], data.data() + start,
                    static_cast<size_t>(n));
    }
    di->di_size = size;
    di->di_blocks = frags * fs_.fs_nspf;
    return true;
}

// Every group's block and summary entry, then the superblock and its copy in each group.
void builder::write_groups() {
    std::vector<uint8_t> block(static_cast<size_t>(fs_.fs_bsize), 0);
    std::vector<uint16_t> modes(nodes_.size());
    for (size_t ino = 0; ino < nodes_.size(); ++ino) modes[ino] = nodes_[ino].mode;
    const size_t fsize = static_cast<size_t>(fs_.fs_fsize), ipg = static_cast<size_t>(fs_.fs_ipg);
    fs_.fs_cstotal = csum{};
    for (int32_t g = 0; g < fs_.fs_ncg; ++g) {
        const size_t first = size_t(g) * ipg;
        // Counts the modes from this group's first inode to the end of the list, without cutting
        // at ipg. With ipg 1024 and 1500 nodes, group 0 gets 1500, group 1 gets 476, and later
        // groups get 0 with a null pointer.
        const uint32_t nmodes = first < modes.size() ? static_cast<uint32_t>(modes.size() - first) : 0;
        csum cs = ffs_layout_group(&fs_, &group_template_, g, opt_.time, used_.data() + cgbase(&fs_, g),
                                   nmodes != 0 ? modes.data() + first : nullptr, nmodes, block.data());
        copy_bytes(&img_[static_cast<size_t>(cgtod(&fs_, g)) * fsize], block.data(),
                   static_cast<size_t>(fs_.fs_cgsize));
        copy_bytes(&img_[static_cast<size_t>(fs_.fs_csaddr) * fsize + size_t(g) * sizeof(csum)], &cs,
                   sizeof(csum));
        ffs_layout_add(&fs_.fs_cstotal, cs);
    }
    // Comes after the loop because fs_cstotal is complete only once all groups are added; the
    // copies then carry the same totals.
    copy_bytes(&img_[SBOFF], &fs_, sizeof fs_);
    for (int32_t g = 1; g < fs_.fs_ncg; ++g)
        copy_bytes(&img_[static_cast<size_t>(cgsblock(&fs_, g)) * fsize], &fs_, sizeof fs_);
}

bool builder::run(const std::vector<entry>& entries, std::vector<uint8_t>* image) {
    if (!add_entries(entries) || !set_geometry()) return false;
    img_.assign(opt_.image_bytes, 0);
    used_.assign(static_cast<size_t>(fs_.fs_size), 0);
    // Reserves the metadata fragments before any allocation, since the allocators know nothing but
    // used_. The range is relative to the group and excludes end.
    for (int32_t g = 0; g < fs_.fs_ncg; ++g) {
        int32_t first, end;
        ffs_layout_metadata(&fs_, g, &first, &end);
        for (int32_t f = first; f < end; ++f) used_[size_t(cgbase(&fs_, g) + f)] = true;
    }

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
            // A short target is stored in the inode itself and takes no fragments, so di_blocks
            // stays 0. A target of exactly MAXSYMLINKLEN bytes goes to a data block.
            if (n.data.size() < MAXSYMLINKLEN) {
                copy_bytes(di_shortlink(di), n.data.data(), n.data.size());
                di.di_size = n.data.size();
            } else if (!write_data(ino, &di, n.data)) {
                return false;
            }
            break;
        case IFCHR:
        case IFBLK:
            // A device has no data, so its first address slot carries the device number.
            di.di_db[0] = static_cast<int32_t>(n.rdev);
            break;
        }
        size_t at = static_cast<size_t>(ino_to_fsba(&fs_, ino)) * fs_.fs_fsize +
                    ino_to_fsbo(&fs_, ino) * DINODE_SIZE;
        copy_bytes(&img_[at], &di, sizeof di);
    }
    // Must follow the inode loop: the group maps come from used_, which is final only when all
    // data and indirect blocks are placed.
    write_groups();
    *image = std::move(img_);
    return true;
}

}  // namespace

// On failure *err holds the reason and *image is left as it was, because run assigns it as its
// last step.
bool build_image(const std::vector<entry>& entries, const options& opt, std::vector<uint8_t>* image,
                 std::string* err) {
    builder b(opt, err);
    return b.run(entries, image);
}

}  // namespace ffsimage
