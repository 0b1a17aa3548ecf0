// Profiling: the counter a pc lands in, the scale limits, ticks owed when the counter is not
// resident and added later in process context, and profiling ended by a bad buffer.
#include "tests/host/core/proc_fixture.h"

#include "core/kern_prof.h"
#include "core/proc_deps.h"

namespace {
constexpr uint32_t UBASE = 0x20000, BUF = 0x20000;

class profiling : public proc_world {
protected:
    void SetUp() override {
        proc_world::SetUp();
        hosted::user_memory_reset(UBASE, 0x2000);
        p = hosted::proc_make(60);
    }
    int profil(uint32_t size, uint32_t offset, uint32_t scale) {
        sys_profil_args a{BUF, size, offset, scale};
        int32_t rv[2];
        return sys_profil(p, &a, rv);
    }
    uint16_t counter(uint32_t byte) {
        uint8_t* b = hosted::user_memory_ptr(BUF + byte, 2);
        return static_cast<uint16_t>(b[0] | b[1] << 8);
    }
    proc* p = nullptr;
};
}  // namespace

TEST_F(profiling, counters_scales_and_bounds) {
    EXPECT_EQ(profil(16, 0x1000, 0x10001), kerr::inval);
    EXPECT_EQ(p->p_flag & P_PROFIL, 0u);
    ASSERT_EQ(profil(16, 0x1000, 0x8000), 0);
    EXPECT_NE(p->p_flag & P_PROFIL, 0u);
    struct pc_case { uint32_t pc; int byte; };
    // Half scale: two bytes of text per counter byte, the index's low bit cleared.
    const pc_case cases[] = {{0x1000, 0}, {0x1003, 0}, {0x1004, 2}, {0x101f, 14},
                             {0xfff, -1}, {0x1020, -1}};
    for (const pc_case& c : cases) {
        std::vector<uint16_t> before;
        for (uint32_t b = 0; b < 16; b += 2) before.push_back(counter(b));
        prof_add_pc_intr(p, c.pc);
        for (uint32_t b = 0; b < 16; b += 2)
            EXPECT_EQ(counter(b), before[b / 2] + (static_cast<int>(b) == c.byte ? 1 : 0))
                << std::hex << c.pc << " byte " << b;
    }
    EXPECT_EQ(counter(0), 2);
    EXPECT_EQ(profil(16, 0, 0x10000), 0) << "full scale is accepted";
    EXPECT_EQ(profil(16, 0, 0), 0);
    EXPECT_EQ(p->p_flag & P_PROFIL, 0u) << "scale 0 stops profiling";
}

TEST_F(profiling, ticks_owed_then_added_or_profiling_ends) {
    ASSERT_EQ(profil(64, 0, 0x10000), 0);
    hosted::user_memory_fault(BUF + 8, BUF + 10);       // the counter's page is not resident
    ast_pending = 0;
    prof_add_pc_intr(p, 8);
    prof_add_pc_intr(p, 9);
    EXPECT_NE(p->p_flag & P_OWEUPC, 0u);
    EXPECT_EQ(p->p_stats->p_prof.pr_ticks, 2u);
    EXPECT_EQ(p->p_stats->p_prof.pr_addr, 9u);
    EXPECT_EQ(ast_pending, 1);
    // Back in process context with the page resident again: both ticks land.
    hosted::user_memory().faults.clear();
    prof_add_pc_task(p, 8, 2);
    EXPECT_EQ(counter(8), 2);
    // A counter that cannot be written in process context ends profiling.
    hosted::user_memory_fault(BUF + 8, BUF + 10);
    prof_add_pc_task(p, 8, 1);
    EXPECT_EQ(p->p_flag & P_PROFIL, 0u);
    prof_add_pc_task(p, 8, 1);                           // no longer profiling: nothing
    ast_pending = 0;
}
