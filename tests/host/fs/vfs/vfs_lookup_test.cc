// Path-name lookup over the in-memory layer: slashes, trailing slashes and the root, the
// limits of links, paths and components, mount points both ways, and changed roots.
#include "tests/host/fs/vfs/vfs_fixture.h"

#include "core/uio.h"

namespace {
// Builds the tree that the tests share: directories /a, /a/b, /c and /c/d, and the file /a/f. The
// tests add links, files and mounts to it. env is declared before fs because members are destroyed
// in reverse order, so the tree goes while the kernel environment still exists.
struct lookup_fixture : ::testing::Test {
    hosted::vfs_env env;
    hosted::memfs fs;
    void SetUp() override {
        fs.mkdir("/a/b");
        fs.mkfile("/a/f");
        fs.mkdir("/c/d");
        env.set_root(fs);
    }
    // The path must exist in fs. vnode_of hands back a locked, referenced vnode and vput gives up
    // both, so the result serves only for comparing identity. That works because a node has at
    // most one vnode. The path is resolved in the memfs tree itself, without namei, so mounts and
    // links play no part.
    vnode* vnode_at(const std::string& path) {
        vnode* vp = fs.vnode_of(fs.node(path));
        vput(vp);
        return vp;
    }
    // The vnode a successful LOOKUP finds (released again), or null with the error.
    vnode* find(const std::string& path, int* error, uint32_t flags = FOLLOW) {
        vnode* vp = nullptr;
        *error = env.lookup(path, flags | LOCKLEAF, &vp);
        if (*error != 0) {
            EXPECT_EQ(vp, nullptr) << path;
            return nullptr;
        }
        EXPECT_EQ(VOP_ISLOCKED(vp), int(LK_EXCLUSIVE)) << path;
        vput(vp);
        return vp;
    }
};

TEST_F(lookup_fixture, slashes_trailing_slashes_and_the_root) {
    int root_uses = rootvnode->v_usecount();
    struct path_case { const char* path; int error; const char* found; };
    // "a/b/" is relative and starts at the current directory, which set_root made the root. A
    // trailing slash demands a directory: "/a/b" accepts it, while "/a/f/" fails with ENOTDIR.
    const path_case cases[] = {
        {"/", 0, "/"},
        {"///", 0, "/"},
        {"/a//b", 0, "/a/b"},
        {"a/b/", 0, "/a/b"},
        {"/a/./b/../f", 0, "/a/f"},
        {"/..", 0, "/"},
        {"/a/f/", ENOTDIR, nullptr},
        {"/a/f/x", ENOTDIR, nullptr},
        {"/a/missing", ENOENT, nullptr},
        {"", ENOENT, nullptr},
    };
    for (const path_case& c : cases) {
        int error;
        vnode* vp = find(c.path, &error);
        EXPECT_EQ(error, c.error) << c.path;
        if (c.found != nullptr) {
            EXPECT_EQ(vp, vnode_at(c.found)) << c.path;
        }
    }
    EXPECT_EQ(rootvnode->v_usecount(), root_uses) << "no reference left behind";
}

TEST_F(lookup_fixture, creating_names_the_parent_and_refuses_the_root_and_missing_directories) {
    vnode *vp, *dvp;
    EXPECT_EQ(env.lookup("/", LOCKPARENT, &vp, CREATE, &dvp), EISDIR);
    EXPECT_EQ(env.lookup("/a/new/", LOCKPARENT, &vp, CREATE, &dvp), ENOENT);
    // With CREATE, a missing last component is a success: vp stays null and the locked parent
    // comes back for the entry to be made in. The trailing slash on the same missing name above
    // gave ENOENT instead.
    ASSERT_EQ(env.lookup("/a/new", LOCKPARENT, &vp, CREATE, &dvp), 0);
    EXPECT_EQ(vp, nullptr);
    EXPECT_EQ(dvp, fs.node("/a")->vp);
    EXPECT_EQ(VOP_ISLOCKED(dvp), int(LK_EXCLUSIVE));
    vput(dvp);
    // DELETE needs the existing leaf as well as its parent. Both return locked and referenced,
    // hence two vputs.
    ASSERT_EQ(env.lookup("/a/f", LOCKPARENT | LOCKLEAF, &vp, DELETE, &dvp), 0);
    EXPECT_EQ(vp, fs.node("/a/f")->vp);
    EXPECT_EQ(dvp, fs.node("/a")->vp);
    vput(vp);
    vput(dvp);
    EXPECT_EQ(env.lookup("/a/f", LOCKPARENT | LOCKLEAF | RDONLY, &vp, DELETE, &dvp), EROFS);
    EXPECT_EQ(VOP_ISLOCKED(vnode_at("/a")), 0) << "nothing stays locked after a failure";
}

TEST_F(lookup_fixture, thirty_two_links_resolve_and_thirty_three_do_not) {
    // The chain runs l0, l1 and so on to l31, which names "a": 32 links followed. The m chain ends
    // at m32, one link more. Targets are relative and resolve in the root, where the links lie.
    for (int i = 0; i < 32; ++i) fs.symlink("/l" + std::to_string(i), i == 31 ? "a" : "l" + std::to_string(i + 1));
    for (int i = 0; i < 33; ++i) fs.symlink("/m" + std::to_string(i), i == 32 ? "a" : "m" + std::to_string(i + 1));
    int error;
    EXPECT_EQ(find("/l0", &error), vnode_at("/a"));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(find("/m0", &error), nullptr);
    EXPECT_EQ(error, ELOOP);
    EXPECT_EQ(find("/l0/b", &error), vnode_at("/a/b")) << "links inside a path are followed";
    vnode* link = find("/l0", &error, NOFOLLOW);
    EXPECT_EQ(link->v_type, VLNK) << "the last component is followed only when asked";
    fs.symlink("/abs", "/c/d");
    EXPECT_EQ(find("/a/../abs", &error), vnode_at("/c/d")) << "an absolute link restarts at the root";
    fs.symlink("/empty", "");
    EXPECT_EQ(find("/empty", &error), nullptr);
    EXPECT_EQ(error, ENOENT);
}

TEST_F(lookup_fixture, path_and_component_length_limits) {
    // Each "/." adds two bytes and stays in the same directory. The size goes 1, 3, ... 997, 999,
    // where the loop stops, and the final slash makes 1000.
    std::string target = "a";                  // 1000 bytes that name /a
    while (target.size() < 998) target += "/.";
    target += "/";
    ASSERT_EQ(target.size(), 1000u);
    fs.symlink("/long", target);
    int error;
    // The rest after the link: its slash, the name and the NUL.
    EXPECT_EQ(find("/long/" + std::string(21, 'y'), &error), nullptr);
    // ENOENT shows that the length check passed and the name was looked for in /a: 1000 + 1 + 21 +
    // 1 = 1023. One more character makes 1024, which is refused.
    EXPECT_EQ(error, ENOENT) << "1000 + 23 bytes still fit";
    EXPECT_EQ(find("/long/" + std::string(22, 'y'), &error), nullptr);
    EXPECT_EQ(error, ENAMETOOLONG) << "link text and the rest reach 1024";
    fs.mkfile("/a/" + std::string(255, 'n'));
    EXPECT_EQ(find("/a/" + std::string(255, 'n'), &error), vnode_at("/a/" + std::string(255, 'n')));
    EXPECT_EQ(find("/a/" + std::string(256, 'n'), &error), nullptr);
    EXPECT_EQ(error, ENAMETOOLONG);
    // This path is over both limits, with 1024 characters before the NUL and a single component of
    // 1023, so the error does not tell which check refused it.
    EXPECT_EQ(find("/" + std::string(1023, 'p'), &error), nullptr);
    EXPECT_EQ(error, ENAMETOOLONG);
}

TEST_F(lookup_fixture, mount_points_are_crossed_both_ways) {
    hosted::memfs other;
    other.mkdir("/inner");
    fs.mkdir("/a/mnt");
    fs.mount_on("/a/mnt", other);
    int error;
    EXPECT_EQ(find("/a/mnt", &error), other.root.vp);
    EXPECT_EQ(find("/a/mnt/inner", &error), other.node("/inner")->vp);
    // The first dot-dot leads from /inner to the mounted root. The second leaves that mount
    // through the covered directory /a/mnt and ends at its parent, /a.
    EXPECT_EQ(find("/a/mnt/inner/../..", &error), vnode_at("/a")) << "above the mounted root";
    EXPECT_EQ(find("/a/mnt", &error, NOCROSSMOUNT), vnode_at("/a/mnt"));
    // The mount is undone by hand. `other` is destroyed at the end of this test, before the
    // fixture's tree, so the covered directory must stop pointing at its mount record. The vrele
    // then drops the reference held through mnt_vnodecovered.
    vnode* covered = other.mnt.mnt_vnodecovered;
    covered->v_mountedhere() = nullptr;
    vrele(covered);
}

TEST_F(lookup_fixture, a_union_mount_falls_back_to_the_covered_directory) {
    hosted::memfs upper;
    upper.mkfile("/top");
    fs.mkfile("/a/mnt/under");
    fs.mount_on("/a/mnt", upper);
    // Setting the flag after mounting is enough, since look-ups read it from the mount. "under"
    // exists only in the covered directory, so the same path succeeds with the flag and gives
    // ENOENT once it is cleared.
    upper.mnt.mnt_flag |= MNT_UNION;
    int error;
    EXPECT_EQ(find("/a/mnt/top", &error), upper.node("/top")->vp);
    EXPECT_EQ(find("/a/mnt/under", &error), vnode_at("/a/mnt/under"));
    upper.mnt.mnt_flag &= ~MNT_UNION;
    EXPECT_EQ(find("/a/mnt/under", &error), nullptr);
    EXPECT_EQ(error, ENOENT);
    vnode* covered = upper.mnt.mnt_vnodecovered;
    covered->v_mountedhere() = nullptr;
    vrele(covered);
}

TEST_F(lookup_fixture, relookup_repeats_the_last_step) {
    vnode* dvp = fs.vnode_of(fs.node("/a"));
    (void)VOP_UNLOCK(dvp, 0);
    char name[] = "f";
    componentname cn{};
    cn.cn_nameiop = DELETE;
    cn.cn_flags = LOCKLEAF | ISLASTCN;
    cn.cn_proc = curproc;
    cn.cn_nameptr = name;
    cn.cn_namelen = 1;
    vnode* vp = nullptr;
    int uses = dvp->v_usecount();
    ASSERT_EQ(relookup(dvp, &vp, &cn), 0);
    EXPECT_EQ(vp, fs.node("/a/f")->vp);
    EXPECT_EQ(VOP_ISLOCKED(vp), int(LK_EXCLUSIVE));
    EXPECT_EQ(dvp->v_usecount(), uses - 1) << "the directory is released without WANTPARENT";
    vput(vp);
    // relookup gives up the caller's reference on the directory, also when it fails with EROFS, so
    // each further call needs a fresh one. The returned pointer is ignored because it is dvp
    // again.
    auto use_again = [&] {
        (void)fs.vnode_of(fs.node("/a"));
        (void)VOP_UNLOCK(dvp, 0);
    };
    use_again();
    cn.cn_flags |= RDONLY;
    EXPECT_EQ(relookup(dvp, &vp, &cn), EROFS);
    EXPECT_EQ(vp, nullptr);
    use_again();
    char dots[] = "..";
    cn.cn_nameptr = dots;
    cn.cn_namelen = 2;
    EXPECT_EQ(hosted::expect_panic([&] { (void)relookup(dvp, &vp, &cn); }), "relookup: lookup on dot-dot");
    vput(dvp);                             // as the panic left it: locked
}

TEST_F(lookup_fixture, a_changed_root_bounds_the_lookup) {
    env.chroot(fs, "/a");
    int error;
    EXPECT_EQ(find("/", &error), vnode_at("/a"));
    EXPECT_EQ(find("/..", &error), vnode_at("/a")) << "dot-dot at the changed root stays";
    // The first dot-dot goes from /a/b to /a, the changed root, and the second stays there.
    EXPECT_EQ(find("/b/../..", &error), vnode_at("/a"));
    EXPECT_EQ(find("/b", &error), vnode_at("/a/b"));
    EXPECT_EQ(hosted::console_text().find("chrooted"), std::string::npos);
}

TEST_F(lookup_fixture, a_process_found_outside_its_changed_root_is_put_back_and_logged) {
    env.chroot(fs, "/a");
    env.chdir(fs, "/c/d");                 // a current directory outside the changed root
    int error;
    // Neither /c/d nor /a holds a "d", so this fails from either starting directory.
    EXPECT_EQ(find("d", &error), nullptr);
    // Without the correction, two steps up from /c/d would reach the real root, outside /a.
    EXPECT_EQ(find("../..", &error), vnode_at("/a")) << "corrected to the changed root";
    EXPECT_EQ(error, 0);
    // The message is matched in two pieces, which leaves the text between the parentheses open.
    EXPECT_THAT(hosted::console_text(),
                ::testing::HasSubstr("chrooted pid 1 uid 0 ("));
    EXPECT_THAT(hosted::console_text(),
                ::testing::HasSubstr(") detected outside of its chroot\n"));
}

TEST_F(lookup_fixture, following_a_link_on_a_restricted_mount_needs_search_permission) {
    fs.symlink("/l", "a")->access_error = EACCES;
    fs.mnt.mnt_flag |= MNT_SYMPERM;
    int error;
    EXPECT_EQ(find("/l", &error), nullptr);
    EXPECT_EQ(error, EACCES);
    // The link still answers EACCES to VOP_ACCESS. Following it now succeeds, so the check is made
    // only under MNT_SYMPERM.
    fs.mnt.mnt_flag &= ~MNT_SYMPERM;
    EXPECT_EQ(find("/l", &error), vnode_at("/a"));
}

// Regression: kernel paths that set up a look-up without a credential (accounting and core
// files, mount's device name) reached the file systems' permission checks with none.
TEST_F(lookup_fixture, a_lookup_set_up_without_a_credential_runs_as_its_process) {
    fs.symlink("/l", "a");
    // The flag makes following the link call VOP_ACCESS, where memfs records the ids it was given.
    fs.mnt.mnt_flag |= MNT_SYMPERM;
    curproc->p_cred->pc_ucred->cr_uid = 1000;
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW, UIO_SYSSPACE, "/l", curproc);
    int error = namei(&nd);
    // The uid and the mount flag are put back before the first ASSERT, which would leave the test
    // early and let the changed credential remain on process 1.
    curproc->p_cred->pc_ucred->cr_uid = 0;
    fs.mnt.mnt_flag &= ~MNT_SYMPERM;
    ASSERT_EQ(error, 0);
    EXPECT_EQ(nd.ni_vp, vnode_at("/a"));
    // The look-up did not ask for LOCKLEAF, so the vnode is referenced but not locked: vrele, not
    // vput.
    vrele(nd.ni_vp);
    EXPECT_EQ(nd.ni_cnd.cn_cred, curproc->p_cred->pc_ucred);
    EXPECT_EQ(fs.node("/l")->access_uid, 1000u) << "the link's search check saw the process's ids";
}

TEST(namei_hash, is_the_times_33_hash_folded) {
    // A null end lets the hash stop at the slash and report that place. For "abc", h runs 5381,
    // 177670, 5863208, 193485963; adding h >> 5, 6046436, gives 199532399.
    const char* end = nullptr;
    uint32_t h = 5381;
    for (char c : std::string("abc")) h = h * 33 + static_cast<uint8_t>(c);
    EXPECT_EQ(namei_hash("abc/def", &end), h + (h >> 5));
    EXPECT_STREQ(end, "/def");
    const char* given = "abcdef" + 3;
    EXPECT_EQ(namei_hash("abcdef", &given), h + (h >> 5));
}
}  // namespace
