// a.out images: the commands of the three layouts, the magic word's flag bits, text busy,
// and misaligned demand-paged images.
#include "tests/host/core/exec_fixture.h"

using namespace exectest;

namespace {
constexpr uint32_t RX = VM_PROT_READ | VM_PROT_EXECUTE;

struct layout_case {
    const char* name;
    uint32_t magic, text, data, bss;
    std::vector<cmd> want;                 // before the two stack commands
    uint32_t daddr, dsize;
};
const layout_case layout_cases[] = {
    {"demand paged", AOUT_ZMAGIC, 0x2000, 0x1000, 0x1800,
     {{exec_cmd_map_vnode, 0x2000, 0x1000, true, 0, RX, 0},
      {exec_cmd_map_vnode, 0x1000, 0x3000, true, 0x2000, VM_PROT_ALL, 0},
      {exec_cmd_map_anon, 0x1800, 0x4000, false, 0, VM_PROT_ALL, 0}},
     0x3000, 0x2800},
    {"shared text", AOUT_NMAGIC, 0x1234, 0x300, 0x2000,
     {{exec_cmd_map_then_read, 0x1234, 0x1000, true, 32, RX, 0},
      {exec_cmd_map_then_read, 0x300, 0x3000, true, 0x1234 + 32, VM_PROT_ALL, 0},
      // bss from the page after the data to data address + data + bss.
      {exec_cmd_map_anon, 0x3000 + 0x2300 - 0x4000, 0x4000, false, 0, VM_PROT_ALL, 0}},
     0x3000, 0x2300},
    {"impure", AOUT_OMAGIC, 0x1100, 0x200, 0x3000,
     {{exec_cmd_map_then_read, 0x1300, 0x1000, true, 32, VM_PROT_ALL, 0},
      {exec_cmd_map_anon, 0x2100 + 0x3200 - 0x3000, 0x3000, false, 0, VM_PROT_ALL, 0}},
     // The data shares the text's last page: data + bss + text - round(text).
     0x2100, 0x3200 + 0x1100 - 0x2000},
};

TEST_F(exec_world, aout_layouts) {
    proc* p = make_exec_proc();
    for (const auto& c : layout_cases) {
        test_file& v = add_file("/bin/old", aout_image(c.magic, c.text, c.data, c.bss, 0x1020));
        // Flag bits in the top 6 bits of the magic word do not matter.
        v.data[0] |= 0xfc;
        package k;
        ASSERT_EQ(check(k, p, "/bin/old"), 0) << c.name;
        auto got = commands(k.pack.ep_vmcmds);
        ASSERT_EQ(got.size(), c.want.size() + 2) << c.name;
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(got[i], c.want[i]) << c.name;
        EXPECT_EQ(got.back(), (cmd{exec_cmd_map_anon, 0x200000, USER_SPACE_END - 0x200000, false,
                                   0, VM_PROT_ALL, 0}))
            << c.name;
        EXPECT_EQ(k.pack.ep_es, &execsw_aout) << c.name;
        EXPECT_EQ(k.pack.ep_taddr, 0x1000u) << c.name;
        EXPECT_EQ(k.pack.ep_daddr, c.daddr) << c.name;
        EXPECT_EQ(k.pack.ep_dsize, c.dsize) << c.name;
        EXPECT_EQ(k.pack.ep_entry, 0x1020u) << c.name;
        release(k);
    }
}

TEST_F(exec_world, aout_refusals) {
    proc* p = make_exec_proc();
    add_file("/bin/busy", aout_image(AOUT_ZMAGIC, 0x1000, 0x1000, 0, 0x1000)).v_writecount = 1;
    add_file("/bin/other", aout_image(0x10c, 0x1000, 0x1000, 0, 0x1000));
    add_file("/bin/short", aout_image(AOUT_ZMAGIC, 0x1000, 0x1000, 0, 0x1000, 31));
    // Data + bss wrapping to a small size; a text above 64 MB.
    add_file("/bin/wrap", aout_image(AOUT_ZMAGIC, 0x1000, 0x1000, 0xfffff000, 0x1000));
    add_file("/bin/huge", aout_image(AOUT_NMAGIC, 0xbfbfe000, 0, 0, 0x1000));
    package a, b, c, d, e;
    EXPECT_EQ(check(a, p, "/bin/busy"), txtbsy);
    EXPECT_EQ(check(b, p, "/bin/other"), noexec);
    EXPECT_EQ(check(c, p, "/bin/short"), noexec);
    EXPECT_EQ(check(d, p, "/bin/wrap"), noexec);
    EXPECT_EQ(check(e, p, "/bin/huge"), nomem);
}

// A demand-paged image whose text is not a page multiple maps its data from a misaligned
// file offset: the command fails and, past the point of no return, ends the process.
TEST_F(exec_world, aout_misaligned_demand_paged_image) {
    proc* p = make_exec_proc();
    add_file("/bin/odd", aout_image(AOUT_ZMAGIC, 0x1800, 0x1000, 0, 0x1000));
    EXPECT_THROW(execve(p, "/bin/odd", {"odd"}), process_exited);
    EXPECT_EQ(exited.status, inval * 256 + 6);
}

// The stack: a limit beyond the stack region is cut to the region instead of wrapping the
// reserved part's length.
TEST_F(exec_world, aout_stack_limit_beyond_the_region) {
    proc* p = make_exec_proc();
    p->p_limit->pl_rlimit[RLIMIT_STACK].rlim_cur = RLIM_INFINITY;
    add_file("/bin/old", aout_image(AOUT_OMAGIC, 0x100, 0, 0, 0x1000));
    package k;
    ASSERT_EQ(check(k, p, "/bin/old"), 0);
    auto got = commands(k.pack.ep_vmcmds);
    uint32_t region = USER_SPACE_END - EXEC_STACK_MIN_ADDR;
    EXPECT_EQ(got[got.size() - 2].len, 0u);
    EXPECT_EQ(got.back(), (cmd{exec_cmd_map_anon, region, EXEC_STACK_MIN_ADDR, false, 0,
                               VM_PROT_ALL, 0}));
    release(k);
}
}  // namespace
