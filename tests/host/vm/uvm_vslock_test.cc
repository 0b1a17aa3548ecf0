// Kernel wirings of user buffers (uvm_vslock, for sysctl, mincore and raw transfers) against
// another process sharing the address space: what it may do while the wiring holder sleeps,
// what waits for the wiring to end, and empty ranges, which are neither wired nor unwired.
#include "tests/host/support/hosted.h"

#include "tests/host/support/fibers.h"
#include "tests/host/support/sched.h"
#include "tests/host/support/vm_machine.h"
#include "tests/host/vm/vm_fixture.h"

#include <functional>
#include <string>

#include "core/proc.h"
#include "core/sleep.h"
#include "core/uio.h"
#include "vm/uvm.h"
#include "vm/uvm_fault.h"
#include "vm/uvm_mmap.h"
#include "vm/uvm_page.h"

using namespace vmtest;

namespace {
constexpr vaddr_t buf_va = 0x20000;        // the wired buffer: two pages
constexpr vsize_t buf_len = 2 * PAGE_SIZE;
constexpr vaddr_t other_va = 0x40000;      // memory of the sharer's own use

// Two processes over one address space: the holder wires the buffer and sleeps as a handler
// or a transfer would; the sharer acts meanwhile.
struct shared_space {
    vmspace* vm;
    proc* holder;
    proc* sharer;
    int handler_chan = 0;
    int32_t wired_before = 0;
    hosted::fiber_id hf = hosted::no_fiber, sf = hosted::no_fiber;
    bool holder_done = false, sharer_done = false;
    paddr_t wired_pa = 0;                  // the buffer's first page, as the wiring found it

    shared_space() {
        boot();
        hosted::sched_reset();
        hosted::set_main_pid(1);
        vm = uvmspace_alloc(map_min, map_max);
        holder = hosted::proc_make(20);
        sharer = hosted::proc_make(21);
        holder->p_vmspace = vm;
        sharer->p_vmspace = vm;
        vm->space_refs = 2;
        map(buf_va, buf_len);
        map(other_va, PAGE_SIZE);
        wired_before = uvmexp.wired_pages;
    }
    ~shared_space() {
        // A fiber that panicked may have left the map locked: the space is then left as it is.
        const bool clean = panics().empty();
        hosted::sched_reset();
        hosted::set_main_pid(1);
        vm->space_refs = 1;
        if (clean) uvmspace_free(vm);
    }
    void map(vaddr_t at, vsize_t size) {
        vaddr_t va = at;
        ASSERT_EQ(uvm_map(&vm->map, &va, size, nullptr, UVM_UNKNOWN_OFFSET, 0,
                          anon_rw | UVM_FLAG_FIXED | UVM_FLAG_OVERLAY), 0);
    }
    // The holder wires the buffer for writing, sleeps until woken, then unwires it.
    void start_holder() {
        hf = hosted::proc_spawn(holder, [this] {
            ASSERT_EQ(uvm_vslock(holder, buf_va, buf_len, VM_PROT_WRITE), 0);
            ASSERT_TRUE(hosted::vm_mapped(vm->map.map_pmap, buf_va, &wired_pa));
            (void)timed_sleep(&handler_chan, PWAIT, "handler", 0, nullptr);
            uvm_vsunlock(holder, buf_va, buf_len);
            holder_done = true;
        });
        hosted::sched_run();
        ASSERT_EQ(hosted::fiber_wmesg(hf), "handler");
    }
    void start_sharer(const std::function<void()>& act) {
        sf = hosted::proc_spawn(sharer, [this, act] {
            act();
            sharer_done = true;
        });
        hosted::sched_run();
    }
    // Ends the holder's sleep and lets everyone finish.
    void finish() {
        wakeup(&handler_chan);
        hosted::sched_run();
    }
    std::string panics() {
        std::string text;
        for (hosted::fiber_id f : {hf, sf})
            if (f != hosted::no_fiber) text += hosted::fiber_panic(f);
        return text;
    }
};

// What a sharer may do to the buffer that would take its pages or its translations away, or
// hand them to another address space, while the kernel transfers into them.
struct disturbing_case {
    const char* name;
    std::function<void(shared_space&)> act;
};
const disturbing_case disturbing_cases[] = {
    {"munmap",
     [](shared_space& s) {
         sys_munmap_args a{buf_va, buf_len};
         int32_t rv[2];
         EXPECT_EQ(sys_munmap(s.sharer, &a, rv), 0);
     }},
    {"a fixed mapping over it",
     [](shared_space& s) {
         vaddr_t va = buf_va;
         EXPECT_EQ(uvm_mmap(&s.vm->map, &va, buf_len, VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL,
                            MAP_FIXED | MAP_ANON | MAP_PRIVATE, nullptr, 0, 0), 0);
     }},
    {"protection none",
     [](shared_space& s) {
         sys_mprotect_args a{buf_va, buf_len, VM_PROT_NONE};
         int32_t rv[2];
         EXPECT_EQ(sys_mprotect(s.sharer, &a, rv), 0);
     }},
    {"fork, then a write",
     [](shared_space& s) {
         vmspace* child = uvmspace_fork(s.vm);
         EXPECT_EQ(uvm_fault(&s.vm->map, buf_va + PAGE_SIZE, 0, VM_PROT_WRITE), 0);
         EXPECT_EQ(uvm_fault(&s.vm->map, buf_va, 0, VM_PROT_WRITE), 0);
         uvmspace_free(child);
     }},
};

TEST(uvm_vslock, a_sharer_cannot_take_a_wired_buffer_away_until_the_wiring_ends) {
    for (const auto& c : disturbing_cases) {
        SCOPED_TRACE(c.name);
        shared_space s;
        s.start_holder();
        s.start_sharer([&] { c.act(s); });
        EXPECT_FALSE(s.sharer_done) << "the sharer went ahead under the wiring";
        EXPECT_EQ(hosted::fiber_wmesg(s.sf), "vmpinned");
        // The device writes into the page the wiring holds while its owner sleeps.
        memset(hosted::vm_phys_ptr(s.wired_pa), 0x5a, 64);
        s.finish();
        EXPECT_TRUE(s.holder_done && s.sharer_done);
        EXPECT_EQ(s.panics(), "");
        EXPECT_EQ(uvmexp.wired_pages, s.wired_before) << "every wired page unwired once";
        EXPECT_EQ(s.vm->map.kernel_pins, 0);
        paddr_t pa;
        if (std::string(c.name) == "fork, then a write") {
            // The holder's memory keeps what was transferred into it.
            ASSERT_TRUE(hosted::vm_mapped(s.vm->map.map_pmap, buf_va, &pa));
            EXPECT_EQ(hosted::vm_phys_ptr(pa)[63], 0x5a);
        }
    }
}

// What a sharer and the holder itself may still do while the buffer is wired: nothing here
// waits for the wiring (the holder may be one of them, and must not wait for itself).
struct passing_case {
    const char* name;
    bool by_holder;                        // done inside the holder's wired section
    std::function<void(shared_space&)> act;
};
const passing_case passing_cases[] = {
    {"a fault elsewhere", false,
     [](shared_space& s) { EXPECT_EQ(uvm_fault(&s.vm->map, other_va, 0, VM_PROT_WRITE), 0); }},
    {"a new mapping", false,
     [](shared_space& s) {
         vaddr_t va = 0x60000;
         EXPECT_EQ(uvm_map(&s.vm->map, &va, PAGE_SIZE, nullptr, UVM_UNKNOWN_OFFSET, 0,
                           anon_rw | UVM_FLAG_FIXED), 0);
     }},
    {"reading the wired buffer through the map (process arguments)", true,
     [](shared_space& s) {
         char got[16];
         iovec iov{got, sizeof got};
         uio u{&iov, 1, static_cast<off_t>(buf_va), sizeof got, UIO_SYSSPACE, UIO_READ, nullptr};
         EXPECT_EQ(uvm_io(&s.vm->map, &u), 0);
         EXPECT_EQ(u.uio_resid, 0u);
     }},
};

TEST(uvm_vslock, faults_new_mappings_and_reads_go_on_under_a_wiring) {
    for (const auto& c : passing_cases) {
        SCOPED_TRACE(c.name);
        shared_space s;
        bool done = false;
        s.hf = hosted::proc_spawn(s.holder, [&] {
            ASSERT_EQ(uvm_vslock(s.holder, buf_va, buf_len, VM_PROT_WRITE), 0);
            if (c.by_holder) {
                c.act(s);
                done = true;
            }
            (void)timed_sleep(&s.handler_chan, PWAIT, "handler", 0, nullptr);
            uvm_vsunlock(s.holder, buf_va, buf_len);
            s.holder_done = true;
        });
        hosted::sched_run();
        if (!c.by_holder) {
            s.start_sharer([&] { c.act(s); });
            done = s.sharer_done;
        }
        EXPECT_TRUE(done) << "held up by the wiring";
        EXPECT_EQ(hosted::fiber_wmesg(s.hf), "handler");
        s.finish();
        EXPECT_TRUE(s.holder_done);
        EXPECT_EQ(s.panics(), "");
        EXPECT_EQ(uvmexp.wired_pages, s.wired_before);
    }
}

TEST(uvm_vslock, an_empty_range_is_neither_wired_nor_unwired) {
    shared_space s;
    proc* p = s.holder;
    pmap* pm = s.vm->map.map_pmap;
    // Inside a mapping, at a page boundary and inside a page: nothing is faulted or wired.
    for (vaddr_t va : {buf_va, buf_va + 100}) {
        EXPECT_EQ(uvm_vslock(p, va, 0, VM_PROT_WRITE), 0);
        EXPECT_FALSE(hosted::vm_mapped(pm, page_trunc(va)));
        EXPECT_EQ(uvmexp.wired_pages, s.wired_before);
        uvm_vsunlock(p, va, 0);
    }
    // Where nothing is mapped: no fault for the wiring, no lookup for the unwiring.
    for (vaddr_t va : {vaddr_t(0x70000), vaddr_t(0x70123), vaddr_t(map_max + 0x1000)}) {
        EXPECT_EQ(uvm_vslock(p, va, 0, VM_PROT_WRITE), 0);
        EXPECT_EQ(hosted::expect_panic([&] {
            uvm_vsunlock(p, va, 0);
            uvm_fault_unwire(&s.vm->map, page_trunc(va), page_trunc(va));
        }), "<no panic>");
    }
    // A real wiring next to it still comes and goes.
    ASSERT_EQ(uvm_vslock(p, buf_va + 100, PAGE_SIZE, VM_PROT_WRITE), 0);
    EXPECT_EQ(uvmexp.wired_pages, s.wired_before + 2);
    uvm_vsunlock(p, buf_va + 100, PAGE_SIZE);
    EXPECT_EQ(uvmexp.wired_pages, s.wired_before);
}
}  // namespace
