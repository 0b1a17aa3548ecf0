// The sysctl tree through its system call: name checks, the superuser rule, the typed value
// routines' old and new halves, the kern, hw and proc nodes with their refusals, and the
// message-buffer and open-file exports.
#include "tests/host/core/proc_fixture.h"

#include <algorithm>

#include "core/disk.h"
#include "core/file.h"
#include "core/init_main.h"
#include "core/kprintf.h"
#include "core/resource.h"
#include "core/sysctl.h"
#include "dev/console/cons.h"
#include "fs/vfs/vnode.h"
#include "net/socketvar.h"

namespace {
constexpr uint32_t UBASE = 0x10000;
constexpr uint32_t NAME = 0x10000;          // the name array
constexpr uint32_t OLDLEN = 0x10100;        // the old length word
constexpr uint32_t OLD = 0x11000;           // the old buffer
constexpr uint32_t NEWV = 0x13000;          // the new value

template <class T = void>
T* uptr(uint32_t a) { return reinterpret_cast<T*>(static_cast<uintptr_t>(a)); }

class sysctl_world : public proc_world {
protected:
    void SetUp() override {
        proc_world::SetUp();
        hosted::user_memory_reset(UBASE, 0x8000);
        sysctl_init();
    }

public:
    // One request: the name, an old buffer of oldlen bytes (none for oldlen < 0, no length
    // word either for oldlen == -2; an old buffer with no length word for oldlen == -3),
    // and an optional new value.
    int call(proc* p, std::vector<int> name, long oldlen, const void* newv = nullptr,
             size_t newlen = 0) {
        memcpy(hosted::user_memory_ptr(NAME, 4 * 13), name.data(), 4 * name.size());
        size_t len = oldlen < 0 ? 0 : static_cast<size_t>(oldlen);
        memcpy(hosted::user_memory_ptr(OLDLEN, 4), &len, 4);
        memset(hosted::user_memory_ptr(OLD, 0x2000), 0xee, 0x2000);
        // Straight into the backing bytes: a test may have made part of the value fault.
        if (newv != nullptr) memcpy(hosted::user_memory().bytes.data() + (NEWV - UBASE), newv, newlen);
        sys_sysctl_args a{uptr<int>(NAME), static_cast<uint32_t>(name.size()),
                          oldlen >= 0 || oldlen == -3 ? uptr(OLD) : nullptr,
                          oldlen == -2 || oldlen == -3 ? nullptr : uptr<size_t>(OLDLEN),
                          newv != nullptr ? uptr(NEWV) : nullptr, newlen};
        int32_t rv[2];
        curproc = p;
        int error = sys_sysctl(p, &a, rv);
        curproc = nullptr;
        return error;
    }
    size_t oldlen() { size_t v; memcpy(&v, hosted::user_memory_ptr(OLDLEN, 4), 4); return v; }
    std::string old_string() { return reinterpret_cast<const char*>(hosted::user_memory_ptr(OLD, 1)); }
    int32_t old_int() { int32_t v; memcpy(&v, hosted::user_memory_ptr(OLD, 4), 4); return v; }
    // Reads an integer node back, as the superuser.
    int32_t read_int(std::vector<int> name) {
        EXPECT_EQ(call(root(), name, 4), 0);
        return old_int();
    }
    proc* root() {
        static proc* r = nullptr;
        if (r == nullptr || proc_find(1) != r) r = hosted::proc_make(1, 0);
        return r;
    }
};

}  // namespace

TEST_F(sysctl_world, names_and_permissions) {
    proc* user = hosted::proc_make(40, 100);
    EXPECT_EQ(call(user, {1}, 4), kerr::inval) << "a name of one component";
    EXPECT_EQ(call(user, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 4), kerr::inval) << "13 components";
    EXPECT_EQ(call(user, {5, 1}, 4), 45) << "an unassigned top-level number";
    EXPECT_EQ(call(user, {1, 16}, 4), 45);
    EXPECT_EQ(call(user, {1, 1, 2}, 64), 20) << "a leaf given more components";

    const char name[] = "alpha";
    EXPECT_EQ(call(user, {1, 10}, -1, name, sizeof name - 1), kerr::perm)
        << "writing the host name needs the superuser";
    EXPECT_EQ(call(root(), {1, 10}, -1, name, sizeof name - 1), 0);
    EXPECT_EQ(std::string(hostname), "alpha");
    EXPECT_EQ(hostnamelen, 5);
    EXPECT_EQ(call(user, {1, 10}, 64), 0);
    EXPECT_EQ(old_string(), "alpha");
    EXPECT_EQ(oldlen(), 6u);

    // The proc subtree needs no superuser: a process sets its own core-file template.
    const char tmpl[] = "/var/crash/%n.core";
    EXPECT_EQ(call(user, {10, 0x7fffffff, 1}, 64, tmpl, sizeof tmpl - 1), 0);
    EXPECT_EQ(std::string(user->p_limit->pl_corename), tmpl);
}

TEST_F(sysctl_world, old_and_new_halves) {
    // kern.ostype with a 3-byte buffer: three bytes copied, 12, the length not written back.
    EXPECT_EQ(call(root(), {1, 1}, 3), ENOMEM);
    EXPECT_EQ(memcmp(hosted::user_memory_ptr(OLD, 4), "Mir\xee", 4), 0);
    EXPECT_EQ(oldlen(), 3u);
    // Without an old buffer the length needed comes back.
    EXPECT_EQ(call(root(), {1, 1}, -1), 0);
    EXPECT_EQ(oldlen(), 7u);
    EXPECT_EQ(call(root(), {1, 3}, 2), ENOMEM) << "an integer into 2 bytes";

    int32_t v = 600;
    EXPECT_EQ(call(root(), {1, 6}, -1, &v, 3), kerr::inval) << "an integer of 3 bytes";
    EXPECT_EQ(call(root(), {1, 3}, -1, &v, 4), kerr::perm) << "a read-only node";

    // A new value that faults part-way leaves the old one whole.
    const char longname[] = "a-much-longer-host-name";
    ASSERT_EQ(call(root(), {1, 10}, -1, "kept", 4), 0);
    hosted::user_memory_fault(NEWV + 8, NEWV + 16);
    EXPECT_EQ(call(root(), {1, 10}, -1, longname, sizeof longname - 1), kerr::fault);
    EXPECT_EQ(std::string(hostname), "kept");
    EXPECT_EQ(hostnamelen, 4);
    std::string huge(256, 'x');
    hosted::user_memory_reset(UBASE, 0x8000);
    EXPECT_EQ(call(root(), {1, 10}, -1, huge.data(), huge.size()), kerr::inval)
        << "256 characters do not fit";
}

TEST_F(sysctl_world, kern_nodes_refuse_bad_values) {
    struct write_case {
        const char* what;
        int node;
        int32_t value;
        int error;
        int32_t after;
    };
    int vnodes = maxvnodes;
    int nice_time = autonice_time;
    const write_case cases[] = {
        {"maxvnodes below the current", 5, vnodes - 1, kerr::inval, vnodes},
        {"socket buffer bound below 16384", 58, 8192, kerr::inval, 262144},
        {"socket buffer bound raised", 58, 524288, 0, 524288},
        {"negative auto-nice time keeps the old", 27, -5, 0, nice_time},
        {"auto-nice value clamped high", 28, 99, 0, 20},
        {"auto-nice value clamped low", 28, -99, 0, -20},
    };
    for (const write_case& c : cases) {
        EXPECT_EQ(call(root(), {1, c.node}, -1, &c.value, 4), c.error) << c.what;
        EXPECT_EQ(read_int({1, c.node}), c.after) << c.what;
    }
    sockbuf sb{};
    EXPECT_EQ(sbreserve(&sb, 400000), 1) << "the raised bound lets larger buffers be reserved";
    socket_buffer_max = 262144;
    EXPECT_EQ(sbreserve(&sb, 400000), 0);
    autonice_value = 4;

    // The security level may be lowered only by process 1.
    proc* other = hosted::proc_make(77, 0);
    securelevel = 1;
    const int32_t zero = 0, two = 2, minus_one = -1;
    EXPECT_EQ(call(other, {1, 9}, -1, &zero, 4), kerr::perm);
    EXPECT_EQ(call(other, {1, 9}, -1, &two, 4), 0);
    EXPECT_EQ(call(root(), {1, 9}, -1, &minus_one, 4), 0);
    EXPECT_EQ(securelevel, -1);

    // An empty default core template is refused.
    EXPECT_EQ(call(root(), {1, 45}, -1, "", 0), kerr::inval);
    EXPECT_EQ(std::string(corename_default), "%n.core");
}

TEST_F(sysctl_world, core_templates_and_limits) {
    proc* user = hosted::proc_make(41, 100);
    struct tmpl_case {
        const char* value;
        int error;
    };
    const tmpl_case cases[] = {
        {"core", 0}, {"%n.core", 0}, {"/var/crash/%n.core", 0}, {"dir/core", 0},
        {"notacore", kerr::inval}, {"corefile", kerr::inval}, {"", kerr::inval},
    };
    for (const tmpl_case& c : cases) {
        EXPECT_EQ(call(user, {10, 0x7fffffff, 1}, 1100, c.value, strlen(c.value)), c.error) << c.value;
        if (c.error == 0) {
            EXPECT_EQ(std::string(user->p_limit->pl_corename), c.value);
        }
    }
    std::string toolong(1025, 'a');
    EXPECT_EQ(call(user, {10, 0x7fffffff, 1}, 1100, toolong.data(), toolong.size()), 63);
    EXPECT_EQ(call(user, {10, 0x7fffffff, 1, 1}, 1100), kerr::inval) << "three components";

    // A shared limits record is copied before the change; the sharer keeps its template.
    proc* other = hosted::proc_make(42, 100);
    plimit* shared = other->p_limit;
    ++shared->pl_refcnt;
    plimit* keep = user->p_limit;
    user->p_limit = shared;
    EXPECT_EQ(call(user, {10, 0x7fffffff, 1}, 1100, "x.core", 6), 0);
    EXPECT_NE(user->p_limit, shared);
    EXPECT_EQ(std::string(shared->pl_corename), "%n.core");
    plimit_release(user->p_limit);
    user->p_limit = keep;

    // Another user's process is out of reach; the superuser's is not.
    EXPECT_EQ(call(hosted::proc_make(43, 200), {10, 42, 1}, 1100), kerr::perm);
    EXPECT_EQ(call(root(), {10, 42, 1}, 1100), 0);
    EXPECT_EQ(old_string(), "%n.core");
    EXPECT_EQ(call(root(), {10, 9999, 1}, 1100), kerr::srch);

    // Resource limits: 64-bit soft and hard values through set_resource_limit.
    int64_t soft = 1000;
    EXPECT_EQ(call(other, {10, 0x7fffffff, 2, RLIMIT_CORE + 1, 1}, 8, &soft, 8), 0);
    EXPECT_EQ(other->p_limit->pl_rlimit[RLIMIT_CORE].rlim_cur, 1000);
    EXPECT_EQ(call(other, {10, 0x7fffffff, 2, 10, 1}, 8), kerr::inval) << "limit number 10";
    EXPECT_EQ(call(other, {10, 0x7fffffff, 2, 1, 3}, 8), kerr::inval) << "neither soft nor hard";
}

TEST_F(sysctl_world, hw_and_emul_nodes) {
    EXPECT_EQ(call(root(), {6, 1}, 64), 0);
    EXPECT_EQ(old_string(), "i386");
    EXPECT_EQ(read_int({6, 7}), 4096);
    EXPECT_EQ(read_int({6, 4}), 1234);
    EXPECT_EQ(call(root(), {6, 99}, 64), 45);
    EXPECT_EQ(call(root(), {12, 1}, 64), 20) << "emul needs two components";
    EXPECT_EQ(call(root(), {12, 1, 1}, 64), 45) << "no emulation of that name";

    // The console magic sequence: set, then rendered back the same.
    uint16_t saved[CNS_LEN];
    memcpy(saved, cn_magic_table, sizeof saved);
    const char magic[] = "+++";
    EXPECT_EQ(call(root(), {6, 12}, -1, magic, sizeof magic - 1), 0);
    EXPECT_EQ(call(root(), {6, 12}, 128), 0);
    EXPECT_EQ(old_string(), "+++");
    memcpy(cn_magic_table, saved, sizeof saved);
}

TEST_F(sysctl_world, message_buffer_oldest_byte_first) {
    std::vector<char> area(MSGBUF_SIZE);
    msgbuf_init(area.data(), area.size());
    msgbuf* mb = msgbuf_ptr;
    // A wrapped ring: the oldest bytes start at the write index.
    memset(mb->msg_bufc, '.', static_cast<size_t>(mb->msg_bufs));
    memcpy(mb->msg_bufc + mb->msg_bufs - 3, "abc", 3);
    memcpy(mb->msg_bufc, "def", 3);
    mb->msg_bufx = 3;
    EXPECT_EQ(call(root(), {1, 53}, -1), 0);
    EXPECT_EQ(oldlen(), static_cast<size_t>(mb->msg_bufs));
    EXPECT_EQ(read_int({1, 31}), mb->msg_bufs);
    long ring = mb->msg_bufs;
    ASSERT_LE(ring, 0x2000);
    EXPECT_EQ(call(root(), {1, 53}, ring), 0);
    const char* out = reinterpret_cast<const char*>(hosted::user_memory_ptr(OLD, 1));
    EXPECT_EQ(std::string(out + ring - 6, 6), "abcdef");
    EXPECT_EQ(out[0], '.');
    // A damaged magic turns the buffer off for good.
    mb->msg_magic = 0;
    EXPECT_EQ(call(root(), {1, 53}, ring), ENXIO);
    EXPECT_EQ(msgbuf_enabled, 0);
    EXPECT_EQ(call(root(), {1, 31}, 4), ENXIO);
    msgbuf_ptr = nullptr;
}

// The export left the caller's length as it came: a reader with a buffer larger than the
// ring took its own stale bytes after the text for log text. The length that comes back is
// what was copied, for a larger buffer as for a smaller one.
TEST_F(sysctl_world, message_buffer_length_is_what_was_copied) {
    std::vector<char> area(MSGBUF_SIZE);
    msgbuf_init(area.data(), area.size());
    msgbuf* mb = msgbuf_ptr;
    memset(mb->msg_bufc, 'x', static_cast<size_t>(mb->msg_bufs));
    memcpy(mb->msg_bufc + 5, "newest", 6);
    mb->msg_bufx = 11;                     // the oldest byte follows the newest
    const long ring = mb->msg_bufs;
    ASSERT_LE(ring + 0x100, 0x7000) << "the old buffer's room in user memory";
    struct len_case { long asked; size_t want; };
    for (len_case c : {len_case{ring + 0x100, size_t(ring)}, len_case{ring, size_t(ring)},
                       len_case{10, 10u}}) {
        ASSERT_EQ(call(root(), {1, 53}, c.asked), 0) << c.asked;
        EXPECT_EQ(oldlen(), c.want) << c.asked;
        const char* out = reinterpret_cast<const char*>(hosted::user_memory_ptr(OLD, 1));
        EXPECT_EQ(out[0], 'x') << c.asked;
        if (c.want == size_t(ring)) {
            EXPECT_EQ(std::string(out + ring - 6, 6), "newest") << c.asked;
        }
    }
    msgbuf_ptr = nullptr;
}

TEST_F(sysctl_world, open_file_table_sizes) {
    EXPECT_EQ(call(root(), {1, 15}, -1), 0);
    EXPECT_EQ(oldlen(), (static_cast<size_t>(nfiles) + 10) * 52 + 4);
    EXPECT_EQ(call(root(), {1, 15}, 3), 0) << "under 4 bytes: nothing";
    EXPECT_EQ(oldlen(), 0u);
}

// An old buffer with no length pointer asks for nothing: every node of the tree, walked
// with that one call by root and by another user, answers without touching the buffer
// (the call carries no room for it) and without a fault.
TEST_F(sysctl_world, every_node_copes_with_an_old_buffer_and_no_length) {
    disk d = {};
    d.dk_name = "wd0";
    disk_attach(&d);
    proc* user = hosted::proc_make(40, 1000);
    std::vector<std::vector<int>> names;
    for (int top = 1; top <= 12; ++top)
        for (int second = 0; second <= 64; ++second) {
            names.push_back({top, second});
            for (int third = 0; third <= 6; ++third) names.push_back({top, second, third});
        }
    // The deeper nodes: process tables by kind, process arguments, the route table.
    for (int op = 0; op <= 6; ++op) {
        names.push_back({1, 14, op, 0});
        names.push_back({1, 47, op, 0, 648, 4});
    }
    names.push_back({1, 48, 1, 1});
    names.push_back({4, 17, 0, 0, 1, 0});
    names.push_back({10, 0x7fffffff, 2, 1, 1});
    for (proc* p : {root(), user})
        for (const auto& name : names) {
            std::string what = "name";
            for (int n : name) what += " " + std::to_string(n);
            EXPECT_EQ(hosted::expect_panic([&] { (void)call(p, name, -3); }), "<no panic>") << what;
            const uint8_t* old = hosted::user_memory_ptr(OLD, 0x2000);
            EXPECT_EQ(std::count(old, old + 0x2000, 0xee), 0x2000) << what << ": nothing copied";
        }
    disk_detach(&d);
}
