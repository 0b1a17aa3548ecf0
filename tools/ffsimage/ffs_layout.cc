// The one-group FFS layout shared by the image builder and newfs.
//
// Geometry: the caller's disk shape (the root image a floppy's, a disk its label's); the
// group's cylinders are rounded up to whole blocks, so fs_fpg is both a whole number of blocks and exactly fs_cpg
// cylinders. The group block comes at the first block past the superblock, then the inode
// blocks, then the summary and the data.
#include "tools/ffsimage/ffs_layout.h"

#include "fs/ffs/ffs_subr.h"
#include "ufs/dinode.h"

namespace {

constexpr int32_t geom_rps = 60;
constexpr int32_t layout_maxcontig = 16;
constexpr int32_t layout_minfree = 5;

constexpr int64_t round_up_to(int64_t v, int64_t align) { return (v + align - 1) / align * align; }
constexpr int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }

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
    if (p.bytes / static_cast<uint64_t>(fsize) > 0x7fffffff) return fail("too large");
    if (p.nsect <= 0 || p.ntrak <= 0 || p.nsect > 4096 || p.ntrak > 4096)
        return fail("the disk's shape needs 1 to 4096 sectors a track and tracks a cylinder");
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

    fs.fs_nsect = p.nsect;
    fs.fs_npsect = p.nsect;
    fs.fs_ntrak = p.ntrak;
    fs.fs_spc = p.nsect * p.ntrak;
    int64_t sectors = static_cast<int64_t>(p.bytes / DEV_BSIZE);
    int32_t block_sectors = fs.fs_nspf * fs.fs_frag;
    int32_t cyl_step = block_sectors / gcd32(fs.fs_spc, block_sectors);
    fs.fs_ncyl = static_cast<int32_t>((sectors + fs.fs_spc - 1) / fs.fs_spc);
    fs.fs_cpg = static_cast<int32_t>(round_up_to(fs.fs_ncyl, cyl_step));
    fs.fs_fpg = static_cast<int32_t>(int64_t(fs.fs_cpg) * fs.fs_spc / fs.fs_nspf);
    fs.fs_ncg = 1;
    fs.fs_rps = geom_rps;
    fs.fs_interleave = 1;
    fs.fs_trackskew = 0;
    fs.fs_rotdelay = 0;
    fs.fs_cgoffset = 0;
    fs.fs_cgmask = -1;

    // (For fragments above 8192 bytes the superblock shares fragment 0 with the boot area.)
    fs.fs_sblkno = static_cast<int32_t>(SBOFF) / fsize;
    fs.fs_cblkno = static_cast<int32_t>(round_up_to((SBOFF + SBSIZE + fsize - 1) / fsize, fs.fs_frag));
    fs.fs_iblkno = fs.fs_cblkno + fs.fs_frag;
    int64_t ipg = round_up_to(p.ipg > 0 ? p.ipg : 1, fs.fs_inopb);
    if (ipg / fs.fs_inopb >= fs.fs_size / fs.fs_frag) return fail("no room for data: too many inodes");
    fs.fs_ipg = static_cast<int32_t>(ipg);
    fs.fs_dblkno = fs.fs_iblkno + fs.fs_ipg / fs.fs_inopb * fs.fs_frag;
    fs.fs_csaddr = cgdmin(&fs, 0);
    fs.fs_cssize = static_cast<int32_t>(fragroundup(&fs, fs.fs_ncg * int64_t(sizeof(csum))));
    fs.fs_dsize = fs.fs_size - fs.fs_sblkno - fs.fs_ncg * (fs.fs_dblkno - fs.fs_sblkno) -
                  static_cast<int32_t>(numfrags(&fs, fs.fs_cssize));
    if (fs.fs_dblkno + numfrags(&fs, fs.fs_cssize) >= fs.fs_size)
        return fail("no room for data: too many inodes");
    int32_t group_blocks = fragstoblks(&fs, fs.fs_fpg);

    fs.fs_minfree = layout_minfree;
    fs.fs_optim = FS_OPTSPACE;
    fs.fs_maxcontig = min32(layout_maxcontig, group_blocks);
    fs.fs_maxbpg = fs.fs_nindir;
    fs.fs_contigsumsize = min32(fs.fs_maxcontig, int32_t(FS_MAXCONTIG));
    fs.fs_maxsymlinklen = static_cast<int32_t>(MAXSYMLINKLEN);
    fs.fs_inodefmt = FS_44INODEFMT;
    fs.fs_maxfilesize = ffs_maxfilesize(&fs);
    fs.fs_postblformat = FS_DYNAMICPOSTBLFMT;
    fs.fs_nrpos = 1;
    fs.fs_cpc = 0;                             // no rotational tables
    fs.fs_postbloff = offsetof(fs_superblock, fs_space);
    fs.fs_rotbloff = fs.fs_postbloff;
    fs.fs_sbsize = static_cast<int32_t>(round_up_to(sizeof(fs_superblock), DEV_BSIZE));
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
    off += (ipg + 7) / 8;
    c.cg_freeoff = static_cast<int32_t>(off);
    off += (int64_t(fs.fs_fpg) + 7) / 8;
    off = round_up_to(off, 4);
    c.cg_clustersumoff = static_cast<int32_t>(off);
    off += int64_t(fs.fs_contigsumsize + 1) * int64_t(sizeof(int32_t));
    c.cg_clusteroff = static_cast<int32_t>(off);
    off += (int64_t(fragstoblks(&fs, fs.fs_fpg)) + 7) / 8;
    c.cg_nextfreeoff = static_cast<int32_t>(off);
    if (off > bsize) return fail("the group block would be larger than a block: make the file system smaller or the block larger");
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

csum ffs_layout_group(fs_superblock* fs, const cg* tmpl, int32_t time, const uint8_t* used,
                      const uint16_t* modes, uint32_t nmodes, uint8_t* block) {
    __builtin_memset(block, 0, static_cast<size_t>(fs->fs_bsize));
    cg* c = reinterpret_cast<cg*>(block);
    *c = *tmpl;
    c->cg_magic = CG_MAGIC;
    c->cg_time = time;
    c->cg_cgx = 0;
    int32_t frags_in_group = fs->fs_size - cgbase(fs, 0);
    if (frags_in_group > fs->fs_fpg) frags_in_group = fs->fs_fpg;
    c->cg_ndblk = frags_in_group;
    c->cg_ncyl = static_cast<int16_t>((int64_t(frags_in_group) * fs->fs_nspf + fs->fs_spc - 1) / fs->fs_spc);
    c->cg_niblk = static_cast<int16_t>(fs->fs_ipg / fs->fs_inopb);
    c->cg_nclusterblks = fragstoblks(fs, frags_in_group);

    uint8_t* inosused = cg_inosused(c);
    for (uint32_t ino = 0; ino < static_cast<uint32_t>(fs->fs_ipg); ++ino) {
        uint16_t mode = ino < nmodes ? modes[ino] : 0;
        if (ino < ROOTINO || mode != 0) setbit(inosused, ino);
        else c->cg_cs.cs_nifree++;
        if ((mode & IFMT) == IFDIR) c->cg_cs.cs_ndir++;
    }
    uint8_t* freemap = cg_blksfree(c);
    for (int32_t f = 0; f < frags_in_group; ++f)
        if (!used[f]) setbit(freemap, static_cast<uint32_t>(f));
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
    fs->fs_cstotal = c->cg_cs;
    return c->cg_cs;
}
