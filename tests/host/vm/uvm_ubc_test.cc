// The file-data windows: window arithmetic, sharing, reuse and the LRU, waiting for a free
// window, the fault hook's page counts and errors, busy-page writes, and zeroing a range.
#include "tests/host/vm/vnode_object_fixture.h"

#include "core/kern_synch.h"
#include "vm/uvm_fault.h"
#include "vm/uvm_km.h"
#include "vm/uvm_ubc.h"
#include "vm/uvm_vnode.h"

namespace {
using vmtest::file_vnode;

// Each file starts with its size known, as after its first attach.
struct ubc_file : file_vnode {
    // The base constructor runs first, so the vnode exists before ubc_init is called. The static
    // flag lets the first file in the process build the windows and makes later ones skip it.
    // Every later file then shares the same ubc_object, so a test must release each window it
    // takes or later tests find fewer free ones.
    explicit ubc_file(uint64_t size) : file_vnode(size) {
        static bool started;
        if (!started) {
            started = true;
            ubc_init();
        }
        // Until an attach succeeds the vnode's size is -1, meaning not known. The window tests
        // need the real size, because the fault hook works out its page count from it.
        EXPECT_NE(uvn_attach(vp, VM_PROT_READ), nullptr);
    }
    uvm_object* obj() { return &vp->v_uobj; }
};

vaddr_t va_of(void* p) { return reinterpret_cast<vaddr_t>(p); }
uint8_t* bytes_at(vaddr_t va) { return reinterpret_cast<uint8_t*>(va); }
// The shift rounds down, so an address anywhere inside a window finds its record. With 8192-byte
// windows, kva + 10000 gives index 1, the same as kva + 8192.
ubc_window* window_at(vaddr_t va) {
    return &ubc_object.umap[(va - ubc_object.kva) >> ubc_winshift];
}
// The inverse of window_at for a window's first byte: record 3 gives kva + 24576. The index is
// widened before the shift so that the arithmetic is done in address width.
vaddr_t window_start(const ubc_window* w) {
    return ubc_object.kva + (static_cast<vaddr_t>(w - ubc_object.umap) << ubc_winshift);
}
// The tests pair this with refcount: a window with users must be off the queue, and one whose last
// user has gone must be back on it.
bool on_lru(const ubc_window* w) { return ubc_lru_queue::linked(w); }

TEST(uvm_ubc, start_up_builds_1024_windows_of_8_kb_over_one_kernel_entry) {
    // Built for its constructor, which makes sure ubc_init has run. The file itself plays no part
    // in the checks.
    ubc_file f(0);
    EXPECT_EQ(ubc_nwins, 1024);
    EXPECT_EQ(ubc_winsize, 8192);
    vm_map_entry* e;
    ASSERT_TRUE(uvm_map_lookup_entry(kernel_map, ubc_object.kva, &e));
    EXPECT_EQ(e->start, ubc_object.kva);
    // 1024 windows of 8192 bytes are 8,388,608 bytes, which is 8 << 20.
    EXPECT_EQ(e->end - e->start, 8u << 20);
    EXPECT_EQ(e->object.uvm_obj, &ubc_object.uobj);
    EXPECT_EQ(e->inheritance, UVM_INH_NONE);
    EXPECT_TRUE(uvm_obj_is_kernel(&ubc_object.uobj));
}

TEST(uvm_ubc, alloc_returns_the_offset_inside_its_window_and_cuts_the_length) {
    struct window_case {
        const char* name;
        int64_t offset;
        uint32_t len;
        // Offset of the returned address inside its window; want_window below is the file offset
        // at which that window starts, the key ubc_find_mapping takes.
        vaddr_t want_slot;
        uint32_t want_len;
        int64_t want_window;
    };
    // First case traced: offset 10000 falls in the window starting at 8192, so its slot is 10000 -
    // 8192 = 1808. That leaves 8192 - 1808 = 6384 bytes, and the 20000 asked for is cut to that.
    // The last case fails if an offset is ever narrowed to 32 bits.
    const window_case cases[] = {
        {"across a window end", 10000, 20000, 1808, 6384, 8192},
        {"a whole window", 0, 8192, 0, 8192, 0},
        {"ending exactly on the window end", 4096, 4096, 4096, 4096, 0},
        {"the last byte of a window", 8191, 10, 8191, 1, 0},
        {"nothing", 16384, 0, 0, 0, 16384},
        {"past 4 GB", (int64_t(1) << 40) + 5, 100, 5, 100, int64_t(1) << 40},
    };
    for (const auto& c : cases) {
        // The file is empty in every case, so a shortened length can only come from the window end
        // and not from the file size.
        ubc_file f(0);
        uint32_t len = c.len;
        vaddr_t va = va_of(ubc_alloc(f.obj(), c.offset, &len, UBC_READ));
        EXPECT_EQ(len, c.want_len) << c.name;
        EXPECT_EQ((va - ubc_object.kva) % 8192, c.want_slot) << c.name;
        ubc_window* w = ubc_find_mapping(f.obj(), c.want_window);
        ASSERT_NE(w, nullptr) << c.name;
        EXPECT_EQ(w, window_at(va)) << c.name;
        // This holds for the zero-length case too: asking for nothing still takes a reference,
        // which the caller has to give back.
        EXPECT_EQ(w->refcount, 1) << c.name;
        EXPECT_FALSE(on_lru(w)) << c.name;
        ubc_release(reinterpret_cast<void*>(va), 0);
        EXPECT_EQ(w->refcount, 0) << c.name;
        EXPECT_TRUE(on_lru(w)) << c.name;
        // The last release queues the window for reuse but leaves its file and offset in place. A
        // later alloc of the same piece can therefore find it again without a new fetch.
        EXPECT_EQ(ubc_find_mapping(f.obj(), c.want_window), w) << c.name << ": stays hashed";
    }
}

TEST(uvm_ubc, two_users_of_one_piece_share_its_window) {
    ubc_file f(0), g(0);
    uint32_t l1 = 100, l2 = 100, l3 = 100;
    vaddr_t a = va_of(ubc_alloc(f.obj(), 100, &l1, UBC_READ));
    vaddr_t b = va_of(ubc_alloc(f.obj(), 5000, &l2, UBC_READ));
    vaddr_t other = va_of(ubc_alloc(g.obj(), 100, &l3, UBC_READ));
    // Offsets 100 and 5000 both lie in the file's first window, so the two addresses differ by
    // exactly 5000 - 100.
    EXPECT_EQ(b - a, 4900u);
    EXPECT_NE(window_at(other), window_at(a)) << "another file's piece has its own window";
    ubc_window* w = window_at(a);
    EXPECT_EQ(w->refcount, 2);
    ubc_release(reinterpret_cast<void*>(b), 0);
    EXPECT_EQ(w->refcount, 1);
    EXPECT_FALSE(on_lru(w)) << "still in use: never recycled";
    ubc_release(reinterpret_cast<void*>(a), 0);
    EXPECT_EQ(w->refcount, 0);
    // The queue's last field holds the address of the final element's next pointer, so equality
    // means w is the tail. The check has to come before other is released, as that would put
    // another window behind this one.
    EXPECT_EQ(ubc_object.inactive->last, &w->inactive.next) << "released last: at the LRU tail";
    ubc_release(reinterpret_cast<void*>(other), 0);
}

TEST(uvm_ubc, released_windows_keep_their_mappings_and_the_least_recent_is_recycled_first) {
    ubc_file f(2 * 8192), churn(0);
    uint32_t len = 8192;
    // len is both input and output: alloc may shorten it, so the test sets it again before each
    // call that matters.
    vaddr_t a = va_of(ubc_alloc(f.obj(), 0, &len, UBC_READ));
    ASSERT_EQ(uvm_fault(kernel_map, a, 0, VM_PROT_READ), 0);
    EXPECT_EQ(*bytes_at(a), 0);            // host memory: the fake pmap does not alias it
    EXPECT_TRUE(hosted::vm_mapped(pmap_kernel(), a));
    len = 8192;
    vaddr_t b = va_of(ubc_alloc(f.obj(), 8192, &len, UBC_READ));
    ubc_release(reinterpret_cast<void*>(a), 0);
    ubc_window* wa = window_at(a);
    // Set because the window was released while its pages were still mapped; it marks a mapping
    // that the next user of the same piece can take over.
    EXPECT_TRUE(wa->flags & UMAP_MAPPING_CACHED);

    // The same piece again: the same window, still mapped, nothing fetched.
    size_t gets = f.gets.size();
    len = 8192;
    EXPECT_EQ(va_of(ubc_alloc(f.obj(), 0, &len, UBC_READ)), a);
    EXPECT_TRUE(hosted::vm_mapped(pmap_kernel(), a));
    EXPECT_EQ(f.gets.size(), gets);
    // The order of these two releases sets up the rest of the test: a's window is queued first and
    // b's behind it, so a's is nearer the head.
    ubc_release(reinterpret_cast<void*>(a), 0);
    ubc_release(reinterpret_cast<void*>(b), 0);

    // New pieces take windows from the LRU head: a's goes before b's.
    for (int64_t off = 0; ubc_find_mapping(f.obj(), 0) != nullptr; off += 8192) {
        // Each turn takes the head window and returns it to the tail, so a's window must come up
        // within 1024 turns. The bound of twice that turns a window that never moves into a
        // failure instead of an endless loop.
        ASSERT_LT(off, int64_t(2 * 1024) * 8192) << "the window was never recycled";
        ASSERT_NE(ubc_find_mapping(f.obj(), 8192), nullptr) << "the more recent window went first";
        len = 1;
        ubc_release(ubc_alloc(churn.obj(), off, &len, UBC_READ), 0);
    }
    EXPECT_NE(wa->uobj, f.obj());
    EXPECT_FALSE(hosted::vm_mapped(pmap_kernel(), a)) << "a recycled window loses its old pages";
    EXPECT_FALSE(wa->flags & UMAP_MAPPING_CACHED && wa->uobj == f.obj());
}

TEST(uvm_ubc, fault_asks_for_the_pages_up_to_the_end_of_the_data) {
    struct fault_case {
        const char* name;
        uint64_t size;
        vaddr_t at;                        // offset of the fault in the window
        uint32_t write_len;                // > 0: a write of this many bytes at the window start
        int want_pages;
    };
    // With 4196 bytes of data a fault at 0 needs pages 0 and 1, while one at 4096 needs just the
    // second. A long file is held to the window's two pages, and a fault beyond the data still
    // asks for the page touched. In the last case the 6000 bytes being written count as data
    // although the file is empty, hence two pages. Rounding INT64_MAX up to a page would overflow
    // a signed offset.
    const fault_case cases[] = {
        {"data ends 100 bytes into the second page", 4096 + 100, 0, 0, 2},
        {"the same, faulting in the second page", 4096 + 100, 4096, 0, 1},
        {"data ends in the first page, second page touched", 100, 4096, 0, 1},
        {"a long file", 1 << 20, 0, 0, 2},
        {"the largest size there is", uint64_t(INT64_MAX), 4096, 0, 1},
        {"an empty file: still the page touched", 0, 0, 0, 1},
        {"an empty file being written past a page", 0, 0, 6000, 2},
    };
    for (const auto& c : cases) {
        ubc_file f(c.size);
        uint32_t len = c.write_len != 0 ? c.write_len : 8192;
        vaddr_t va = va_of(ubc_alloc(f.obj(), 0, &len, c.write_len != 0 ? UBC_WRITE : UBC_READ));
        ASSERT_EQ(uvm_fault(kernel_map, va + c.at, 0, VM_PROT_READ), 0) << c.name;
        // One fault must make one request covering all its pages, not one request per page. The
        // assert also guards the gets[0] reads below.
        ASSERT_EQ(f.gets.size(), 1u) << c.name;
        EXPECT_EQ(f.gets[0].offset, int64_t(c.at)) << c.name;
        EXPECT_EQ(f.gets[0].count, c.want_pages) << c.name;
        EXPECT_EQ(f.gets[0].flags, PGO_SYNCIO | PGO_PASTEOF) << c.name;
        for (int i = 0; i < c.want_pages; ++i) {
            vaddr_t pva = va + c.at + vaddr_t(i) * PAGE_SIZE;
            paddr_t pa;
            // The mapping is followed back to the page record, which proves that the right file
            // page sits at each address and not merely that something is mapped. The fault must
            // also have dropped the busy mark, or the next user of the page would wait.
            ASSERT_TRUE(hosted::vm_mapped(pmap_kernel(), pva, &pa)) << c.name << " page " << i;
            vm_page* pg = uvm_phys_to_page(pa);
            EXPECT_EQ(pg->offset, int64_t(c.at) + int64_t(i) * PAGE_SIZE) << c.name;
            EXPECT_FALSE(pg->flags & PG_BUSY) << c.name;
            EXPECT_TRUE(pg->pqflags & PQ_ACTIVE) << c.name;
        }
        ubc_release(reinterpret_cast<void*>(va), 0);
    }
}

TEST(uvm_ubc, fault_errors_reach_the_copy_and_a_busy_file_system_is_asked_again) {
    ubc_file f(8192);
    uint32_t len = 8192;
    vaddr_t va = va_of(ubc_alloc(f.obj(), 0, &len, UBC_READ));
    f.fail_gets = EIO;
    EXPECT_EQ(uvm_fault(kernel_map, va, 0, VM_PROT_READ), EIO);
    EXPECT_FALSE(hosted::vm_mapped(pmap_kernel(), va));

    // The test never clears this, so the second try can succeed only because the fixture fails a
    // single request per setting.
    f.fail_gets = EAGAIN;
    int rv = -1;
    hosted::fibers_reset();
    // The fault sleeps before it tries again, so it runs in a fiber; the test body stays free to
    // inspect the sleeper and wake it.
    auto t = hosted::fiber_spawn(12, [&] { rv = uvm_fault(kernel_map, va, 0, VM_PROT_READ); });
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_state_of(t), hosted::fiber_state::sleeping);
    EXPECT_EQ(hosted::fiber_wmesg(t), "ubc_fault");
    wakeup(&second_channel);
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(t), hosted::fiber_state::done);
    EXPECT_EQ(rv, 0);
    EXPECT_TRUE(hosted::vm_mapped(pmap_kernel(), va));
    hosted::fibers_reset();
    ubc_release(reinterpret_cast<void*>(va), 0);

    // A window nobody was given holds no file: touching it is a stray access.
    for (int i = 0; i < ubc_nwins; ++i) {
        // Looks for a window that has no file attached and checks the first one found.
        if (ubc_object.umap[i].uobj != nullptr) continue;
        EXPECT_EQ(uvm_fault(kernel_map, window_start(&ubc_object.umap[i]), 0, VM_PROT_READ),
                  EFAULT);
        break;
    }
}

TEST(uvm_ubc, a_busy_page_write_zeroes_the_rest_of_the_page_and_leaves_it_dirty) {
    ubc_file f(0);
    uint32_t len = 100;
    // With UBC_FAULTBUSY the alloc itself fetches the pages and keeps them busy until the release,
    // so the request is already recorded before anything touches the address.
    vaddr_t va = va_of(ubc_alloc(f.obj(), 0, &len, UBC_WRITE | UBC_FAULTBUSY));
    ASSERT_EQ(f.gets.size(), 1u);
    EXPECT_EQ(f.gets[0].offset, 0);
    EXPECT_EQ(f.gets[0].count, 1);
    // PGO_OVERWRITE is what sets this request apart from the one an ordinary fault makes.
    EXPECT_EQ(f.gets[0].flags, PGO_SYNCIO | PGO_OVERWRITE | PGO_PASTEOF);
    paddr_t pa;
    ASSERT_TRUE(hosted::vm_mapped(pmap_kernel(), va, &pa));
    vm_page* pg = uvm_phys_to_page(pa);
    EXPECT_TRUE(pg->flags & PG_BUSY) << "held busy for the copy";
    // The whole page is filled first and the 100 bytes written over it, so any part of 100-4095
    // that the release fails to zero shows up as 0xaa.
    memset(bytes_at(va), 0xaa, PAGE_SIZE);  // stale bytes beyond the write
    memset(bytes_at(va), 'x', 100);
    ubc_release(reinterpret_cast<void*>(va), 0);
    // Still readable after the release because the host memory behind the window stays in place;
    // the fake pmap merely records that the mapping is gone.
    EXPECT_EQ(bytes_at(va)[99], 'x');
    for (int i = 100; i < int(PAGE_SIZE); ++i) ASSERT_EQ(bytes_at(va)[i], 0) << "byte " << i;
    EXPECT_EQ(pg->flags & (PG_BUSY | PG_CLEAN | PG_FAKE), 0) << "unbusied, dirty, valid";
    EXPECT_TRUE(pg->pqflags & PQ_ACTIVE);
    EXPECT_FALSE(hosted::vm_mapped(pmap_kernel(), va)) << "the window is unmapped";
    ubc_window* w = window_at(va);
    // Not even UMAP_MAPPING_CACHED may remain: unlike a window released after a read, this one has
    // no mapping left to reuse.
    EXPECT_EQ(w->flags, 0u);
    EXPECT_EQ(w->writelen, 0u);
}

TEST(uvm_ubc, a_busy_write_starting_inside_a_page_holds_every_page_it_touches) {
    struct busy_case { const char* name; vaddr_t slot; uint32_t len; int short_gets, want_pages; };
    // Bytes 100 to 4195 are one page long but touch two pages, so a count taken from the length
    // alone would be one short.
    const busy_case cases[] = {
        {"a page's worth from byte 100", 100, 4096, -1, 2},
        {"the file system hands out fewer", 100, 4096, 1, 2},
        {"a whole window", 0, 8192, -1, 2},
    };
    for (const auto& c : cases) {
        ubc_file f(0);
        // -1 sets no limit; otherwise it is the number of pages the file system hands over,
        // whatever was asked for.
        f.short_gets = c.short_gets;
        uint32_t len = c.len;
        vaddr_t va = va_of(ubc_alloc(f.obj(), int64_t(c.slot), &len, UBC_WRITE | UBC_FAULTBUSY));
        ASSERT_EQ(f.gets.size(), 1u) << c.name;
        EXPECT_EQ(f.gets[0].offset, 0) << c.name;
        EXPECT_EQ(f.gets[0].count, c.want_pages) << c.name;
        ubc_release(reinterpret_cast<void*>(va), 0);
        int held = 0;
        // The file is new for each case, so its page list holds just what this alloc brought in. A
        // page missed by the release would still be busy here.
        for (vm_page* pg = f.vp->v_uobj.memq.first; pg != nullptr; pg = pg->listq.next) {
            ++held;
            EXPECT_EQ(pg->flags & (PG_BUSY | PG_CLEAN), 0) << c.name << " page " << pg->offset;
        }
        EXPECT_EQ(held, c.short_gets >= 0 ? c.short_gets : c.want_pages) << c.name;
    }

    // Handed one page of two, the copy faults the second in itself; someone else then holds
    // that page busy. The release frees only the page it was given.
    {
        ubc_file f(0);
        f.short_gets = 1;
        uint32_t len = 4096;
        vaddr_t va = va_of(ubc_alloc(f.obj(), 100, &len, UBC_WRITE | UBC_FAULTBUSY));
        // The limit is lifted so that the coming fault can get its page.
        f.short_gets = -1;
        // va points at byte 100 of the window; taking off 100 and adding a page gives the start of
        // the second page.
        ASSERT_EQ(uvm_fault(kernel_map, va - 100 + PAGE_SIZE, 0, VM_PROT_WRITE), 0);
        vm_page* second = uvm_pagelookup(f.obj(), PAGE_SIZE);
        ASSERT_NE(second, nullptr);
        EXPECT_FALSE(second->flags & PG_BUSY);
        // The fault left the page unbusied, so the test sets the mark itself to play the other
        // owner. A release that went by the write length, which spans both pages, would clear it.
        second->flags |= PG_BUSY;
        ubc_release(reinterpret_cast<void*>(va), 0);
        EXPECT_FALSE(uvm_pagelookup(f.obj(), 0)->flags & PG_BUSY);
        EXPECT_TRUE(second->flags & PG_BUSY) << "another owner's busy page was released";
        second->flags &= ~PG_BUSY;
    }

    // A failed fetch leaves the window without pages; the copy will fault them in.
    ubc_file f(0);
    f.fail_gets = EIO;
    uint32_t len = 100;
    vaddr_t va = va_of(ubc_alloc(f.obj(), 0, &len, UBC_WRITE | UBC_FAULTBUSY));
    EXPECT_FALSE(hosted::vm_mapped(pmap_kernel(), va));
    // The alloc reports no error and still returns an address. The clear flag is how the release
    // knows that there are no busy pages to finish.
    EXPECT_EQ(window_at(va)->flags & UMAP_PAGES_LOCKED, 0u);
    ubc_release(reinterpret_cast<void*>(va), 0);
    EXPECT_EQ(window_at(va)->refcount, 0);
}

TEST(uvm_ubc, zerorange_zeroes_through_each_window_it_crosses) {
    ubc_file f(3 * 8192);
    uint32_t l0 = 8192, l1 = 8192;
    vaddr_t w0 = va_of(ubc_alloc(f.obj(), 0, &l0, UBC_READ));
    vaddr_t w1 = va_of(ubc_alloc(f.obj(), 8192, &l1, UBC_READ));
    memset(bytes_at(w0), 0xaa, 8192);
    memset(bytes_at(w1), 0xaa, 8192);
    ubc_release(reinterpret_cast<void*>(w0), 0);
    ubc_release(reinterpret_cast<void*>(w1), 0);

    // The range runs from 8000 to 12999: 192 bytes finish the first window and the other 5000 -
    // 192 = 4808 start the second. Both windows are still hashed under this file, so the zeroing
    // lands in the memory filled above. Bytes 7999 and 13000 lie just outside and must keep 0xaa.
    uvm_vnp_zerorange(f.vp, 8000, 5000);
    EXPECT_EQ(bytes_at(w0)[7999], 0xaa);
    for (int i = 8000; i < 8192; ++i) ASSERT_EQ(bytes_at(w0)[i], 0) << "first window byte " << i;
    for (int i = 0; i < 4808; ++i) ASSERT_EQ(bytes_at(w1)[i], 0) << "second window byte " << i;
    EXPECT_EQ(bytes_at(w1)[4808], 0xaa);
    // Each window taken along the way must be given back, or it could never be recycled.
    EXPECT_EQ(window_at(w0)->refcount, 0);
    EXPECT_EQ(window_at(w1)->refcount, 0);
}

TEST(uvm_ubc, with_every_window_in_use_alloc_waits_for_a_release) {
    ubc_file f(0), g(0);
    std::vector<void*> held;
    // Distinct window-sized offsets stop the allocs from sharing, so this uses up every window. It
    // needs all of them free at the start; otherwise an alloc here would sleep with nothing to
    // wake it.
    for (int i = 0; i < ubc_nwins; ++i) {
        uint32_t len = 1;
        held.push_back(ubc_alloc(f.obj(), int64_t(i) * 8192, &len, UBC_READ));
    }
    void* got = nullptr;
    hosted::fibers_reset();
    auto t = hosted::fiber_spawn(12, [&] {
        uint32_t len = 1;
        got = ubc_alloc(g.obj(), 0, &len, UBC_READ);
    });
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_state_of(t), hosted::fiber_state::sleeping);
    EXPECT_EQ(hosted::fiber_wmesg(t), "ubc_alloc");
    wakeup(&second_channel);               // woken with nothing released: sleeps again
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_state_of(t), hosted::fiber_state::sleeping);
    ubc_release(held[7], 0);
    wakeup(&second_channel);
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(t), hosted::fiber_state::done);
    // Window 7 is the sole free one, so the waiter must get it, and f's piece must leave the hash
    // or a lookup would find a window now holding g's data.
    EXPECT_EQ(window_at(va_of(got)), window_at(va_of(held[7])));
    EXPECT_EQ(ubc_find_mapping(f.obj(), 7 * 8192), nullptr);
    hosted::fibers_reset();
    ubc_release(got, 0);
    for (int i = 0; i < ubc_nwins; ++i)
        if (i != 7) ubc_release(held[size_t(i)], 0);
    // Every window is back on the queue, so neither the sleeping alloc nor the recycling lost one.
    EXPECT_EQ(ubc_object.inactive->count(), size_t(ubc_nwins));
}

}  // namespace
