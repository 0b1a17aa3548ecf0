// The operation interface: the default routine's answer and contract, dispatch on a buffer's
// vnode, the vector builder's checks and the registration of file-system types.
#include "tests/host/fs/vfs/vfs_fixture.h"

#include "fs/vfs/special_layers.h"

namespace {
// Null until vfs_opv_init builds the vector and stores it through default_only_opv, so a vnode may
// take its v_op from here only after that call.
vop_t* default_only_p;
// The null pair ends the table. With the default routine as the sole entry, the remaining slots of
// the vector have to be filled from it.
constinit const vnodeopv_entry_desc default_only_entries[] = {
    {&vop_default_desc, vn_default_error}, {nullptr, nullptr}};
constinit const vnodeopv_desc default_only_opv = {&default_only_p, default_only_entries};
constinit const vnodeopv_desc* const default_only_list[] = {&default_only_opv, nullptr};

// The 45 in the name is EOPNOTSUPP. Besides the error, the default routine must drop the vnode
// uses that a real implementation of the operation would have dropped, or callers would leak
// references on unsupported operations.
TEST(vnode_if, a_default_only_layer_answers_45_and_keeps_every_contract) {
    hosted::vfs_env env;
    vfs_opv_init(default_only_list);
    vnode v{};
    v.v_op = default_only_p;
    // Thirteen uses are released over the whole loop, which leaves 87. Starting this high keeps a
    // release from being the last one and setting off the vnode's teardown.
    v.v_usecount() = 100;
    buf b{};
    // VOP_STRATEGY and VOP_BWRITE receive just the buffer, so the vnode has to be reachable
    // through it.
    b.b_vp = &v;
    vnode* vpp = nullptr;
    componentname cn{};
    vattr va{};
    daddr_t bn = 0;
    off_t* cookies = nullptr;
    int n = 0;
    char* res = nullptr;
    buf* bpp = nullptr;
    vnode* vp = &v;
    // Each wrapper, and the uses its descriptor says it releases.
    struct call { const char* name; std::function<int()> f; int released; };
    // The same vnode is passed in each vnode role, so all the releases of one call land on one
    // counter: rename gets it four times and must lower the count by 4. Null and zero arguments
    // will do because the calls end in vn_default_error.
    const call calls[] = {
        {"strategy", [&] { return VOP_STRATEGY(&b); }, 0},
        {"bwrite", [&] { return VOP_BWRITE(&b); }, 0},
        {"lookup", [&] { return VOP_LOOKUP(vp, &vpp, &cn); }, 0},
        {"create", [&] { return VOP_CREATE(vp, &vpp, &cn, &va); }, 1},
        {"mknod", [&] { return VOP_MKNOD(vp, &vpp, &cn, &va); }, 1},
        {"open", [&] { return VOP_OPEN(vp, 0, nullptr, nullptr); }, 0},
        {"close", [&] { return VOP_CLOSE(vp, 0, nullptr, nullptr); }, 0},
        {"access", [&] { return VOP_ACCESS(vp, 0, nullptr, nullptr); }, 0},
        {"getattr", [&] { return VOP_GETATTR(vp, &va, nullptr, nullptr); }, 0},
        {"setattr", [&] { return VOP_SETATTR(vp, &va, nullptr, nullptr); }, 0},
        {"read", [&] { return VOP_READ(vp, nullptr, 0, nullptr); }, 0},
        {"write", [&] { return VOP_WRITE(vp, nullptr, 0, nullptr); }, 0},
        {"ioctl", [&] { return VOP_IOCTL(vp, 0, nullptr, 0, nullptr, nullptr); }, 0},
        {"fcntl", [&] { return VOP_FCNTL(vp, 0, nullptr, 0, nullptr, nullptr); }, 0},
        {"poll", [&] { return VOP_POLL(vp, 0, nullptr); }, 0},
        {"revoke", [&] { return VOP_REVOKE(vp, 0); }, 0},
        {"mmap", [&] { return VOP_MMAP(vp, 0, nullptr, nullptr); }, 0},
        {"fsync", [&] { return VOP_FSYNC(vp, nullptr, 0, 0, 0, nullptr); }, 0},
        {"seek", [&] { return VOP_SEEK(vp, 0, 0, nullptr); }, 0},
        {"remove", [&] { return VOP_REMOVE(vp, vp, &cn); }, 2},
        {"link", [&] { return VOP_LINK(vp, vp, &cn); }, 1},
        {"rename", [&] { return VOP_RENAME(vp, vp, &cn, vp, vp, &cn); }, 4},
        {"mkdir", [&] { return VOP_MKDIR(vp, &vpp, &cn, &va); }, 1},
        {"rmdir", [&] { return VOP_RMDIR(vp, vp, &cn); }, 2},
        {"symlink", [&] { return VOP_SYMLINK(vp, &vpp, &cn, &va, nullptr); }, 1},
        {"readdir", [&] { return VOP_READDIR(vp, nullptr, nullptr, &n, &cookies, &n); }, 0},
        {"readlink", [&] { return VOP_READLINK(vp, nullptr, nullptr); }, 0},
        {"abortop", [&] { return VOP_ABORTOP(vp, &cn); }, 0},
        {"inactive", [&] { return VOP_INACTIVE(vp, nullptr); }, 0},
        {"reclaim", [&] { return VOP_RECLAIM(vp, nullptr); }, 0},
        {"lock", [&] { return VOP_LOCK(vp, 0); }, 0},
        {"unlock", [&] { return VOP_UNLOCK(vp, 0); }, 0},
        {"bmap", [&] { return VOP_BMAP(vp, 0, &vpp, &bn, &n); }, 0},
        {"print", [&] { return VOP_PRINT(vp); }, 0},
        {"islocked", [&] { return VOP_ISLOCKED(vp); }, 0},
        {"pathconf", [&] { return VOP_PATHCONF(vp, 0, nullptr); }, 0},
        {"advlock", [&] { return VOP_ADVLOCK(vp, nullptr, 0, nullptr, 0); }, 0},
        {"blkatoff", [&] { return VOP_BLKATOFF(vp, 0, &res, &bpp); }, 0},
        {"valloc", [&] { return VOP_VALLOC(vp, 0, nullptr, &vpp); }, 0},
        {"balloc", [&] { return VOP_BALLOC(vp, 0, 0, nullptr, 0, &bpp); }, 0},
        {"reallocblks", [&] { return VOP_REALLOCBLKS(vp, nullptr); }, 0},
        {"vfree", [&] { return VOP_VFREE(vp, 0, 0); }, 0},
        {"truncate", [&] { return VOP_TRUNCATE(vp, 0, 0, nullptr, nullptr); }, 0},
        {"update", [&] { return VOP_UPDATE(vp, nullptr, nullptr, 0); }, 0},
        {"lease", [&] { return VOP_LEASE(vp, nullptr, nullptr, 0); }, 0},
        {"whiteout", [&] { return VOP_WHITEOUT(vp, &cn, 0); }, 0},
        {"getpages", [&] { return VOP_GETPAGES(vp, 0, nullptr, &n, 0, 0, 0, 0); }, 0},
        {"putpages", [&] { return VOP_PUTPAGES(vp, 0, 0, 0); }, 0},
    };
    // The default routine has a slot but no wrapper, hence the minus one. An operation added to
    // the interface without a row above fails here.
    EXPECT_EQ(array_count(calls), size_t(VOP_COUNT - 1));
    for (const call& c : calls) {
        // Read afresh for each call, because the count keeps falling through the loop: rename
        // starts at 95, after create, mknod, remove and link, and must end at 91.
        int before = v.v_usecount();
        EXPECT_EQ(c.f(), EOPNOTSUPP) << c.name;
        EXPECT_EQ(before - v.v_usecount(), c.released) << c.name;
    }
}

TEST(vnode_if, descriptors_are_in_slot_order_with_their_release_flags) {
    // Vectors are indexed by vdesc_offset, so a descriptor out of place in this list would connect
    // an operation to another one's slot.
    for (int i = 0; i < VOP_COUNT; ++i) EXPECT_EQ(vfs_op_descs[i]->vdesc_offset, i);
    // The list ends with a null after the last slot, so it can be walked without knowing
    // VOP_COUNT.
    EXPECT_EQ(vfs_op_descs[VOP_COUNT], nullptr);
    EXPECT_STREQ(vfs_op_descs[1]->vdesc_name, "vop_strategy");
    EXPECT_EQ(vop_rename_desc.vdesc_flags, 0x40f);
    EXPECT_EQ(vop_remove_desc.vdesc_flags, 0x303);
    EXPECT_EQ(vop_inactive_desc.vdesc_flags, 0x100);
    // Descriptors hold byte offsets into the argument structure, which lets generic code find an
    // argument without knowing the operation. VDESC_NO_OFFSET marks one that the operation lacks,
    // as read lacks a process.
    EXPECT_EQ(vop_lookup_desc.vdesc_vpp_offset, int(offsetof(vop_lookup_args, a_vpp)));
    EXPECT_EQ(vop_read_desc.vdesc_proc_offset, VDESC_NO_OFFSET);
}

vop_t* recording_p;
// Not emptied between tests. The size check below counts on one test making one strategy call, so
// another test that uses record_strategy should clear this first.
std::vector<buf*> strategy_calls;
// Operation routines receive their argument structure as a void pointer. The cast is right just
// for the strategy slot; the table below that puts this routine under read is rejected before
// anything can call it.
int record_strategy(void* v) {
    strategy_calls.push_back(static_cast<vop_strategy_args*>(v)->a_bp);
    return 0;
}
// A row of its own takes precedence over the default routine for strategy alone.
constinit const vnodeopv_entry_desc recording_entries[] = {
    {&vop_default_desc, vn_default_error}, {&vop_strategy_desc, record_strategy}, {nullptr, nullptr}};
constinit const vnodeopv_desc recording_opv = {&recording_p, recording_entries};
constinit const vnodeopv_desc* const recording_list[] = {&recording_opv, nullptr};

// The call carries no vnode argument, so the vector must be found by way of b_vp and then v_op;
// those are the two fields set here.
TEST(vnode_if, strategy_dispatches_on_the_buffers_vnode) {
    hosted::vfs_env env;
    vfs_opv_init(recording_list);
    vnode disk{};
    disk.v_op = recording_p;
    buf b{};
    b.b_vp = &disk;
    EXPECT_EQ(VOP_STRATEGY(&b), 0);
    ASSERT_EQ(strategy_calls.size(), 1u);
    EXPECT_EQ(strategy_calls[0], &b);
    // A slot without a row, such as read, falls back to the default routine.
    EXPECT_EQ(recording_p[vop_read_desc.vdesc_offset], vn_default_error);
}

vop_t* bad_p;
// Its offset of 0 is within the range of real slots, so what gives it away is its absence from
// vfs_op_descs.
constinit const vnodeop_desc stray_desc = {0, "vop_stray", 0, nullptr, VDESC_NO_OFFSET,
                                           VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, nullptr};
// The default routine is present, so the stray descriptor is the one reason for the panic.
constinit const vnodeopv_entry_desc stray_entries[] = {
    {&vop_default_desc, vn_default_error}, {&stray_desc, record_strategy}, {nullptr, nullptr}};
// The reverse case: read is a listed operation, and just the default routine is lacking.
constinit const vnodeopv_entry_desc no_default_entries[] = {
    {&vop_read_desc, record_strategy}, {nullptr, nullptr}};
constinit const vnodeopv_desc stray_opv = {&bad_p, stray_entries};
constinit const vnodeopv_desc no_default_opv = {&bad_p, no_default_entries};
constinit const vnodeopv_desc* const stray_list[] = {&stray_opv, nullptr};
constinit const vnodeopv_desc* const no_default_list[] = {&no_default_opv, nullptr};

TEST(vnode_if, faulty_entry_tables_stop_the_system) {
    hosted::vfs_env env;
    // expect_panic hands back the panic message and lets the test go on. That message does not
    // name the operation, so the name is looked for in the console text.
    EXPECT_EQ(hosted::expect_panic([] { vfs_opv_init(stray_list); }), "vfs_opv_init: bad operation");
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("operation vop_stray not listed in vfs_op_descs.\n"));
    EXPECT_EQ(hosted::expect_panic([] { vfs_opv_init(no_default_list); }),
              "vfs_opv_init: operation vector without default routine.");
}

// Replaces the vfs_done copied from hosted::memfs_vfsops, so that the two copies do not carry
// memfs's own routine.
void nothing() {}
// The registry keeps the address of an attached entry, as the lookup below shows, so these outlive
// the test body and the attached one is detached before the test ends.
vfsops ffs_twice[2];

TEST(vnode_if, a_second_file_system_of_one_name_stops_start_up) {
    hosted::vfs_env env;
    for (vfsops& v : ffs_twice) {
        v = hosted::memfs_vfsops;
        v.vfs_name = "twicefs";
        v.vfs_done = nothing;
        v.vfs_opv_descs = default_only_list;
    }
    vfsops* list[] = {&ffs_twice[0], &ffs_twice[1], nullptr};
    // The first entry is already attached when the second one collides with it, and the panic does
    // not undo that: the lookup still finds the first.
    EXPECT_EQ(hosted::expect_panic([&] { vfs_attach_list(list); }), "vfsinit");
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("multiple `twicefs' file systems"));
    EXPECT_EQ(vfs_getopsbyname("twicefs"), &ffs_twice[0]);
    // Attaching directly reports the duplicate as an error, where the start-up list panics.
    EXPECT_EQ(vfs_attach(&ffs_twice[1]), EEXIST);
    // Detaching goes by the entry and not by its name: the second was not attached, so it is not
    // found although its name is registered.
    EXPECT_EQ(vfs_detach(&ffs_twice[1]), ESRCH);
    EXPECT_EQ(vfs_detach(&ffs_twice[0]), 0);
    EXPECT_EQ(vfs_getopsbyname("twicefs"), nullptr);
}
}  // namespace
