// The page engine over a small block-mapped file layer: getpages limits, holes, resident
// pages, read errors, read-ahead and asynchronous completion; putpages cleaning and freeing;
// writes over holes.
#include "tests/host/support/hosted.h"

#include "tests/host/support/fibers.h"

#include "tests/host/support/vm_machine.h"
#include "tests/host/vm/vm_fixture.h"
#include "tests/host/fs/vfs/vfs_fixture.h"

#include <map>
#include <vector>

#include "core/kprintf.h"
#include "core/lock.h"
#include "fs/vfs/genfs.h"
#include "fs/vfs/syncer.h"
#include "vm/uvm_pager.h"

namespace {
constexpr int fs_bshift = 13;              // 8 KB blocks: two pages each
constexpr int32_t bsize = 1 << fs_bshift;
constexpr int sectors_per_block = bsize / 512;

// A file: logical block -> first sector on the disk (absent: a hole).
struct gfile {
    genfs_node gn;                         // first, as the engine expects
    std::map<daddr_t, daddr_t> blocks;
    daddr_t bmap_fails_from = -1;          // VOP_BMAP fails (EIO) from this block on
    std::vector<std::pair<off_t, off_t>> allocs;
    daddr_t next_free_sector = 1024;
};

struct transfer { bool read; daddr_t blkno; int32_t bytes; };
struct gdisk {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(1u << 20);
    std::vector<transfer> log;
    bool hold = false;
    std::vector<buf*> held;
};
gdisk* disk;
hosted::fake_disk* devvp_disk;

gfile* file_of(vnode* vp) { return static_cast<gfile*>(vp->v_data); }

int gfs_bmap(void* v) {
    auto* a = static_cast<vop_bmap_args*>(v);
    gfile* f = file_of(a->a_vp);
    if (f->bmap_fails_from >= 0 && a->a_bn >= f->bmap_fails_from) return EIO;
    *a->a_vpp = devvp_disk->vp;
    auto it = f->blocks.find(a->a_bn);
    if (it == f->blocks.end()) {
        *a->a_bnp = -1;
        *a->a_runp = 0;
        return 0;
    }
    *a->a_bnp = it->second;
    int run = 0;
    for (auto n = f->blocks.find(a->a_bn + 1); n != f->blocks.end() &&
         n->second == it->second + (run + 1) * sectors_per_block; n = f->blocks.find(a->a_bn + 1 + run))
        ++run;
    *a->a_runp = run;
    return 0;
}

int gfs_strategy(void* v) {
    buf* bp = static_cast<vop_strategy_args*>(v)->a_bp;
    size_t at = size_t(bp->b_blkno) * 512, n = size_t(bp->b_bcount);
    EXPECT_LE(at + n, disk->bytes.size());
    bool read = (bp->b_flags & B_READ) != 0;
    disk->log.push_back({read, bp->b_blkno, bp->b_bcount});
    if (read) memcpy(bp->b_data, &disk->bytes[at], n);
    else memcpy(&disk->bytes[at], bp->b_data, n);
    bp->b_resid = 0;
    if (disk->hold) disk->held.push_back(bp);
    else biodone(bp);
    return 0;
}

int gfs_alloc(vnode* vp, off_t off, off_t len, int, cred*) {
    gfile* f = file_of(vp);
    f->allocs.push_back({off, len});
    for (daddr_t lbn = daddr_t(off >> fs_bshift); off_t(lbn) << fs_bshift < off + len; ++lbn)
        if (!f->blocks.count(lbn)) {
            f->blocks[lbn] = f->next_free_sector;
            f->next_free_sector += sectors_per_block;
        }
    return 0;
}

constinit const genfs_ops gfs_genfsops = {
    .gop_size = genfs_size, .gop_alloc = gfs_alloc, .gop_write = genfs_gop_write,
};

int gfs_zero(void*) { return 0; }
int gfs_inactive(void* v) {
    return lockmgr(static_cast<vop_inactive_args*>(v)->a_vp->v_vnlock, LK_RELEASE, nullptr);
}
vop_t* gfs_vnodeop_p;
constinit const vnodeopv_entry_desc gfs_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_getpages_desc, genfs_getpages},
    {&vop_putpages_desc, genfs_putpages},
    {&vop_bmap_desc, gfs_bmap},
    {&vop_strategy_desc, gfs_strategy},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_inactive_desc, gfs_inactive},
    {&vop_reclaim_desc, gfs_zero},
    {&vop_fsync_desc, gfs_zero},
    {&vop_print_desc, gfs_zero},
    {nullptr, nullptr},
};
constinit const vnodeopv_desc gfs_opv = {&gfs_vnodeop_p, gfs_entries};
constinit const vnodeopv_desc* const gfs_opv_list[] = {&gfs_opv, nullptr};

uint8_t pattern(off_t off) { return uint8_t(0x30 + (off >> 9)); }   // one value per sector

// The booted VM and vnode layers, a disk, and files of 8 KB blocks laid out on it.
struct genfs_env {
    hosted::vfs_env* env;
    mount mnt{};
    gdisk d;
    std::vector<gfile*> files;
    genfs_env() {
        vmtest::boot();
        hosted::vm_alias_kernel_mappings();
        static hosted::vfs_env e;
        env = &e;
        static hosted::fake_disk fd;
        devvp_disk = &fd;
        static bool opv_done;
        if (!opv_done) {
            opv_done = true;
            vfs_opv_init(gfs_opv_list);
        }
        env->buffers(4, 1);
        disk = &d;
        lock_init(&mnt.mnt_lock, PVFS, "vfslock", 0, 0);
        mnt.mnt_vnodelist.init();
        mnt.mnt_fs_bshift = fs_bshift;
        mnt.mnt_dev_bshift = 9;
        for (size_t i = 0; i < d.bytes.size(); ++i) d.bytes[i] = pattern(off_t(i));
    }
    ~genfs_env() {
        for (gfile* f : files) delete f;
        disk = nullptr;
    }
    // A file of `size` bytes whose block b (from `mapped`) sits at sector 64 + 16 b: blocks
    // of consecutive numbers lie end to end.
    vnode* file(off_t size, std::vector<daddr_t> mapped) {
        auto* f = new gfile{};
        files.push_back(f);
        for (daddr_t b : mapped) f->blocks[b] = 64 + sectors_per_block * b;
        vnode* vp;
        EXPECT_EQ(getnewvnode(VT_UFS, &mnt, gfs_vnodeop_p, &vp), 0);
        vp->v_type = VREG;
        vp->v_data = f;
        vp->v_size = size;
        genfs_node_init(vp, &gfs_genfsops);
        return vp;
    }
};

int getpages(vnode* vp, off_t off, int count, vm_page** pgs, int access, int flags, int centre = 0) {
    return VOP_GETPAGES(vp, off, pgs, &count, centre, access, 0, flags);
}
void unbusy(vm_page** pgs, int n) {
    for (int i = 0; i < n; ++i) {
        pgs[i]->flags &= ~(PG_BUSY | PG_WANTED);
    }
}
// The page's bytes equal the disk's from sector `sector` on (file block b is at 64 + 16 b).
bool page_holds_disk(const vm_page* pg, daddr_t sector) {
    return memcmp(vmtest::page_bytes(pg), &disk->bytes[size_t(sector) * 512], PAGE_SIZE) == 0;
}
bool page_is_zero(const vm_page* pg) {
    const uint8_t* b = vmtest::page_bytes(pg);
    for (uint32_t i = 0; i < PAGE_SIZE; ++i)
        if (b[i] != 0) return false;
    return true;
}
void run_aiodone() {
    while (buf* bp = uvm_aio_done_take()) uvm_aio_aiodone(bp);
}

TEST(genfs_getpages, request_limits) {
    genfs_env g;
    vnode* vp = g.file(3 * bsize, {0, 1, 2});
    vm_page* pgs[17] = {};
    std::string msg = hosted::expect_panic([&] { (void)getpages(vp, 0, 17, pgs, VM_PROT_READ, PGO_SYNCIO); });
    EXPECT_NE(msg.find("genfs_getpages: too many pages"), std::string::npos) << msg;
    // The centre page at or past the end of file (as the block-rounded size has it).
    EXPECT_EQ(getpages(vp, 3 * bsize, 1, pgs, VM_PROT_READ, PGO_SYNCIO), EINVAL);
    EXPECT_EQ(getpages(vp, 0, 8, pgs, VM_PROT_READ, PGO_SYNCIO, 6), EINVAL);
    EXPECT_EQ(vp->v_uobj.uo_npages, 0);
    // Past the end with PGO_PASTEOF: a zero page, no I/O.
    size_t before = disk->log.size();
    ASSERT_EQ(getpages(vp, 4 * bsize, 1, pgs, VM_PROT_WRITE, PGO_SYNCIO | PGO_PASTEOF), 0);
    EXPECT_EQ(disk->log.size(), before);
    EXPECT_TRUE(page_is_zero(pgs[0]));
    EXPECT_EQ(pgs[0]->flags & (PG_FAKE | PG_BUSY), PG_BUSY);
    unbusy(pgs, 1);
}

// A read fault over mapped blocks and a hole: one transfer per contiguous run, zeroes
// without I/O for the hole, its pages read-only; then a write fault there allocates it.
TEST(genfs_getpages, hole_reads_as_zeroes_then_write_allocates) {
    genfs_env g;
    vnode* vp = g.file(4 * bsize, {0, 2, 3});      // block 1 is a hole
    vm_page* pgs[8] = {};
    ASSERT_EQ(getpages(vp, 0, 8, pgs, VM_PROT_READ, PGO_SYNCIO), 0);
    ASSERT_EQ(disk->log.size(), 2u);
    EXPECT_EQ(disk->log[0].blkno, 64);
    EXPECT_EQ(disk->log[0].bytes, bsize);
    EXPECT_EQ(disk->log[1].blkno, 96);                 // blocks 2 and 3 lie end to end
    EXPECT_EQ(disk->log[1].bytes, 2 * bsize);
    EXPECT_TRUE(page_holds_disk(pgs[0], 64));
    EXPECT_TRUE(page_holds_disk(pgs[1], 64 + 8));
    for (int i : {2, 3}) {
        EXPECT_TRUE(page_is_zero(pgs[i])) << i;
        EXPECT_TRUE(pgs[i]->flags & PG_RDONLY) << i;
    }
    EXPECT_TRUE(page_holds_disk(pgs[4], 96));
    EXPECT_TRUE(page_holds_disk(pgs[7], 120));
    for (vm_page* pg : pgs) {
        EXPECT_EQ(pg->flags & (PG_FAKE | PG_BUSY), PG_BUSY);   // valid, still the caller's
        EXPECT_EQ(pg->flags & PG_RDONLY, (pg == pgs[2] || pg == pgs[3]) ? PG_RDONLY : 0);
    }
    unbusy(pgs, 8);
    EXPECT_TRUE(file_of(vp)->allocs.empty());

    // The write fault on the hole reads nothing, allocates the block and dirties the pages.
    size_t before = disk->log.size();
    vm_page* w[1] = {};
    ASSERT_EQ(getpages(vp, PAGE_SIZE * 2, 1, w, VM_PROT_WRITE, PGO_SYNCIO), 0);
    EXPECT_EQ(disk->log.size(), before);
    ASSERT_EQ(file_of(vp)->allocs.size(), 1u);
    EXPECT_EQ(file_of(vp)->allocs[0], (std::pair<off_t, off_t>{bsize, bsize}));
    EXPECT_EQ(w[0], pgs[2]);
    EXPECT_EQ(w[0]->flags & (PG_RDONLY | PG_CLEAN | PG_FAKE), 0);
    EXPECT_TRUE(page_is_zero(w[0]));
    EXPECT_TRUE(vp->v_flag & VONWORKLST);
    unbusy(w, 1);
}

// A resident valid page is neither re-read nor overwritten; a fully resident request does
// no I/O at all.
TEST(genfs_getpages, resident_pages_are_kept) {
    genfs_env g;
    vnode* vp = g.file(2 * bsize, {0, 1});
    vm_page* pg1 = uvm_pagealloc(&vp->v_uobj, PAGE_SIZE, nullptr, 0);
    memset(vmtest::page_bytes(pg1), 0xab, PAGE_SIZE);
    pg1->flags &= ~(PG_BUSY | PG_FAKE);
    uvm_pageactivate(pg1);
    vm_page* pgs[4] = {};
    ASSERT_EQ(getpages(vp, 0, 4, pgs, VM_PROT_READ, PGO_SYNCIO), 0);
    EXPECT_EQ(pgs[1], pg1);
    EXPECT_EQ(vmtest::page_bytes(pg1)[0], 0xab);
    EXPECT_EQ(vmtest::page_bytes(pg1)[PAGE_SIZE - 1], 0xab);
    ASSERT_EQ(disk->log.size(), 2u);                   // page 0, then pages 2-3
    EXPECT_EQ(disk->log[0].blkno, 64);
    EXPECT_EQ(disk->log[0].bytes, int32_t(PAGE_SIZE));
    EXPECT_EQ(disk->log[1].blkno, 80);
    EXPECT_EQ(disk->log[1].bytes, bsize);
    EXPECT_TRUE(page_holds_disk(pgs[0], 64));
    EXPECT_TRUE(page_holds_disk(pgs[3], 88));
    unbusy(pgs, 4);

    ASSERT_EQ(getpages(vp, 0, 4, pgs, VM_PROT_READ, PGO_SYNCIO), 0);
    EXPECT_EQ(disk->log.size(), 2u);
    unbusy(pgs, 4);
    // Locked look-up: resident pages only, never I/O; a missing centre is busy (16).
    vm_page* one[1] = {};
    EXPECT_EQ(getpages(vp, 0, 1, one, VM_PROT_READ, PGO_LOCKED), 0);
    EXPECT_EQ(one[0], pgs[0]);
    unbusy(one, 1);
    vnode* other = g.file(bsize, {0});
    one[0] = nullptr;
    EXPECT_EQ(getpages(other, 0, 1, one, VM_PROT_READ, PGO_LOCKED), EBUSY);
    EXPECT_EQ(other->v_uobj.uo_npages, 0);
}

// Past the size on disk only pages not yet valid are zeroed: a page holding data written
// beyond the end keeps it.
TEST(genfs_getpages, valid_page_past_the_end_is_kept) {
    genfs_env g;
    vnode* vp = g.file(bsize, {0});
    vm_page* beyond = uvm_pagealloc(&vp->v_uobj, bsize, nullptr, 0);
    memset(vmtest::page_bytes(beyond), 0xab, PAGE_SIZE);
    beyond->flags &= ~(PG_BUSY | PG_FAKE | PG_CLEAN);
    uvm_pageactivate(beyond);
    vm_page* pgs[4] = {};
    ASSERT_EQ(getpages(vp, 0, 4, pgs, VM_PROT_WRITE, PGO_SYNCIO | PGO_PASTEOF), 0);
    EXPECT_EQ(pgs[2], beyond);
    EXPECT_EQ(vmtest::page_bytes(beyond)[0], 0xab);
    EXPECT_EQ(vmtest::page_bytes(beyond)[PAGE_SIZE - 1], 0xab);
    EXPECT_TRUE(page_holds_disk(pgs[1], 72));
    EXPECT_TRUE(page_is_zero(pgs[3]));
    unbusy(pgs, 4);
}

// An asynchronous request never waits for a busy page: it answers 16 and gives back only
// what it took.
TEST(genfs_getpages, async_request_meets_a_busy_page) {
    genfs_env g;
    vnode* vp = g.file(bsize, {0});
    vm_page* busy = uvm_pagealloc(&vp->v_uobj, PAGE_SIZE, nullptr, 0);   // busy and fake
    int count = 2;
    EXPECT_EQ(VOP_GETPAGES(vp, 0, nullptr, &count, 0, VM_PROT_READ, 0, 0), EBUSY);
    EXPECT_EQ(uvm_pagelookup(&vp->v_uobj, 0), nullptr);
    EXPECT_EQ(uvm_pagelookup(&vp->v_uobj, PAGE_SIZE), busy);
    EXPECT_TRUE(busy->flags & PG_BUSY);
    EXPECT_TRUE(disk->log.empty());
    busy->flags &= ~PG_BUSY;
    uvm_pagefree(busy);
}

// A split read completes its master only when every piece is in, whatever their order;
// the faulting process sleeps until then with its pages busy.
TEST(genfs_getpages, pieces_finish_in_any_order) {
    genfs_env g;
    vnode* vp = g.file(2 * bsize, {0});
    file_of(vp)->blocks[1] = 500;                      // two pieces
    disk->hold = true;
    vm_page* pgs[4] = {};
    int err = -1;
    hosted::fiber_id f = hosted::fiber_spawn(21, [&] {
        err = getpages(vp, 0, 4, pgs, VM_PROT_READ, PGO_SYNCIO);
    });
    hosted::fibers_run();
    ASSERT_EQ(disk->held.size(), 2u);
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::sleeping);
    buf* second = disk->held[1];
    buf* first = disk->held[0];
    disk->held.clear();
    biodone(second);
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::sleeping);
    EXPECT_TRUE(uvm_pagelookup(&vp->v_uobj, 0)->flags & PG_BUSY);
    biodone(first);
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(page_holds_disk(pgs[1], 72));
    EXPECT_TRUE(page_holds_disk(pgs[2], 500));
    unbusy(pgs, 4);
}

// A block-map failure fails the fault and leaves no invalid page cached.
TEST(genfs_getpages, map_error_frees_the_pages) {
    genfs_env g;
    vnode* vp = g.file(2 * bsize, {0});
    file_of(vp)->blocks[1] = 500;                      // apart from block 0: a second piece
    file_of(vp)->bmap_fails_from = 1;
    vm_page* pgs[4] = {};
    EXPECT_EQ(getpages(vp, 0, 4, pgs, VM_PROT_READ, PGO_SYNCIO), EIO);
    EXPECT_EQ(disk->log.size(), 1u);                   // block 0 was read, then the map failed
    EXPECT_EQ(vp->v_uobj.uo_npages, 0);
}

// A synchronous read ending on 64 KB starts read-ahead; the asynchronous pages complete
// through the done queue. An asynchronous request with nothing on disk still completes.
TEST(genfs_getpages, read_ahead_and_async_completion) {
    genfs_env g;
    vnode* vp = g.file(12 * bsize, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});   // 96 KB
    vm_page* pgs[16] = {};
    ASSERT_EQ(getpages(vp, 0, 16, pgs, VM_PROT_READ, PGO_SYNCIO), 0);
    unbusy(pgs, 16);
    EXPECT_EQ(vp->v_uobj.uo_npages, 24);               // 16 + 8 read ahead (to the end)
    ASSERT_EQ(disk->log.size(), 2u);                   // contiguous blocks: one transfer each
    EXPECT_EQ(disk->log[0].bytes, 65536);
    EXPECT_EQ(disk->log[1].blkno, 64 + 16 * 8);
    EXPECT_EQ(disk->log[1].bytes, 4 * bsize);
    vm_page* ra = uvm_pagelookup(&vp->v_uobj, 65536);
    ASSERT_NE(ra, nullptr);
    EXPECT_TRUE(ra->flags & PG_BUSY);                  // until the completion thread runs
    run_aiodone();
    EXPECT_EQ(ra->flags & (PG_BUSY | PG_FAKE), 0);
    EXPECT_TRUE(page_holds_disk(ra, 64 + 16 * 8));
    EXPECT_TRUE(page_holds_disk(uvm_pagelookup(&vp->v_uobj, 23 * PAGE_SIZE), 64 + 16 * 11 + 8));

    // Past the size on disk (PGO_PASTEOF): no transfer, yet the master must complete.
    int count = 2;
    ASSERT_EQ(VOP_GETPAGES(vp, 14 * bsize, nullptr, &count, 0, VM_PROT_WRITE, 0, PGO_PASTEOF), 0);
    vm_page* past = uvm_pagelookup(&vp->v_uobj, 14 * bsize);
    ASSERT_NE(past, nullptr);
    run_aiodone();
    EXPECT_EQ(past->flags & (PG_BUSY | PG_FAKE), 0);
    EXPECT_TRUE(page_is_zero(past));
}

// Dirty pages are written in one clustered transfer; a clean file is freed whole and leaves
// the syncer's list.
TEST(genfs_putpages, cleans_then_frees_a_clean_file) {
    genfs_env g;
    vnode* vp = g.file(2 * bsize, {0, 1});
    vm_page* pgs[4] = {};
    ASSERT_EQ(getpages(vp, 0, 4, pgs, VM_PROT_WRITE, PGO_SYNCIO), 0);
    for (vm_page* pg : pgs) {
        memset(vmtest::page_bytes(pg), 0xc5, PAGE_SIZE);
        pg->flags &= ~PG_CLEAN;
    }
    unbusy(pgs, 4);
    ASSERT_TRUE(vp->v_flag & VONWORKLST);
    disk->log.clear();
    ASSERT_EQ(VOP_PUTPAGES(vp, 0, 0, PGO_CLEANIT | PGO_ALLPAGES | PGO_SYNCIO), 0);
    ASSERT_EQ(disk->log.size(), 1u);
    EXPECT_FALSE(disk->log[0].read);
    EXPECT_EQ(disk->log[0].blkno, 64);
    EXPECT_EQ(disk->log[0].bytes, 2 * bsize);
    EXPECT_EQ(disk->bytes[64 * 512], 0xc5);
    EXPECT_EQ(disk->bytes[(64 + 31) * 512 + 511], 0xc5);
    for (vm_page* pg : pgs) EXPECT_EQ(pg->flags & (PG_BUSY | PG_CLEAN), PG_CLEAN);
    EXPECT_EQ(vp->v_numoutput, 0);
    EXPECT_TRUE(vp->v_flag & VONWORKLST);              // it had something to write

    disk->log.clear();
    ASSERT_EQ(VOP_PUTPAGES(vp, 0, 0, PGO_CLEANIT | PGO_ALLPAGES | PGO_FREE | PGO_SYNCIO), 0);
    EXPECT_TRUE(disk->log.empty());
    EXPECT_EQ(vp->v_uobj.uo_npages, 0);
    EXPECT_FALSE(vp->v_flag & VONWORKLST);

    // Freeing without cleaning empties the object too, and the syncer forgets it as well.
    ASSERT_EQ(getpages(vp, 0, 2, pgs, VM_PROT_WRITE, PGO_SYNCIO), 0);
    unbusy(pgs, 2);
    ASSERT_TRUE(vp->v_flag & VONWORKLST);
    ASSERT_EQ(VOP_PUTPAGES(vp, 0, 0, PGO_ALLPAGES | PGO_FREE | PGO_SYNCIO), 0);
    EXPECT_EQ(vp->v_uobj.uo_npages, 0);
    EXPECT_FALSE(vp->v_flag & VONWORKLST);
}

// Cleaning one page of a small range writes the dirty pages around it in the same transfer,
// in offset order; only the page in the range is freed.
TEST(genfs_putpages, cluster_reaches_both_ways) {
    genfs_env g;
    vnode* vp = g.file(3 * bsize, {0, 1, 2});
    vm_page* pgs[6] = {};
    ASSERT_EQ(getpages(vp, 0, 6, pgs, VM_PROT_WRITE, PGO_SYNCIO), 0);
    for (int i = 0; i < 6; ++i) {
        memset(vmtest::page_bytes(pgs[i]), 0xd0 + i, PAGE_SIZE);
        pgs[i]->flags &= ~PG_CLEAN;
    }
    unbusy(pgs, 6);
    disk->log.clear();
    ASSERT_EQ(VOP_PUTPAGES(vp, 2 * PAGE_SIZE, 3 * PAGE_SIZE, PGO_CLEANIT | PGO_FREE | PGO_SYNCIO), 0);
    ASSERT_EQ(disk->log.size(), 1u);
    EXPECT_EQ(disk->log[0].blkno, 64);
    EXPECT_EQ(disk->log[0].bytes, 3 * bsize);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(disk->bytes[64 * 512 + i * PAGE_SIZE], 0xd0 + i) << i;
    EXPECT_EQ(vp->v_uobj.uo_npages, 5);
    EXPECT_EQ(uvm_pagelookup(&vp->v_uobj, 2 * PAGE_SIZE), nullptr);
    for (int i : {0, 1, 3, 4, 5}) EXPECT_EQ(pgs[i]->flags & (PG_BUSY | PG_CLEAN), PG_CLEAN) << i;
    EXPECT_EQ(vp->v_numoutput, 0);
}

// Pages over a hole cannot be written: a diagnostic, an error, the pages stay dirty; the
// mapped part is still written and the write count returns to 0.
TEST(genfs_putpages, write_over_a_hole_is_reported) {
    genfs_env g;
    vnode* vp = g.file(2 * bsize, {0, 1});
    vm_page* pgs[4] = {};
    ASSERT_EQ(getpages(vp, 0, 4, pgs, VM_PROT_WRITE, PGO_SYNCIO), 0);
    for (vm_page* pg : pgs) pg->flags &= ~PG_CLEAN;
    unbusy(pgs, 4);
    file_of(vp)->blocks.erase(1);                      // block 1 lost its mapping
    disk->log.clear();
    hosted::console_clear();
    EXPECT_EQ(VOP_PUTPAGES(vp, 0, 0, PGO_CLEANIT | PGO_ALLPAGES | PGO_SYNCIO), EIO);
    EXPECT_NE(hosted::console_text().find("genfs_gop_write: vnode"), std::string::npos)
        << hosted::console_text();
    ASSERT_EQ(disk->log.size(), 1u);
    EXPECT_EQ(disk->log[0].bytes, bsize);
    for (vm_page* pg : pgs) EXPECT_EQ(pg->flags & (PG_BUSY | PG_CLEAN), 0);
    EXPECT_EQ(vp->v_numoutput, 0);
}
// A busy page makes putpages sleep; pages freed meanwhile (the one waited for and the next)
// do not lose it its place in the object's list.
TEST(genfs_putpages, sleep_on_a_busy_page_keeps_the_place) {
    genfs_env g;
    vnode* vp = g.file(2 * bsize, {0, 1});
    vm_page* pgs[4] = {};
    ASSERT_EQ(getpages(vp, 0, 4, pgs, VM_PROT_READ, PGO_SYNCIO), 0);
    unbusy(pgs, 4);
    pgs[1]->flags |= PG_BUSY;
    int err = -1;
    hosted::fiber_id f = hosted::fiber_spawn(20, [&] {
        err = VOP_PUTPAGES(vp, 0, 0, PGO_ALLPAGES | PGO_FREE | PGO_SYNCIO);
    });
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_channel(f), pgs[1]);
    EXPECT_EQ(vp->v_uobj.uo_npages, 3);
    pgs[1]->flags &= ~(PG_BUSY | PG_WANTED);
    uvm_pagefree(pgs[1]);
    uvm_pagefree(pgs[2]);
    wakeup(pgs[1]);
    hosted::fibers_run();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(vp->v_uobj.uo_npages, 0);
}
}  // namespace

namespace {
// A device vnode has no file-system node: flushing or cleaning it, with no pages, must not
// look for one.
TEST(genfs_putpages, a_device_vnode_without_a_node_or_pages_is_clean_at_once) {
    genfs_env e;
    vnode* vp = nullptr;
    ASSERT_EQ(bdevvp(dev_make(17, 3), &vp), 0);
    ASSERT_EQ(vp->v_data, nullptr);
    EXPECT_EQ(VOP_PUTPAGES(vp, 0, 0, PGO_ALLPAGES | PGO_CLEANIT | PGO_FREE | PGO_SYNCIO), 0);
    vgone(vp);
    vrele(vp);
}
}  // namespace
