// The native system-call table: which numbers have calls, with what argument sizes.
#include "tests/host/core/proc_fixture.h"

#include "core/sysent.h"
#include "user/tests/syscall_fuzz_calls.h"

namespace {
// Compares the native system-call table with a hand-kept list and with the calls made by the
// random run. The first test checks the listed entries, then requires sys_nosys in the slots left
// over, so an added or dropped call shows up either way. The second invokes two table entries
// directly, and the last matches fuzz_calls to the table in both directions. A new call therefore
// has to be entered in the list here and in the random run.
struct expected_call { int number, narg, argsize; };
// Number, argument words, argument bytes of every provided call.
constexpr expected_call provided_calls[] = {
    {1, 1, 4}, {2, 0, 0}, {3, 3, 12}, {4, 3, 12}, {5, 3, 12}, {6, 1, 4},
    {7, 4, 16}, {9, 2, 8}, {10, 1, 4}, {12, 1, 4}, {13, 1, 4}, {14, 3, 12},
    {15, 2, 8}, {16, 3, 12}, {17, 1, 4}, {18, 3, 12}, {20, 0, 0}, {21, 4, 16},
    {22, 2, 8}, {23, 1, 4}, {24, 0, 0}, {25, 0, 0}, {26, 4, 16}, {27, 3, 12},
    {28, 3, 12}, {29, 6, 24}, {30, 3, 12}, {31, 3, 12}, {32, 3, 12}, {33, 2, 8},
    {34, 2, 8}, {35, 2, 8}, {36, 0, 0}, {37, 2, 8}, {39, 0, 0}, {41, 1, 4},
    {42, 0, 0}, {43, 0, 0}, {44, 4, 16}, {47, 0, 0}, {49, 2, 8}, {50, 1, 4},
    {51, 1, 4}, {54, 3, 12}, {56, 1, 4}, {57, 2, 8}, {58, 3, 12}, {59, 3, 12},
    {60, 1, 4}, {61, 1, 4}, {66, 0, 0}, {69, 1, 4}, {70, 1, 4}, {72, 1, 4},
    {73, 2, 8}, {74, 3, 12}, {75, 3, 12}, {78, 3, 12}, {79, 2, 8}, {80, 2, 8},
    {81, 0, 0}, {82, 2, 8}, {83, 3, 12}, {86, 2, 8}, {90, 2, 8}, {92, 3, 12},
    {93, 5, 20}, {95, 1, 4}, {96, 3, 12}, {97, 3, 12}, {98, 3, 12}, {100, 2, 8},
    {104, 3, 12}, {105, 5, 20}, {106, 2, 8}, {116, 2, 8}, {117, 2, 8}, {118, 5, 20},
    {120, 3, 12}, {121, 3, 12}, {122, 2, 8}, {123, 3, 12}, {124, 2, 8}, {126, 2, 8},
    {127, 2, 8}, {128, 2, 8}, {131, 2, 8}, {132, 2, 8}, {133, 6, 24}, {134, 2, 8},
    {135, 4, 16}, {136, 2, 8}, {137, 1, 4}, {138, 2, 8}, {140, 2, 8}, {147, 0, 0},
    {148, 4, 16}, {157, 2, 8}, {158, 2, 8}, {161, 2, 8}, {165, 2, 8}, {173, 5, 24},
    {174, 5, 24}, {175, 1, 4}, {181, 1, 4}, {182, 1, 4}, {183, 1, 4}, {191, 2, 8},
    {192, 2, 8}, {194, 2, 8}, {195, 2, 8}, {197, 7, 32}, {199, 4, 20}, {200, 3, 16},
    {201, 3, 16}, {202, 6, 24}, {203, 2, 8}, {204, 2, 8}, {205, 1, 4}, {206, 2, 8},
    {207, 1, 4}, {208, 2, 8}, {209, 3, 12}, {232, 2, 8}, {233, 2, 8}, {234, 2, 8},
    {240, 2, 8}, {241, 1, 4}, {242, 1, 4}, {243, 0, 0}, {270, 2, 8}, {271, 3, 12},
    {272, 3, 12}, {273, 3, 12}, {274, 2, 8}, {275, 3, 12}, {276, 2, 8}, {277, 3, 12},
    {278, 2, 8}, {279, 2, 8}, {280, 2, 8}, {281, 2, 8}, {282, 0, 0}, {283, 3, 12},
    {284, 3, 12}, {285, 3, 12}, {286, 1, 4}, {287, 2, 8}, {289, 5, 24}, {290, 5, 24},
    {291, 3, 12}, {292, 1, 4}, {293, 3, 12}, {294, 1, 4}, {295, 1, 4}, {296, 2, 8},
    {297, 1, 4}, {298, 2, 8}, {299, 2, 8}, {300, 2, 8}, {304, 2, 8}, {305, 0, 0},
    {306, 3, 12},
};
}  // namespace

TEST(sysent, provided_calls_and_sizes) {
    // An ASSERT, so a list of the wrong length ends the test before the entries are compared.
    ASSERT_EQ(std::size(provided_calls), size_t(SYSCALLS_PROVIDED));
    bool listed[SYS_MAXSYSCALL] = {};
    for (const auto& c : provided_calls) {
        const sysent& e = sysent_native.ent[c.number];
        EXPECT_EQ(e.sy_narg, c.narg) << "call " << c.number;
        // The size is not simply four times the count, because an argument wider than a word
        // counts once: mmap has 7 arguments in 32 bytes, not 28.
        EXPECT_EQ(e.sy_argsize, c.argsize) << "call " << c.number;
        // getpid is the one call expected to carry a flag.
        EXPECT_EQ(e.sy_flags, c.number == SYS_getpid ? 1u : 0u) << "call " << c.number;
        EXPECT_NE(e.sy_call, nullptr);
        listed[c.number] = true;
    }
    int unassigned = 0;
    for (int n = 0; n < SYS_MAXSYSCALL; ++n) {
        // Number 0 is not listed either, so it must be an empty slot like the other gaps.
        if (listed[n]) continue;
        const sysent& e = sysent_native.ent[n];
        EXPECT_TRUE(e.sy_narg == 0 && e.sy_argsize == 0 && e.sy_call == sys_nosys) << "number " << n;
        ++unassigned;
    }
    // Catches a repeated row: it marks the same number twice, leaving one more slot unassigned
    // than the subtraction gives.
    EXPECT_EQ(unassigned, SYS_MAXSYSCALL - SYSCALLS_PROVIDED);
    EXPECT_EQ(SYS_mmap, 197);
    // mmap has the largest argument block in the list, so the limit has to be exactly its 32
    // bytes.
    EXPECT_EQ(sysent_native.ent[SYS_mmap].sy_argsize, int(SYSCALL_ARGS_MAX));
}

using sysent_calls = proc_world;

TEST_F(sysent_calls, nosys_posts_bad_system_call) {
    proc* p = hosted::proc_make(40);
    // Filled with 7 so that the 40 seen later must have been stored by getpid.
    int32_t rv[2] = {7, 7};
    // 78 is ENOSYS in BSD numbering; the call both returns it and posts SIGSYS.
    EXPECT_EQ(sysent_native.ent[SYS___syscall].sy_call(p, nullptr, rv), 78);
    // Compares the whole record, so a second signal would fail as well.
    EXPECT_EQ(signals, (std::vector<signal_record>{{40, SIGSYS}}));
    // A built call goes through its handler: getpid answers the process id.
    EXPECT_EQ(sysent_native.ent[SYS_getpid].sy_call(p, nullptr, rv), 0);
    EXPECT_EQ(rv[0], 40);
}

// The random system-call run of the boot tests names every provided call, with as many
// argument words as the table takes, so that a call added to the table is made by it too.
TEST(sysent, random_call_run_makes_every_provided_call) {
    bool named[SYS_MAXSYSCALL] = {};
    for (const fuzz_call& c : fuzz_calls) {
        // An ASSERT, because the number indexes both arrays below.
        ASSERT_TRUE(c.number > 0 && c.number < SYS_MAXSYSCALL) << c.name;
        const sysent& e = sysent_native.ent[c.number];
        EXPECT_NE(e.sy_call, sys_nosys) << c.name << " is not in the table";
        // Counts words rather than arguments, so mmap needs 8 words here for its 32 bytes.
        EXPECT_EQ(4 * fuzz_arg_words(c.args), e.sy_argsize) << c.name;
        EXPECT_FALSE(named[c.number]) << c.name << " listed twice";
        named[c.number] = true;
    }
    // The reverse direction: with the check against sys_nosys above, the calls made and the calls
    // provided are the same set.
    for (int n = 0; n < SYS_MAXSYSCALL; ++n)
        EXPECT_TRUE(named[n] || sysent_native.ent[n].sy_call == sys_nosys) << "call " << n << " is not made";
}
