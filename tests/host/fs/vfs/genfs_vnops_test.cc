// The generic vnode operations: the fixed answers, poll, seek and fcntl, releasing refused
// arguments as the descriptor says, locking through the vnode lock, and revoking a device
// node together with its alias.
#include "tests/host/fs/vfs/vfs_fixture.h"

#include "fs/vfs/genfs.h"
#include "include/sys/fcntl.h"
#include "include/sys/poll.h"

namespace {

TEST(genfs_vnops, fixed_answers_poll_seek_and_fcntl) {
    struct fixed_case { const char* name; vop_t op; int want; };
    // Each op gets the same bare argument block, which carries just a descriptor, so an op belongs
    // in this table only if it answers without reading any further argument. The wanted results
    // are plain numbers and one of them is negative, so compare the exact value, not just zero
    // against non-zero.
    const fixed_case fixed[] = {
        {"nullop", genfs_nullop, 0},       {"einval", genfs_einval, 22},
        {"eopnotsupp", genfs_eopnotsupp, 45}, {"ebadf", genfs_ebadf, 9},
        {"enoioctl", genfs_enoioctl, -4},  {"mmap", genfs_mmap, 0},
        {"null_putpages", genfs_null_putpages, 0}, {"nolock", genfs_nolock, 0},
        {"noislocked", genfs_noislocked, 0}, {"vn_default_error", vn_default_error, 45},
    };
    vop_generic_args g{&vop_default_desc};
    for (const auto& c : fixed) EXPECT_EQ(c.op(&g), c.want) << c.name;

    // POLLPRI is requested but absent from the expected answer: the op filters the request down to
    // the read and write bits instead of echoing it.
    vop_poll_args p{&vop_poll_desc, nullptr, POLLIN | POLLOUT | POLLRDNORM | POLLPRI, nullptr};
    EXPECT_EQ(genfs_poll(&p), POLLIN | POLLOUT | POLLRDNORM) << "read and write at once, never an error";

    // Only the sign of the new offset decides: -1 is refused with 22, while 0 and 1 << 40, which
    // does not fit in 32 bits, are both accepted. No vnode is supplied, so no file size can take
    // part.
    struct seek_case { off_t newoff; int want; };
    for (const auto& c : {seek_case{-1, 22}, seek_case{0, 0}, seek_case{1ll << 40, 0}}) {
        vop_seek_args s{&vop_seek_desc, nullptr, 0, c.newoff, nullptr};
        EXPECT_EQ(genfs_seek(&s), c.want) << c.newoff;
    }
    for (uint32_t cmd : {0u, 3u, 4u, 5u}) {
        vop_fcntl_args f{&vop_fcntl_desc, nullptr, cmd, nullptr, 0, nullptr, nullptr};
        EXPECT_EQ(genfs_fcntl(&f), cmd == F_SETFL ? 0 : 45) << cmd;
    }
}

TEST(genfs_vnops, a_bad_op_stops_the_system) {
    vop_generic_args g{&vop_default_desc};
    EXPECT_EQ(hosted::expect_panic([&] { (void)genfs_badop(&g); }), "genfs: bad op");
}

TEST(genfs_vnops, a_refused_create_puts_the_directory_and_a_refused_rename_releases_all) {
    hosted::vfs_env env;
    hosted::memfs fs;
    hosted::memnode* d = fs.mkdir("/d");
    hosted::memnode* f = fs.mkfile("/d/f");
    vnode* dvp = fs.vnode_of(d);
    // Taken before the count is sampled, so the create's release cannot be the last one and dvp
    // can still be inspected afterwards.
    vref(dvp);                             // a reference of our own keeps it observable
    const int refs = dvp->v_usecount();
    vnode* out = nullptr;
    componentname cn{};
    vop_create_args c{&vop_create_desc, dvp, &out, &cn, nullptr};
    EXPECT_EQ(genfs_eopnotsupp_rele(&c), 45);
    EXPECT_EQ(dvp->v_usecount(), refs - 1);
    EXPECT_EQ(lock_status(dvp->v_vnlock), 0) << "released and unlocked";

    // rename releases all four and unlocks the target directory; the target file is absent.
    vnode* fvp = fs.vnode_of(f);
    (void)VOP_UNLOCK(fvp, 0);
    // This has to follow the refused create, which left the directory unlocked, because the
    // look-up locks it again. dvp now carries three references of this test: its own, the target's
    // from here and the source's from the next line. The refused rename consumes two, and the
    // closing vrele drops the third.
    vnode* tdvp = fs.vnode_of(d);          // referenced and locked again
    vref(dvp);                             // the source directory's reference
    const int drefs = dvp->v_usecount(), frefs = fvp->v_usecount();
    vop_rename_args r{&vop_rename_desc, dvp, fvp, &cn, tdvp, nullptr, &cn};
    EXPECT_EQ(genfs_eopnotsupp_rele(&r), 45);
    EXPECT_EQ(dvp->v_usecount(), drefs - 2) << "source and target directory are one vnode";
    EXPECT_EQ(fvp->v_usecount(), frefs - 1);
    EXPECT_EQ(lock_status(dvp->v_vnlock), 0);
    vrele(dvp);
}

TEST(genfs_vnops, lock_unlock_and_status_go_through_the_vnode_lock) {
    hosted::vfs_env env;
    hosted::memfs fs;
    vnode* vp = fs.vnode_of(fs.mkfile("/f"));
    (void)VOP_UNLOCK(vp, 0);
    // The status read back is 0 for unlocked, 1 for shared and 2 for exclusive. The same argument
    // block serves both rounds with a_flags changed, and the shared hold is dropped before the
    // exclusive one is requested.
    vop_lock_args l{&vop_lock_desc, vp, static_cast<int>(LK_SHARED)};
    vop_islocked_args q{&vop_islocked_desc, vp};
    EXPECT_EQ(genfs_islocked(&q), 0);
    ASSERT_EQ(genfs_lock(&l), 0);
    EXPECT_EQ(genfs_islocked(&q), 1);
    vop_unlock_args u{&vop_unlock_desc, vp, 0};
    ASSERT_EQ(genfs_unlock(&u), 0);
    l.a_flags = LK_EXCLUSIVE;
    ASSERT_EQ(genfs_lock(&l), 0);
    EXPECT_EQ(genfs_islocked(&q), 2);
    ASSERT_EQ(genfs_unlock(&u), 0);
    vrele(vp);
}

TEST(genfs_vnops, revoking_an_aliased_device_node_removes_both_vnodes) {
    hosted::vfs_env env;
    dev_t dev = dev_make(3, 9);
    vnode *x, *y, *other;
    ASSERT_EQ(cdevvp(dev, &x), 0);
    ASSERT_EQ(cdevvp(dev, &y), 0);
    ASSERT_EQ(bdevvp(dev, &other), 0);     // same number, other type: not an alias
    ASSERT_TRUE(x->v_flag & VALIASED);
    vop_revoke_args r{&vop_revoke_desc, x, REVOKEALL};
    EXPECT_EQ(genfs_revoke(&r), 0);
    EXPECT_EQ(x->v_type, VBAD);
    EXPECT_EQ(y->v_type, VBAD);
    EXPECT_EQ(other->v_type, VBLK);
    EXPECT_FALSE(x->v_flag & (VXLOCK | VALIASED));
    vnode* found;
    // A result of 0 means that no character vnode is left for this number, so found is not read.
    // The references from cdevvp outlive the revoke and still have to be dropped below.
    EXPECT_EQ(vfinddev(dev, VCHR, &found), 0);
    vrele(x);
    vrele(y);
    vrele(other);
}

TEST(genfs_vnops, abortop_frees_the_path_buffer_unless_kept) {
    hosted::vfs_env env;
    for (uint32_t flags : {uint32_t{HASBUF}, uint32_t{HASBUF | SAVESTART}, 0u}) {
        componentname cn{};
        char* buf = static_cast<char*>(pool_cache_get(&pnbuf_cache, PR_WAITOK));
        cn.cn_pnbuf = buf;
        cn.cn_flags = flags;
        vop_abortop_args a{&vop_abortop_desc, nullptr, &cn};
        EXPECT_EQ(genfs_abortop(&a), 0);
        // Only HASBUF alone makes the op return the buffer and clear the flag. With SAVESTART both
        // stay, and with no flags the op leaves the pointer alone. In those two cases the test
        // still owns the buffer and puts it back itself; doing so in the first case would free it
        // twice.
        const bool freed = flags == HASBUF;
        EXPECT_EQ((cn.cn_flags & HASBUF) != 0, flags == (HASBUF | SAVESTART)) << flags;
        if (!freed) pool_cache_put(&pnbuf_cache, buf);
    }
}

}  // namespace
