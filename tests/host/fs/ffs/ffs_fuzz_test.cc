// Damaged and hostile FFS images: a small image with directories, a file with an indirect
// block, symbolic links and device nodes is changed in its superblock, group block, inodes,
// directory blocks and indirect block (chosen fields set to boundary values, and random
// bytes), then mounted and used the way programs use it: every name looked up, every
// directory read, every file read to its end, every link read, a little written, a file and
// a directory made and removed, a directory and a file moved and back, and the file system
// unmounted (every fourth image read-only). Each step may fail; none may crash, panic,
// overrun a buffer (the sanitizer build shows that) or fail to return. The corruptions that
// once did are kept as named cases below the seeded run.
//
// Exploring: FFS_FUZZ_FIRST and FFS_FUZZ_SEEDS choose other seeds (run one seed a process to
// go on past a panic), FFS_FUZZ_VERBOSE prints each seed's corruption.

// Before the kernel headers, which rename some of the C library's names.
#include <algorithm>
#include <random>

#include "tests/host/fs/ffs/ffs_vnops_fixture.h"

#include "fs/vfs/namei.h"
#include "fs/vfs/vnode_if.h"
#include "ufs/dir.h"

namespace {

using ffs_fixture::entry_kind;
using ffs_fixture::make;
using ffs_fixture::pattern;

std::vector<ffsimage::entry> fuzz_entries() {
    std::vector<ffsimage::entry> v = {
        make(entry_kind::dir, "/", 0755),
        make(entry_kind::dir, "/d", 0755),
        make(entry_kind::dir, "/d/sub", 0755),
        make(entry_kind::dir, "/dev", 0755),
        make(entry_kind::file, "/d/small", 0644, pattern(300, 1)),
        make(entry_kind::file, "/d/tail", 0644, pattern(4096 + 700, 2)),
        make(entry_kind::file, "/d/sub/long", 0644, pattern(4096 * 20 + 123, 3)),
        make(entry_kind::symlink, "/d/short", 0755, "small"),
        make(entry_kind::symlink, "/d/up", 0755, "../d/sub/long"),
        make(entry_kind::symlink, "/d/longlink", 0755, "/d/" + std::string(70, 'y')),
        make(entry_kind::symlink, "/loop", 0755, "/loop"),
        make(entry_kind::chr, "/dev/tty0", 0600, "", 0, 0),
        make(entry_kind::blk, "/dev/md0a", 0640, "", 17, 0),
        make(entry_kind::fifo, "/dev/fifo", 0644),
    };
    // Enough names for the directory to span several chunks.
    for (int i = 0; i < 40; ++i)
        v.push_back(make(entry_kind::file, "/d/sub/name-of-some-length-" + std::to_string(i), 0644,
                         pattern(size_t(i * 37), i)));
    return v;
}

ffsimage::options fuzz_options() {
    ffsimage::options o;
    o.image_bytes = 512 * 1024;
    return o;
}

// Where the metadata of the pristine image lies, found by reading it.
struct region {
    const char* what;
    size_t start, len;
};
struct field {
    const char* what;
    size_t off;
    int width;
};

// Boundary values that metadata checks tend to miss.
constexpr int64_t boundary_values[] = {
    0, 1, -1, 2, 3, 7, 8, 12, 13, 64, 255, 256, 511, 512, 4095, 4096, 4097, 65535, 65536,
    0x7fff, 0x8000, 0x7fffffff, int64_t(0x80000000u), int64_t(0xffff0000u), 0x40000000,
};

struct layout {
    std::vector<region> regions;
    std::vector<field> fields;
    // The same, grouped by kind of metadata, so that the few superblock and group fields
    // are chosen as often as the many inode fields.
    std::map<std::string, std::vector<size_t>> region_kinds, field_kinds;
    void group_kinds() {
        for (size_t i = 0; i < regions.size(); ++i) region_kinds[regions[i].what].push_back(i);
        for (size_t i = 0; i < fields.size(); ++i) {
            const std::string w = fields[i].what;
            field_kinds[w.substr(0, w.find('_'))].push_back(i);
        }
    }
};

template <class T>
const T& pick(const std::vector<T>& all, const std::map<std::string, std::vector<size_t>>& kinds,
              std::mt19937& rng) {
    auto kind = kinds.begin();
    std::advance(kind, rng() % kinds.size());
    return all[kind->second[rng() % kind->second.size()]];
}

layout find_layout(std::vector<uint8_t>& img) {
    ffs_fixture::reader rd{img};
    fs_superblock* fs = rd.fs();
    layout l;
    l.regions.push_back({"superblock", SBOFF, size_t(fs->fs_sbsize)});
    const size_t cgat = size_t(cgtod(fs, 0)) * size_t(fs->fs_fsize);
    l.regions.push_back({"group", cgat, size_t(fs->fs_cgsize)});
    l.regions.push_back({"summary", size_t(fs->fs_csaddr) * size_t(fs->fs_fsize), size_t(fs->fs_cssize)});
#define SBF(name, w) l.fields.push_back({#name, SBOFF + offsetof(fs_superblock, name), w})
    SBF(fs_sblkno, 4); SBF(fs_cblkno, 4); SBF(fs_iblkno, 4); SBF(fs_dblkno, 4);
    SBF(fs_cgoffset, 4); SBF(fs_cgmask, 4); SBF(fs_size, 4); SBF(fs_dsize, 4); SBF(fs_ncg, 4);
    SBF(fs_bsize, 4); SBF(fs_fsize, 4); SBF(fs_frag, 4); SBF(fs_minfree, 4); SBF(fs_bmask, 4);
    SBF(fs_fmask, 4); SBF(fs_bshift, 4); SBF(fs_fshift, 4); SBF(fs_maxcontig, 4);
    SBF(fs_maxbpg, 4); SBF(fs_fragshift, 4); SBF(fs_fsbtodb, 4); SBF(fs_sbsize, 4);
    SBF(fs_nindir, 4); SBF(fs_inopb, 4); SBF(fs_nspf, 4); SBF(fs_csaddr, 4); SBF(fs_cssize, 4);
    SBF(fs_cgsize, 4); SBF(fs_nsect, 4); SBF(fs_spc, 4); SBF(fs_ncyl, 4); SBF(fs_cpg, 4);
    SBF(fs_ipg, 4); SBF(fs_fpg, 4); SBF(fs_cstotal.cs_nbfree, 4); SBF(fs_cstotal.cs_nifree, 4);
    SBF(fs_cstotal.cs_nffree, 4); SBF(fs_cstotal.cs_ndir, 4); SBF(fs_clean, 1); SBF(fs_flags, 1);
    SBF(fs_cpc, 4); SBF(fs_contigsumsize, 4); SBF(fs_maxsymlinklen, 4); SBF(fs_inodefmt, 4);
    SBF(fs_maxfilesize, 8); SBF(fs_qbmask, 8); SBF(fs_qfmask, 8); SBF(fs_nrpos, 4);
    SBF(fs_postbloff, 4); SBF(fs_rotbloff, 4); SBF(fs_postblformat, 4);
#undef SBF
#define CGF(name, w) l.fields.push_back({#name, cgat + offsetof(cg, name), w})
    CGF(cg_magic, 4); CGF(cg_cgx, 4); CGF(cg_ncyl, 2); CGF(cg_niblk, 2); CGF(cg_ndblk, 4);
    CGF(cg_rotor, 4); CGF(cg_frotor, 4); CGF(cg_irotor, 4); CGF(cg_frsum[1], 4);
    CGF(cg_frsum[7], 4); CGF(cg_btotoff, 4); CGF(cg_boff, 4); CGF(cg_iusedoff, 4);
    CGF(cg_freeoff, 4); CGF(cg_nextfreeoff, 4); CGF(cg_clustersumoff, 4); CGF(cg_clusteroff, 4);
    CGF(cg_nclusterblks, 4); CGF(cg_cs.cs_nbfree, 4); CGF(cg_cs.cs_nifree, 4);
    CGF(cg_cs.cs_nffree, 4); CGF(cg_cs.cs_ndir, 4);
#undef CGF
    // Every inode in use, its fields, and the blocks of its directories and indirect blocks.
    const uint32_t ninodes = uint32_t(fs->fs_ncg) * uint32_t(fs->fs_ipg);
    for (uint32_t ino = ROOTINO; ino < ninodes; ++ino) {
        dinode* di = rd.inode(ino);
        if (di->di_mode == 0) continue;
        const size_t at = size_t(reinterpret_cast<uint8_t*>(di) - img.data());
        l.regions.push_back({"inode", at, DINODE_SIZE});
#define DIF(name, w) l.fields.push_back({#name, at + offsetof(dinode, name), w})
        DIF(di_mode, 2); DIF(di_nlink, 2); DIF(di_size, 8); DIF(di_db[0], 4); DIF(di_db[1], 4);
        DIF(di_db[11], 4); DIF(di_ib[0], 4); DIF(di_ib[1], 4); DIF(di_blocks, 4);
        DIF(di_flags, 4); DIF(di_gen, 4);
#undef DIF
        const uint16_t type = di->di_mode & IFMT;
        if (type == IFDIR)
            for (int b = 0; b < int(NDADDR) && di->di_db[b] != 0; ++b)
                l.regions.push_back({"directory", size_t(di->di_db[b]) * size_t(fs->fs_fsize),
                                     size_t(blksize(fs, di->di_size, b))});
        if (di->di_ib[0] != 0) {
            const size_t ib = size_t(di->di_ib[0]) * size_t(fs->fs_fsize);
            l.regions.push_back({"indirect", ib, size_t(fs->fs_bsize)});
            for (int k : {0, 1, 7, 1023}) l.fields.push_back({"indirect entry", ib + 4 * size_t(k), 4});
        }
    }
    // The fields of the directory entries themselves.
    for (const region& r : std::vector<region>(l.regions)) {
        if (std::string(r.what) != "directory") continue;
        for (size_t off = 0; off + 8 <= r.len;) {
            const direct* d = reinterpret_cast<const direct*>(&img[r.start + off]);
            l.fields.push_back({"d_ino", r.start + off, 4});
            l.fields.push_back({"d_reclen", r.start + off + 4, 2});
            l.fields.push_back({"d_type", r.start + off + 6, 1});
            l.fields.push_back({"d_namlen", r.start + off + 7, 1});
            if (d->d_reclen == 0) break;
            off += d->d_reclen;
        }
    }
    l.group_kinds();
    return l;
}

void put_value(std::vector<uint8_t>& img, size_t at, int width, int64_t v) {
    for (int i = 0; i < width && at + size_t(i) < img.size(); ++i) img[at + size_t(i)] = uint8_t(uint64_t(v) >> (8 * i));
}

// One seed's corruption: a few fields set to boundary values or near their old value, and
// a few random bytes inside one metadata region. Returns a description for failure messages.
std::string mutate(std::vector<uint8_t>& img, const layout& l, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string what;
    const int changes = 1 + int(rng() % 4);
    for (int c = 0; c < changes; ++c) {
        if (rng() % 3 != 0) {
            const field& f = pick(l.fields, l.field_kinds, rng);
            int64_t v;
            switch (rng() % 3) {
            case 0:
                // An entry naming another inode in use (a directory's ancestor, itself, a
                // file) makes loops and aliases in the tree.
                // An inode of another type reads its blocks as what they are not.
                if (std::string(f.what) == "d_ino" && rng() % 2 == 0) {
                    v = ROOTINO + int64_t(rng() % 12);
                } else if (std::string(f.what) == "di_mode" && rng() % 2 == 0) {
                    constexpr uint16_t types[] = {IFDIR, IFREG, IFLNK, IFCHR, IFBLK, IFIFO, IFSOCK, IFMT};
                    v = types[rng() % std::size(types)] | 0755;
                } else {
                    v = boundary_values[rng() % std::size(boundary_values)];
                }
                break;
            case 1: {
                int64_t old = 0;
                for (int i = f.width - 1; i >= 0; --i) old = (old << 8) | img[f.off + size_t(i)];
                v = old + int64_t(rng() % 9) - 4;
                break;
            }
            default: v = int64_t(rng()); break;
            }
            put_value(img, f.off, f.width, v);
            what += std::string(f.what) + "@" + std::to_string(f.off) + "=" + std::to_string(v) + " ";
        } else {
            const region& r = pick(l.regions, l.region_kinds, rng);
            const int n = 1 + int(rng() % 4);
            for (int i = 0; i < n; ++i) {
                const size_t at = r.start + rng() % std::max<size_t>(r.len, 1);
                if (at < img.size()) img[at] = uint8_t(rng());
                what += "byte@" + std::to_string(at) + "=" + std::to_string(img[at]) + " ";
            }
            what += std::string("(in ") + r.what + ") ";
        }
    }
    return what;
}

fs_superblock* fs_superblock_of(std::vector<uint8_t>& bytes) {
    return reinterpret_cast<fs_superblock*>(&bytes[SBOFF]);
}

struct ffs_fuzz : ffs_vnops {
    std::vector<uint8_t> pristine;
    layout places;
    // Bounds of one walk, so that a loop in the tree (a directory naming its ancestor under
    // another name) still ends.
    int nodes_left = 0;
    // Errors seen, for the summary: a corruption that no step notices is fine too.
    int failures = 0;

    void SetUp() override {
        ffs_vnops::SetUp();
        img = ffs_fixture::build(fuzz_entries(), fuzz_options());
        pristine = img;
        places = find_layout(img);
    }
    void note(int e) { failures += e != 0; }
    // Gives back what a modifying look-up found, without the operation.
    static void abort_lookup(nameidata& nd, bool leaf_locked) {
        (void)VOP_ABORTOP(nd.ni_dvp, &nd.ni_cnd);
        if (nd.ni_dvp == nd.ni_vp) vrele(nd.ni_dvp);
        else vput(nd.ni_dvp);
        if (leaf_locked) vput(nd.ni_vp);
        else vrele(nd.ni_vp);
    }

    void use_file(vnode* vp, const vattr& va) {
        std::string got;
        const int64_t size = std::min<int64_t>(int64_t(va.va_size), 256 * 1024);
        for (int64_t off = 0; off < size + 1;) {
            uint32_t resid = 0;
            int e = read(vp, off, 16384, &got, &resid);
            note(e);
            if (e != 0 || resid == 16384) break;
            off += 16384 - resid;
        }
        note(read(vp, int64_t(va.va_size) + 10, 100, &got));
        // The end of a file the disk calls large: its blocks through the deeper indirect
        // blocks.
        if (va.va_size > uint64_t(size)) note(read(vp, int64_t(va.va_size) - 100, 200, &got));
    }
    void use_link(vnode* vp) {
        std::string out(MAXPATHLEN, '\0');
        iovec iov = {out.data(), uint32_t(out.size())};
        uio u = {&iov, 1, 0, uint32_t(out.size()), UIO_SYSSPACE, UIO_READ, curproc};
        note(VOP_READLINK(vp, &u, &root));
    }
    void walk(const std::string& dir, int depth) {
        if (depth > 6 || --nodes_left < 0) return;
        nameidata nd;
        if (int e = namei_at(&nd, dir, LOOKUP, LOCKLEAF | FOLLOW); e != 0) return note(e);
        vnode* dvp = nd.ni_vp;
        std::vector<std::string> names;
        int64_t off = 0;
        for (int chunk = 0; chunk < 64 && dvp->v_type == VDIR; ++chunk) {
            std::string b(DIRBLKSIZ, '\0');
            iovec iov = {b.data(), uint32_t(b.size())};
            uio u = {&iov, 1, off, uint32_t(b.size()), UIO_SYSSPACE, UIO_READ, curproc};
            int eof = 0;
            if (int e = VOP_READDIR(dvp, &u, &root, &eof, nullptr, nullptr); e != 0) { note(e); break; }
            const uint32_t got = uint32_t(b.size()) - u.uio_resid;
            for (uint32_t at = 0; at + 8 <= got;) {
                const direct* d = reinterpret_cast<const direct*>(b.data() + at);
                // The chunks are handed out as the disk holds them: a damaged record ends
                // this reader's parse, as it would a program's.
                if (d->d_reclen < 8 || at + d->d_reclen > got) break;
                const size_t len = std::min<size_t>(d->d_namlen, d->d_reclen - 8);
                if (d->d_ino != 0) names.emplace_back(d->d_name, len);
                at += d->d_reclen;
            }
            if (eof || got == 0 || u.uio_offset <= off) break;
            off = u.uio_offset;
        }
        vput(dvp);
        for (const std::string& name : names) {
            if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
                continue;
            const std::string path = (dir == "/" ? "" : dir) + "/" + name;
            if (--nodes_left < 0) return;
            for (uint32_t follow : {0u, uint32_t(FOLLOW)}) {
                if (int e = namei_at(&nd, path, LOOKUP, LOCKLEAF | follow); e != 0) { note(e); continue; }
                vnode* vp = nd.ni_vp;
                vattr va = va_null;
                if (int e = VOP_GETATTR(vp, &va, &root, curproc); e != 0) note(e);
                else if (vp->v_type == VREG) use_file(vp, va);
                else if (vp->v_type == VLNK) use_link(vp);
                const bool descend = vp->v_type == VDIR && follow == 0 && name != "." && name != "..";
                vput(vp);
                if (descend) walk(path, depth + 1);
            }
        }
    }
    void write_a_little() {
        nameidata nd;
        for (const char* path : {"/d/small", "/d/sub/long"}) {
            if (int e = namei_at(&nd, path, LOOKUP, LOCKLEAF); e != 0) { note(e); continue; }
            if (nd.ni_vp->v_type == VREG) {
                note(write(nd.ni_vp, 100, pattern(5000, 9)));
                note(write(nd.ni_vp, 4096 * 13, pattern(100, 8)));
                note(write(nd.ni_vp, int64_t(4096) * (12 + 1024 + 5), pattern(100, 7)));
            }
            vput(nd.ni_vp);
        }
    }
    void make_and_remove(const std::string& path) {
        nameidata nd;
        if (int e = namei_at(&nd, path, CREATE, LOCKPARENT | LOCKLEAF | SAVENAME); e != 0) return note(e);
        if (nd.ni_vp != nullptr) {
            abort_lookup(nd, true);
        } else {
            vattr va = va_null;
            va.va_type = VREG;
            va.va_mode = 0644;
            if (int e = VOP_CREATE(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &va); e != 0) return note(e);
            note(write(nd.ni_vp, 0, pattern(6000, 5)));
            vput(nd.ni_vp);
        }
        if (int e = namei_at(&nd, path, DELETE, LOCKPARENT | LOCKLEAF); e != 0) return note(e);
        if (nd.ni_vp->v_type == VDIR) {
            abort_lookup(nd, true);
            return;
        }
        note(VOP_REMOVE(nd.ni_dvp, nd.ni_vp, &nd.ni_cnd));
    }
    // ---- For the fixed cases: the pristine image's inode of a path, and calls that must
    // return (a panic fails the case with its text).
    dinode* inode_of(const std::string& path) { return rd.inode(rd.lookup(path)); }
    int create(const std::string& path) {
        nameidata nd;
        if (int e = namei_at(&nd, path, CREATE, LOCKPARENT | LOCKLEAF | SAVENAME); e != 0) return e;
        EXPECT_EQ(nd.ni_vp, nullptr) << path << " exists";
        vattr va = va_null;
        va.va_type = VREG;
        va.va_mode = 0644;
        int e = VOP_CREATE(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &va);
        if (e == 0) vput(nd.ni_vp);
        return e;
    }
    void mount_root() { ASSERT_EQ(enter_root(false), 0); }
    // Runs fn; a panic inside it fails the case and ends it.
    bool survives(const char* what, const std::function<void()>& fn) {
        const size_t at = console_text().size();
        try {
            fn();
        } catch (const panic_exit&) {
            ADD_FAILURE() << what << ": panic: " << panic_text_since(at);
            return false;
        }
        return true;
    }
    bool printed(const std::string& text) { return console_text().find(text) != std::string::npos; }

    void mkdir_and_rmdir(const std::string& path) {
        nameidata nd;
        if (int e = namei_at(&nd, path, CREATE, LOCKPARENT); e != 0) return note(e);
        if (nd.ni_vp != nullptr) {
            abort_lookup(nd, false);
            return;
        }
        vattr va = va_null;
        va.va_type = VDIR;
        va.va_mode = 0755;
        if (int e = VOP_MKDIR(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &va); e != 0) return note(e);
        vput(nd.ni_vp);
        if (int e = namei_at(&nd, path, DELETE, LOCKPARENT | LOCKLEAF); e != 0) return note(e);
        if (nd.ni_vp->v_type != VDIR || nd.ni_dvp == nd.ni_vp) {
            abort_lookup(nd, true);
            return;
        }
        note(VOP_RMDIR(nd.ni_dvp, nd.ni_vp, &nd.ni_cnd));
    }

    // As the rename call does it, without its checks in front of the vnode operation.
    void rename(const std::string& from, const std::string& to) {
        nameidata fromnd, tond;
        if (int e = namei_at(&fromnd, from, DELETE, WANTPARENT | SAVESTART); e != 0) return note(e);
        int e = namei_at(&tond, to, RENAME, LOCKPARENT | LOCKLEAF | NOCACHE | SAVESTART);
        if (e != 0) {
            (void)VOP_ABORTOP(fromnd.ni_dvp, &fromnd.ni_cnd);
            vrele(fromnd.ni_dvp);
            vrele(fromnd.ni_vp);
        } else if (fromnd.ni_vp == tond.ni_dvp || fromnd.ni_vp == tond.ni_vp) {
            // The call refuses these before the operation.
            e = EINVAL;
            (void)VOP_ABORTOP(tond.ni_dvp, &tond.ni_cnd);
            if (tond.ni_dvp == tond.ni_vp) vrele(tond.ni_dvp);
            else vput(tond.ni_dvp);
            if (tond.ni_vp != nullptr) vput(tond.ni_vp);
            (void)VOP_ABORTOP(fromnd.ni_dvp, &fromnd.ni_cnd);
            vrele(fromnd.ni_dvp);
            vrele(fromnd.ni_vp);
            vrele(tond.ni_startdir);
            pnbuf_put(tond.ni_cnd.cn_pnbuf);
        } else {
            e = VOP_RENAME(fromnd.ni_dvp, fromnd.ni_vp, &fromnd.ni_cnd, tond.ni_dvp, tond.ni_vp, &tond.ni_cnd);
            vrele(tond.ni_startdir);
            pnbuf_put(tond.ni_cnd.cn_pnbuf);
        }
        vrele(fromnd.ni_startdir);
        pnbuf_put(fromnd.ni_cnd.cn_pnbuf);
        note(e);
    }

    // Mounts the current image and uses it; false when the run cannot go on (a panic).
    bool run_once(const std::string& what, bool ronly = false) {
        const size_t console_at = console_text().size();
        try {
            if (int e = enter_root(ronly); e != 0) {
                note(e);
                return true;
            }
            nodes_left = 200;
            walk("/", 0);
            write_a_little();
            make_and_remove("/d/new-file");
            make_and_remove("/new-at-top");
            mkdir_and_rmdir("/d/sub/new-dir");
            rename("/d/sub", "/dev/moved");
            rename("/dev/moved", "/d/sub");
            rename("/d/small", "/d/sub/small-moved");
            rename("/d/sub/small-moved", "/d/small");
            nodes_left = 60;
            walk("/d", 0);
            unmount_root(what);
        } catch (const panic_exit&) {
            ADD_FAILURE() << what << ": panic: " << panic_text_since(console_at);
            return false;
        }
        return true;
    }
};

// Seeds of the committed run; many more were run while the faults below were found.
constexpr uint32_t first_seed = 1, seeds = 300;

TEST_F(ffs_fuzz, damaged_images_give_errors_and_never_crash) {
    // A clean run first: the walk itself must be sound.
    ASSERT_TRUE(run_once("pristine image"));
    EXPECT_EQ(ffs_fixture::check(img), "");
    uint32_t from = first_seed, count = seeds;
    if (const char* s = getenv("FFS_FUZZ_FIRST")) from = uint32_t(atoi(s));
    if (const char* s = getenv("FFS_FUZZ_SEEDS")) count = uint32_t(atoi(s));
    for (uint32_t seed = from; seed < from + count; ++seed) {
        std::vector<uint8_t> bytes = pristine;
        const std::string what = "seed " + std::to_string(seed) + ": " + mutate(bytes, places, seed);
        if (getenv("FFS_FUZZ_VERBOSE")) fprintf(stderr, "%s\n", what.c_str());
        load(bytes);
        // Every fourth image read-only: damage is then only reported, never written to.
        if (!run_once(what, seed % 4 == 3)) break;
    }
}

// ---- Corruptions that once crashed the kernel, each with the step that met it.

// A file of 300 bytes whose inode also names a block for its second block: growing the
// file meets that block past the old end (the write fails). A write from the old end backs
// out, and the truncation back to 300 bytes frees the block with the size the old end gives
// such a block, 0; a write that replaced old bytes first keeps what it wrote and says so.
TEST_F(ffs_fuzz, a_stale_block_past_the_end_is_refused_when_the_write_backs_out) {
    struct stale_case { int64_t at; int error; uint64_t size; };
    const stale_case cases[] = {
        {300, EIO, 300},                   // nothing old replaced: backed out to the old size
        {100, 0, 4096},                    // old bytes replaced: a short write to the block's end
    };
    for (const stale_case& c : cases) {
        SCOPED_TRACE(c.at);
        img = pristine;
        inode_of("/d/small")->di_db[1] = inode_of("/d/tail")->di_db[0];
        load(std::vector<uint8_t>(img));
        survives("write", [&] {
            mount_root();
            vnode* vp = get("/d/small");
            EXPECT_EQ(write(vp, c.at, pattern(5000, 9)), c.error);
            EXPECT_EQ(VTOI(vp)->i_din.di_size, c.size);
            vput(vp);
            unmount_root();
        });
    }
}

// Fragment runs the disk names where no run can be: a last block of two fragments that
// starts at the last fragment of a block (the run would cross into the next block), and
// one past the end of the file system. Truncating frees such a run; growing the file moves
// it (its group's summary entry is looked at first).
TEST_F(ffs_fuzz, fragment_runs_that_cross_a_block_or_leave_the_file_system_are_refused) {
    struct run_case { const char* name; int32_t where; bool grow; };
    const int32_t frag = fs_superblock_of(pristine)->fs_frag;
    const int32_t size = fs_superblock_of(pristine)->fs_size;
    const int32_t tail1 = inode_of("/d/tail")->di_db[1];
    const run_case cases[] = {
        {"crossing a block, truncated", tail1 - tail1 % frag + frag - 1, false},
        {"crossing a block, grown", tail1 - tail1 % frag + frag - 1, true},
        {"past the end, grown", size + 100 * frag, true},
        {"far past the end, grown", 0x7ffffff0, true},
    };
    for (const run_case& c : cases) {
        std::vector<uint8_t> bytes = pristine;
        ffs_fixture::reader r{bytes};
        r.inode(r.lookup("/d/tail"))->di_db[1] = c.where;
        load(bytes);
        console_clear();
        survives(c.name, [&] {
            mount_root();
            vnode* vp = get("/d/tail");
            if (c.grow) {
                EXPECT_EQ(write(vp, 4096 + 700, pattern(600, 4)), EIO) << c.name;
            } else {
                vattr va = va_null;
                va.va_size = 0;
                EXPECT_EQ(VOP_SETATTR(vp, &va, &root, curproc), EIO) << c.name;
            }
            vput(vp);
            unmount_root();
        });
        EXPECT_TRUE(printed("bad block") || printed("outside the file system")) << c.name << ": "
                                                                             << console_text();
    }
}

// A file whose indirect block address is one fragment early: its entries are the bytes of
// the fragment before and of the real block, shifted, and name blocks that do not exist. A
// write through them is taken (delayed), its pages cannot be written back, and taking the
// vnode apart at unmount must give them and the indirect block's buffer up.
TEST_F(ffs_fuzz, data_that_cannot_be_written_back_is_given_up_when_the_vnode_goes) {
    inode_of("/d/sub/long")->di_ib[0] -= 1;
    load(std::vector<uint8_t>(img));
    survives("write and unmount", [&] {
        mount_root();
        vnode* vp = get("/d/sub/long");
        (void)write(vp, 4096 * 13, pattern(100, 8));
        vput(vp);
        unmount_root();
    });
}

// The group's inode map calls the directory's own inode free: a file made in it is given
// that inode number, which is in use and locked by the maker.
TEST_F(ffs_fuzz, an_inode_map_that_frees_the_parent_directory_gives_an_error) {
    ffs_fixture::reader r{img};
    const uint32_t dir = r.lookup("/d");
    clrbit(cg_inosused(r.group()), dir % uint32_t(r.fs()->fs_ipg));
    load(std::vector<uint8_t>(img));
    console_clear();
    survives("create", [&] {
        mount_root();
        EXPECT_EQ(create("/d/new"), EIO);
        EXPECT_TRUE(printed("ffs_valloc: dup alloc")) << console_text();
        EXPECT_EQ(create("/d/newer"), 0) << "the map now says the inode is in use";
        unmount_root();
    });
}

// Summary records the allocator adds to and divides by: out of their range the mount is
// refused. A summary array whose byte count is not a multiple of 4 is usable: the in-core
// arrays after it stay aligned.
TEST_F(ffs_fuzz, summary_counts_out_of_range_refuse_the_mount_and_an_odd_summary_size_does_not) {
    struct count_case { const char* name; size_t off; int32_t value; };
    const fs_superblock* f = fs_superblock_of(pristine);
    const size_t summary = size_t(f->fs_csaddr) * size_t(f->fs_fsize);
    const count_case cases[] = {
        {"total free fragments negative", SBOFF + offsetof(fs_superblock, fs_cstotal.cs_nffree), -2147483647},
        {"total free blocks beyond the groups'", SBOFF + offsetof(fs_superblock, fs_cstotal.cs_nbfree),
         f->fs_ncg * (f->fs_fpg / f->fs_frag) + 1},
        {"group free inodes beyond the group's", summary + offsetof(csum, cs_nifree), f->fs_ipg + 1},
        {"group directories negative", summary + offsetof(csum, cs_ndir), -1},
    };
    for (const count_case& c : cases) {
        std::vector<uint8_t> bytes = pristine;
        memcpy(&bytes[c.off], &c.value, 4);
        load(bytes);
        console_clear();
        EXPECT_EQ(mount_it(false), EINVAL) << c.name;
        EXPECT_TRUE(printed("summary")) << c.name << ": " << console_text();
        EXPECT_EQ(disk.opens, 0) << c.name;
    }
    std::vector<uint8_t> bytes = pristine;
    ASSERT_GT(f->fs_contigsumsize, 0);
    fs_superblock_of(bytes)->fs_cssize = int32_t(f->fs_ncg * sizeof(csum)) + 1;
    load(bytes);
    ASSERT_EQ(mount_it(true), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(VFSTOUFS(&mnt)->um_fs->fs_maxcluster) % 4, 0u);
    EXPECT_EQ(unmount_it(), 0);
}

// The largest block addresses in a file's first blocks, met when its written pages go
// back to the disk and when blocks are placed after them: the block map's search for a run
// of following blocks and the allocator's preference for the next block must not overflow
// (the sanitizer build checks). What the transfers give is the disk's business.
TEST_F(ffs_fuzz, the_largest_block_addresses_map_without_overflow) {
    dinode* di = inode_of("/d/tail");
    di->di_db[0] = INT32_MAX;
    di->di_db[1] = INT32_MAX;
    load(std::vector<uint8_t>(img));
    survives("write and unmount", [&] {
        mount_root();
        vnode* vp = get("/d/tail");
        (void)write(vp, 0, pattern(8192, 2));
        vput(vp);
        unmount_root();
    });
}

}  // namespace
