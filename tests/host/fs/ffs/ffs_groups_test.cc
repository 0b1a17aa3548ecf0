// FFS over a file system of several cylinder groups, through the real vectors: top-level
// directories spread over the groups, files written until the disk is full take every group's
// blocks, and after removing them every group is free again; the image checks clean after
// each unmount, with each group's maps, counters and summary entry and the totals agreeing.
#include "tests/host/fs/ffs/ffs_vnops_fixture.h"

#include <set>

#include "fs/vfs/namei.h"
#include "fs/vfs/vnode_if.h"
#include "tools/ffsimage/ffs_layout.h"

namespace {

struct ffs_groups : ffs_vnops {
    void SetUp() override {
        ffs_vnops::SetUp();
        load(ffs_fixture::build({ffs_fixture::make(ffsimage::entry_kind::dir, "/", 0755)},
                                ffs_fixture::grouped_options()));
    }
    void mount_root() {
        ASSERT_EQ(enter_root(false), 0);
        EXPECT_EQ(ffs_statfs(&mnt, &mnt.mnt_stat, curproc), 0);
    }
    // The new directory's or file's inode number; its vnode (a file's) stays referenced in *vpp.
    ino_t make(const std::string& path, bool dir, vnode** vpp = nullptr) {
        nameidata nd;
        EXPECT_EQ(namei_at(&nd, path, CREATE, LOCKPARENT | (dir ? 0 : LOCKLEAF | SAVENAME)), 0) << path;
        EXPECT_EQ(nd.ni_vp, nullptr) << path;
        vattr va = va_null;
        va.va_type = dir ? VDIR : VREG;
        va.va_mode = dir ? 0755 : 0644;
        vnode* vp = nullptr;
        EXPECT_EQ(dir ? VOP_MKDIR(nd.ni_dvp, &vp, &nd.ni_cnd, &va) : VOP_CREATE(nd.ni_dvp, &vp, &nd.ni_cnd, &va), 0)
            << path;
        const ino_t ino = VTOI(vp)->i_number;
        if (vpp != nullptr) *vpp = vp;
        else vput(vp);
        return ino;
    }
    void remove(const std::string& path) {
        nameidata nd;
        ASSERT_EQ(namei_at(&nd, path, DELETE, LOCKPARENT | LOCKLEAF), 0) << path;
        ASSERT_EQ(VOP_REMOVE(nd.ni_dvp, nd.ni_vp, &nd.ni_cnd), 0) << path;
    }
    const cg* group(int32_t g) { return rd.group(g); }
};

// An empty file system of groups of 64 KiB (cylinders of 4 KiB, 16 a group) laid out as
// newfs does: 384 groups, whose summary takes two blocks.
std::vector<uint8_t> tiny_groups() {
    const ffs_layout_params p{.bytes = 24u << 20, .bsize = 4096, .fsize = 512, .nsect = 8, .ntrak = 1,
                              .cpg = 16, .inodes = 32, .density = 0, .time = 1767225600};
    fs_superblock fs;
    cg tmpl;
    char why[200];
    EXPECT_EQ(ffs_layout_geometry(p, &fs, &tmpl, why, sizeof why), nullptr) << why;
    std::vector<uint8_t> img(p.bytes, 0);
    auto at = [&](int32_t frag) { return &img[size_t(frag) * 512]; };
    const int32_t root_frag = ffs_layout_first_data(&fs);
    std::vector<uint8_t> used(size_t(fs.fs_fpg), 0);
    used[size_t(root_frag)] = 1;
    const uint16_t modes[] = {0, 0, IFDIR | 0755};
    for (int32_t g = 0; g < fs.fs_ncg; ++g) {
        csum cs = ffs_layout_group(&fs, &tmpl, g, fs.fs_time, g == 0 ? used.data() : nullptr,
                                   g == 0 ? modes : nullptr, g == 0 ? 3 : 0, at(cgtod(&fs, g)));
        memcpy(at(fs.fs_csaddr) + size_t(g) * sizeof cs, &cs, sizeof cs);
        ffs_layout_add(&fs.fs_cstotal, cs);
    }
    dinode root;
    ffs_layout_root(&fs, root_frag, &root, at(root_frag));
    memcpy(at(ino_to_fsba(&fs, ROOTINO)) + ino_to_fsbo(&fs, ROOTINO) * DINODE_SIZE, &root, sizeof root);
    memcpy(&img[SBOFF], &fs, sizeof fs);
    return img;
}

// The summary is read and written back a block at a time: a group past the first block of
// it keeps its counts through a mount that changes them.
TEST_F(ffs_groups, a_summary_of_several_blocks) {
    load(tiny_groups());
    ASSERT_EQ(sb()->fs_ncg, 384);
    ASSERT_GT(sb()->fs_cssize, sb()->fs_bsize);
    EXPECT_EQ(ffs_fixture::check(img), "");
    mount_root();
    // Directories spread over the groups; files in them take blocks there.
    std::set<int32_t> groups;
    for (int i = 0; i < 40; ++i) {
        const std::string dir = "/d" + std::to_string(i);
        groups.insert(ino_to_cg(fs(), uint32_t(make(dir, true))));
        vnode* vp = nullptr;
        make(dir + "/f", false, &vp);
        EXPECT_EQ(write(vp, 0, ffs_fixture::pattern(20000, i)), 0);
        vput(vp);
    }
    unmount_root();
    EXPECT_EQ(ffs_fixture::check(img), "");
    int32_t late = 0;
    for (int32_t g : groups) late += g >= sb()->fs_bsize / int32_t(sizeof(csum));
    EXPECT_GT(late, 0) << "directories in groups the summary's second block counts";
    for (int32_t g : groups) EXPECT_EQ(rd.summary(g)->cs_ndir, rd.group(g)->cg_cs.cs_ndir) << g;
}

TEST_F(ffs_groups, directories_spread_and_files_fill_every_group) {
    ASSERT_EQ(sb()->fs_ncg, 8);
    std::vector<csum> start;
    for (int32_t g = 0; g < sb()->fs_ncg; ++g) start.push_back(*rd.summary(g));
    mount_root();
    std::set<int32_t> dir_groups;
    for (int i = 0; i < 8; ++i) dir_groups.insert(ino_to_cg(fs(), uint32_t(make("/d" + std::to_string(i), true))));
    EXPECT_GE(dir_groups.size(), 4u) << "top-level directories spread over the groups";
    // Files of 256 KiB, round the directories, until the disk is full; then files of one
    // block for what a failed write left (a write that does not fit takes nothing).
    std::vector<std::string> files;
    for (uint32_t size : {65536u, 4096u}) {
        const std::string piece = ffs_fixture::pattern(size, 3);
        bool full = false;
        for (int n = int(files.size()); !full && n < 600; ++n) {
            const std::string path = "/d" + std::to_string(n % 8) + "/f" + std::to_string(n);
            vnode* vp = nullptr;
            make(path, false, &vp);
            files.push_back(path);
            for (int k = 0; k < 4 && !full; ++k) {
                const int e = write(vp, int64_t(k) * size, piece);
                ASSERT_TRUE(e == 0 || e == ENOSPC) << path << ": " << e;
                full = e == ENOSPC;
            }
            vput(vp);
        }
        EXPECT_TRUE(full) << "the disk filled with pieces of " << size;
    }
    sync_devices();
    for (int32_t g = 0; g < fs()->fs_ncg; ++g)
        EXPECT_EQ(fs()->fs_csp[g].cs_nbfree, 0) << "group " << g << " has whole blocks left";
    unmount_root();
    EXPECT_EQ(ffs_fixture::check(img), "");
    for (int32_t g = 0; g < sb()->fs_ncg; ++g) {
        EXPECT_EQ(group(g)->cg_cs.cs_nbfree, 0) << "group " << g << " on the disk";
        EXPECT_EQ(rd.summary(g)->cs_nbfree, 0) << "group " << g << "'s summary entry";
    }

    // Every file removed: each group is back to what it had, less an inode and a fragment
    // for each directory it holds.
    load(std::vector<uint8_t>(img));
    mount_root();
    for (const std::string& path : files) remove(path);
    unmount_root();
    EXPECT_EQ(ffs_fixture::check(img), "");
    int32_t dirs = 0;
    for (int32_t g = 0; g < sb()->fs_ncg; ++g) {
        const csum& now = group(g)->cg_cs;
        const int32_t made = now.cs_ndir - start[size_t(g)].cs_ndir;
        dirs += made;
        EXPECT_EQ(now.cs_nifree + made, start[size_t(g)].cs_nifree) << "group " << g;
        EXPECT_EQ(now.cs_nbfree * sb()->fs_frag + now.cs_nffree + made,
                  start[size_t(g)].cs_nbfree * sb()->fs_frag + start[size_t(g)].cs_nffree) << "group " << g;
    }
    EXPECT_EQ(dirs, 8);
}

}  // namespace
