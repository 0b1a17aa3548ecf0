// The vnode pager: sizing at attach, references, forwarding to the file system, the page
// finder and the size change.
#include "tests/host/vm/vnode_object_fixture.h"

#include "conf/conf.h"
#include "dev/md/md.h"
#include "include/sys/disklabel.h"
#include "vm/uvm_object.h"
#include "vm/uvm_vnode.h"

// The label the memory disk answers the partition request with while a test sets it.
disklabel* test_label;
// Goes with test_label and is read only while that is set, so a test sets both before it attaches.
partition* test_partition;

// These names belong to the linker's --wrap option: calls to mdioctl land in the __wrap_ function,
// and __real_ reaches the driver's own. The mangled part encodes the parameter types, so a change
// to mdioctl's signature must be carried into both names and the link option.
extern "C" int __real__Z7mdioctljjPviP4proc(dev_t dev, uint32_t cmd, void* data, int flag, proc* p);
extern "C" int __wrap__Z7mdioctljjPviP4proc(dev_t dev, uint32_t cmd, void* data, int flag,
                                           proc* p) {
    // Other requests, and partition requests made while no label is set, go on to the real driver,
    // so tests that leave test_label null see its normal answers.
    if (cmd == DIOCGPART && test_label != nullptr) {
        *static_cast<partinfo*>(data) = {test_label, test_partition};
        return 0;
    }
    return __real__Z7mdioctljjPviP4proc(dev, cmd, data, flag, p);
}

namespace {
using vmtest::file_vnode;

TEST(uvm_vnode, attach_learns_the_size_once_and_refuses_what_it_cannot_size) {
    file_vnode f(20000);
    EXPECT_EQ(f.vp->v_size, -1);
    EXPECT_EQ(uvn_attach(f.vp, VM_PROT_READ), &f.vp->v_uobj);
    EXPECT_EQ(f.vp->v_size, 20000);
    // The file system would now answer 1, so a second query would show both in v_size and in the
    // getattrs count.
    f.node->size = 1;                      // the pager keeps the size it learned
    EXPECT_EQ(uvn_attach(f.vp, VM_PROT_READ), &f.vp->v_uobj);
    EXPECT_EQ(f.node->getattrs, 1);
    EXPECT_EQ(f.vp->v_size, 20000);
    EXPECT_EQ(f.vp->v_usecount(), 1) << "attaching takes no reference";

    // Zero is a known size, distinct from the -1 of a vnode not yet sized, so the attach must
    // succeed.
    file_vnode empty(0);
    EXPECT_EQ(uvn_attach(empty.vp, VM_PROT_READ), &empty.vp->v_uobj);
    EXPECT_EQ(empty.vp->v_size, 0);

    file_vnode broken(100);
    broken.node->getattr_error = EIO;
    EXPECT_EQ(uvn_attach(broken.vp, VM_PROT_READ), nullptr);
    EXPECT_EQ(broken.vp->v_size, -1);
    // A failed attach must drop its lock as well; if VXLOCK stayed set, the next attach would
    // sleep waiting for it.
    EXPECT_EQ(broken.vp->v_flag & (VXLOCK | VXWANT), 0u);
    broken.node->getattr_error = 0;
    EXPECT_EQ(uvn_attach(broken.vp, VM_PROT_READ), &broken.vp->v_uobj) << "a later try asks again";

    // A size no signed offset can hold (a corrupt inode) would read back as "not known".
    file_vnode huge(0);
    huge.node->size = 0xffffffffffffffffull;
    // As a signed 64-bit value all ones is -1, the very mark for a size not yet learned, so the
    // attach has to fail rather than store it.
    EXPECT_EQ(uvn_attach(huge.vp, VM_PROT_READ), nullptr);
    EXPECT_EQ(huge.vp->v_size, -1);
}

TEST(uvm_vnode, block_devices_other_than_sized_disks_are_refused) {
    file_vnode f(0);                       // the VM system and the vnode layer
    struct bdev_case { const char* name; dev_t dev; };
    // The memory disk case depends on test_label being null, which sends the partition request
    // through to the real driver.
    const bdev_case cases[] = {
        {"not a disk (swap)", dev_make(1, 0)},
        {"a disk that cannot tell its partition (no driver)", dev_make(0, 0)},
        {"a memory disk without a label", dev_make(17, 0)},
    };
    for (const auto& c : cases) {
        vnode* vp;
        ASSERT_EQ(bdevvp(c.dev, &vp), 0) << c.name;
        EXPECT_EQ(uvn_attach(vp, VM_PROT_READ), nullptr) << c.name;
        EXPECT_EQ(vp->v_size, -1) << c.name;
        EXPECT_EQ(vp->v_flag & VXLOCK, 0u) << c.name;
        // Gives back the reference bdevvp returned; the refused attach took none of its own.
        vrele(vp);
    }
}

TEST(uvm_vnode, a_disk_partitions_size_is_sectors_times_sector_size) {
    file_vnode f(0);
    struct part_case { const char* name; uint32_t secsize, sectors; int64_t want; };
    // In the second case 2048 * 0x00400000 is 2^11 * 2^22 = 2^33. Multiplied in 32 bits that would
    // come out as 0, so the product has to be formed in 64.
    const part_case cases[] = {
        {"2,000 sectors of 512 bytes", 512, 2000, 1024000},
        {"past 4 GB", 2048, 0x00400000, int64_t(1) << 33},
        {"an empty partition", 512, 0, 0},
    };
    for (const auto& c : cases) {
        disklabel dl{};
        dl.d_secsize = c.secsize;
        dl.d_partitions[0].p_size = c.sectors;
        test_label = &dl;
        test_partition = &dl.d_partitions[0];
        vnode* vp;
        // The case's index becomes the minor number, so each case has its own device and cannot
        // meet a vnode that already learned another case's size.
        ASSERT_EQ(bdevvp(dev_make(17, uint32_t(&c - cases)), &vp), 0) << c.name;
        EXPECT_EQ(uvn_attach(vp, VM_PROT_READ), &vp->v_uobj) << c.name;
        EXPECT_EQ(vp->v_size, c.want) << c.name;
        // dl lives on this iteration's stack, so the pointer is cleared before the label goes
        // away.
        test_label = nullptr;
        vrele(vp);
    }
}

TEST(uvm_vnode, an_attach_waits_for_one_in_progress) {
    file_vnode f(4096);
    // Set by hand to play another attach that is still under way on this vnode.
    f.vp->v_flag |= VXLOCK;
    uvm_object* got = nullptr;
    hosted::fibers_reset();
    auto t = hosted::fiber_spawn(12, [&] { got = uvn_attach(f.vp, VM_PROT_READ); });
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_state_of(t), hosted::fiber_state::sleeping);
    EXPECT_EQ(hosted::fiber_wmesg(t), "uvn_attach");
    // The sleeper leaves this mark so that the lock's holder knows someone needs a wakeup.
    EXPECT_TRUE(f.vp->v_flag & VXWANT);
    // The flags are cleared before the wakeup, as the woken attach looks at VXLOCK again and would
    // go back to sleep if it were still set. The sleep is on the vnode's own address.
    f.vp->v_flag &= ~(VXLOCK | VXWANT);
    wakeup(f.vp);
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(t), hosted::fiber_state::done);
    EXPECT_EQ(got, &f.vp->v_uobj);
    // The lock was released with the size still unknown, so the waiter had to go on and learn it
    // for itself.
    EXPECT_EQ(f.vp->v_size, 4096);
    hosted::fibers_reset();
}

TEST(uvm_vnode, references_are_uses_and_get_and_put_reach_the_file_system) {
    file_vnode f(8192);
    uvm_object* o = uvn_attach(f.vp, VM_PROT_READ);
    o->pgops->pgo_reference(o);
    EXPECT_EQ(f.vp->v_usecount(), 2);
    o->pgops->pgo_detach(o);
    EXPECT_EQ(f.vp->v_usecount(), 1);

    vm_page* pgs[2] = {};
    // n goes in as the number of pages wanted and may come back changed; the array starts out null
    // so that the pager fills it.
    int n = 2;
    EXPECT_EQ(o->pgops->pgo_get(o, 4096, pgs, &n, 0, VM_PROT_READ, 0, PGO_SYNCIO), 0);
    ASSERT_EQ(f.gets.size(), 1u);
    EXPECT_EQ(f.gets[0].offset, 4096);
    EXPECT_EQ(f.gets[0].count, 2);
    EXPECT_EQ(f.gets[0].flags, PGO_SYNCIO);
    // The pages come back busy and belong to the caller, who must unbusy them.
    uvm_page_unbusy(pgs, 2);
    f.fail_gets = EIO;
    EXPECT_EQ(o->pgops->pgo_get(o, 0, pgs, &n, 0, VM_PROT_READ, 0, PGO_SYNCIO), EIO);

    std::vector<std::array<int64_t, 3>> puts;
    // The hook records its arguments and returns an error no other step here uses, so seeing EROFS
    // below proves that the pager passes the file system's result through.
    f.node->putpages = [&](vop_putpages_args* a) {
        puts.push_back({a->a_offlo, a->a_offhi, a->a_flags});
        return EROFS;
    };
    EXPECT_EQ(o->pgops->pgo_put(o, 0, 0, PGO_CLEANIT), EROFS);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0], (std::array<int64_t, 3>{0, 0, PGO_CLEANIT}));
}

TEST(uvm_vnode, shrinking_drops_the_pages_past_the_new_end_only) {
    file_vnode f(20000);
    (void)uvn_attach(f.vp, VM_PROT_READ);
    std::vector<std::array<int64_t, 3>> puts;
    f.node->putpages = [&](vop_putpages_args* a) {
        puts.push_back({a->a_offlo, a->a_offhi, a->a_flags});
        return 0;
    };
    // 5000 rounds up to 8192, the first page boundary at or past the new end, so dropping starts
    // there. The 0 given as upper limit means up to the end of the object.
    uvm_vnp_setsize(f.vp, 5000);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0], (std::array<int64_t, 3>{8192, 0, PGO_FREE | PGO_SYNCIO}))
        << "the page holding bytes 4096-8191 stays";
    EXPECT_EQ(f.vp->v_size, 5000);

    // 5000, 8000 and 7000 all round up to 8192: no page falls wholly past the end, so the size
    // changes without a call to putpages.
    uvm_vnp_setsize(f.vp, 8000);           // growing, or shrinking inside the last page
    uvm_vnp_setsize(f.vp, 7000);
    EXPECT_EQ(puts.size(), 1u);
    EXPECT_EQ(f.vp->v_size, 7000);
    uvm_vnp_setsize(f.vp, INT64_MAX);      // rounding the largest size must not overflow
    EXPECT_EQ(puts.size(), 1u);
    // Shrinking from the largest size to nothing drops from offset 0, which is every page.
    uvm_vnp_setsize(f.vp, 0);
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[1][0], 0);

    file_vnode unsized(100);               // never attached: nothing is cached yet
    // The copied hook still records into the same vector, so a call made for this file would
    // appear as a third entry.
    unsized.node->putpages = f.node->putpages;
    uvm_vnp_setsize(unsized.vp, 0);
    EXPECT_EQ(puts.size(), 2u);
    EXPECT_EQ(unsized.vp->v_size, 0);
}

// Resident pages of the file at the given page numbers, unbusied; modified ones dirty.
std::vector<vm_page*> resident(file_vnode& f, std::initializer_list<std::pair<int, bool>> pages) {
    std::vector<vm_page*> out;
    for (auto [n, dirty] : pages) {
        vm_page* pg = uvm_pagealloc(&f.vp->v_uobj, int64_t(n) * PAGE_SIZE, nullptr, 0);
        // A new page starts out busy and without valid contents. Both marks are cleared so that
        // the finder sees an ordinary resident page that it need not wait for.
        pg->flags &= ~(PG_BUSY | PG_FAKE);
        // There is no separate dirty flag: a page is dirty when PG_CLEAN is absent.
        if (dirty) pg->flags &= ~PG_CLEAN;
        out.push_back(pg);
    }
    return out;
}

TEST(uvm_vnode, findpages_with_dirty_only_stops_at_the_first_clean_page) {
    file_vnode f(3 * PAGE_SIZE);
    auto pages = resident(f, {{0, true}, {1, false}, {2, true}});
    vm_page* got[3] = {};
    int n = 3;
    // The return value counts pages taken, while n becomes the number of positions looked at,
    // including the clean page that ended the search. Here page 0 is taken, page 1 stops the
    // search and page 2 is not reached, which gives 1 and 2.
    EXPECT_EQ(uvn_findpages(&f.vp->v_uobj, 0, &n, got, UFP_DIRTYONLY | UFP_NOALLOC), 1);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(got[0], pages[0]);
    EXPECT_EQ(got[1], nullptr);
    EXPECT_EQ(got[2], nullptr);
    EXPECT_TRUE(pages[0]->flags & PG_BUSY);
    EXPECT_TRUE(pages[0]->flags & PG_CLEAN) << "taken for cleaning: marked clean";
    EXPECT_FALSE(pages[2]->flags & PG_BUSY);
    uvm_page_unbusy(got, 1);
}

TEST(uvm_vnode, findpages_flags_choose_the_pages_taken) {
    struct find_case {
        const char* name;
        int flags;
        int want_found;
        bool want[3];                      // positions filled
    };
    // Page 0 resident, page 1 resident read-only, page 2 absent.
    const find_case cases[] = {
        {"everything", 0, 3, {true, true, true}},
        {"no allocation", UFP_NOALLOC, 2, {true, true, false}},
        {"no cache", UFP_NOCACHE, 1, {false, false, true}},
        {"not read-only", UFP_NORDONLY | UFP_NOALLOC, 1, {true, false, false}},
        {"backward", UFP_BACKWARD, 3, {true, true, true}},
    };
    for (const auto& c : cases) {
        file_vnode f(3 * PAGE_SIZE);
        auto pages = resident(f, {{0, false}, {1, false}});
        pages[1]->flags |= PG_RDONLY;
        vm_page* got[3] = {};
        int n = 3;
        // A backward search starts at the last page and walks down, yet fills the array in file
        // order: position i holds page i in both directions.
        int64_t off = (c.flags & UFP_BACKWARD) ? 2 * PAGE_SIZE : 0;
        // Read after the two resident pages were made, so the difference below covers only what
        // the search allocates.
        int32_t file_pages = uvmexp.file_pages;
        EXPECT_EQ(uvn_findpages(&f.vp->v_uobj, off, &n, got, c.flags), c.want_found) << c.name;
        // Pages these flags rule out are skipped without ending the search, unlike with
        // UFP_DIRTYONLY, so n stays 3 even where positions are left null.
        EXPECT_EQ(n, 3) << c.name;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(got[i] != nullptr, c.want[i]) << c.name << " position " << i;
            if (got[i] == nullptr) continue;
            EXPECT_EQ(got[i]->offset, int64_t(i) * PAGE_SIZE) << c.name << " position " << i;
            EXPECT_TRUE(got[i]->flags & PG_BUSY) << c.name;
        }
        // Page 2 is the one absent page, so the count rises by one exactly in the cases that fill
        // position 2.
        EXPECT_EQ(uvmexp.file_pages - file_pages, c.want[2] ? 1 : 0) << c.name;
        uvm_page_unbusy(got, 3);
    }
}

TEST(uvm_vnode, findpages_leaves_filled_positions_and_counts_program_pages) {
    file_vnode f(2 * PAGE_SIZE);
    // Marks the file as holding program text, so a page allocated for it is counted in exec_pages
    // instead of file_pages.
    f.vp->v_flag |= VEXECMAP;
    vm_page* other = resident(f, {{1, false}})[0];
    // A position that is already filled tells the finder to leave that page alone. Page 1 is
    // resident and free to take, so its staying unbusied shows that it was passed over.
    vm_page* got[2] = {nullptr, PGO_DONTCARE};
    int n = 2;
    int32_t exec_pages = uvmexp.exec_pages, file_pages = uvmexp.file_pages;
    EXPECT_EQ(uvn_findpages(&f.vp->v_uobj, 0, &n, got, 0), 1);
    EXPECT_EQ(got[1], PGO_DONTCARE);
    EXPECT_FALSE(other->flags & PG_BUSY);
    EXPECT_EQ(uvmexp.exec_pages - exec_pages, 1);
    EXPECT_EQ(uvmexp.file_pages, file_pages);
    EXPECT_TRUE(got[0]->flags & PG_FAKE) << "a new page holds nothing yet";
    // Covers the first position alone, since the second holds a marker and not a page.
    uvm_page_unbusy(got, 1);
}

TEST(uvm_vnode, findpages_waits_for_a_busy_page_unless_told_not_to) {
    file_vnode f(PAGE_SIZE);
    vm_page* pg = resident(f, {{0, false}})[0];
    pg->flags |= PG_BUSY;
    vm_page* got[1] = {};
    int n = 1;
    // With UFP_NOWAIT a busy page ends in nothing found instead of a sleep, which is why this call
    // can run in the test body. n must still be 1 afterwards, as the fiber's search uses it again.
    EXPECT_EQ(uvn_findpages(&f.vp->v_uobj, 0, &n, got, UFP_NOWAIT), 0);
    EXPECT_EQ(got[0], nullptr);

    int found = -1;
    hosted::fibers_reset();
    auto t = hosted::fiber_spawn(12, [&] { found = uvn_findpages(&f.vp->v_uobj, 0, &n, got, 0); });
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_state_of(t), hosted::fiber_state::sleeping);
    EXPECT_EQ(hosted::fiber_wmesg(t), "uvn_fp2");
    vm_page* mine[1] = {pg};
    // No explicit wakeup follows: unbusying the page must itself wake whoever waits for it.
    uvm_page_unbusy(mine, 1);
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(t), hosted::fiber_state::done);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(got[0], pg);
    // The woken search took the page busy for itself, so it has to be released a second time.
    uvm_page_unbusy(got, 1);
    hosted::fibers_reset();
}

}  // namespace
