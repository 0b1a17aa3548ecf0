// The device pager: attach refusals, one shared object per device, waiting out a busy
// record, and the fault hook's refusals and single-page entry.
#include "tests/host/vm/vm_fixture.h"

#include "tests/host/support/fibers.h"

#include "arch/i386/machdep.h"
#include "arch/i386/mem.h"
#include "core/cred.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "vm/uvm_device.h"
#include "vm/uvm_fault.h"
#include "vm/uvm_pager.h"

namespace {
using namespace vmtest;

const dev_t phys_mem = dev_make(2, MM_PHYS);

// Runs the body as an ordinary user: the memory device then refuses pages beyond RAM.
template <class F>
void as_user(F body) {
    // The uid is changed in place on the current process's credentials and must be put back. A
    // fatal assertion inside a lambda body leaves only that lambda, so the restore below still
    // runs.
    cred* cr = curproc->p_cred->pc_ucred;
    uid_t saved = cr->cr_uid;
    cr->cr_uid = 1000;
    body();
    cr->cr_uid = saved;
}

TEST(uvm_device, attach_refuses_devices_and_ranges_that_cannot_be_mapped) {
    boot();
    udv_init();
    // Widened before multiplying, so that the product is computed in 64 bits.
    const int64_t ram_end = int64_t(physmem) * PAGE_SIZE;
    struct attach_case { const char* name; dev_t dev; int64_t off; uint32_t size; };
    // The last two rows work at a boundary. INT64_MAX - PAGE_SIZE + 1 is the last page-aligned
    // offset, so two pages from there run past the largest value. Two pages from ram_end -
    // PAGE_SIZE start with a page that is accepted and fail on the one at ram_end, so checking the
    // first page alone would not be enough.
    const attach_case cases[] = {
        {"no mapping routine (console)", dev_make(0, 0), 0, PAGE_SIZE},
        {"no mapping routine, nothing asked", dev_make(0, 0), 0, 0},
        {"an absent driver", dev_make(3, 0), 0, PAGE_SIZE},
        {"a major past the table", dev_make(200, 0), 0, PAGE_SIZE},
        {"a minor that maps nothing (kmem)", dev_make(2, MM_KMEM), 0, PAGE_SIZE},
        {"a negative offset", phys_mem, -PAGE_SIZE, PAGE_SIZE},
        {"a range past the largest offset", phys_mem, INT64_MAX - PAGE_SIZE + 1, 2 * PAGE_SIZE},
        {"the second page refused", phys_mem, ram_end - PAGE_SIZE, 2 * PAGE_SIZE},
    };
    as_user([&] {
        for (const auto& c : cases) {
            EXPECT_EQ(udv_attach(c.dev, VM_PROT_READ, c.off, c.size), nullptr) << c.name;
            // A refused attach must leave no record behind, which also gives the next row a clean
            // start.
            EXPECT_TRUE(udv_list.empty()) << c.name;
        }
        // The counterpart of the last row: the same offset with one page instead of two is
        // accepted, so it was the second page that caused the refusal.
        uvm_object* o = udv_attach(phys_mem, VM_PROT_READ, ram_end - PAGE_SIZE, PAGE_SIZE);
        ASSERT_NE(o, nullptr) << "the last page of RAM alone";
        udv_detach(o);
    });
    EXPECT_TRUE(udv_list.empty());
}

TEST(uvm_device, mappings_of_one_device_share_its_object) {
    boot();
    udv_init();
    uvm_object* a = udv_attach(phys_mem, VM_PROT_READ, 0, 2 * PAGE_SIZE);
    uvm_object* b = udv_attach(phys_mem, VM_PROT_READ | VM_PROT_WRITE, PAGE_SIZE, PAGE_SIZE);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    // Two attaches give one object with two references, although offset, size and protection
    // differ: the device alone decides the sharing.
    EXPECT_EQ(a->uo_refs, 2);
    EXPECT_EQ(a->pgops, &uvm_deviceops);
    uvm_object* other = udv_attach(dev_make(2, MM_PHYS | 0x100), VM_PROT_READ, 0, PAGE_SIZE);
    EXPECT_EQ(other, nullptr) << "another minor of the memory device maps nothing";
    udv_detach(a);
    // The object may still be read here, because the reference taken through b keeps it alive. The
    // detach of b drops the count from 1 to 0 and takes the record off the list.
    EXPECT_EQ(a->uo_refs, 1);
    EXPECT_FALSE(udv_list.empty());
    udv_detach(b);
    EXPECT_TRUE(udv_list.empty());
}

TEST(uvm_device, attach_and_detach_wait_while_the_record_is_held) {
    boot();
    udv_init();
    uvm_object* o = udv_attach(phys_mem, VM_PROT_READ, 0, PAGE_SIZE);
    ASSERT_NE(o, nullptr);
    // The cast relies on the uvm_object lying at the very start of uvm_device.
    auto* u = reinterpret_cast<uvm_device*>(o);
    // Set by hand to play another thread that is working on the record, so the attach in the fiber
    // has to sleep.
    u->u_flags |= UVM_DEVICE_HOLD;
    uvm_object* got = nullptr;
    hosted::fibers_reset();
    auto t = hosted::fiber_spawn(12, [&] { got = udv_attach(phys_mem, VM_PROT_READ, 0, PAGE_SIZE); });
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_state_of(t), hosted::fiber_state::sleeping);
    EXPECT_EQ(hosted::fiber_wmesg(t), "udv_attach");
    EXPECT_TRUE(u->u_flags & UVM_DEVICE_WANTED);
    // The hold is cleared before the wakeup, as a waiter that still found it set would have to
    // sleep again. The record's own address is the sleep channel.
    u->u_flags &= ~UVM_DEVICE_HOLD;
    wakeup(u);
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(t), hosted::fiber_state::done);
    EXPECT_EQ(got, o);
    EXPECT_EQ(o->uo_refs, 2);
    // The test cleared only the hold flag, so a value of 0 shows that the wanted flag was cleared
    // as well.
    EXPECT_EQ(u->u_flags, 0u);

    // Drops one of the two references, which makes the detach in the next fiber the last one and
    // lets it free the record.
    udv_detach(o);
    u->u_flags |= UVM_DEVICE_HOLD;
    t = hosted::fiber_spawn(13, [&] { udv_detach(o); });
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_state_of(t), hosted::fiber_state::sleeping);
    EXPECT_EQ(hosted::fiber_wmesg(t), "udv_detach");
    u->u_flags &= ~UVM_DEVICE_HOLD;
    wakeup(u);
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(t), hosted::fiber_state::done);
    // The record is gone from here on, so neither o nor u may be used again.
    EXPECT_TRUE(udv_list.empty());
    hosted::fibers_reset();
}

TEST(uvm_device, a_fault_enters_the_drivers_frame_for_the_faulting_page_only) {
    user_map m;
    udv_init();
    uvm_object* o = udv_attach(phys_mem, VM_PROT_READ, 0x10000, 4 * PAGE_SIZE);
    ASSERT_NE(o, nullptr);
    vaddr_t va = m.map_at(0x40000, 4 * PAGE_SIZE, shared_ro, o, 0x10000);
    EXPECT_EQ(uvm_fault(&m.map, va + PAGE_SIZE, 0, VM_PROT_READ), 0);
    paddr_t pa;
    ASSERT_TRUE(hosted::vm_mapped(m.map.map_pmap, va + PAGE_SIZE, &pa));
    // The entry maps object offset 0x10000 at va. A fault one page in gives 0x10000 + 0x1000 =
    // 0x11000, which for this device is the physical address itself.
    EXPECT_EQ(pa, 0x11000u);
    EXPECT_EQ(hosted::vm_mapped_prot(m.map.map_pmap, va + PAGE_SIZE), int(VM_PROT_READ));
    for (vaddr_t other : {va, va + 2 * PAGE_SIZE, va + 3 * PAGE_SIZE})
        EXPECT_FALSE(hosted::vm_mapped(m.map.map_pmap, other)) << "neighbour 0x" << std::hex << other;

    // No memory for the page table: wait, then the fault starts again and succeeds.
    hosted::vm_set_wait_hook([](const char*) {});
    // The wait counter is cumulative, so the check compares it with this starting value.
    int waits = hosted::vm_waits();
    hosted::vm_fail_pmap_enters(1);
    EXPECT_EQ(uvm_fault(&m.map, va, 0, VM_PROT_READ), 0);
    EXPECT_EQ(hosted::vm_waits(), waits + 1);
    EXPECT_TRUE(hosted::vm_mapped(m.map.map_pmap, va));
    hosted::vm_set_wait_hook(nullptr);

    // The reference from udv_attach went to the mapping, so the unmap drops it and no udv_detach
    // call is needed.
    uvm_unmap(&m.map, va, va + 4 * PAGE_SIZE);
    EXPECT_TRUE(udv_list.empty()) << "the last mapping frees the object";
}

TEST(uvm_device, private_mappings_and_refused_pages_fault_with_an_io_error) {
    user_map m;
    udv_init();
    uvm_object* o = udv_attach(phys_mem, VM_PROT_READ, 0, PAGE_SIZE);
    ASSERT_NE(o, nullptr);
    vaddr_t priv = m.map_at(0x40000, PAGE_SIZE,
                            UVM_MAPFLAG(VM_PROT_READ, VM_PROT_READ, UVM_INH_COPY, UVM_ADV_NORMAL,
                                        UVM_FLAG_COPYONW), o, 0);
    // The entry is copy-on-write, and the device fault hook turns that down even for a read of a
    // page the device would map.
    EXPECT_EQ(uvm_fault(&m.map, priv, 0, VM_PROT_READ), EIO);
    EXPECT_FALSE(hosted::vm_mapped(m.map.map_pmap, priv));

    // A mapping whose offset lies beyond RAM: refused at fault time for an ordinary user.
    o->pgops->pgo_reference(o);
    // Each mapping uses up one reference, hence the extra one taken just above. The attach only
    // checked page 0, so this offset is first tested when the fault happens.
    vaddr_t beyond = m.map_at(0x50000, PAGE_SIZE, shared_ro, o, int64_t(physmem) * PAGE_SIZE);
    as_user([&] { EXPECT_EQ(uvm_fault(&m.map, beyond, 0, VM_PROT_READ), EIO); });
    EXPECT_FALSE(hosted::vm_mapped(m.map.map_pmap, beyond));
    // One range covers both entries, at 0x40000 and 0x50000, and so drops both references.
    uvm_unmap(&m.map, 0x40000, 0x60000);
    EXPECT_TRUE(udv_list.empty());
}

}  // namespace
