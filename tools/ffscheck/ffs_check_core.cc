// The FFS checking core.
//
// Order: the superblock's own arithmetic (the checks mounting makes, then this system's own
// format); each group block's layout; every inode, group by group, its type and its blocks
// (claimed fragment by fragment in a bitmap, so a doubly allocated fragment is named; a
// second pass names the first owner of the first few); directory contents from a walk of
// the tree, depth first in entry order, each directory from its first parent; link counts
// and unreachable inodes; then each group's maps and counters against what the inodes
// imply, and the superblock's totals against their sum.
#include "tools/ffscheck/ffs_check_core.h"

#include "fs/ffs/ffs_subr.h"
#include "ufs/dinode.h"
#include "ufs/dir.h"
#include "ufs/fs.h"

namespace {

constexpr size_t max_map_reports = 8;          // per map, so one slip does not flood the list
constexpr int max_named_doubles = 16;          // doubly allocated fragments whose first owner is looked up
constexpr size_t inode_chunk = 65536;          // bytes of an inode table read at once

// Per-inode state.
constexpr uint8_t ino_bad = 0x1;               // a block claim failed
constexpr uint8_t ino_unread = 0x2;            // a directory whose data is not to be read
constexpr uint8_t ino_reached = 0x4;           // named by a directory reached from the root
constexpr uint8_t ino_placed = 0x8;            // a directory with a parent in the tree walk

int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }

// Bits run from the low end of each byte: fragment 13 is bit 5 of byte 1.
bool bit(const uint8_t* map, uint64_t n) { return map[n >> 3] & (1u << (n & 7)); }
void set_bit(uint8_t* map, uint64_t n) { map[n >> 3] = static_cast<uint8_t>(map[n >> 3] | (1u << (n & 7))); }

// Both arguments are raw directory entries: byte 7 holds the name's length and the name starts at
// byte 8. Comparing by length means no terminator is needed.
bool same_name(const uint8_t* a, const uint8_t* b) {
    if (a[7] != b[7]) return false;
    for (uint32_t i = 0; i < a[7]; ++i)
        if (a[8 + i] != b[8 + i]) return false;
    return true;
}

// The 32-bit FNV-1a hash of the entry's name. It only picks a starting slot; same_name decides
// equality, so two names with one hash do no harm.
uint32_t name_hash(const uint8_t* e) {
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < e[7]; ++i) h = (h ^ e[8 + i]) * 16777619u;
    return h;
}

// Zero can mean "not yet" because claim_inodes never passes an inode below ROOTINO to check_inode,
// so no owner is ever inode 0.
struct double_claim {
    int32_t frag;
    uint32_t second;                           // the inode that claimed it again
    uint32_t first;                            // its owner, once found (0: not yet)
};

// One check of one file system, used once: run calls the passes in a fixed order, and they hand
// their results on through the maps below. The pointer fs refers to this object's own fs_, and the
// destructor releases the buffers, so a checker must not be copied.
class checker {
public:
    // Both arguments are kept by reference and must outlive the checker.
    checker(const ffs_check_ops& ops, const ffs_check_device& dev) : ops_(ops), dev_(dev) {}
    ~checker();
    ffs_check_verdict run(ffs_check_totals* totals);

private:
    // The format attribute counts the hidden this as argument 1, so the format string is argument
    // 2.
    void fault(const char* fmt, ...) __attribute__((format(__printf__, 2, 3)));
    // Static, with an untyped self, so that it can also serve as the reporter given to
    // ffs_sbcheck. Faults found there are thus counted in faults_ like the checker's own.
    static void vfault_of(void* self, const char* fmt, va_list ap) {
        auto* c = static_cast<checker*>(self);
        ++c->faults_;
        c->ops_.fault(c->ops_.arg, fmt, ap);
    }
    // The memory must come back zeroed: the claim map, refs_, state_ and the table of names in
    // check_directory are used without being cleared first.
    void* take(size_t n) { return ops_.alloc(ops_.arg, n); }
    // count elements of size bytes, or null when that many do not fit the address space.
    void* take_array(uint64_t count, uint64_t size) {
        // The product is formed in 64 bits before it is narrowed. Where size_t has 32 bits,
        // anything above 0x7fffffff bytes gives null instead of a truncated, too small buffer.
        return count * size > uint64_t(~size_t(0)) / 2 ? nullptr : take(size_t(count * size));
    }
    bool read(uint64_t off, void* buf, size_t n);
    // Both factors are widened first, since a byte offset soon exceeds 32 bits: fragment 5000000
    // of 1024 bytes lies at byte 5120000000.
    bool read_frags(int32_t frag, void* buf, size_t n) { return read(uint64_t(frag) * uint64_t(fs->fs_fsize), buf, n); }

    bool check_superblock();
    bool allocate();
    bool check_group_layout(int32_t g);
    bool metadata(int32_t frag) const;
    bool claim(uint32_t ino, int32_t addr, int32_t frags);
    template <class V> void walk(const dinode& di, V& v);
    template <class V> void walk_indirect(int32_t addr, int level, int64_t first, int64_t nblocks, V& v);
    void check_inode(uint32_t ino, const dinode& di);
    bool claim_inodes();
    void name_first_owners();
    bool load_inode(uint32_t ino, dinode* di);
    uint8_t* read_directory(uint32_t ino, uint64_t* size);
    void check_directory(uint32_t ino, uint32_t parent, uint32_t* stack, uint32_t* depth);
    void check_tree();
    void check_group_maps(int32_t g);

    const ffs_check_ops& ops_;
    const ffs_check_device& dev_;
    uint32_t faults_ = 0;
    fs_superblock fs_{};
    const fs_superblock* fs = &fs_;
    uint32_t ninodes_ = 0;
    // Claims: a bit per fragment (metadata and the blocks of every inode).
    uint8_t* used_ = nullptr;
    // Per inode: mode, link count, directory entries naming it, state.
    uint16_t* mode_ = nullptr;
    int16_t* nlink_ = nullptr;
    int32_t* refs_ = nullptr;
    uint8_t* state_ = nullptr;
    // Separate buffers let walk_indirect go down a level and come back to a parent block that is
    // still intact.
    uint8_t* ind_[NIADDR] = {};                // one block per indirect level
    uint8_t* cgbuf_ = nullptr;
    csum* summary_ = nullptr;
    uint8_t* inodes_ = nullptr;                // a piece of an inode table
    uint32_t directories_ = 0, files_ = 0;
    // Starts at the file system's size and shrinks with each directory read. Directories that
    // claim the same blocks therefore cannot make the reading grow without bound.
    int64_t dir_bytes_left_ = 0;               // of directory data still to be read
    double_claim doubles_[max_named_doubles] = {};
    int ndoubles_ = 0;
    // While set, check_inode and claim repeat their work silently. Any new fault reachable from
    // them needs the same test, or it would be listed twice.
    bool naming_ = false;                      // the second claiming pass: no faults, look up owners
    csum total_{};                             // of all groups, from the maps
    int32_t* btot_ = nullptr;                  // one group's free blocks per cylinder
    int32_t* brot_ = nullptr;                  // and per cylinder and position
};

// Runs after an early stop too, when some or all of these pointers are still null, so the release
// callback must accept null. The indirect buffers are listed one by one and must agree with
// NIADDR.
checker::~checker() {
    void* all[] = {used_, mode_, nlink_, refs_, state_, ind_[0], ind_[1], ind_[2], cgbuf_, summary_,
                   inodes_, btot_, brot_};
    for (void* p : all) ops_.release(ops_.arg, p);
}

void checker::fault(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfault_of(this, fmt, ap);
    va_end(ap);
}

// Reports the failure itself, so callers only have to give up and need no message of their own.
bool checker::read(uint64_t off, void* buf, size_t n) {
    if (ops_.read(ops_.arg, off, buf, n)) return true;
    fault("cannot read %zu bytes at byte %llu", n, static_cast<unsigned long long>(off));
    return false;
}

// The superblock as mounting sees it, then what this system's own file systems must also be;
// false when the check cannot go on.
bool checker::check_superblock() {
    // A device size of 0 stands for an unknown size and turns off the comparisons with the image's
    // length; reads past the end are then left to the read callback to refuse.
    if (dev_.bytes != 0 && dev_.bytes < SBOFF + sizeof(fs_superblock)) {
        fault("image of %llu bytes has no room for a superblock", static_cast<unsigned long long>(dev_.bytes));
        return false;
    }
    if (!read(SBOFF, &fs_, sizeof fs_)) return false;
    ffs_oldfscompat(&fs_);
    const ffs_reporter why{&checker::vfault_of, this};
    // Has to stay ahead of the arithmetic below, which divides by fs_fsize and fs_frag and sizes
    // buffers from other fields.
    if (!ffs_sbcheck(fs, &why)) return false;
    const uint64_t fs_bytes = uint64_t(fs->fs_size) * uint64_t(fs->fs_fsize);
    if (dev_.bytes != 0 && (fs_bytes > dev_.bytes || (dev_.exact && fs_bytes != dev_.bytes)))
        fault("image is %llu bytes, the file system %llu", static_cast<unsigned long long>(dev_.bytes),
              static_cast<unsigned long long>(fs_bytes));
    // Only a file system larger than its image ends the check. One that is smaller where an exact
    // fit was asked for has been reported above, and the check goes on.
    if (dev_.bytes != 0 && fs_bytes > dev_.bytes) return false;

    // The superblock's place in fragments must agree with its byte offset: at byte 8192 with
    // 1024-byte fragments, fs_sblkno is 8. Later code finds the group blocks and inode tables from
    // these fields, hence the stop.
    if (fs->fs_sblkno != int32_t(SBOFF) / fs->fs_fsize || fs->fs_inodefmt != FS_44INODEFMT) {
        fault("superblock fs_sblkno %d and fs_inodefmt %d, want %d and %d", fs->fs_sblkno,
              fs->fs_inodefmt, int32_t(SBOFF) / fs->fs_fsize, FS_44INODEFMT);
        return false;
    }
    // A group's size in sectors, computed two ways: 8192 fragments of 2 sectors must equal, say,
    // 16 cylinders of 1024 sectors, both 16384. The products are 64-bit so that large fields
    // cannot wrap into a match.
    if (int64_t(fs->fs_fpg) * fs->fs_nspf != int64_t(fs->fs_cpg) * fs->fs_spc)
        fault("fs_fpg %d does not match %d cylinders of %d sectors", fs->fs_fpg, fs->fs_cpg, fs->fs_spc);
    // One csum per group, rounded up to whole fragments. With 16-byte entries and 1024-byte
    // fragments, 10 groups need 160 bytes and so take 1024.
    const int64_t cs_want = fragroundup(fs, int64_t(fs->fs_ncg) * int64_t(sizeof(csum)));
    if (fs->fs_cssize != cs_want) fault("fs_cssize %d, want %lld", fs->fs_cssize, static_cast<long long>(cs_want));
    if (fs->fs_iblkno % fs->fs_frag != 0) fault("inode blocks at %d are not block-aligned", fs->fs_iblkno);
    const int64_t cs_frags = numfrags(fs, fragroundup(fs, fs->fs_cssize));
    // Data space is what remains after the area before the first superblock, the metadata of the
    // groups and the summary array. With 10000 fragments, fs_sblkno 8, fs_dblkno 200, 2 groups and
    // 1 summary fragment it is 10000 - 8 - 384 - 1 = 9607.
    const int64_t want_dsize = int64_t(fs->fs_size) - fs->fs_sblkno -
                               int64_t(fs->fs_ncg) * (fs->fs_dblkno - fs->fs_sblkno) - cs_frags;
    if (fs->fs_dsize != want_dsize) fault("fs_dsize %d, want %lld", fs->fs_dsize, static_cast<long long>(want_dsize));
    // Fatal, because run reads the array from this address and marks its fragments in used_; an
    // address outside the file system would index past the map.
    if (fs->fs_csaddr < cgdmin(fs, 0) || fs->fs_csaddr + cs_frags > min32(fs->fs_size, fs->fs_fpg)) {
        fault("summary array at fragment %d lies outside group 0's data", fs->fs_csaddr);
        return false;
    }
    if (fs->fs_maxfilesize != ffs_maxfilesize(fs))
        fault("fs_maxfilesize %llu, want %llu", static_cast<unsigned long long>(fs->fs_maxfilesize),
              static_cast<unsigned long long>(ffs_maxfilesize(fs)));
    if (fs->fs_maxsymlinklen <= 0) fault("fs_maxsymlinklen %d is not the current format's", fs->fs_maxsymlinklen);
    if (fs->fs_postblformat == FS_42POSTBLFMT) fault("old rotational-table format");
    // Reported, then treated like zero, since the later passes look at clusters only when the
    // value is positive.
    if (fs->fs_contigsumsize < 0) fault("fs_contigsumsize %d is negative", fs->fs_contigsumsize);
    if (fs->fs_minfree < 0 || fs->fs_minfree > 99) fault("fs_minfree %d", fs->fs_minfree);
    if (fs->fs_optim != FS_OPTTIME && fs->fs_optim != FS_OPTSPACE) fault("fs_optim %d", fs->fs_optim);
    // This and the neighbouring tests add a fault without stopping: none of these fields decides
    // where the later passes read.
    if (fs->fs_clean != FS_ISCLEAN) fault("fs_clean %d: not clean", fs->fs_clean);
    if (fs->fs_pendingblocks != 0 || fs->fs_pendinginodes != 0)
        fault("pending counts %d %d", fs->fs_pendingblocks, fs->fs_pendinginodes);
    if (fs->fs_flags & FS_DOSOFTDEP) fault("soft-dependency flag set");
    return true;
}

// Needs the fields check_superblock has accepted, because they give the sizes. A failure part way
// leaves the buffers already obtained to the destructor.
bool checker::allocate() {
    ninodes_ = uint32_t(fs->fs_ncg) * uint32_t(fs->fs_ipg);
    const size_t frags = size_t(fs->fs_size), n = ninodes_;
    // The extra byte covers a fragment count that is not a multiple of 8: 20 fragments need bits 0
    // to 19, and 20 / 8 + 1 gives 3 bytes.
    used_ = static_cast<uint8_t*>(take(frags / 8 + 1));
    mode_ = static_cast<uint16_t*>(take_array(n, sizeof(uint16_t)));
    nlink_ = static_cast<int16_t*>(take_array(n, sizeof(int16_t)));
    refs_ = static_cast<int32_t*>(take_array(n, sizeof(int32_t)));
    state_ = static_cast<uint8_t*>(take_array(n, 1));
    bool ok = used_ && mode_ && nlink_ && refs_ && state_;
    // The allocation stands before "&& ok", so it is carried out even when an earlier one failed.
    for (auto& b : ind_) ok = (b = static_cast<uint8_t*>(take(size_t(fs->fs_bsize)))) != nullptr && ok;
    cgbuf_ = static_cast<uint8_t*>(take(size_t(fs->fs_cgsize)));
    // Rounded up because run reads the array in whole fragments.
    summary_ = static_cast<csum*>(take(size_t(fragroundup(fs, fs->fs_cssize))));
    inodes_ = static_cast<uint8_t*>(take(inode_chunk));
    btot_ = static_cast<int32_t*>(take(size_t(fs->fs_cpg) * sizeof(int32_t)));
    brot_ = static_cast<int32_t*>(take(size_t(fs->fs_cpg) * size_t(fs->fs_nrpos) * sizeof(int32_t)));
    ok = ok && cgbuf_ && summary_ && inodes_ && btot_ && brot_;
    if (!ok) fault("no memory for the maps of %d fragments and %u inodes", fs->fs_size, ninodes_);
    return ok;
}

// False when the group's maps cannot be read at the offsets it records.
bool checker::check_group_layout(int32_t g) {
    // Only unreadable blocks, a wrong magic number or a misplaced region return false, and run
    // then stops before a map is read through these offsets. The other differences are faults that
    // leave the maps readable.
    if (!read_frags(cgtod(fs, g), cgbuf_, size_t(fs->fs_cgsize))) return false;
    const cg* c = reinterpret_cast<const cg*>(cgbuf_);
    if (c->cg_magic != CG_MAGIC) {
        fault("cg %d: magic 0x%x, want 0x%x", g, c->cg_magic, CG_MAGIC);
        return false;
    }
    bool ok = true;
    if (c->cg_cgx != g) fault("cg %d: cg_cgx %d", g, c->cg_cgx);
    // The last group may be short: of 20000 fragments in groups of 8192, group 2 holds 20000 -
    // 16384 = 3616.
    const int32_t n = min32(fs->fs_size - cgbase(fs, g), fs->fs_fpg);
    if (c->cg_ndblk != n) fault("cg %d: cg_ndblk %d, want %d", g, c->cg_ndblk, n);
    struct region { const char* name; int64_t off, len, align; };
    const bool clusters = fs->fs_contigsumsize > 0;
    // The order of the rows is part of the check, since each region must start at or after the end
    // of the one before it. Lengths are 64-bit, so adding them to an offset cannot wrap.
    const region r[] = {
        {"cylinder block counts", c->cg_btotoff, int64_t(fs->fs_cpg) * 4, 4},
        {"rotational counts", c->cg_boff, int64_t(fs->fs_cpg) * fs->fs_nrpos * 2, 2},
        {"inode map", c->cg_iusedoff, (int64_t(fs->fs_ipg) + 7) / 8, 1},
        {"free map", c->cg_freeoff, (int64_t(fs->fs_fpg) + 7) / 8, 1},
        {"cluster summary", c->cg_clustersumoff, clusters ? int64_t(fs->fs_contigsumsize + 1) * 4 : 0, 4},
        {"cluster map", c->cg_clusteroff, clusters ? (int64_t(fragstoblks(fs, fs->fs_fpg)) + 7) / 8 : 0, 1},
    };
    // The first region may not reach back into the fixed header, which ends where cg_space begins.
    int64_t end = offsetof(cg, cg_space);
    for (const region& x : r) {
        // Without cluster accounting the two cluster regions have length 0, and their offsets are
        // not looked at.
        if (x.len == 0) continue;
        if (x.off < end || x.off + x.len > fs->fs_cgsize || x.off % x.align != 0) {
            fault("cg %d: %s at %lld (%lld bytes) overlaps, is misaligned or lies outside the group block",
                  g, x.name, static_cast<long long>(x.off), static_cast<long long>(x.len));
            ok = false;
        }
        // Moves on even after a fault, so one bad offset can also bring a complaint about the
        // region that follows it.
        end = x.off + x.len;
    }
    if (clusters && c->cg_nclusterblks != fragstoblks(fs, n))
        fault("cg %d: cg_nclusterblks %d, want %d", g, c->cg_nclusterblks, fragstoblks(fs, n));
    // Rotors are hints for where to search next, but they must still index the group's own maps;
    // for fragments the limit is this group's length n, which is shorter in a cut-off last group.
    if (c->cg_rotor < 0 || c->cg_rotor >= n || c->cg_frotor < 0 || c->cg_frotor >= n ||
        c->cg_irotor < 0 || c->cg_irotor >= fs->fs_ipg)
        fault("cg %d: rotors %d %d %d out of range", g, c->cg_rotor, c->cg_frotor, c->cg_irotor);
    return ok;
}

// The boot area, superblocks, group blocks, inode tables and summary array.
bool checker::metadata(int32_t frag) const {
    // Group 0 is metadata from its start up to fs_dblkno. In later groups the fragments before
    // fs_sblkno are data: with fs_sblkno 8 and fs_dblkno 200, relative fragment 3 is metadata in
    // group 0 only, while 100 is metadata in any group.
    const int32_t g = dtog(fs, frag), rel = dtogd(fs, frag);
    if (rel < fs->fs_dblkno && (g == 0 || rel >= fs->fs_sblkno)) return true;
    return frag >= fs->fs_csaddr && frag < fs->fs_csaddr + numfrags(fs, fragroundup(fs, fs->fs_cssize));
}

// True when every fragment of the run was free and is now the inode's.
bool checker::claim(uint32_t ino, int32_t addr, int32_t frags) {
    // The sum is 64-bit because addr may be any positive 32-bit value. Passing this test is what
    // allows the loop below to index used_.
    if (addr < 0 || int64_t(addr) + frags > fs->fs_size) {
        if (!naming_) fault("inode %u: block address %d outside the file system", ino, addr);
        state_[ino] |= ino_bad;
        return false;
    }
    bool ok = true;
    // Fragments of one run share a block: with 8 to a block, a run of 3 starting at position 6
    // would need 9. The run is claimed all the same, so that its fragments count as owned.
    if (fragnum(fs, addr) + frags > fs->fs_frag) {
        if (!naming_) fault("inode %u: fragment run at %d crosses a block boundary", ino, addr);
        ok = false;
    }
    for (int32_t f = addr; f < addr + frags; ++f) {
        // In the first pass a clear bit simply becomes this inode's. In the naming pass the map
        // was rebuilt, so the inode that finds a noted fragment still clear is the one that
        // claimed it first.
        if (!bit(used_, uint64_t(f))) {
            set_bit(used_, uint64_t(f));
            if (naming_)
                for (int i = 0; i < ndoubles_; ++i)
                    if (doubles_[i].frag == f && doubles_[i].first == 0) doubles_[i].first = ino;
            continue;
        }
        ok = false;
        if (naming_) continue;
        // Clashes with metadata are not noted for the second pass, as their other owner is already
        // known.
        if (metadata(f)) {
            fault("fragment %d is doubly allocated: file-system metadata and inode %u", f, ino);
        } else {
            fault("fragment %d is doubly allocated: inode %u and an earlier owner", f, ino);
            // A fragment is noted once however many inodes claim it. If inodes 5, 9 and 12 share
            // one, the first pass reports 9 and 12, the note keeps 9, and the second pass adds 5.
            bool known = false;
            for (int i = 0; i < ndoubles_; ++i) known = known || doubles_[i].frag == f;
            if (!known && ndoubles_ < max_named_doubles) doubles_[ndoubles_++] = {f, ino, 0};
        }
    }
    if (!ok) state_[ino] |= ino_bad;
    return ok;
}

// Calls v.indirect(addr) for each indirect block (descending only when it returns true),
// v.data(lbn, addr, frags) for each mapped block below the file's end, and v.past_end(addr)
// for each address beyond it.
template <class V>
void checker::walk(const dinode& di, V& v) {
    // Number of blocks up to the end of the file, the last one counted whole. With 8192-byte
    // blocks a size of 100000 gives 13: twelve direct blocks and one through the first indirect
    // block.
    const int64_t nblocks = lblkno(fs, blkroundup(fs, int64_t(di.di_size)));
    for (uint32_t lbn = 0; lbn < NDADDR; ++lbn) {
        const int32_t a = di.di_db[lbn];
        if (a == 0) {
            if (lbn < nblocks) v.hole(lbn);
        } else if (lbn >= nblocks) {
            v.past_end(a);
        } else {
            // The last direct block may be only part of a block: a 9000-byte file with 8192-byte
            // blocks and 1024-byte fragments gets 8 fragments for block 0 and 1 for block 1.
            v.data(lbn, a, int32_t(numfrags(fs, blksize(fs, di.di_size, lbn))));
        }
    }
    // first is the file block at which a level's tree begins, span the number of blocks it covers.
    // With 2048 addresses per block the levels start at 12, 2060 and 4196364, so 64-bit values are
    // used.
    int64_t first = NDADDR, span = 1;
    for (int level = 0; level < int(NIADDR); ++level) {
        span *= fs->fs_nindir;
        if (first >= nblocks) {
            if (di.di_ib[level] != 0) v.past_end_indirect(di.di_ib[level]);
        } else {
            walk_indirect(di.di_ib[level], level, first, nblocks, v);
        }
        first += span;
    }
}

// An indirect block of the given level (0: it addresses data blocks).
template <class V>
void checker::walk_indirect(int32_t addr, int level, int64_t first, int64_t nblocks, V& v) {
    // The visitor decides whether to descend. That is what keeps a tree that points back into
    // itself from being followed again while blocks are claimed.
    if (addr == 0 || !v.indirect(addr)) return;
    uint8_t* block = ind_[level];
    if (!read_frags(addr, block, size_t(fs->fs_bsize))) return;
    int64_t span = 1;
    // File blocks covered by one entry here: 1 at level 0, fs_nindir at level 1 and its square at
    // level 2.
    for (int l = 0; l < level; ++l) span *= fs->fs_nindir;
    for (int32_t i = 0; i < fs->fs_nindir; ++i) {
        int32_t a;
        __builtin_memcpy(&a, block + 4 * i, 4);
        const int64_t lbn = first + i * span;
        // An address past the end is reported but not followed, even at the higher levels where it
        // would name another indirect block.
        if (lbn >= nblocks) {
            if (a != 0) v.past_end(a);
        } else if (level > 0) {
            walk_indirect(a, level - 1, lbn, nblocks, v);
            // The deeper walk used the lower buffers only; this block is still in ours.
        } else if (a != 0) {
            // Always a whole block, since only the direct blocks of a file can end in a shorter
            // run.
            v.data(lbn, a, fs->fs_frag);
        }
    }
}

// Called once per allocated inode by the first pass and perhaps again by the naming pass. The
// second call may add no faults and must make the same claims in the same order; the state bits
// are merely set again, and name_first_owners restores the counters.
void checker::check_inode(uint32_t ino, const dinode& di) {
    const uint16_t type = di.di_mode & IFMT;
    switch (type) {
    case IFDIR: ++directories_; break;
    case IFIFO: case IFCHR: case IFBLK: case IFREG: case IFLNK: case IFSOCK: ++files_; break;
    default:
        if (!naming_) fault("inode %u: mode 0%o is not a file type", ino, di.di_mode);
        // An unknown type gives no way to interpret the address words, so nothing is claimed;
        // ino_unread later keeps read_directory away.
        state_[ino] |= ino_bad | ino_unread;
        return;
    }
    if (di.di_nlink <= 0 && !naming_) fault("inode %u: allocated with link count %d", ino, di.di_nlink);
    if (type == IFLNK && di_isshortlink(di, fs->fs_maxsymlinklen)) {
        // The target fills the address words; only the sector count says there are blocks.
        if (di.di_blocks != 0 && !naming_) fault("inode %u: short link with %d sectors", ino, di.di_blocks);
        return;
    }
    if (type != IFREG && type != IFDIR && type != IFLNK) {
        bool extra = di.di_blocks != 0 || di.di_ib[0] || di.di_ib[1] || di.di_ib[2];
        // For character and block devices the first address word holds the device number, so their
        // scan starts at 1; FIFOs and sockets must have it zero too.
        for (uint32_t i = (type == IFCHR || type == IFBLK) ? 1 : 0; i < NDADDR; ++i) extra = extra || di.di_db[i] != 0;
        if (naming_) return;
        if (di.di_size != 0) fault("inode %u: special file with size %llu", ino, static_cast<unsigned long long>(di.di_size));
        if (extra) fault("inode %u: special file with block addresses", ino);
        return;
    }
    if (type == IFDIR && (di.di_size == 0 || di.di_size % DIRBLKSIZ != 0) && !naming_)
        fault("directory inode %u: size %llu is not a positive multiple of %u", ino,
              static_cast<unsigned long long>(di.di_size), DIRBLKSIZ);
    // Comes before the walk, which converts the size to a signed value and derives the number of
    // blocks from it.
    if (di.di_size > fs->fs_maxfilesize) {
        if (!naming_) fault("inode %u: size %llu above the largest file size", ino, static_cast<unsigned long long>(di.di_size));
        state_[ino] |= ino_bad | ino_unread;
        return;
    }
    // A directory has no holes, so it is never larger than the file system; a regular file
    // may be sparse and as large as its addresses reach.
    if (type == IFDIR && di.di_size > uint64_t(fs->fs_size) * uint64_t(fs->fs_fsize)) {
        if (!naming_) fault("directory inode %u: size %llu larger than the file system", ino,
                            static_cast<unsigned long long>(di.di_size));
        state_[ino] |= ino_bad | ino_unread;
        return;
    }
    // The visitor that walk drives to claim an inode's blocks. It counts fragments in claimed
    // whether or not the claim succeeds, so a doubly allocated block does not also cause a false
    // complaint about di_blocks.
    struct claimer {
        checker& c;
        uint32_t ino;
        bool dir;
        int64_t claimed = 0;
        bool indirect(int32_t a) {
            if (fragnum(c.fs, a) != 0 && !c.naming_) c.fault("inode %u: indirect block %d is not block-aligned", ino, a);
            claimed += c.fs->fs_frag;
            // A block claimed twice (by another file, by metadata or by this file's own
            // tree) is not read again.
            return c.claim(ino, a, c.fs->fs_frag);
        }
        void data(int64_t, int32_t a, int32_t frags) {
            // Only whole blocks must start on a block boundary; a shorter tail may start at any
            // fragment as long as it stays inside its block, which claim tests.
            if (frags == c.fs->fs_frag && fragnum(c.fs, a) != 0 && !c.naming_)
                c.fault("inode %u: block %d is not block-aligned", ino, a);
            c.claim(ino, a, frags);
            claimed += frags;
        }
        void hole(int64_t lbn) {
            if (dir && !c.naming_) c.fault("directory inode %u: hole at block %lld", ino, static_cast<long long>(lbn));
        }
        void past_end(int32_t a) {
            if (!c.naming_) c.fault("inode %u: address %d past the end of the file", ino, a);
        }
        void past_end_indirect(int32_t a) {
            if (!c.naming_) c.fault("inode %u: indirect address %d past the end of the file", ino, a);
        }
    } v{*this, ino, type == IFDIR};
    walk(di, v);
    // Indirect blocks count as well. The 100000-byte file above has 13 data blocks and 1 indirect
    // block, which at 8 fragments of 2 sectors makes 14 * 16 = 224 sectors.
    if (int64_t(di.di_blocks) != v.claimed * fs->fs_nspf && !naming_)
        fault("inode %u: di_blocks %d, its blocks hold %lld sectors", ino, di.di_blocks,
              static_cast<long long>(v.claimed * fs->fs_nspf));
}

// Every inode table, group by group: the modes and link counts kept, every block claimed.
bool checker::claim_inodes() {
    const size_t table = size_t(fs->fs_ipg) * DINODE_SIZE;
    // A table that fits is read in one go, a larger one in the greatest whole number of blocks
    // that fits inode_chunk: 262144 bytes take four reads of 65536. fs_bsize must not exceed
    // inode_chunk, or the step would be zero and the loop would not advance.
    const size_t step = table < inode_chunk ? table : inode_chunk / size_t(fs->fs_bsize) * size_t(fs->fs_bsize);
    for (int32_t g = 0; g < fs->fs_ncg; ++g) {
        for (size_t done = 0; done < table; done += step) {
            const size_t n = table - done < step ? table - done : step;
            if (!read(uint64_t(cgimin(fs, g)) * uint64_t(fs->fs_fsize) + done, inodes_, n)) return false;
            for (size_t at = 0; at < n; at += DINODE_SIZE) {
                // The number follows from position alone: with 2048 inodes per group, the sixth
                // one in group 3 is 3 * 2048 + 5 = 6149.
                const uint32_t ino = uint32_t(g) * uint32_t(fs->fs_ipg) + uint32_t((done + at) / DINODE_SIZE);
                dinode di;
                __builtin_memcpy(&di, inodes_ + at, sizeof di);
                // The naming pass leaves mode_ and nlink_ as the first pass recorded them.
                if (naming_) {
                    if (ino >= ROOTINO && di.di_mode != 0) check_inode(ino, di);
                    continue;
                }
                mode_[ino] = di.di_mode;
                nlink_[ino] = di.di_nlink;
                // Inodes below ROOTINO have their mode recorded but are not examined, so they
                // claim no blocks.
                if (ino < ROOTINO) {
                    if (di.di_mode != 0) fault("reserved inode %u is in use", ino);
                } else if (di.di_mode != 0) {
                    check_inode(ino, di);
                }
            }
        }
    }
    return true;
}

// The claims once more in the same order, into a fresh map: the first claim of each
// doubly allocated fragment noted is its first owner's.
void checker::name_first_owners() {
    // Without noted fragments the inode tables need not be read a second time.
    if (ndoubles_ == 0) return;
    const uint64_t bytes = uint64_t(fs->fs_size) / 8 + 1;
    // The map is rebuilt just as run first built it, metadata and summary array before any inode.
    // A difference here would credit fragments to the wrong owner. After the pass it holds the
    // claims again, and check_group_maps depends on them.
    __builtin_memset(used_, 0, size_t(bytes));
    for (int32_t g = 0; g < fs->fs_ncg; ++g) {
        const int32_t from = g == 0 ? 0 : cgsblock(fs, g);
        for (int32_t f = from; f < cgdmin(fs, g) && f < fs->fs_size; ++f) set_bit(used_, uint64_t(f));
    }
    for (int64_t f = 0; f < numfrags(fs, fragroundup(fs, fs->fs_cssize)); ++f) set_bit(used_, uint64_t(fs->fs_csaddr + f));
    // check_inode counts files and directories anew during the second pass, so the totals are put
    // aside and restored; check_tree sizes its stack from directories_.
    const uint32_t files = files_, dirs = directories_;
    naming_ = true;
    const bool read_all = claim_inodes();
    naming_ = false;
    files_ = files;
    directories_ = dirs;
    // After a failed read the owners may be incomplete, so none are named.
    for (int i = 0; i < ndoubles_ && read_all; ++i)
        fault("fragment %d is doubly allocated: inode %u and inode %u", doubles_[i].frag, doubles_[i].first,
              doubles_[i].second);
}

bool checker::load_inode(uint32_t ino, dinode* di) {
    // The start of the block that holds the inode, plus the inode's index in that block times its
    // size. The inode is read again because the tables are not kept in memory.
    const uint64_t at = uint64_t(ino_to_fsba(fs, ino)) * uint64_t(fs->fs_fsize) + ino_to_fsbo(fs, ino) * DINODE_SIZE;
    return read(at, di, sizeof *di);
}

// The directory's data (its size in *size), holes and unusable addresses read as zeros;
// null when it is not read (released by the caller).
uint8_t* checker::read_directory(uint32_t ino, uint64_t* size) {
    dinode di;
    // ino_unread is tested first: it marks inodes whose size is not fit to allocate or to walk by.
    if ((state_[ino] & ino_unread) || !load_inode(ino, &di)) return nullptr;
    if (int64_t(di.di_size) > dir_bytes_left_) {
        fault("directory inode %u: not read, the directories are larger than the file system", ino);
        return nullptr;
    }
    // Charged before the blocks are read, so directories sharing the same data each pay for their
    // full size.
    dir_bytes_left_ -= int64_t(di.di_size);
    // The extra byte makes an empty directory a real buffer too, so null means only that the data
    // was not read. Blocks that are skipped or cannot be read stay zero from the allocation.
    auto* data = static_cast<uint8_t*>(take_array(di.di_size + 1, 1));
    if (data == nullptr) {
        fault("directory inode %u: no memory for its %llu bytes", ino, static_cast<unsigned long long>(di.di_size));
        return nullptr;
    }
    // The second visitor for walk. It only reads and leaves used_ alone, so bad addresses are
    // passed over here without a fault; claimer has already reported them.
    struct reader {
        checker& c;
        const dinode& di;
        uint8_t* buf;
        bool usable(int32_t a, int64_t frags) const { return a > 0 && int64_t(a) + frags <= c.fs->fs_size; }
        bool indirect(int32_t a) { return usable(a, c.fs->fs_frag); }
        void data_block(int64_t lbn, int32_t a) {
            // blksize rounds up to whole fragments, but the buffer ends at the directory's size.
            // With 1024-byte fragments and a size of 1536, bytes is 2048 and left is 1536, so 1536
            // are read.
            const int64_t bytes = blksize(c.fs, di.di_size, lbn);
            // The rest of the last fragment, past the size, is not part of the directory.
            const int64_t left = int64_t(di.di_size) - lbn * c.fs->fs_bsize;
            if (usable(a, numfrags(c.fs, fragroundup(c.fs, bytes))))
                (void)c.read_frags(a, buf + lbn * c.fs->fs_bsize, size_t(bytes < left ? bytes : left));
        }
        void data(int64_t lbn, int32_t a, int32_t) { data_block(lbn, a); }
        void hole(int64_t) {}
        void past_end(int32_t) {}
        void past_end_indirect(int32_t) {}
    } v{*this, di, data};
    walk(di, v);
    *size = di.di_size;
    return data;
}

// One directory's entries; its subdirectories not placed yet are pushed on the stack (the
// first in entry order on top).
void checker::check_directory(uint32_t ino, uint32_t parent, uint32_t* stack, uint32_t* depth) {
    // The caller passes the directory through which this one was first reached, and \"..\" must
    // name it. A null buffer means a fault was already recorded or the inode was marked unread, so
    // nothing more is said here.
    uint64_t size = 0;
    uint8_t* data = read_directory(ino, &size);
    if (data == nullptr) return;
    // Names seen, by hash: each slot holds an entry's offset + 1.
    uint64_t slots = 16;
    while (slots < size / 6 + 16) slots *= 2;
    // The slot count is a power of two, so a mask can replace the remainder. Entries take at least
    // 12 bytes, so size / 6 leaves about half the table empty and the probing ends: 512 bytes hold
    // at most 42 entries and get 128 slots. Without the table only the search for duplicate names
    // is dropped.
    auto* seen = static_cast<uint32_t*>(take_array(slots, sizeof(uint32_t)));
    if (seen == nullptr) fault("directory inode %u: no memory to compare its names", ino);
    // Pushes above this mark belong to this directory and are reversed at the end; what lies below
    // waits for other directories.
    const uint32_t pushed_from = *depth;
    size_t n_entries = 0;
    const bool old_format = fs->fs_maxsymlinklen <= 0;
    // Works in whole chunks, so bytes after the last full one are not parsed; check_inode has
    // reported such a size.
    for (size_t chunk = 0; chunk + DIRBLKSIZ <= size; chunk += DIRBLKSIZ) {
        size_t off = chunk;
        // No entry may cross a chunk, so the next chunk starts with a fresh entry whatever
        // happened in this one. That is why a broken length leaves only the inner loop.
        while (off < chunk + DIRBLKSIZ) {
            const uint8_t* e = data + off;
            const uint32_t room = uint32_t(chunk + DIRBLKSIZ - off);
            const ufs_dirent_fault bad = ufs_dirbadentry(e, room, old_format);
            // Dealt with before the header is taken apart, since an entry that crosses the chunk
            // need not have its fields inside it.
            if (bad == ufs_dirent_crosses) {
                fault("directory inode %u: entry at offset %zu crosses a %u-byte chunk", ino, off, DIRBLKSIZ);
                break;
            }
            uint32_t d_ino;
            uint16_t reclen;
            // Copied out because the data is a plain byte buffer. The entry holds the inode number
            // in bytes 0 to 3, its length in 4 and 5, then the type and the name's length.
            __builtin_memcpy(&d_ino, e, 4);
            __builtin_memcpy(&reclen, e + 4, 2);
            const uint8_t type = e[6], namlen = e[7];
            if (bad == ufs_dirent_reclen) {
                fault("directory inode %u: entry at offset %zu has a bad record length %u", ino, off, reclen);
                break;
            }
            const size_t at = off;
            // Advanced before any continue below; otherwise a rejected entry would be read again
            // and again. The old offset stays in at for the messages.
            off += reclen;
            // Inode 0 marks an unused entry, of which only the length matters.
            if (d_ino == 0) continue;
            if (bad == ufs_dirent_name) {
                fault("directory inode %u: entry at offset %zu has a bad name", ino, at);
                continue;
            }
            const char* name = reinterpret_cast<const char*>(e + 8);
            const bool dot = namlen == 1 && name[0] == '.';
            const bool dotdot = namlen == 2 && name[0] == '.' && name[1] == '.';
            // Counts used entries with a proper name, whiteouts included, so that positions 0 and
            // 1 can be held to \".\" and \"..\".
            const size_t index = n_entries++;
            if (index == 0 && (!dot || at != 0 || reclen != 12 || d_ino != ino))
                fault("directory inode %u: first entry is not \".\" naming itself, of length 12", ino);
            if (index == 1 && (!dotdot || at != 12 || d_ino != parent))
                fault("directory inode %u: second entry is not \"..\" at offset 12 naming %u", ino, parent);
            if (index >= 2 && (dot || dotdot)) fault("directory inode %u: extra \"%.*s\" entry", ino, int(namlen), name);
            if (seen != nullptr) {
                const uint32_t mask = uint32_t(slots - 1);
                // Linear probing: it stops at an empty slot, where the name is entered, or at an
                // equal name, which is a duplicate.
                uint32_t s = name_hash(e) & mask;
                while (seen[s] != 0 && !same_name(data + seen[s] - 1, e)) s = (s + 1) & mask;
                if (seen[s] != 0) fault("directory inode %u: name \"%.*s\" appears twice", ino, int(namlen), name);
                else seen[s] = uint32_t(at) + 1;
            }
            // Tested before the range check that follows, which would call the whiteout number an
            // unallocated inode.
            if (d_ino == WINO) {
                // A whiteout names no inode; it only hides the name.
                if (type != DT_WHT)
                    fault("directory inode %u: whiteout \"%.*s\" has type %u", ino, int(namlen), name, type);
                continue;
            }
            // The range tests come first because they guard the index into mode_, and the lines
            // after this one index refs_ and state_ by the same number.
            if (d_ino < ROOTINO || d_ino >= ninodes_ || mode_[d_ino] == 0) {
                fault("directory inode %u: \"%.*s\" names unallocated inode %u", ino, int(namlen), name, d_ino);
                continue;
            }
            if (type != iftodt(mode_[d_ino]))
                fault("directory inode %u: \"%.*s\" has type %u, its inode %u", ino, int(namlen), name, type,
                      iftodt(mode_[d_ino]));
            // \".\" and \"..\" count as links too. A directory with one subdirectory gets 3: its
            // name in the parent, its own \".\" and the subdirectory's \"..\".
            refs_[d_ino]++;
            // The first two entries make nothing reachable; otherwise a directory cut off from the
            // tree could vouch for itself.
            if (index < 2) continue;
            state_[d_ino] |= ino_reached;
            if ((mode_[d_ino] & IFMT) != IFDIR) continue;
            // A directory already placed is not pushed again. This ends cycles and keeps the
            // number of pushes within the stack that check_tree allocates.
            if (state_[d_ino] & ino_placed) {
                fault("directory inode %u has more than one parent", d_ino);
                continue;
            }
            state_[d_ino] |= ino_placed;
            // A stack entry is a pair, the directory and then the parent it was found in.
            stack[2 * *depth] = d_ino;
            stack[2 * *depth + 1] = ino;
            ++*depth;
        }
    }
    if (n_entries < 2) fault("directory inode %u: lacks \".\" or \"..\"", ino);
    ops_.release(ops_.arg, seen);
    ops_.release(ops_.arg, data);
    // The subdirectories in reverse, so that they come off the stack in entry order.
    for (uint32_t lo = pushed_from, hi = *depth; hi > lo + 1; ++lo, --hi)
        for (int k = 0; k < 2; ++k) {
            uint32_t t = stack[2 * lo + k];
            stack[2 * lo + k] = stack[2 * (hi - 1) + k];
            stack[2 * (hi - 1) + k] = t;
        }
}

// The tree from the root, depth first in entry order, without recursion: every directory
// is checked once, from its first parent.
void checker::check_tree() {
    // Marking the root as placed means that a later entry naming it is reported as a second parent
    // and not walked again.
    state_[ROOTINO] |= ino_reached | ino_placed;
    // ino_placed lets a directory onto the stack once at most, so a pair for each counted
    // directory and one to spare are enough.
    auto* stack = static_cast<uint32_t*>(take((size_t(directories_) + 1) * 2 * sizeof(uint32_t)));
    if (stack == nullptr) {
        fault("no memory to walk %u directories", directories_);
        return;
    }
    uint32_t depth = 0;
    // The root is its own parent, so its \"..\" must name the root.
    stack[0] = ROOTINO;
    stack[1] = ROOTINO;
    depth = 1;
    while (depth > 0) {
        // Popped before the call, since check_directory pushes from the current depth and may
        // reuse this slot; the pair was already passed by value.
        --depth;
        check_directory(stack[2 * depth], stack[2 * depth + 1], stack, &depth);
    }
    ops_.release(ops_.arg, stack);
}

// Free runs of exactly n fragments in the block of map bits `bits` (fs_frag bits).
void count_runs(uint32_t bits, int32_t frag, int32_t* runs) {
    int32_t run = 0;
    // Goes one step past the last bit to close a run that reaches the end. With frag 8, bits 0x6e
    // (1 to 3 and 5 to 6) add one run of length 3 and one of length 2.
    for (int32_t i = 0; i <= frag; ++i) {
        if (i < frag && (bits & (1u << i))) {
            ++run;
        } else {
            if (run) runs[run]++;
            run = 0;
        }
    }
}

// Recomputes one group's maps and counters from used_ and mode_ and compares them with what is
// stored. It therefore needs the claims complete, and it adds the computed counts to total_, so it
// must run exactly once per group.
void checker::check_group_maps(int32_t g) {
    // Read again because the one buffer served every group in turn during the layout pass.
    if (!read_frags(cgtod(fs, g), cgbuf_, size_t(fs->fs_cgsize))) return;
    cg* c = reinterpret_cast<cg*>(cgbuf_);
    if (c->cg_magic != CG_MAGIC) return;
    const int32_t n = min32(fs->fs_size - cgbase(fs, g), fs->fs_fpg), base = cgbase(fs, g);
    const uint8_t* freemap = cg_blksfree(c);
    size_t reports = 0;
    for (int32_t f = 0; f < n && reports < max_map_reports; ++f) {
        // The two maps have opposite senses: a set bit means owned in used_ but free in the
        // group's map.
        const bool want_free = !bit(used_, uint64_t(base + f));
        if (want_free == isset(freemap, uint32_t(f))) continue;
        ++reports;
        if (want_free) fault("cg %d: fragment %d is marked in use but nothing owns it", g, base + f);
        else if (metadata(base + f)) fault("cg %d: metadata fragment %d is marked free", g, base + f);
        else fault("cg %d: fragment %d of an inode is marked free", g, base + f);
    }
    // Bits beyond a short last group stand for fragments that do not exist and must be clear. One
    // report is enough for the group.
    for (int32_t f = n; f < fs->fs_fpg; ++f)
        if (isset(freemap, uint32_t(f))) {
            fault("cg %d: free map bit %d past the group's end", g, f);
            break;
        }

    csum want{};
    int32_t frsum[MAXFRAG + 1] = {};
    // Both tables are shared between groups and must start from zero for each.
    __builtin_memset(btot_, 0, size_t(fs->fs_cpg) * sizeof(int32_t));
    __builtin_memset(brot_, 0, size_t(fs->fs_cpg) * size_t(fs->fs_nrpos) * sizeof(int32_t));
    const bool clusters = fs->fs_contigsumsize > 0;
    const uint8_t* cmap = clusters ? cg_clustersfree(c) : nullptr;
    int32_t cluster_sum[FS_MAXCONTIG + 1] = {};
    int32_t run = 0;
    bool cluster_reported = false;
    for (int32_t b = 0; b < n; b += fs->fs_frag) {
        uint32_t bits = 0;
        const int32_t len = min32(fs->fs_frag, n - b);
        for (int32_t i = 0; i < len; ++i)
            if (!bit(used_, uint64_t(base + b + i))) bits |= 1u << i;
        // With 8 fragments to a block, all free means bits is 255. A block cut short by the
        // group's end never counts as a free block.
        const bool block_free = len == fs->fs_frag && bits == (1u << fs->fs_frag) - 1;
        if (block_free) {
            want.cs_nbfree++;
            // The fragment is turned into sectors, then divided by the sectors per cylinder:
            // fragment 1024 at 2 sectors each, with 512 per cylinder, is in cylinder 4.
            const int32_t cyl = (b << fs->fs_fsbtodb) / fs->fs_spc;
            btot_[cyl]++;
            brot_[cyl * fs->fs_nrpos + cbtorpos(fs, b)]++;
        } else {
            // Free fragments are counted only in blocks that are not wholly free: 3 free of 8 add
            // 3 here, while 8 free of 8 add one block above and nothing here.
            for (int32_t i = 0; i < len; ++i) want.cs_nffree += (bits >> i) & 1;
            // A block cut short by the group's end has its runs counted too.
            count_runs(bits, fs->fs_frag, frsum);
        }
        if (!clusters) continue;
        const uint32_t blk = uint32_t(b / fs->fs_frag);
        // Judged against the block's real state from the inodes. A single report per group keeps
        // one shifted map from filling the list.
        if (len == fs->fs_frag && block_free != isset(cmap, blk) && !cluster_reported) {
            fault("cg %d: cluster map bit of block %u is %d, the free map says %d", g, blk, int(isset(cmap, blk)),
                  int(block_free));
            cluster_reported = true;
        }
        // Adjacent free blocks form a cluster. Its length is counted when it ends, and longer ones
        // go under the maximum: with fs_contigsumsize 7, a run of 10 adds to entry 7.
        if (block_free) {
            ++run;
        } else if (run) {
            cluster_sum[run < fs->fs_contigsumsize ? run : fs->fs_contigsumsize]++;
            run = 0;
        }
    }
    // A cluster that reaches the end of the group is not closed inside the loop.
    if (run) cluster_sum[run < fs->fs_contigsumsize ? run : fs->fs_contigsumsize]++;
    const uint8_t* iused = cg_inosused(c);
    reports = 0;
    for (int32_t i = 0; i < fs->fs_ipg; ++i) {
        const uint32_t ino = uint32_t(g) * uint32_t(fs->fs_ipg) + uint32_t(i);
        // Inodes below ROOTINO count as in use although no mode says so.
        const bool in_use = ino < ROOTINO || mode_[ino] != 0;
        if (!in_use) want.cs_nifree++;
        if (mode_[ino] != 0 && (mode_[ino] & IFMT) == IFDIR) want.cs_ndir++;
        // The report counter moves only on a mismatch, because the left side is evaluated first.
        // The text gives the map's view, the opposite of in_use.
        if (in_use != isset(iused, uint32_t(i)) && reports++ < max_map_reports)
            fault("cg %d: inode %u is %s in the inode map", g, ino, in_use ? "free" : "in use");
    }

    struct counter { const char* name; int32_t want, cgv, sumv; };
    const csum* summary = summary_ + g;
    const counter counts[] = {
        {"free block count", want.cs_nbfree, c->cg_cs.cs_nbfree, summary->cs_nbfree},
        {"free fragment count", want.cs_nffree, c->cg_cs.cs_nffree, summary->cs_nffree},
        {"free inode count", want.cs_nifree, c->cg_cs.cs_nifree, summary->cs_nifree},
        {"directory count", want.cs_ndir, c->cg_cs.cs_ndir, summary->cs_ndir},
    };
    // The same count is stored twice, in the group block and in the summary array. Each copy is
    // compared with the computed value, so the message shows which one is off.
    for (const counter& k : counts) {
        if (k.cgv != k.want) fault("cg %d: %s %d, the maps give %d", g, k.name, k.cgv, k.want);
        if (k.sumv != k.want) fault("summary entry of cg %d: %s %d, the maps give %d", g, k.name, k.sumv, k.want);
    }
    // Sums the computed values and not the stored ones, so a wrong group counter does not spread
    // to the superblock comparison in run.
    total_.cs_nbfree += want.cs_nbfree;
    total_.cs_nffree += want.cs_nffree;
    total_.cs_nifree += want.cs_nifree;
    total_.cs_ndir += want.cs_ndir;

    // Runs have lengths from 1 to fs_frag - 1, as a full block is counted elsewhere; the remaining
    // entries must be zero.
    for (int32_t s = 0; s < int32_t(MAXFRAG); ++s) {
        const int32_t w = (s >= 1 && s < fs->fs_frag) ? frsum[s] : 0;
        if (c->cg_frsum[s] != w)
            fault("cg %d: fragment runs of length %d counted %d, the map has %d", g, s, c->cg_frsum[s], w);
    }
    const int32_t* cbtot = cg_blktot(c);
    for (int32_t cyl = 0; cyl < fs->fs_cpg; ++cyl) {
        if (cbtot[cyl] != btot_[cyl])
            fault("cg %d: cylinder %d free blocks %d, the map has %d", g, cyl, cbtot[cyl], btot_[cyl]);
        const int16_t* rot = cg_blks(fs, c, cyl);
        for (int32_t r = 0; r < fs->fs_nrpos; ++r)
            if (rot[r] != brot_[cyl * fs->fs_nrpos + r])
                fault("cg %d: cylinder %d position %d free blocks %d, the map has %d", g, cyl, r, rot[r],
                      brot_[cyl * fs->fs_nrpos + r]);
    }
    if (clusters) {
        const int32_t* have = cg_clustersum(c);
        // Entry 0 is left out, since no cluster has length 0.
        for (int32_t l = 1; l <= fs->fs_contigsumsize; ++l)
            if (have[l] != cluster_sum[l])
                fault("cg %d: clusters of length %d counted %d, the map has %d", g, l, have[l], cluster_sum[l]);
    }
}

// Each step relies on the ones before: checked fields give the buffer sizes, checked offsets let
// the maps be read, claims feed the tree walk and the group maps, and those give the totals. An
// unusable verdict means the check stopped early.
ffs_check_verdict checker::run(ffs_check_totals* totals) {
    // Used on each way out, so the caller's totals are filled in even after an early stop, with
    // zeros for what was not reached. A clean verdict becomes faulty here if anything was
    // reported.
    auto finish = [&](ffs_check_verdict v) {
        *totals = {faults_, files_, directories_, total_.cs_nbfree, total_.cs_nffree,
                   int64_t(total_.cs_nbfree) * fs_.fs_frag + total_.cs_nffree, fs_.fs_dsize};
        if (v == ffs_check_verdict::clean && faults_ != 0) v = ffs_check_verdict::faulty;
        return v;
    };
    if (!check_superblock() || !allocate()) return finish(ffs_check_verdict::unusable);
    bool layout_ok = true;
    // The call stands before \"&& layout_ok\", so the remaining groups are still examined after a
    // bad one.
    for (int32_t g = 0; g < fs->fs_ncg; ++g) layout_ok = check_group_layout(g) && layout_ok;
    if (!layout_ok) return finish(ffs_check_verdict::unusable);
    if (!read_frags(fs->fs_csaddr, summary_, size_t(fragroundup(fs, fs->fs_cssize))))
        return finish(ffs_check_verdict::unusable);

    // Metadata is marked before any inode claims, so a block address pointing into it shows up as
    // a double allocation. The test against fs_size stops at the end of a short last group.
    for (int32_t g = 0; g < fs->fs_ncg; ++g) {
        const int32_t from = g == 0 ? 0 : cgsblock(fs, g);
        for (int32_t f = from; f < cgdmin(fs, g) && f < fs->fs_size; ++f) set_bit(used_, uint64_t(f));
    }
    for (int64_t f = 0; f < numfrags(fs, fragroundup(fs, fs->fs_cssize)); ++f) set_bit(used_, uint64_t(fs->fs_csaddr + f));
    dir_bytes_left_ = int64_t(fs->fs_size) * fs->fs_fsize;
    if (!claim_inodes()) return finish(ffs_check_verdict::unusable);
    // Must come between the first claims and check_group_maps, as it clears and refills the map
    // both use.
    name_first_owners();

    if ((mode_[ROOTINO] & IFMT) != IFDIR) fault("root inode %u is not a directory", ROOTINO);
    else check_tree();
    // Only after the walk are ino_reached and refs_ complete. An inode named solely by a directory
    // that is itself unreachable is therefore reported here as well.
    for (uint32_t ino = ROOTINO; ino < ninodes_; ++ino) {
        if (mode_[ino] == 0) continue;
        if (!(state_[ino] & ino_reached)) fault("inode %u is allocated but in no directory", ino);
        if (nlink_[ino] != refs_[ino])
            fault("inode %u: link count %d, directory entries give %d", ino, nlink_[ino], refs_[ino]);
    }
    for (int32_t g = 0; g < fs->fs_ncg; ++g) check_group_maps(g);
    struct counter { const char* name; int32_t have, want; };
    const counter sums[] = {
        {"free block count", fs->fs_cstotal.cs_nbfree, total_.cs_nbfree},
        {"free fragment count", fs->fs_cstotal.cs_nffree, total_.cs_nffree},
        {"free inode count", fs->fs_cstotal.cs_nifree, total_.cs_nifree},
        {"directory count", fs->fs_cstotal.cs_ndir, total_.cs_ndir},
    };
    // total_ is complete only once check_group_maps has run for the last group.
    for (const counter& k : sums)
        if (k.have != k.want) fault("superblock totals: %s %d, the maps give %d", k.name, k.have, k.want);
    return finish(ffs_check_verdict::clean);
}

}  // namespace

ffs_check_verdict ffs_check(const ffs_check_ops& ops, const ffs_check_device& dev, ffs_check_totals* totals) {
    // The destructor releases the buffers on return; the totals have been copied out by then.
    checker c(ops, dev);
    return c.run(totals);
}
