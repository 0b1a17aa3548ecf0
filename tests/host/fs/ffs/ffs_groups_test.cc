// FFS over a file system of several cylinder groups, through the real vectors: top-level
// directories spread over the groups, files written until the disk is full take every group's
// blocks, and after removing them every group is free again; the image checks clean after
// each unmount, with each group's maps, counters and summary entry and the totals agreeing.
#include "tests/host/fs/ffs/ffs_vnops_fixture.h"

#include <set>

#include "fs/vfs/namei.h"
#include "fs/vfs/vnode_if.h"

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
