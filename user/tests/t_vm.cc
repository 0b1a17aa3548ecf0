// Memory calls an unprivileged user makes with empty and hostile ranges, each of which once
// stopped the kernel or let a user wire memory without limit: run as uid 1000, every call
// returns its error (or 0 for an empty range) and the program goes on.
// - mlock and the other range calls with length 0 at a page boundary inside anonymous memory
//   that has an amap: 0, and the mapping stays whole;
// - sysctl with an old length of 0, or a buffer and no length word: no wiring, no panic;
// - sysctl's old buffer past the locked-memory limit or above the ceiling: 12, nothing wired;
// - brk below the data segment's start: 22, and the program (below it) still runs.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "report.h"
#include "user/lib/ulib.h"

namespace {

constexpr uint32_t page = 4096;
enum : int {
    PROT_NONE = 0, PROT_READ = 0x1, PROT_WRITE = 0x2, MAP_SHARED = 0x1, MAP_PRIVATE = 0x2,
    MAP_ANON = 0x1000, MS_SYNC = 0x4, INHERIT_NONE = 2, RLIMIT_MEMLOCK = 6,
};
constexpr int KERN_OSTYPE = 1;

struct rlimit64 {
    int64_t cur, max;
};

void* map(uint32_t len, int prot, int flags) {
    return reinterpret_cast<void*>(ulib_syscall(SYS_mmap, nullptr, len, prot, flags, -1, 0, 0, 0));
}
bool failed(void* p) { return p == reinterpret_cast<void*>(-1); }

// The result of a call: 0, or the error number it failed with.
int result(int rv) { return rv < 0 ? errno : 0; }

int read_ostype(void* buf, size_t* lenp) {
    const int name[2] = {CTL_KERN, KERN_OSTYPE};
    return result(sysctl(name, 2, buf, lenp, nullptr, 0));
}

// Sets the soft locked-memory limit; -1 raises it to the hard limit.
int set_memlock(int64_t cur) {
    rlimit64 rl{};
    if (ulib_syscall(SYS_getrlimit, RLIMIT_MEMLOCK, &rl) < 0) return errno;
    rl.cur = cur < 0 ? rl.max : cur;
    return result(ulib_syscall(SYS_setrlimit, RLIMIT_MEMLOCK, &rl));
}

void empty_ranges(test_report& r) {
    // A shared anonymous mapping has its amap from the start; a page boundary inside it.
    auto* m = static_cast<uint8_t*>(map(3 * page, PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED));
    if (failed(m)) {
        test_check(r, "empty_ranges_mapping", false, "mmap failed");
        return;
    }
    m[0] = m[page] = m[2 * page] = 0x5a;
    uint8_t* at = m + page;
    struct {
        const char* name;
        int got;
    } calls[] = {
        {"mlock_of_an_empty_range_inside_an_amap", result(ulib_syscall(SYS_mlock, at, 0))},
        {"munlock_of_an_empty_range", result(ulib_syscall(SYS_munlock, at, 0))},
        {"mprotect_of_an_empty_range", result(ulib_syscall(SYS_mprotect, at, 0, PROT_NONE))},
        {"minherit_of_an_empty_range", result(ulib_syscall(SYS_minherit, at, 0, INHERIT_NONE))},
        {"munmap_of_an_empty_range", result(ulib_syscall(SYS_munmap, at, 0))},
        {"msync_of_length_zero_covers_the_mapping", result(ulib_syscall(SYS_msync, at, 0, MS_SYNC))},
    };
    for (const auto& c : calls) test_check(r, c.name, c.got == 0, "error %d", c.got);
    // Nothing was clipped, protected or unmapped: every page still reads and writes.
    bool whole = true;
    for (uint32_t i = 0; i < 3; ++i) {
        whole = whole && m[i * page] == 0x5a;
        m[i * page] = static_cast<uint8_t>(i);
    }
    test_check(r, "empty_ranges_leave_the_mapping_whole", whole);
    test_check(r, "mapping_removed_whole", ulib_syscall(SYS_munmap, m, 3 * page) == 0);
}

void sysctl_wiring(test_report& r) {
    char buf[64];
    // An old length of 0: the handler's short-buffer answer, nothing wired or unwired, also
    // where no memory is mapped.
    size_t len = 0;
    test_check(r, "sysctl_with_an_old_length_of_0", read_ostype(buf, &len) == ENOMEM);
    len = 0;
    void* unmapped = reinterpret_cast<void*>(0x1000);
    test_check(r, "sysctl_with_an_old_length_of_0_at_an_unmapped_buffer",
               read_ostype(unmapped, &len) == ENOMEM);
    test_check(r, "sysctl_with_a_buffer_and_no_length_word", read_ostype(unmapped, nullptr) == 0);

    // A buffer past the locked-memory limit, as mlock of it would be, is refused with 12.
    constexpr uint32_t big = 1 << 20;
    void* m = map(big, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE);
    if (failed(m)) {
        test_check(r, "sysctl_wiring_mapping", false, "mmap failed");
        return;
    }
    test_check(r, "memlock_limit_lowered_to_0", set_memlock(0) == 0);
    int mlocked = result(ulib_syscall(SYS_mlock, m, big));
    test_check(r, "mlock_past_the_locked_memory_limit", mlocked == EAGAIN, "error %d", mlocked);
    len = big;
    int got = read_ostype(m, &len);
    test_check(r, "sysctl_old_buffer_past_the_locked_memory_limit", got == ENOMEM, "error %d", got);
    test_check(r, "memlock_limit_raised", set_memlock(int64_t(big)) == 0);
    len = big;
    got = read_ostype(m, &len);
    test_check(r, "sysctl_old_buffer_within_the_limit",
               got == 0 && len == 7 && strcmp(static_cast<char*>(m), "Mirast") == 0, "error %d", got);
    // Above the ceiling whatever the limit; refused before the buffer is looked at.
    test_check(r, "memlock_limit_at_its_maximum", set_memlock(-1) == 0);
    len = 64u << 20;
    got = read_ostype(m, &len);
    test_check(r, "sysctl_old_buffer_above_the_ceiling", got == ENOMEM, "error %d", got);
    ulib_syscall(SYS_munmap, m, big);
}

void brk_below_the_data(test_report& r) {
    // The data segment starts after the program's text; 0 and the text lie below it.
    int at0 = result(ulib_syscall(SYS_brk, 0));
    test_check(r, "brk_to_0_is_refused", at0 == EINVAL, "error %d", at0);
    int below = result(ulib_syscall(SYS_brk, reinterpret_cast<void*>(&empty_ranges)));
    test_check(r, "brk_into_the_text_is_refused", below == EINVAL, "error %d", below);
    // The data is as it was: the break moves on from where it is.
    char* end = static_cast<char*>(sbrk(0)) + 3 * page;
    int grown = result(brk(end));
    bool usable = grown == 0;
    if (usable) {
        end[-1] = 7;
        usable = end[-1] == 7;
    }
    test_check(r, "brk_still_grows_the_data", usable, "error %d", grown);
}

}  // namespace

int main(int, char**, char**) {
    test_report r{"vm", 0};
    // As an ordinary user: uid 1000.
    if (getuid() == 0) test_check(r, "became_uid_1000", ulib_syscall(SYS_setuid, 1000) == 0);
    test_check(r, "runs_as_uid_1000", getuid() == 1000 && geteuid() == 1000);
    empty_ranges(r);
    sysctl_wiring(r);
    brk_below_the_data(r);
    return test_done(r);
}
