// The FFS layout shared by the image builder and newfs.
//
// Geometry: the caller's shape; a group is a whole number of cylinders that is also a whole
// number of blocks. A file system that one group block can map is one group of its
// cylinders rounded up to whole blocks; a larger one gets groups of the most cylinders one
// group block maps (or of the caller's count), the last group short. In every group the
// group block comes at the first block past the superblock's copy, then the inode blocks,
// then the data; group 0 has the boot area and the superblock before them and the summary
// array after them.
#include "tools/ffsimage/ffs_layout.h"

#include "fs/ffs/ffs_subr.h"
#include "ufs/dinode.h"
#include "ufs/dir.h"

namespace {

constexpr int32_t geom_rps = 60;
constexpr int32_t layout_maxcontig = 16;
constexpr int32_t layout_minfree = 5;
constexpr int64_t int32_max = 0x7fffffff;
constexpr int64_t max_cpg = 0x7fff;            // cg_ncyl is 16 bits

constexpr int64_t round_up_to(int64_t v, int64_t align) { return (v + align - 1) / align * align; }
constexpr int64_t div_up(int64_t v, int64_t d) { return (v + d - 1) / d; }
constexpr int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }
constexpr int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }

int32_t gcd32(int32_t a, int32_t b) {
    while (b != 0) {
        int32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

int log2_exact(int32_t v) {
    int s = 0;
    while (s < 31 && (1 << s) < v) ++s;
    return (1 << s) == v ? s : -1;
}

void put_text(char* why, size_t size, const char* text) {
    size_t i = 0;
    for (; i + 1 < size && text[i] != '\0'; ++i) why[i] = text[i];
    if (size != 0) why[i] = '\0';
}

struct why_buffer { char* text; size_t size; };

void record_why(void* arg, const char* fmt, va_list ap) {
    auto* w = static_cast<why_buffer*>(arg);
    __builtin_vsnprintf(w->text, w->size, fmt, ap);
}

// The groups of one choice of cylinders per group.
struct group_plan {
    int64_t cpg, fpg, ncg, ipg;
    int64_t size;                              // fragments, a short last group left out
    int32_t maxcontig, contigsumsize;
};

constexpr const char* too_many_inodes = "no room for data: too many inodes";
constexpr const char* block_too_small =
    "the group block would be larger than a block: make the groups smaller or the block larger";

// The bytes of a group block's fixed part and maps, in the order the template lays them out.
int64_t group_block_bytes(const group_plan& g, int32_t nrpos, int32_t frag) {
    int64_t off = offsetof(cg, cg_space);
    off += g.cpg * int64_t(sizeof(int32_t)) + g.cpg * nrpos * int64_t(sizeof(int16_t));
    off += div_up(g.ipg, 8) + div_up(g.fpg, 8);
    off = round_up_to(off, 4);
    off += int64_t(g.contigsumsize + 1) * int64_t(sizeof(int32_t)) + div_up(g.fpg / frag, 8);
    return off;
}

// Plans groups of cpg cylinders over fs (whose block, fragment, shape and fs_size are set):
// null, or why they do not work.
const char* plan_groups(const fs_superblock& fs, const ffs_layout_params& p, int64_t cpg, group_plan* out) {
    group_plan g{};
    g.cpg = cpg;
    g.fpg = cpg * fs.fs_spc / fs.fs_nspf;
    if (cpg > max_cpg || g.fpg > int32_max) return block_too_small;
    g.size = fs.fs_size;
    auto inodes_for = [&](int64_t ncg) {
        int64_t n = max64(p.inodes > 0 ? div_up(p.inodes, ncg) : 0, 1);
        if (p.density > 0) n = max64(n, g.fpg * fs.fs_fsize / p.density);
        return round_up_to(n, fs.fs_inopb);
    };
    auto data_start = [&](int64_t ipg) { return fs.fs_iblkno + ipg / fs.fs_inopb * fs.fs_frag; };
    g.ncg = div_up(g.size, g.fpg);
    g.ipg = inodes_for(g.ncg);
    // A last group without room for its metadata and a block of data is left out.
    if (g.ncg > 1 && g.size - (g.ncg - 1) * g.fpg < data_start(g.ipg) + fs.fs_frag) {
        --g.ncg;
        g.size = g.ncg * g.fpg;
        g.ipg = inodes_for(g.ncg);
    }
    if (g.ipg > int32_max || g.ipg * g.ncg > int32_max ||
        (g.ncg == 1 ? g.ipg / fs.fs_inopb >= g.size / fs.fs_frag : data_start(g.ipg) + fs.fs_frag > g.fpg))
        return too_many_inodes;
    g.maxcontig = int32_t(min64(layout_maxcontig, g.fpg / fs.fs_frag));
    g.contigsumsize = int32_t(min64(g.maxcontig, FS_MAXCONTIG));
    if (group_block_bytes(g, fs.fs_nrpos, fs.fs_frag) > fs.fs_bsize) return block_too_small;
    *out = g;
    return nullptr;
}

}  // namespace

const char* ffs_layout_geometry(const ffs_layout_params& p, fs_superblock* out, cg* tmpl,
                                char* why, size_t why_size) {
    auto fail = [&](const char* text) { put_text(why, why_size, text); return why; };
    int32_t bsize = p.bsize, fsize = p.fsize;
    int bshift = log2_exact(bsize), fshift = log2_exact(fsize);
    if (bshift < 12 || bshift > 16) return fail("block size must be a power of two, 4096 to 65536");
    if (fshift < 9 || fshift > bshift || bshift - fshift > 3)
        return fail("fragment size must be a power of two, 512 or more, 1/1 to 1/8 of the block");
    if (p.bytes % static_cast<uint64_t>(fsize) != 0 || p.bytes % DEV_BSIZE != 0)
        return fail("size is not a multiple of the fragment size");
    if (p.bytes > ffs_layout_max_bytes) return fail("too large: sector numbers would pass 31 bits");
    if (p.nsect <= 0 || p.ntrak <= 0 || p.nsect > 4096 || p.ntrak > 4096)
        return fail("the disk's shape needs 1 to 4096 sectors a track and tracks a cylinder");
    if (p.cpg < 0 || p.inodes < 0 || p.density < 0) return fail("negative group or inode counts");
    fs_superblock fs{};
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
    fs.fs_size = static_cast<int32_t>(p.bytes / static_cast<uint64_t>(fsize));
    fs.fs_nrpos = 1;

    fs.fs_nsect = p.nsect;
    fs.fs_npsect = p.nsect;
    fs.fs_ntrak = p.ntrak;
    fs.fs_spc = p.nsect * p.ntrak;
    int64_t sectors = static_cast<int64_t>(p.bytes / DEV_BSIZE);
    int32_t block_sectors = fs.fs_nspf * fs.fs_frag;
    int32_t cyl_step = block_sectors / gcd32(fs.fs_spc, block_sectors);
    int64_t ncyl = div_up(sectors, fs.fs_spc);

    // (For fragments above 8192 bytes the superblock shares fragment 0 with the boot area.)
    fs.fs_sblkno = static_cast<int32_t>(SBOFF) / fsize;
    fs.fs_cblkno = static_cast<int32_t>(round_up_to((SBOFF + SBSIZE + fsize - 1) / fsize, fs.fs_frag));
    fs.fs_iblkno = fs.fs_cblkno + fs.fs_frag;

    // One group when one group block maps the whole size; otherwise as many cylinders a group
    // as the caller asks for or one group block maps.
    group_plan g{};
    const int64_t whole = round_up_to(ncyl, cyl_step);
    const char* no = nullptr;
    if (p.cpg != 0 && p.cpg % cyl_step != 0) {
        char text[96];
        __builtin_snprintf(text, sizeof text, "cylinders per group must be a multiple of %d", cyl_step);
        return fail(text);
    }
    if (p.cpg == 0 || p.cpg >= whole) {
        no = plan_groups(fs, p, whole, &g);
        if (no == block_too_small && p.cpg == 0 && whole > cyl_step) {
            no = plan_groups(fs, p, cyl_step, &g);
            group_plan more{};
            for (int64_t cpg = 2 * cyl_step; no == nullptr && cpg < whole; cpg += cyl_step) {
                if (plan_groups(fs, p, cpg, &more) != nullptr) break;
                g = more;
            }
        }
    } else {
        no = plan_groups(fs, p, p.cpg, &g);
    }
    if (no != nullptr) return fail(no);
    fs.fs_size = static_cast<int32_t>(g.size);
    fs.fs_ncyl = static_cast<int32_t>(div_up(g.size * fs.fs_nspf, fs.fs_spc));
    fs.fs_cpg = static_cast<int32_t>(g.cpg);
    fs.fs_fpg = static_cast<int32_t>(g.fpg);
    fs.fs_ncg = static_cast<int32_t>(g.ncg);
    fs.fs_ipg = static_cast<int32_t>(g.ipg);
    fs.fs_rps = geom_rps;
    fs.fs_interleave = 1;
    fs.fs_trackskew = 0;
    fs.fs_rotdelay = 0;
    fs.fs_cgoffset = 0;
    fs.fs_cgmask = -1;
    fs.fs_dblkno = fs.fs_iblkno + fs.fs_ipg / fs.fs_inopb * fs.fs_frag;
    fs.fs_csaddr = cgdmin(&fs, 0);
    fs.fs_cssize = static_cast<int32_t>(fragroundup(&fs, fs.fs_ncg * int64_t(sizeof(csum))));
    const int32_t cs_frags = static_cast<int32_t>(numfrags(&fs, fs.fs_cssize));
    if (int64_t(fs.fs_dblkno) + cs_frags >= min64(fs.fs_size, fs.fs_fpg)) return fail(too_many_inodes);
    fs.fs_dsize = fs.fs_size - fs.fs_sblkno - fs.fs_ncg * (fs.fs_dblkno - fs.fs_sblkno) - cs_frags;

    fs.fs_minfree = layout_minfree;
    fs.fs_optim = FS_OPTSPACE;
    fs.fs_maxcontig = g.maxcontig;
    fs.fs_maxbpg = fs.fs_nindir;
    fs.fs_contigsumsize = g.contigsumsize;
    fs.fs_maxsymlinklen = static_cast<int32_t>(MAXSYMLINKLEN);
    fs.fs_inodefmt = FS_44INODEFMT;
    fs.fs_maxfilesize = ffs_maxfilesize(&fs);
    fs.fs_postblformat = FS_DYNAMICPOSTBLFMT;
    fs.fs_cpc = 0;                             // no rotational tables
    fs.fs_postbloff = offsetof(fs_superblock, fs_space);
    fs.fs_rotbloff = fs.fs_postbloff;
    // Whole fragments (up to the superblock's 8192 bytes): mounting writes back this many
    // bytes, and other systems' readers take the superblock in fragments.
    fs.fs_sbsize = static_cast<int32_t>(
        round_up_to(sizeof(fs_superblock), min64(max64(fsize, DEV_BSIZE), SBSIZE)));
    fs.fs_avgfilesize = 16384;
    fs.fs_avgfpdir = 64;
    fs.fs_clean = FS_ISCLEAN;
    fs.fs_time = p.time;
    fs.fs_magic = FS_MAGIC;

    // The group block's maps, in this order after the fixed part.
    cg c{};
    int64_t off = offsetof(cg, cg_space);
    c.cg_btotoff = static_cast<int32_t>(off);
    off += int64_t(fs.fs_cpg) * int64_t(sizeof(int32_t));
    c.cg_boff = static_cast<int32_t>(off);
    off += int64_t(fs.fs_cpg) * fs.fs_nrpos * int64_t(sizeof(int16_t));
    c.cg_iusedoff = static_cast<int32_t>(off);
    off += div_up(fs.fs_ipg, 8);
    c.cg_freeoff = static_cast<int32_t>(off);
    off += div_up(fs.fs_fpg, 8);
    off = round_up_to(off, 4);
    c.cg_clustersumoff = static_cast<int32_t>(off);
    off += int64_t(fs.fs_contigsumsize + 1) * int64_t(sizeof(int32_t));
    c.cg_clusteroff = static_cast<int32_t>(off);
    off += div_up(fragstoblks(&fs, fs.fs_fpg), 8);
    c.cg_nextfreeoff = static_cast<int32_t>(off);
    // The group block is read and written as whole fragments.
    fs.fs_cgsize = static_cast<int32_t>(fragroundup(&fs, off));
    // What mounting will check, so that nothing is built that the system refuses.
    char text[160] = "";
    why_buffer wb{text, sizeof text};
    const ffs_reporter reporter{&record_why, &wb};
    if (!ffs_sbcheck(&fs, &reporter)) {
        put_text(why, why_size, "unusable geometry: ");
        size_t n = 0;
        while (n < why_size && why[n] != '\0') ++n;
        if (n < why_size) put_text(why + n, why_size - n, text);
        return why;
    }
    *out = fs;
    *tmpl = c;
    return nullptr;
}

void ffs_layout_add(csum* total, const csum& cs) {
    total->cs_ndir += cs.cs_ndir;
    total->cs_nbfree += cs.cs_nbfree;
    total->cs_nifree += cs.cs_nifree;
    total->cs_nffree += cs.cs_nffree;
}

void ffs_layout_metadata(const fs_superblock* fs, int32_t g, int32_t* first, int32_t* end) {
    if (g == 0) {
        *first = 0;
        *end = ffs_layout_first_data(fs);
    } else {
        *first = fs->fs_sblkno;
        *end = fs->fs_dblkno;
    }
}

csum ffs_layout_group(const fs_superblock* fs, const cg* tmpl, int32_t g, int32_t time, const uint8_t* used,
                      const uint16_t* modes, uint32_t nmodes, uint8_t* block) {
    __builtin_memset(block, 0, static_cast<size_t>(fs->fs_bsize));
    cg* c = reinterpret_cast<cg*>(block);
    *c = *tmpl;
    c->cg_magic = CG_MAGIC;
    c->cg_time = time;
    c->cg_cgx = g;
    const int32_t frags_in_group = ffs_layout_group_frags(fs, g);
    c->cg_ndblk = frags_in_group;
    c->cg_ncyl = static_cast<int16_t>((int64_t(frags_in_group) * fs->fs_nspf + fs->fs_spc - 1) / fs->fs_spc);
    c->cg_niblk = static_cast<int16_t>(fs->fs_ipg / fs->fs_inopb);
    c->cg_nclusterblks = fragstoblks(fs, frags_in_group);

    uint8_t* inosused = cg_inosused(c);
    for (uint32_t i = 0; i < static_cast<uint32_t>(fs->fs_ipg); ++i) {
        const uint32_t ino = static_cast<uint32_t>(g) * static_cast<uint32_t>(fs->fs_ipg) + i;
        uint16_t mode = modes != nullptr && i < nmodes ? modes[i] : 0;
        if (ino < ROOTINO || mode != 0) setbit(inosused, i);
        else c->cg_cs.cs_nifree++;
        if ((mode & IFMT) == IFDIR) c->cg_cs.cs_ndir++;
    }
    int32_t meta_first, meta_end;
    ffs_layout_metadata(fs, g, &meta_first, &meta_end);
    uint8_t* freemap = cg_blksfree(c);
    for (int32_t f = 0; f < frags_in_group; ++f)
        if ((f < meta_first || f >= meta_end) && (used == nullptr || !used[f]))
            setbit(freemap, static_cast<uint32_t>(f));
    int32_t* btot = cg_blktot(c);
    uint8_t* clusters = cg_clustersfree(c);
    // A last block cut short by the group's end is never a free block, but its free
    // fragments count as fragments and as runs (its map bits past the end are clear).
    for (int32_t b = 0; b < frags_in_group; b += fs->fs_frag) {
        if (b + fs->fs_frag <= frags_in_group && ffs_isblock(fs, freemap, fragstoblks(fs, b))) {
            c->cg_cs.cs_nbfree++;
            int32_t cyl = cbtocylno(fs, b);
            btot[cyl]++;
            cg_blks(fs, c, cyl)[cbtorpos(fs, b)]++;
            setbit(clusters, static_cast<uint32_t>(fragstoblks(fs, b)));
        } else {
            uint32_t bits = blkmap(fs, freemap, static_cast<uint32_t>(b));
            for (int32_t i = 0; i < fs->fs_frag; ++i)
                if (bits & (1u << i)) c->cg_cs.cs_nffree++;
            ffs_fragacct(fs, bits, c->cg_frsum, 1);
        }
    }
    if (fs->fs_contigsumsize > 0) {
        int32_t* sum = cg_clustersum(c);
        int32_t run = 0;
        for (int32_t b = 0; b <= c->cg_nclusterblks; ++b) {
            if (b < c->cg_nclusterblks && isset(clusters, static_cast<uint32_t>(b))) {
                ++run;
            } else if (run) {
                sum[run < fs->fs_contigsumsize ? run : fs->fs_contigsumsize]++;
                run = 0;
            }
        }
    }
    return c->cg_cs;
}

void ffs_layout_root(const fs_superblock* fs, int32_t frag, dinode* root, uint8_t* dir) {
    __builtin_memset(dir, 0, static_cast<size_t>(fs->fs_fsize));
    direct d{};
    d.d_ino = ROOTINO;
    d.d_reclen = static_cast<uint16_t>(DIRSIZ(1));
    d.d_type = iftodt(IFDIR);
    d.d_namlen = 1;
    d.d_name[0] = '.';
    __builtin_memcpy(dir, &d, DIRSIZ(1));
    d.d_reclen = static_cast<uint16_t>(DIRBLKSIZ - DIRSIZ(1));
    d.d_namlen = 2;
    d.d_name[1] = '.';
    __builtin_memcpy(dir + DIRSIZ(1), &d, DIRSIZ(2));
    *root = dinode{};
    root->di_mode = IFDIR | 0755;
    root->di_nlink = 2;
    root->di_size = DIRBLKSIZ;
    root->di_atime = root->di_mtime = root->di_ctime = fs->fs_time;
    root->di_gen = 1;
    root->di_db[0] = frag;
    root->di_blocks = static_cast<int32_t>(numfrags(fs, blksize(fs, root->di_size, 0))) * fs->fs_nspf;
}
