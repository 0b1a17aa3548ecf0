// How sysctl wires the caller's old buffer: exactly the buffer, unwired as it was wired, never
// an empty one, never one above the ceiling or the caller's locked-memory limit (12, with
// nothing wired), and the request lock released on every way out.
#include "tests/host/core/proc_fixture.h"

#include <utility>
#include <vector>

#include "core/resource.h"
#include "core/sysctl.h"
#include "vm/uvm.h"

namespace {
constexpr uint32_t UBASE = 0x10000;
constexpr uint32_t NAME = 0x10000;
constexpr uint32_t OLDLEN = 0x10100;
constexpr uint32_t OLD = 0x11000;

std::vector<std::pair<vaddr_t, vsize_t>> wired, unwired;
int wire_error = 0;
}  // namespace

// The VM system's wiring, recorded.
int uvm_vslock(proc*, vaddr_t addr, vsize_t len, int) {
    if (wire_error != 0) return wire_error;
    wired.push_back({addr, len});
    return 0;
}
void uvm_vsunlock(proc*, vaddr_t addr, vsize_t len) { unwired.push_back({addr, len}); }

namespace {
struct wiring_case {
    const char* name;
    uint32_t old;                          // the old buffer's address; 0 for none
    bool length_word;                      // an old-length address is given
    size_t oldlen;
    int64_t memlock;                       // the caller's locked-memory limit
    int want;
    size_t want_wired;                     // bytes wired (and unwired) at OLD; 0 for none
};
constexpr int64_t unlimited = RLIM_INFINITY;
constexpr wiring_case wiring_cases[] = {
    {"a buffer", OLD, true, 64, unlimited, 0, 64},
    {"an empty buffer", OLD, true, 0, unlimited, ENOMEM, 0},
    {"a buffer without a length word", OLD, false, 0, unlimited, 0, 0},
    {"no buffer", 0, true, 64, unlimited, 0, 0},
    {"above the ceiling", OLD, true, (8u << 20) + 1, unlimited, ENOMEM, 0},
    {"any wiring past a locked-memory limit of 0", OLD, true, 64, 0, ENOMEM, 0},
    {"two pages past a one-page limit", OLD + 4000, true, 200, 4096, ENOMEM, 0},
    {"two pages within a two-page limit", OLD + 4000, true, 200, 8192, 0, 200},
};

class sysctl_wiring : public proc_world {
protected:
    void SetUp() override {
        proc_world::SetUp();
        hosted::user_memory_reset(UBASE, 0x8000);
        sysctl_init();
        wired.clear();
        unwired.clear();
        wire_error = 0;
        user = hosted::proc_make(40, 100);
    }
    // kern.ostype into the old buffer of the case.
    int read_ostype(uint32_t old, bool length_word, size_t oldlen) {
        const int name[2] = {CTL_KERN, 1};     // kern.ostype
        memcpy(hosted::user_memory_ptr(NAME, sizeof name), name, sizeof name);
        memcpy(hosted::user_memory_ptr(OLDLEN, 4), &oldlen, 4);
        sys_sysctl_args a{reinterpret_cast<int*>(uintptr_t(NAME)), 2,
                          old != 0 ? reinterpret_cast<void*>(uintptr_t(old)) : nullptr,
                          length_word ? reinterpret_cast<size_t*>(uintptr_t(OLDLEN)) : nullptr,
                          nullptr, 0};
        int32_t rv[2];
        curproc = user;
        int error = sys_sysctl(user, &a, rv);
        curproc = nullptr;
        return error;
    }
    proc* user = nullptr;
};

TEST_F(sysctl_wiring, only_the_buffer_within_the_limits_is_wired) {
    for (const auto& c : wiring_cases) {
        SCOPED_TRACE(c.name);
        wired.clear();
        unwired.clear();
        user->p_limit->pl_rlimit[RLIMIT_MEMLOCK].rlim_cur = c.memlock;
        EXPECT_EQ(read_ostype(c.old, c.length_word, c.oldlen), c.want);
        std::vector<std::pair<vaddr_t, vsize_t>> want;
        if (c.want_wired != 0) want.push_back({c.old, c.want_wired});
        EXPECT_EQ(wired, want);
        EXPECT_EQ(unwired, want) << "unwired as wired";
        // Whatever happened, the request lock is free again.
        user->p_limit->pl_rlimit[RLIMIT_MEMLOCK].rlim_cur = unlimited;
        EXPECT_EQ(read_ostype(OLD, true, 64), 0);
        EXPECT_STREQ(reinterpret_cast<const char*>(hosted::user_memory_ptr(OLD, 7)), "Mirast");
    }
}

TEST_F(sysctl_wiring, a_buffer_that_cannot_be_wired_gives_the_fault_and_frees_the_lock) {
    wire_error = kerr::fault;
    EXPECT_EQ(read_ostype(OLD, true, 64), kerr::fault);
    EXPECT_TRUE(unwired.empty()) << "nothing wired, nothing unwired";
    wire_error = 0;
    EXPECT_EQ(read_ostype(OLD, true, 64), 0);
}
}  // namespace
