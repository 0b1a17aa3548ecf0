// The vnode table: allocation below and at the limit, the hold list's alternation, device
// aliases and their counts, unmount's vflush and the access check.
#include "tests/host/fs/vfs/vfs_fixture.h"

#include "fs/vfs/special_layers.h"

namespace {
// Takes every idle vnode into use so that a test starts with empty free and hold lists.
std::vector<vnode*> take_idle_vnodes() {
    // Each vget takes the head off its list, which is what ends the inner loop. The flags of 0 ask
    // for no lock, so the caller owes each vnode one vrele and no unlock.
    std::vector<vnode*> taken;
    for (vnode_queue* q : {&vnode_free_list, &vnode_hold_list})
        while (vnode* vp = q->first) {
            EXPECT_EQ(vget(vp, 0), 0);
            taken.push_back(vp);
        }
    return taken;
}

// The vnode comes back with one use, which the caller drops with vrele, and belongs to no mount.
vnode* new_vnode() {
    vnode* vp = nullptr;
    EXPECT_EQ(getnewvnode(VT_UFS, nullptr, hosted::memfs_vnodeop_p, &vp), 0);
    return vp;
}

TEST(vfs_subr, below_the_limit_every_request_allocates_and_at_it_the_free_head_is_recycled) {
    hosted::vfs_env env;
    std::vector<vnode*> taken = take_idle_vnodes();
    // Room for exactly two more: a and b are fresh, and the third request meets the limit.
    maxvnodes = numvnodes + 2;
    int before = numvnodes;
    vnode* a = new_vnode();
    vnode* b = new_vnode();
    EXPECT_EQ(numvnodes, before + 2);
    EXPECT_EQ(a->v_usecount(), 1);
    EXPECT_EQ(a->v_type, VNON);
    EXPECT_EQ(a->v_size, -1);
    // The order matters: a is released first, so it is at the head when the next vnode is asked
    // for.
    vrele(a);
    vrele(b);
    EXPECT_EQ(vnode_free_list.first, a) << "released vnodes go to the tail, in order";
    // Saved now because c will be the same object as a, and recycling overwrites the id in place.
    uint32_t old_id = a->v_id;
    vnode* c = new_vnode();
    EXPECT_EQ(c, a) << "at the limit the head of the free list is reused";
    EXPECT_EQ(numvnodes, before + 2);
    EXPECT_NE(c->v_id, old_id) << "a recycled vnode gets a new capability";
    EXPECT_EQ(vnode_free_list.first, b);
    vrele(c);
    for (vnode* vp : taken) vrele(vp);
}

TEST(vfs_subr, with_only_held_vnodes_idle_fresh_and_recycled_alternate_until_twice_the_limit) {
    hosted::vfs_env env;
    env.buffers(16, 1);
    std::vector<vnode*> taken = take_idle_vnodes();
    // Six idle vnodes held by one clean buffer each.
    std::vector<vnode*> held;
    // brelse leaves the clean buffer cached and tied to its vnode, so the vrele after it puts the
    // vnode on the hold list. Six are enough for the worst case below: four recycled in the loop,
    // then next and again.
    for (int i = 0; i < 6; ++i) {
        vnode* vp = new_vnode();
        brelse(getblk(vp, 0, 512, 0, 0));
        vrele(vp);
        held.push_back(vp);
    }
    ASSERT_TRUE(vnode_free_list.empty());
    ASSERT_EQ(vnode_hold_list.count(), 6u);
    // With 20 vnodes the limit becomes 11 and the loop runs until there are 23, three fresh ones
    // later. With 21 it becomes 12 and the loop ends at 25, after four.
    maxvnodes = (numvnodes + 3) / 2;           // at the limit; twice it is a few vnodes away
    std::string pattern;                       // 'f' fresh, 'r' recycled
    std::vector<vnode*> got;
    // A fresh vnode raises the count and a recycled one leaves it alone, so the count tells the
    // two apart. Only the fresh ones bring the loop nearer its end.
    while (numvnodes <= 2 * maxvnodes) {
        int before = numvnodes;
        got.push_back(new_vnode());
        pattern += numvnodes > before ? 'f' : 'r';
    }
    EXPECT_NE(pattern.find('r'), std::string::npos) << pattern;
    // Only neighbours are compared, so the pattern may begin with either letter.
    for (size_t i = 1; i < pattern.size(); ++i) EXPECT_NE(pattern[i], pattern[i - 1]) << pattern;
    vnode* next = new_vnode();
    EXPECT_EQ(next->v_holdcnt, 0) << "a recycled held vnode lost its buffers";
    int before = numvnodes;
    vnode* again = new_vnode();
    EXPECT_EQ(numvnodes, before) << "past twice the limit held vnodes are always recycled: " << pattern;
    EXPECT_EQ(bufcache_check(), nullptr);
    for (vnode* vp : got) vrele(vp);
    vrele(next);
    vrele(again);
    for (vnode* vp : taken) vrele(vp);
}

TEST(vfs_subr, tying_a_buffer_to_an_idle_vnode_moves_it_to_the_hold_list_and_back) {
    hosted::vfs_env env;
    env.buffers(4, 1);
    vnode* vp = new_vnode();
    vrele(vp);
    // The list's last field holds the address of the final entry's next link, so this equality
    // says that vp is at the tail.
    ASSERT_EQ(vnode_free_list.last, &vp->v_freelist.next);
    // The vnode has no user here; the buffer alone raises the hold count and moves it to the other
    // list.
    buf* bp = getblk(vp, 7, 512, 0, 0);
    EXPECT_EQ(vp->v_holdcnt, 1);
    EXPECT_EQ(vnode_hold_list.last, &vp->v_freelist.next);
    // B_INVAL makes brelse cut the buffer loose from its vnode. Without it the buffer would stay
    // cached, as in the test above, and the hold count would stay at 1.
    bp->b_flags |= B_INVAL;
    brelse(bp);
    EXPECT_EQ(vp->v_holdcnt, 0);
    EXPECT_EQ(vnode_free_list.last, &vp->v_freelist.next);
    EXPECT_EQ(bufcache_check(), nullptr);
}

TEST(vfs_subr, a_second_bdevvp_returns_the_anonymous_vnode_and_a_node_takes_it_over) {
    hosted::vfs_env env;
    dev_t dev = dev_make(17, 0);
    vnode *a, *b;
    ASSERT_EQ(bdevvp(dev, &a), 0);
    EXPECT_EQ(a->v_type, VBLK);
    EXPECT_EQ(a->v_rdev(), dev);
    ASSERT_EQ(bdevvp(dev, &b), 0);
    EXPECT_EQ(b, a);
    EXPECT_EQ(a->v_usecount(), 2);
    // Two uses of one vnode are not aliases; the mark is for two vnodes of one device.
    EXPECT_FALSE(a->v_flag & VALIASED);

    hosted::memfs fs;
    vnode* node;
    ASSERT_EQ(getnewvnode(VT_UFS, &fs.mnt, hosted::memfs_vnodeop_p, &node), 0);
    node->v_type = VBLK;
    // A vnode returned here is to be used in place of node. The tag, operations and mount move to
    // it, and node is left without a type, to be released at the end.
    vnode* use = checkalias(node, dev, &fs.mnt);
    ASSERT_EQ(use, a) << "the anonymous vnode takes over the node's identity";
    EXPECT_EQ(node->v_type, VNON);
    EXPECT_EQ(a->v_tag, VT_UFS);
    EXPECT_EQ(a->v_op, hosted::memfs_vnodeop_p);
    EXPECT_EQ(a->v_mount, &fs.mnt);
    // Success with a null vnode: a caller that might pass NODEV must look at the pointer as well
    // as the error.
    EXPECT_EQ(bdevvp(NODEV, &b), 0);
    EXPECT_EQ(b, nullptr);
    vrele(node);
}

TEST(vfs_subr, two_nodes_of_one_device_are_aliased_and_counted_together) {
    hosted::vfs_env env;
    dev_t dev = dev_make(3, 5);
    vnode *x, *y;
    ASSERT_EQ(cdevvp(dev, &x), 0);
    // Unlike bdevvp above, a second cdevvp makes a vnode of its own, which gives the test its two
    // aliases.
    ASSERT_EQ(cdevvp(dev, &y), 0);
    ASSERT_NE(x, y);
    EXPECT_TRUE(x->v_flag & VALIASED);
    EXPECT_TRUE(y->v_flag & VALIASED);
    vref(y);
    // One use of x and two of y. Once vgone has taken y off the device, the same call counts x
    // alone.
    EXPECT_EQ(vcount(x), 3);
    vnode* found;
    EXPECT_EQ(vfinddev(dev, VCHR, &found), 1);
    EXPECT_EQ(vfinddev(dev, VBLK, &found), 0);
    vgone(y);
    EXPECT_EQ(y->v_type, VBAD);
    EXPECT_FALSE(x->v_flag & VALIASED) << "the last alias loses the mark";
    EXPECT_EQ(vcount(x), 1);
    // vgone took the vnode apart but not its users' references: y still has the one from cdevvp
    // and the one from vref.
    vrele(y);
    vrele(y);
    vrele(x);
}

TEST(vfs_subr, vflush_without_force_leaves_an_open_file_and_reports_busy) {
    hosted::vfs_env env;
    hosted::memfs fs;
    fs.mkfile("/f");
    fs.mkdir("/d");
    vnode* f = fs.vnode_of(fs.node("/f"));
    vnode* d = fs.vnode_of(fs.node("/d"));
    // vnode_of hands both vnodes over locked and in use. vput drops lock and use, which makes d
    // idle; f is only unlocked, so it still counts as open.
    vput(d);
    (void)VOP_UNLOCK(f, 0);
    // The busy file does not stop the walk: EBUSY is reported, yet d has been dealt with.
    EXPECT_EQ(vflush(&fs.mnt, nullptr, 0), EBUSY);
    EXPECT_EQ(f->v_type, VREG);
    EXPECT_EQ(f->v_mount, &fs.mnt);
    EXPECT_EQ(d->v_type, VBAD) << "the idle one is taken apart";
    // The vnode passed as second argument is left out of the flush, so the use of f no longer
    // counts as busy.
    EXPECT_EQ(vflush(&fs.mnt, f, 0), 0);
    EXPECT_EQ(vflush(&fs.mnt, nullptr, FORCECLOSE), 0);
    // Force takes the file away under its user. The vnode itself stays valid with the dead
    // operations, so the holder can still call vrele on it.
    EXPECT_EQ(f->v_type, VBAD);
    EXPECT_EQ(f->v_op, dead_vnodeop_p);
    vrele(f);
}

TEST(vfs_subr, vaccess) {
    // Zeroed, so root has user id 0 with nothing more to set.
    cred root{}, user{};
    user.cr_uid = 100;
    user.cr_gid = 10;
    user.cr_ngroups = 1;
    user.cr_groups[0] = 10;
    // The mode, uid and gid are the file's. The first class that fits the caller decides alone:
    // user 100 owns the 0060 file and is in its group 10, yet is refused, because the owner bits
    // are 0.
    struct access_case { const char* name; const cred* cr; vtype type; mode_t mode; uid_t uid; gid_t gid; int acc; int want; };
    const access_case cases[] = {
        {"root reads anything", &root, VREG, 0, 5, 5, VREAD | VWRITE, 0},
        {"root cannot run a file with no execute bit", &root, VREG, 0644, 5, 5, VEXEC, EACCES},
        {"root runs a file with any execute bit", &root, VREG, 0001, 5, 5, VEXEC, 0},
        {"root searches a directory without bits", &root, VDIR, 0, 5, 5, VEXEC, 0},
        {"owner by owner bits", &user, VREG, 0600, 100, 5, VREAD | VWRITE, 0},
        {"owner ignores group bits", &user, VREG, 0060, 100, 10, VREAD, EACCES},
        {"group by group bits", &user, VREG, 0040, 5, 10, VREAD, 0},
        {"other by other bits", &user, VREG, 0004, 5, 5, VREAD, 0},
        {"other without write", &user, VREG, 0004, 5, 5, VWRITE, EACCES},
    };
    for (const access_case& c : cases)
        EXPECT_EQ(vaccess(c.type, c.mode, c.uid, c.gid, c.acc, c.cr), c.want) << c.name;
}

TEST(vfs_subr, vattr_null_and_vprint) {
    hosted::vfs_env env;
    vattr va;
    vattr_null(&va);
    EXPECT_EQ(va.va_type, VNON);
    EXPECT_EQ(va.va_mode, VNOVAL);
    EXPECT_EQ(va.va_size, ~0ull);
    // The flag word is cleared instead of being set to VNOVAL, whose bits would read as every flag
    // being on.
    EXPECT_EQ(va.va_vaflags, 0u);
    vnode* vp = new_vnode();
    vp->v_type = VDIR;
    vp->v_flag |= VROOT | VALIASED;
    vprint("label", vp);
    EXPECT_THAT(hosted::console_text(),
                ::testing::HasSubstr("label: tag 1 type VDIR, usecount 1, writecount 0, refcount 0, flags (VROOT|VALIASED)\n"));
    // The marks were set by hand for the printout and describe nothing real, so they come off
    // before the release.
    vp->v_flag = 0;
    vrele(vp);
}
}  // namespace

namespace {
TEST(vfs_subr, vget_of_a_vnode_being_cleaned_waits_and_reports_it_gone) {
    hosted::vfs_env env;
    vnode* vp = new_vnode();
    // The test plays the process that is cleaning the vnode: it sets the mark itself, and later
    // clears it and wakes the sleeper.
    vp->v_flag |= VXLOCK;
    EXPECT_EQ(vget(vp, LK_EXCLUSIVE | LK_NOWAIT), EBUSY);
    int result = -1;
    auto f = hosted::fiber_spawn(10, [&] { result = vget(vp, LK_EXCLUSIVE); });
    // Returns once the fiber sleeps inside vget, so the channel, message and priority can be read
    // while it waits.
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_channel(f), vp);
    EXPECT_EQ(hosted::fiber_wmesg(f), "vget");
    EXPECT_EQ(hosted::fiber_priority(f), PVCLEAN);
    EXPECT_TRUE(vp->v_flag & VXWANT);
    vp->v_flag &= ~(VXLOCK | VXWANT);
    wakeup(vp);
    hosted::fibers_run();
    EXPECT_EQ(result, ENOENT) << "the caller looks the name up again";
    EXPECT_EQ(vp->v_usecount(), 1) << "no use was taken";
    vrele(vp);
}

TEST(vfs_subr, with_nothing_to_recycle_the_table_is_full) {
    hosted::vfs_env env;
    std::vector<vnode*> taken = take_idle_vnodes();
    // The only idle vnode is a locked layered one on the hold list: never recycled.
    vnode* layered = new_vnode();
    layered->v_flag |= VLAYER;
    // The hold comes before the release: with a hold count of 1, the vrele sends the vnode to the
    // hold list instead of the free list.
    vhold(layered);
    vrele(layered);
    ASSERT_EQ(vnode_hold_list.first, layered);
    // The lock is held across both requests, which is what keeps the recycler off this vnode.
    ASSERT_EQ(lockmgr(layered->v_vnlock, LK_EXCLUSIVE, nullptr), 0);
    maxvnodes = numvnodes;
    int full = 0;
    std::vector<vnode*> fresh;
    // Which request is refused depends on where the alternation stood before, so the loop makes
    // two and expects one failure in either place.
    for (int i = 0; i < 2; ++i) {
        vnode* vp = nullptr;
        int e = getnewvnode(VT_UFS, nullptr, hosted::memfs_vnodeop_p, &vp);
        if (e == ENFILE) {
            ++full;
            EXPECT_EQ(vp, nullptr);
        } else {
            EXPECT_EQ(e, 0);
            fresh.push_back(vp);
        }
    }
    EXPECT_EQ(full, 1) << "every other request may still allocate";
    EXPECT_THAT(hosted::console_text(),
                ::testing::HasSubstr("vnode: table is full - increase kern.maxvnodes or NVNODE\n"));
    EXPECT_EQ(vnode_hold_list.first, layered);
    (void)lockmgr(layered->v_vnlock, LK_RELEASE, nullptr);
    // The vnode must be an ordinary, unlocked one again before holdrele drops the last hold and
    // makes it free to reuse.
    layered->v_flag &= ~VLAYER;
    holdrele(layered);
    for (vnode* vp : fresh) vrele(vp);
    for (vnode* vp : taken) vrele(vp);
}

TEST(vfs_subr, an_unneeded_new_vnode_goes_back_first_in_line) {
    hosted::vfs_env env;
    hosted::memfs fs;
    vnode* vp;
    ASSERT_EQ(getnewvnode(VT_UFS, &fs.mnt, hosted::memfs_vnodeop_p, &vp), 0);
    EXPECT_EQ(fs.mnt.mnt_vnodelist.first, vp);
    // vrele would queue it at the tail; this puts it at the head, already off its mount's list, so
    // the next recycling takes it.
    ungetnewvnode(vp);
    EXPECT_EQ(vp->v_type, VBAD);
    EXPECT_EQ(vp->v_mount, nullptr);
    EXPECT_TRUE(fs.mnt.mnt_vnodelist.empty());
    EXPECT_EQ(vnode_free_list.first, vp);
}
}  // namespace
