// The name cache and getcwd: the name length limit, negative entries, purging, the reverse
// index, and the path of the root, of subdirectories and into small buffers.
#include "tests/host/fs/vfs/vfs_fixture.h"

namespace {
// Sets up the tree /a/b with the name cache on and makes it the root. fs is declared after env and
// so is destroyed first, flushing its vnodes while env still exists.
struct cache_fixture : ::testing::Test {
    hosted::vfs_env env;
    hosted::memfs fs;
    void SetUp() override {
        fs.mkdir("/a/b");
        fs.use_name_cache = true;
        env.set_root(fs);
    }
    // Returns only the error and drops what the lookup handed over. A plain lookup yields an
    // unlocked vnode, hence vrele; the other operations ask for LOCKPARENT and get the parent
    // locked, hence vput. vp is null after a successful CREATE of a new name.
    int lookup(const std::string& path, uint32_t op = LOOKUP) {
        vnode *vp, *dvp;
        uint32_t flags = op == LOOKUP ? 0u : uint32_t(LOCKPARENT);
        int e = env.lookup(path, flags, &vp, op, op == LOOKUP ? nullptr : &dvp);
        if (e == 0 && vp != nullptr) vrele(vp);
        if (e == 0 && op != LOOKUP) vput(dvp);
        return e;
    }
    // The pointer comes back without a reference or lock, which is enough for comparing it or
    // naming it to the cache.
    vnode* vnode_at(const std::string& path) {
        vnode* vp = fs.vnode_of(fs.node(path));
        vput(vp);
        return vp;
    }
};

TEST_F(cache_fixture, names_of_31_bytes_are_cached_and_of_32_never) {
    std::string n31(31, 's'), n32(32, 'l');
    fs.mkfile("/a/" + n31);
    fs.mkfile("/a/" + n32);
    EXPECT_EQ(lookup("/a/" + n31), 0);
    int asked = fs.lookups;
    EXPECT_EQ(lookup("/a/" + n31), 0);
    EXPECT_EQ(fs.lookups, asked) << "both names came from the cache";
    uint32_t longs = nchstats.ncs_long;
    EXPECT_EQ(lookup("/a/" + n32), 0);
    asked = fs.lookups;
    EXPECT_EQ(lookup("/a/" + n32), 0);
    // Only one more request: /a still came from the cache and just the long name went through.
    // ncs_long rises by two, once for each lookup of that name.
    EXPECT_EQ(fs.lookups, asked + 1) << "the long name reached the file system again";
    EXPECT_EQ(nchstats.ncs_long, longs + 2);
}

TEST_F(cache_fixture, a_negative_entry_answers_a_lookup_but_not_a_create) {
    // This first miss reaches the file system, which enters the name as absent.
    EXPECT_EQ(lookup("/a/none"), ENOENT);
    int asked = fs.lookups;
    uint32_t neg = nchstats.ncs_neghits;
    EXPECT_EQ(lookup("/a/none"), ENOENT);
    EXPECT_EQ(fs.lookups, asked);
    EXPECT_EQ(nchstats.ncs_neghits, neg + 1);
    asked = fs.lookups;
    EXPECT_EQ(lookup("/a/none", CREATE), 0) << "creatable";
    EXPECT_EQ(fs.lookups, asked + 1) << "the negative entry was dropped and the file system asked";
}

TEST_F(cache_fixture, after_purging_a_directory_its_names_miss) {
    EXPECT_EQ(lookup("/a/b"), 0);
    int asked = fs.lookups;
    EXPECT_EQ(lookup("/a/b"), 0);
    EXPECT_EQ(fs.lookups, asked);
    cache_purge(vnode_at("/a"));
    EXPECT_EQ(lookup("/a/b"), 0);
    // The purge drops entries that lead to /a as well as those inside it, so a in the root and b
    // in /a are each asked for again.
    EXPECT_EQ(fs.lookups, asked + 2) << "the name of /a and the names in it";
}

TEST_F(cache_fixture, dot_and_dot_dot_are_never_in_the_reverse_index) {
    env.chdir(fs, "/a");
    EXPECT_EQ(lookup("b/.."), 0);
    EXPECT_EQ(lookup("./b/."), 0);
    vnode* dvp;
    // chdir took the vnode of /a directly, without looking up its name, so only a wrongly indexed
    // dot or dot-dot could give it a reverse entry.
    EXPECT_EQ(cache_revlookup(vnode_at("/a"), &dvp, nullptr, nullptr), -1);
    EXPECT_EQ(cache_revlookup(vnode_at("/a/b"), &dvp, nullptr, nullptr), 0);
    EXPECT_EQ(dvp, vnode_at("/a"));
    char buf[8];
    char* bp = buf + 1;
    // The name needs one byte and exactly one lies before bp, yet this is refused: the name may
    // not reach the first byte of the buffer.
    EXPECT_EQ(cache_revlookup(vnode_at("/a/b"), &dvp, &bp, buf), ERANGE);
    bp = buf + 8;
    EXPECT_EQ(cache_revlookup(vnode_at("/a/b"), &dvp, &bp, buf), 0);
    // Names are laid down backwards from bp, so the one byte of b goes to buf + 7 and bp moves
    // onto it.
    EXPECT_EQ(bp, buf + 7);
    EXPECT_EQ(*bp, 'b');
}

// sys_getcwd into user memory of `len` bytes; the path or the error.
struct getcwd_result { int error; std::string path; int32_t len; };
// Each call starts from freshly reset user memory, so a path left by an earlier call can't be
// mistaken for this one. On an error len keeps the -1 it started with unless the call wrote it.
getcwd_result user_getcwd(uint32_t len) {
    constexpr uint32_t ubase = 0x10000;
    hosted::user_memory_reset(ubase, 8192);
    sys_getcwd_args a{ubase, len};
    int32_t rv = -1;
    int e = sys_getcwd(curproc, &a, &rv);
    if (e != 0) return {e, "", rv};
    return {0, reinterpret_cast<const char*>(hosted::user_memory_ptr(ubase, 1)), rv};
}

TEST_F(cache_fixture, getcwd_of_the_root_subdirectories_and_small_buffers) {
    getcwd_result r = user_getcwd(64);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.path, "/");
    // The length counts the terminating null: 2 for the root and 5 for /a/b.
    EXPECT_EQ(r.len, 2);
    // Setting the directory enters no names in the cache, so the first getcwd has to search the
    // parents; the lookup further down is what fills the reverse index.
    env.chdir(fs, "/a/b");
    r = user_getcwd(64);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.path, "/a/b") << "found by reading the parents";
    EXPECT_EQ(r.len, 5);
    EXPECT_EQ(lookup("/a/b"), 0);
    uint32_t hits = nchstats.ncs_revhits;
    r = user_getcwd(64);
    EXPECT_EQ(r.path, "/a/b");
    EXPECT_GT(nchstats.ncs_revhits, hits) << "found through the reverse index";
    EXPECT_EQ(user_getcwd(2).error, ERANGE);
    // Four bytes hold /a/b but not its terminator; five are an exact fit.
    EXPECT_EQ(user_getcwd(4).error, ERANGE);
    EXPECT_EQ(user_getcwd(5).path, "/a/b");
    EXPECT_EQ(user_getcwd(1).error, ERANGE);
    EXPECT_EQ(user_getcwd(0).error, ERANGE);
}

TEST_F(cache_fixture, getcwd_refuses_a_directory_it_may_not_read) {
    env.chdir(fs, "/a/b");
    // Finding the name of b means reading /a, and this error is what the access check on /a
    // returns.
    fs.node("/a")->access_error = EACCES;
    EXPECT_EQ(user_getcwd(64).error, EACCES);
}

TEST_F(cache_fixture, getcwd_refuses_malformed_directory_records) {
    fs.use_name_cache = false;
    env.chdir(fs, "/a/b");
    struct record_case { uint16_t reclen; const char* name; };
    // The bad length replaces that of the first record of /a. 4 is below the 8 bytes that precede
    // a name, and 600 exceeds the 36 bytes of its three records.
    const record_case cases[] = {
        {4, "shorter than the smallest record"},
        {600, "longer than what was read"},
    };
    for (const record_case& c : cases) {
        fs.node("/a")->bad_reclen = c.reclen;
        EXPECT_EQ(user_getcwd(64).error, EINVAL) << c.name;
    }
    fs.node("/a")->bad_reclen = 0;
    EXPECT_EQ(user_getcwd(64).path, "/a/b");
}

TEST_F(cache_fixture, a_directory_lies_under_another_only_on_its_path) {
    fs.mkdir("/c");
    std::vector<vnode*> held;
    // Each vnode is unlocked but keeps its reference until the loop at the end, so it can't be
    // recycled between the checks.
    auto in_use = [&](const std::string& path) {
        vnode* vp = fs.vnode_of(fs.node(path));
        (void)VOP_UNLOCK(vp, 0);
        held.push_back(vp);
        return vp;
    };
    EXPECT_TRUE(vn_isunder(in_use("/a/b"), in_use("/a"), curproc));
    EXPECT_FALSE(vn_isunder(in_use("/c"), in_use("/a"), curproc));
    EXPECT_TRUE(vn_isunder(in_use("/c"), rootvnode, curproc));
    for (vnode* vp : held) vrele(vp);
}
}  // namespace
