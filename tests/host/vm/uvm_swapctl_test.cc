// Swap files through swapctl: adding and removing one, the ways an add fails (each leaving the
// file closed, unlocked and unreferenced, with the vnode locked throughout as its close needs),
// the listing's count, removal refused while the device's pages would not fit anywhere else,
// a removal that runs out of memory partway, synchronous page transfers, and transfers to a
// file with holes.
#include "tests/host/vm/vnode_object_fixture.h"

#include <set>
#include <string>
#include <vector>

#include "tests/host/support/fibers.h"

#include "core/extent.h"
#include "core/proc.h"
#include "fs/vfs/buf.h"
#include "vm/uvm_page.h"
#include "fs/vfs/genfs.h"
#include "arch/i386/dumpsys.h"
#include "vm/uvm_anon.h"
#include "vm/uvm_aobj.h"
#include "vm/uvm_swap.h"

// The crash-dump set-up the dump-device commands call; those commands are not tested here.
void dumpconf() {}

namespace {
using namespace vmtest;

constexpr uint32_t UBASE = 0x10000;
constexpr uint32_t PATH = 0x10000;         // the path argument
constexpr uint32_t STATS = 0x11000;        // the listing's buffer

struct swap_world;
swap_world* world;

// The file system's close, as a device's is: it needs the vnode locked and lets it go around
// the driver's close.
int locked_close(void* v);
// Block n of a file lies at disk block 1000 + 16 n, unless it is a hole.
int hole_bmap(void* v);

struct swap_world {
    struct vm_first { vm_first() { boot(); } } vm;
    hosted::vfs_env env;
    hosted::memfs fs;
    hosted::fake_disk disk;
    std::set<daddr_t> holes;
    std::vector<bool> close_saw_lock;
    vop_t saved_close, saved_bmap;

    swap_world() {
        static bool swap_started;
        if (!swap_started) {
            swap_started = true;
            uvm_swap_init();
        }
        env.set_root(fs);
        hosted::user_memory_reset(UBASE, 0x4000);
        saved_close = hosted::memfs_vnodeop_p[vop_close_desc.vdesc_offset];
        saved_bmap = hosted::memfs_vnodeop_p[vop_bmap_desc.vdesc_offset];
        hosted::memfs_vnodeop_p[vop_close_desc.vdesc_offset] = locked_close;
        hosted::memfs_vnodeop_p[vop_bmap_desc.vdesc_offset] = hole_bmap;
        world = this;
    }
    ~swap_world() {
        hosted::memfs_vnodeop_p[vop_close_desc.vdesc_offset] = saved_close;
        hosted::memfs_vnodeop_p[vop_bmap_desc.vdesc_offset] = saved_bmap;
        world = nullptr;
    }
    int swapctl(int cmd, const char* path, int misc, int32_t* rv = nullptr) {
        if (path != nullptr) strcpy(reinterpret_cast<char*>(hosted::user_memory_ptr(PATH, 64)), path);
        int32_t r[2] = {};
        sys_swapctl_args a{cmd, reinterpret_cast<void*>(uintptr_t(path != nullptr ? PATH : 0)), misc};
        int e = sys_swapctl(curproc, &a, r);
        if (rv != nullptr) *rv = r[0];
        return e;
    }
    // The file's vnode, referenced and unlocked.
    vnode* vnode_at(const char* path) {
        vnode* vp = fs.vnode_of(fs.node(path));
        (void)VOP_UNLOCK(vp, 0);
        return vp;
    }
};

int locked_close(void* v) {
    auto* a = static_cast<vop_close_args*>(v);
    world->close_saw_lock.push_back(VOP_ISLOCKED(a->a_vp) == LK_EXCLUSIVE);
    (void)VOP_UNLOCK(a->a_vp, 0);
    int error = world->saved_close(v);
    (void)vn_lock(a->a_vp, LK_EXCLUSIVE | LK_RETRY);
    return error;
}

int hole_bmap(void* v) {
    auto* a = static_cast<vop_bmap_args*>(v);
    if (a->a_vpp != nullptr) *a->a_vpp = world->disk.vp;
    if (a->a_bnp != nullptr) *a->a_bnp = world->holes.count(a->a_bn) ? -1 : 1000 + 16 * a->a_bn;
    if (a->a_runp != nullptr) *a->a_runp = 0;
    return 0;
}

struct add_failure_case {
    const char* name;
    uint64_t size;
    int getattr_error, statfs_error;
    bool directory;
    int want;
};
constexpr add_failure_case add_failure_cases[] = {
    {"an empty file: no page to swap to", 0, 0, 0, false, EINVAL},
    {"a file smaller than a page", 4095, 0, 0, false, EINVAL},
    {"its attributes cannot be read", 1 << 20, EIO, 0, false, EIO},
    {"its file system cannot be asked", 1 << 20, 0, EIO, false, EIO},
    {"a directory", 0, 0, 0, true, ENXIO},
};

TEST(swapctl, a_failed_add_leaves_the_file_closed_unlocked_and_unreferenced) {
    for (const auto& c : add_failure_cases) {
        SCOPED_TRACE(c.name);
        swap_world w;
        hosted::memnode* n = c.directory ? w.fs.mkdir("/swap") : w.fs.mkfile("/swap");
        n->size = c.size;
        n->getattr_error = c.getattr_error;
        w.fs.statfs_error = c.statfs_error;
        vnode* vp = w.vnode_at("/swap");
        const int32_t uses = vp->v_usecount(), swap_pages = uvmexp.swap_pages;
        std::string panic = hosted::expect_panic([&] { EXPECT_EQ(w.swapctl(SWAP_ON, "/swap", 0), c.want); });
        EXPECT_EQ(panic, "<no panic>");
        EXPECT_EQ(n->opens, 0) << "closed again";
        EXPECT_EQ(w.close_saw_lock, std::vector<bool>{true}) << "closed once, locked";
        EXPECT_EQ(VOP_ISLOCKED(vp), 0);
        EXPECT_EQ(vp->v_usecount(), uses);
        EXPECT_EQ(uvmexp.swap_devices, 0);
        EXPECT_EQ(uvmexp.swap_pages, swap_pages);
        EXPECT_EQ(swap_priorities.first, nullptr) << "its priority record went too";
        vrele(vp);
    }
}

TEST(swapctl, a_file_added_listed_refused_twice_and_removed) {
    swap_world w;
    w.fs.mkfile("/swap")->size = 1 << 20;
    vnode* vp = w.vnode_at("/swap");
    const int32_t uses = vp->v_usecount(), swap_pages = uvmexp.swap_pages;
    ASSERT_EQ(w.swapctl(SWAP_ON, "/swap", 3), 0);
    EXPECT_EQ(uvmexp.swap_pages, swap_pages + 256) << "a 1 MB file offers all its 256 pages";
    EXPECT_EQ(vp->v_usecount(), uses + 1) << "swap keeps a reference";
    EXPECT_EQ(VOP_ISLOCKED(vp), 0);
    EXPECT_EQ(w.swapctl(SWAP_ON, "/swap", 0), EBUSY) << "the same file twice";
    int32_t count = -1;
    EXPECT_EQ(w.swapctl(SWAP_NSWAP, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 1);

    // The listing: a negative count is refused, a larger one gives what there is.
    sys_swapctl_args stats{SWAP_STATS, reinterpret_cast<void*>(uintptr_t(STATS)), -1};
    int32_t rv[2] = {};
    EXPECT_EQ(sys_swapctl(curproc, &stats, rv), EINVAL);
    stats.misc = 4;
    ASSERT_EQ(sys_swapctl(curproc, &stats, rv), 0);
    EXPECT_EQ(rv[0], 1);
    auto* se = reinterpret_cast<const swapent*>(hosted::user_memory_ptr(STATS, sizeof(swapent)));
    EXPECT_STREQ(se->se_path, "/swap");
    EXPECT_EQ(se->se_priority, 3);
    EXPECT_EQ(se->se_nblks, 2048);

    EXPECT_EQ(w.swapctl(SWAP_OFF, "/swap", 0), 0);
    EXPECT_EQ(w.swapctl(SWAP_OFF, "/swap", 0), ENXIO) << "no longer a swap device";
    EXPECT_EQ(uvmexp.swap_pages, swap_pages);
    EXPECT_EQ(uvmexp.swap_devices, 0);
    EXPECT_EQ(w.fs.node("/swap")->opens, 0);
    EXPECT_EQ(vp->v_usecount(), uses);
    vrele(vp);
}

// Taking a device off whose pages fit neither in free memory nor on the other devices would
// leave its page-ins waiting for ever: it is refused with ENOMEM before anything changes, the
// device still on. Memory above the page daemon's target and room on another enabled device
// both count; a page resident beside its slot needs no memory.
TEST(swapctl, removal_is_refused_while_the_device_s_pages_would_not_fit) {
    struct fit_case {
        const char* name;
        int in_use;                        // slots taken on the device
        int swap_only;                     // pages whose only copy is in swap
        int room;                          // free pages above the daemon's target
        bool second_device;                // another enabled device with 256 free slots
        int want;
    };
    const fit_case cases[] = {
        {"fits in free memory", 20, 20, 40, false, 0},
        {"just fits", 20, 20, 20, false, 0},
        {"one page more than free memory", 21, 21, 20, false, ENOMEM},
        {"no memory free at all", 20, 20, 0, false, ENOMEM},
        {"the rest fits on another device", 200, 200, 10, true, 0},
        {"too much even with another device", 300, 300, 10, true, ENOMEM},
        {"most of its pages are resident", 20, 5, 10, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        swap_world w;
        w.fs.mkfile("/swap")->size = 2 << 20;          // 512 pages
        w.fs.mkfile("/swap2")->size = 1 << 20;         // 256 pages
        ASSERT_EQ(w.swapctl(SWAP_ON, "/swap", 0), 0);
        int n = c.in_use;
        ASSERT_NE(uvm_swap_alloc(&n, false), 0);
        ASSERT_EQ(n, c.in_use);
        if (c.second_device) {
            ASSERT_EQ(w.swapctl(SWAP_ON, "/swap2", 0), 0);
        }
        uvmexp.swap_only_pages += c.swap_only;
        const int32_t saved_target = uvmexp.free_target;
        uvmexp.free_target = 16;           // as the page daemon sets it for a small machine
        std::vector<vm_page*> held;
        while (uvmexp.free_pages - uvmexp.free_target > c.room) {
            held.push_back(uvm_pagealloc(nullptr, 0, nullptr, 0));
            ASSERT_NE(held.back(), nullptr);
        }
        ASSERT_EQ(uvmexp.free_pages - uvmexp.free_target, c.room);
        swapdev* sdp = swap_device_find(w.vnode_at("/swap"), false);
        ASSERT_NE(sdp, nullptr);
        vrele(sdp->swd_vp);
        const int32_t swap_pages = uvmexp.swap_pages, devices = uvmexp.swap_devices;

        EXPECT_EQ(w.swapctl(SWAP_OFF, "/swap", 0), c.want);
        if (c.want == ENOMEM) {
            EXPECT_EQ(swap_device_find(sdp->swd_vp, false), sdp) << "still a swap device";
            EXPECT_EQ(sdp->swd_se.se_flags & (SWF_INUSE | SWF_ENABLE), SWF_INUSE | SWF_ENABLE)
                << "still on";
            EXPECT_EQ(sdp->swd_npginuse, c.in_use);
            EXPECT_EQ(uvmexp.swap_pages, swap_pages);
            EXPECT_EQ(uvmexp.swap_devices, devices);
            // With memory back it comes off.
            for (vm_page* pg : held) uvm_pagefree(pg);
            held.clear();
            EXPECT_EQ(w.swapctl(SWAP_OFF, "/swap", 0), 0);
        }
        EXPECT_EQ(uvmexp.swap_devices, c.second_device ? 1 : 0);
        if (c.second_device) {
            EXPECT_EQ(w.swapctl(SWAP_OFF, "/swap2", 0), 0);
        }
        for (vm_page* pg : held) uvm_pagefree(pg);
        uvmexp.free_target = saved_target;
        uvmexp.swap_only_pages -= c.swap_only;
        uvmexp.swap_pages_used -= c.in_use;
    }
}

// A synchronous page write to a swap file: the bytes land in the file's block, the drum's
// pending-write count is back where it was (the transfer's completion alone lowers it), and
// a synchronous read brings them back.
TEST(swapctl, a_synchronous_page_write_lands_in_the_file_and_leaves_no_write_pending) {
    swap_world w;
    w.env.buffers(4, 1);                   // the page transfers' headers
    hosted::vm_alias_kernel_mappings();    // transfers see the pages' bytes
    w.fs.mkfile("/swap")->size = 1 << 20;
    ASSERT_EQ(w.swapctl(SWAP_ON, "/swap", 0), 0);
    swapdev* sdp = swap_priorities.first->spi_swapdev.first;
    ASSERT_NE(sdp, nullptr);
    sdp->swd_bsize = PAGE_SIZE;            // one page a file block
    vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, 0);
    ASSERT_NE(pg, nullptr);
    memset(page_bytes(pg), 0x5c, PAGE_SIZE);
    int n = 1;
    const int slot = uvm_swap_alloc(&n, false);
    ASSERT_NE(slot, 0);
    const int32_t pending = swapdev_vp->v_numoutput;
    std::string panic = hosted::expect_panic([&] { EXPECT_EQ(uvm_swap_put(slot, &pg, 1, PGO_SYNCIO), 0); });
    EXPECT_EQ(panic, "<no panic>");
    EXPECT_EQ(swapdev_vp->v_numoutput, pending);
    EXPECT_EQ(w.disk.blocks[1000 + 16 * (slot - sdp->swd_drumoffset)], std::vector<uint8_t>(PAGE_SIZE, 0x5c));

    memset(page_bytes(pg), 0, PAGE_SIZE);
    ++uvmexp.swap_only_pages;              // its only copy is in swap now
    EXPECT_EQ(uvm_swap_get(pg, slot, PGO_SYNCIO), 0);
    EXPECT_EQ(page_bytes(pg)[0], 0x5c);
    EXPECT_EQ(page_bytes(pg)[PAGE_SIZE - 1], 0x5c);
    uvm_swap_free(slot, 1);
    uvm_pagefree(pg);
    EXPECT_EQ(w.swapctl(SWAP_OFF, "/swap", 0), 0);
}

// A page filled with `fill` out on a fresh slot of the device, its only copy there, as the
// page daemon leaves it (written straight to the disk blocks the file's slot maps to, one
// page a file block); the slot.
int page_out(swapdev* sdp, uint8_t fill) {
    int n = 1;
    const int slot = uvm_swap_alloc(&n, false);
    EXPECT_NE(slot, 0);
    world->disk.blocks[1000 + 16 * (slot - sdp->swd_drumoffset)].assign(PAGE_SIZE, fill);
    ++uvmexp.swap_only_pages;
    return slot;
}

// Memory runs out while a removal is under way (others took it while the first page came
// in): the next page-in, of an object's page or of an anon's, gives up with ENOMEM instead of
// waiting for memory no page-out can make. The device is enabled again, still in use; the
// page that came in is in memory with its slot freed, every other keeps its slot and its
// bytes. With memory back the device comes off and every page reads back right. Objects'
// pages come in before anons'.
TEST(swapctl, a_removal_that_runs_out_of_memory_partway_leaves_the_device_on_and_loses_nothing) {
    struct partway_case {
        const char* name;
        int object_size;                   // pages of the anonymous object
        std::vector<int> object_pages;     // its pages out on the device
        int anons;                         // anons out on the device
    };
    const partway_case cases[] = {
        {"an object's second page", 8, {1, 4, 6}, 1},
        {"a hashed object's second page", 200, {3, 70, 150}, 0},
        {"the first anon, after the object's page", 4, {2}, 2},
    };
    for (const partway_case& c : cases) {
        SCOPED_TRACE(c.name);
        swap_world w;
        w.env.buffers(4, 1);               // the page transfers' headers
        hosted::vm_alias_kernel_mappings();   // transfers see the pages' bytes
        w.fs.mkfile("/swap")->size = 1 << 20;
        const int32_t no_swap_pages = uvmexp.swap_pages;
        ASSERT_EQ(w.swapctl(SWAP_ON, "/swap", 0), 0);
        swapdev* sdp = swap_priorities.first->spi_swapdev.first;
        ASSERT_NE(sdp, nullptr);
        sdp->swd_bsize = PAGE_SIZE;        // one page a file block
        const int32_t swap_pages = uvmexp.swap_pages, swap_only = uvmexp.swap_only_pages;
        const int in_use = sdp->swd_npginuse;

        auto fill_of = [](int idx) { return static_cast<uint8_t>(0x30 + idx); };
        uvm_object* uobj = uao_create(vsize_t(c.object_size) * PAGE_SIZE, 0);
        std::vector<int> object_slots;
        for (int idx : c.object_pages) {
            object_slots.push_back(page_out(sdp, fill_of(idx)));
            uao_set_swslot(uobj, idx, object_slots.back());
        }
        std::vector<vm_anon*> anons;
        std::vector<int> anon_slots;
        for (int i = 0; i < c.anons; ++i) {
            anons.push_back(uvm_analloc());
            ASSERT_NE(anons.back(), nullptr);
            anon_slots.push_back(page_out(sdp, uint8_t(0xa0 + i)));
            anons.back()->swap_slot = anon_slots.back();
        }
        const int out = int(c.object_pages.size()) + c.anons;
        ASSERT_EQ(sdp->swd_npginuse, in_use + out);

        // The removal sleeps on its first read; meanwhile the rest of memory is taken.
        w.disk.hold = true;
        int error = -1;
        auto f = hosted::fiber_spawn(20, [&] {
            curproc->p_cwdi = &w.env.cwdi;
            error = w.swapctl(SWAP_OFF, "/swap", 0);
        });
        hosted::fibers_run();
        ASSERT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::sleeping);
        ASSERT_FALSE(w.disk.pending.empty()) << "asleep on its first read";
        std::vector<vm_page*> held;
        while (uvmexp.free_pages > uvmexp.reserve_kernel) {
            held.push_back(uvm_pagealloc(nullptr, 0, nullptr, 0));
            ASSERT_NE(held.back(), nullptr);
        }
        while (hosted::fiber_state_of(f) == hosted::fiber_state::sleeping && !w.disk.pending.empty()) {
            w.disk.finish_all();
            hosted::fibers_run();
        }
        ASSERT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
        EXPECT_EQ(error, ENOMEM);

        // Still a swap device, on, with what it did not reach.
        EXPECT_EQ(swap_device_find(sdp->swd_vp, false), sdp);
        EXPECT_EQ(sdp->swd_se.se_flags & (SWF_INUSE | SWF_ENABLE), SWF_INUSE | SWF_ENABLE);
        EXPECT_EQ(uvmexp.swap_devices, 1);
        EXPECT_EQ(uvmexp.swap_pages, swap_pages);
        EXPECT_EQ(sdp->swd_npginuse, in_use + out - 1) << "the one page that came in gave its slot up";
        EXPECT_EQ(uvmexp.swap_only_pages, swap_only + out - 1);
        int came_in = 0;
        for (size_t i = 0; i < c.object_pages.size(); ++i) {
            const int idx = c.object_pages[i];
            vm_page* pg = uvm_pagelookup(uobj, int64_t(idx) << PAGE_SHIFT);
            if (pg != nullptr) {
                ++came_in;
                EXPECT_EQ(uao_find_swslot(uobj, idx), 0) << idx;
                EXPECT_EQ(page_bytes(pg)[PAGE_SIZE - 1], fill_of(idx)) << idx;
                EXPECT_EQ(pg->flags & (PG_BUSY | PG_CLEAN), 0) << "its only copy is in memory";
            } else {
                EXPECT_EQ(uao_find_swslot(uobj, idx), object_slots[i]) << idx << " keeps its slot";
            }
        }
        EXPECT_EQ(came_in, 1) << "the first page the removal reached, and no other";
        for (size_t i = 0; i < anons.size(); ++i) {
            EXPECT_EQ(anons[i]->an_page, nullptr) << i;
            EXPECT_EQ(anons[i]->swap_slot, anon_slots[i]) << i << " keeps its slot";
        }

        // With memory back the device comes off, every page read from its own slot.
        for (vm_page* pg : held) uvm_pagefree(pg);
        w.disk.hold = false;
        EXPECT_EQ(w.swapctl(SWAP_OFF, "/swap", 0), 0);
        EXPECT_EQ(uvmexp.swap_devices, 0);
        EXPECT_EQ(uvmexp.swap_pages, no_swap_pages);
        for (int idx : c.object_pages) {
            vm_page* pg = uvm_pagelookup(uobj, int64_t(idx) << PAGE_SHIFT);
            ASSERT_NE(pg, nullptr) << idx;
            EXPECT_EQ(uao_find_swslot(uobj, idx), 0) << idx;
            EXPECT_EQ(page_bytes(pg)[0], fill_of(idx)) << idx;
            EXPECT_EQ(page_bytes(pg)[PAGE_SIZE - 1], fill_of(idx)) << idx;
        }
        for (size_t i = 0; i < anons.size(); ++i) {
            ASSERT_NE(anons[i]->an_page, nullptr) << i;
            EXPECT_EQ(anons[i]->swap_slot, 0) << i;
            EXPECT_EQ(page_bytes(anons[i]->an_page)[100], 0xa0 + int(i)) << i;
        }
        EXPECT_EQ(uvmexp.swap_only_pages, swap_only);
        for (vm_anon* a : anons) {
            a->anon_refs = 0;
            uvm_anfree(a);
        }
        uao_detach(uobj);
    }
}

// A drum transfer over a swap file whose blocks have a hole: the transfer fails with an I/O
// error once it meets the hole (what came before it was issued), and the parent is done.
struct hole_case {
    const char* name;
    std::set<daddr_t> holes;
    int want_children;                     // file-block transfers issued before the hole
};
const hole_case hole_cases[] = {
    {"a hole at the start", {0}, 0},
    {"a hole after the first block", {1}, 1},
    {"no hole", {}, 2},
};

TEST(swapctl, a_transfer_that_meets_a_hole_in_the_file_fails_with_an_io_error) {
    for (const auto& c : hole_cases) {
        SCOPED_TRACE(c.name);
        swap_world w;
        w.fs.mkfile("/swap")->size = 1 << 20;
        ASSERT_EQ(w.swapctl(SWAP_ON, "/swap", 0), 0);
        swapdev* sdp = swap_priorities.first->spi_swapdev.first;
        ASSERT_NE(sdp, nullptr);
        sdp->swd_bsize = PAGE_SIZE;        // one page a file block
        w.holes = c.holes;
        w.disk.writes = 0;
        std::vector<uint8_t> data(2 * PAGE_SIZE, 0x77);
        buf b{};
        b.b_flags = B_BUSY;                // a write of two pages at the device's start
        b.b_data = reinterpret_cast<char*>(data.data());
        b.b_bcount = b.b_bufsize = 2 * PAGE_SIZE;
        b.b_blkno = sdp->swd_drumoffset * (PAGE_SIZE / DEV_BSIZE);
        b.b_vp = swapdev_vp;
        ++swapdev_vp->v_numoutput;         // as a page-out counts its write on the drum
        std::string panic = hosted::expect_panic([&] { swstrategy(&b); });
        EXPECT_EQ(panic, "<no panic>");
        EXPECT_NE(b.b_flags & B_DONE, 0u);
        EXPECT_EQ(w.disk.writes, c.want_children);
        if (c.holes.empty()) {
            EXPECT_EQ(b.b_flags & B_ERROR, 0u);
        } else {
            EXPECT_NE(b.b_flags & B_ERROR, 0u);
            EXPECT_EQ(b.b_error, EIO);
        }
        EXPECT_EQ(w.swapctl(SWAP_OFF, "/swap", 0), 0);
    }
}
}  // namespace
