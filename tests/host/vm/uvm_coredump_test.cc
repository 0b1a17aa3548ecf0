// The core-dump walk over a real map: user segments in order, the stack cut to its used
// pages, read-only and device memory marked as not dumped, an empty map.
#include "tests/host/vm/vm_fixture.h"

#include "core/proc.h"
#include "vm/uvm.h"

using namespace vmtest;

namespace {
// Holds values copied out of the walk state during a callback, so the test can check the segments
// after the walk has returned.
struct walk_record { vaddr_t start, end; uint32_t prot; int flags; };

// The cookie is the last argument given to uvm_coredump_walkmap and must point to a vector of
// walk_record. Returning 0 lets the walk go on to the next segment.
int record(proc*, vnode*, cred*, uvm_coredump_state* st) {
    static_cast<std::vector<walk_record>*>(st->cookie)
        ->push_back({st->start, st->end, st->prot, st->flags});
    return 0;
}
// Leaves the cookie untouched, so a null one will do. The 5 is just a nonzero value to recognise
// in the walk's result.
int refuse(proc*, vnode*, cred*, uvm_coredump_state*) { return 5; }

struct space {
    proc pr{};
    space() {
        boot();
        pr.p_vmspace = uvmspace_alloc(0, USER_SPACE_END);
    }
    ~space() { uvmspace_free(pr.p_vmspace); }
    void map(vaddr_t at, vsize_t size, uint32_t prot) {
        vaddr_t va = at;
        // UVM_FLAG_NOMERGE keeps neighbouring ranges as separate entries, and UVM_FLAG_FIXED puts
        // them at the exact addresses the tests compare.
        ASSERT_EQ(uvm_map(&pr.p_vmspace->map, &va, size, nullptr, UVM_UNKNOWN_OFFSET, 0,
                          UVM_MAPFLAG(prot, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL,
                                      UVM_FLAG_FIXED | UVM_FLAG_NOMERGE)),
                  0);
    }
};

TEST(uvm_coredump, walk_marks_stack_and_undumped_segments) {
    space s;
    vmspace* vm = s.pr.p_vmspace;
    constexpr vaddr_t stack_max = 0xbdbfe000;
    vm->stack_limit_address = stack_max;
    vm->stack_pages = 2;
    s.map(0x1000, 0x2000, VM_PROT_READ | VM_PROT_EXECUTE);
    s.map(0x3000, 0x1000, VM_PROT_READ | VM_PROT_WRITE);
    s.map(stack_max, USER_SPACE_END - 0x200000 - stack_max, VM_PROT_NONE);   // never used
    s.map(USER_SPACE_END - 0x200000, 0x200000, VM_PROT_ALL);

    std::vector<walk_record> got;
    ASSERT_EQ(uvm_coredump_walkmap(&s.pr, nullptr, nullptr, record, &got), 0);
    // Four ranges were mapped but three are reported: the VM_PROT_NONE part of the stack lies
    // wholly below the two used pages.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].start, 0x1000u);
    EXPECT_EQ(got[0].flags, UVM_COREDUMP_NODUMP);
    EXPECT_EQ(got[1].end, 0x4000u);
    EXPECT_EQ(got[1].flags, 0);
    EXPECT_EQ(got[2].start, USER_SPACE_END - 2 * PAGE_SIZE) << "cut to the used stack";
    EXPECT_EQ(got[2].end, USER_SPACE_END);
    EXPECT_EQ(got[2].flags, UVM_COREDUMP_STACK);

    EXPECT_EQ(uvm_coredump_walkmap(&s.pr, nullptr, nullptr, refuse, nullptr), 5);
}

TEST(uvm_coredump, empty_map) {
    space s;
    std::vector<walk_record> got;
    EXPECT_EQ(uvm_coredump_walkmap(&s.pr, nullptr, nullptr, record, &got), 0);
    EXPECT_TRUE(got.empty());
}
}  // namespace
