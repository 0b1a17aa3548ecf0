// The inode hash: finding records by (device, inode number) across chains shared by other
// pairs, the lock a lookup returns, and moving every record to a resized table.
#include "tests/host/fs/vfs/vfs_fixture.h"

#include "fs/ufs/inode.h"

namespace {

using namespace hosted;

struct ihash : ::testing::Test {
    vfs_env env;
    std::vector<inode> records = std::vector<inode>(6);

    void SetUp() override {
        maxvnodes = 5;                     // a table of 8 chains: pairs share chains
        ufs_ihashinit();
    }
    void TearDown() override {
        for (inode& ip : records) {
            if (ip.i_vnode == nullptr) continue;
            ufs_ihashrem(&ip);
            ip.i_vnode->v_data = nullptr;
            vrele(ip.i_vnode);
        }
        ufs_ihashdone();
        maxvnodes = 778;
    }
    // Inserts record k as (dev, ino) with a vnode of its own, left unlocked and referenced.
    inode* add(int k, dev_t dev, ino_t ino) {
        inode* ip = &records[size_t(k)];
        vnode* vp;
        EXPECT_EQ(getnewvnode(VT_UFS, nullptr, fakedisk_vnodeop_p, &vp), 0);
        ip->i_vnode = vp;
        ip->i_dev = dev;
        ip->i_number = ino;
        vp->v_data = ip;
        ufs_ihashins(ip);
        EXPECT_TRUE(VOP_ISLOCKED(vp)) << "insertion locks the vnode";
        (void)VOP_UNLOCK(vp, 0);
        return ip;
    }
};

TEST_F(ihash, FindsEachPairAmongChainSharers) {
    // (1, 7), (2, 6), (7, 1) and (9, 7) share chains in a table of 8.
    inode* a = add(0, 1, 7);
    inode* b = add(1, 2, 6);
    inode* c = add(2, 7, 1);
    inode* d = add(3, 9, 7);
    EXPECT_EQ(ufs_ihashlookup(1, 7), a->i_vnode);
    EXPECT_EQ(ufs_ihashlookup(2, 6), b->i_vnode);
    EXPECT_EQ(ufs_ihashlookup(7, 1), c->i_vnode);
    EXPECT_EQ(ufs_ihashlookup(9, 7), d->i_vnode);
    EXPECT_EQ(ufs_ihashlookup(1, 15), nullptr);
    EXPECT_EQ(ufs_ihashlookup(6, 2), nullptr);

    const int uses = b->i_vnode->v_usecount();
    vnode* vp = ufs_ihashget(2, 6, LK_EXCLUSIVE);
    ASSERT_EQ(vp, b->i_vnode);
    EXPECT_EQ(vp->v_usecount(), uses + 1);
    EXPECT_TRUE(VOP_ISLOCKED(vp));
    vput(vp);
    EXPECT_EQ(ufs_ihashget(3, 6, LK_EXCLUSIVE), nullptr);

    ufs_ihashrem(b);
    EXPECT_EQ(ufs_ihashlookup(2, 6), nullptr);
    EXPECT_EQ(ufs_ihashlookup(7, 1), c->i_vnode) << "removal broke the chain";
    ufs_ihashins(b);
    (void)VOP_UNLOCK(b->i_vnode, 0);
}

TEST_F(ihash, ReinitMovesEveryRecord) {
    add(0, 1, 7);
    add(1, 2, 6);
    add(2, 7, 1);
    add(3, 9, 7);
    add(4, 100, 3000);
    maxvnodes = 300;                       // 512 chains: the records spread out
    ufs_ihashreinit();
    EXPECT_EQ(ufs_ihashlookup(1, 7), records[0].i_vnode);
    EXPECT_EQ(ufs_ihashlookup(2, 6), records[1].i_vnode);
    EXPECT_EQ(ufs_ihashlookup(7, 1), records[2].i_vnode);
    EXPECT_EQ(ufs_ihashlookup(9, 7), records[3].i_vnode);
    EXPECT_EQ(ufs_ihashlookup(100, 3000), records[4].i_vnode);
    EXPECT_EQ(ufs_ihashlookup(1, 15), nullptr);
}

}  // namespace
