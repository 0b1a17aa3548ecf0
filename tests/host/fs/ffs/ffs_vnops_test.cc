// FFS file data over a builder image on the real VM system: reads across block and window
// boundaries and at the end of file, writes that grow a file through fragments into whole
// and indirect blocks, running out of space, appending, the file-size limit, fsync, hostile
// inodes.
//
// The hosted window range is host memory that does not show the pages it maps, so the
// window calls are wrapped: a window's pages are faulted in and copied to the window when
// it is taken, and copied back (and marked modified, as the hardware would) when a write
// window is released.
#include "tests/host/fs/ffs/ffs_vnops_fixture.h"

#include "arch/i386/intr.h"
#include "core/proc.h"
#include "core/resource.h"
#include "tests/host/support/vm_machine.h"
#include "vm/uvm_object.h"
#include "vm/uvm_page.h"

namespace {

TEST_F(ffs_vnops, a_file_reads_whole_and_at_odd_ranges_across_blocks_and_windows) {
    mount_rw();
    for (const char* path : {"/etc/empty", "/etc/small", "/etc/tail", "/etc/indirect", "/etc/large"}) {
        const std::string want = rd.data(rd.lookup(path));
        vnode* vp = get(path);
        std::string got;
        EXPECT_EQ(read(vp, 0, uint32_t(want.size()) + 100, &got), 0) << path;
        EXPECT_EQ(got, want) << path << ": whole";
        struct range_case { int64_t off; uint32_t len; };
        const int64_t n = int64_t(want.size());
        const range_case cases[] = {
            {1, 1},            {4095, 2},        {8191, 8194},   {4096 * 12 - 3, 7},
            {12345, 70000},    {n - 1, 10},      {n, 10},        {n + 5000, 10},
            {65535, 3},        {0, 0},
        };
        for (const auto& c : cases) {
            std::string part;
            uint32_t resid = 0;
            if (c.off < 0) {               // n - 1 of the empty file: no such offset
                EXPECT_EQ(read(vp, c.off, c.len, &part), EFBIG) << path;
                continue;
            }
            EXPECT_EQ(read(vp, c.off, c.len, &part, &resid), 0) << path << " at " << c.off;
            const std::string expect =
                c.off >= n ? std::string() : want.substr(size_t(c.off), c.len);
            EXPECT_EQ(part, expect) << path << " at " << c.off << " len " << c.len;
            EXPECT_EQ(resid, c.len - uint32_t(expect.size())) << path << " at " << c.off;
        }
        vput(vp);
    }
    finish_clean();
}

TEST_F(ffs_vnops, reading_at_the_end_sets_the_access_time_and_reading_nothing_does_not) {
    mount_rw();
    vnode* vp = get("/etc/small");
    std::string got;
    VTOI(vp)->i_flag = 0;
    EXPECT_EQ(read(vp, 0, 0, &got), 0);
    EXPECT_EQ(VTOI(vp)->i_flag & IN_ACCESS, 0u) << "nothing asked for";
    EXPECT_EQ(read(vp, 100, 10, &got), 0);
    EXPECT_TRUE(VTOI(vp)->i_flag & IN_ACCESS) << "at the end of file";
    // An offset no file can have is refused before anything is looked at.
    EXPECT_EQ(read(vp, int64_t(1) << 62, 10, &got), EFBIG);
    vput(vp);
    finish_clean();
}

TEST_F(ffs_vnops, a_write_grows_a_file_through_fragments_into_blocks_and_an_indirect_block) {
    mount_rw();
    const ino_t ino = rd.lookup("/etc/empty");
    vnode* vp = get("/etc/empty");
    std::string model;
    // Each step ends at a boundary that changes the layout, or just past it.
    const int64_t ends[] = {100, 512, 3000, 4096, 4096 + 1, 3 * 4096, 16384, 8192 * 3 + 17,
                            12 * 4096, 12 * 4096 + 1, 14 * 4096 + 100};
    int step = 0;
    for (int64_t end : ends) {
        const int64_t off = int64_t(model.size());
        const std::string piece = ffs_fixture::pattern(size_t(end - off), 40 + step++);
        EXPECT_EQ(write(vp, off, piece), 0) << "to " << end;
        model += piece;
        EXPECT_EQ(int64_t(VTOI(vp)->i_din.di_size), end);
        EXPECT_EQ(vp->v_size, end);
        std::string back;
        EXPECT_EQ(read(vp, 0, uint32_t(end) + 10, &back), 0);
        EXPECT_EQ(back, model) << "read back at " << end;
    }
    // An overwrite in the middle, across a block end, keeps the size.
    const std::string mid = ffs_fixture::pattern(5000, 99);
    EXPECT_EQ(write(vp, 4000, mid), 0);
    model.replace(4000, mid.size(), mid);
    EXPECT_EQ(int64_t(VTOI(vp)->i_din.di_size), int64_t(model.size()));
    vput(vp);
    finish_clean();
    EXPECT_EQ(rd.data(uint32_t(ino)), model) << "on the disk after unmount";
    EXPECT_NE(rd.inode(uint32_t(ino))->di_ib[0], 0) << "an indirect block was allocated";
}

TEST_F(ffs_vnops, running_out_of_space_truncates_back_and_restores_the_uio) {
    mount_rw();
    vnode* vp = get("/etc/small");
    const std::string before = rd.data(rd.lookup("/etc/small"));
    const auto free_frags = [](const fs_superblock* f) {
        return f->fs_cstotal.cs_nbfree * f->fs_frag + f->fs_cstotal.cs_nffree;
    };
    const int32_t free_before = free_frags(fs());
    const uint32_t len = uint32_t(img.size());   // more than the disk holds
    std::string big = ffs_fixture::pattern(len, 7);
    iovec iov = {big.data(), len};
    uio u = {&iov, 1, 100, len, UIO_SYSSPACE, UIO_WRITE, curproc};
    EXPECT_EQ(VOP_WRITE(vp, &u, 0, &user), ENOSPC);
    EXPECT_EQ(u.uio_offset, 100);
    EXPECT_EQ(u.uio_resid, len);
    EXPECT_EQ(VTOI(vp)->i_din.di_size, 100u) << "back to the old size";
    EXPECT_EQ(vp->v_size, 100);
    std::string back;
    EXPECT_EQ(read(vp, 0, 200, &back), 0);
    EXPECT_EQ(back, before);
    vput(vp);
    finish_clean();
    EXPECT_EQ(free_frags(reinterpret_cast<fs_superblock*>(&img[SBOFF])), free_before)
        << "every block taken by the failed write is free again";
}

TEST_F(ffs_vnops, a_bad_user_buffer_part_way_through_a_write_leaves_the_file_as_it_was) {
    mount_rw();
    vnode* vp = get("/etc/oneblock");
    const std::string before = rd.data(rd.lookup("/etc/oneblock"));
    // The second page of the user's buffer faults: the copy into the window stops there.
    constexpr uint32_t ubase = 0x10000000, ulen = 3 * 4096;
    hosted::user_memory_reset(ubase, ulen);
    hosted::user_memory_fault(ubase + 4096 + 50, ubase + 4096 + 60);
    iovec iov = {reinterpret_cast<void*>(uintptr_t(ubase)), ulen};
    uio u = {&iov, 1, 4096, ulen, UIO_USERSPACE, UIO_WRITE, curproc};
    EXPECT_EQ(VOP_WRITE(vp, &u, 0, &root), EFAULT);
    EXPECT_EQ(u.uio_offset, 4096);
    EXPECT_EQ(u.uio_resid, ulen);
    EXPECT_EQ(VTOI(vp)->i_din.di_size, 4096u);
    std::string back;
    EXPECT_EQ(read(vp, 0, 3 * 4096, &back), 0);
    EXPECT_EQ(back, before);
    vput(vp);
    finish_clean();
}

TEST_F(ffs_vnops, append_only_files_take_writes_only_at_their_end) {
    mount_rw();
    vnode* vp = get("/etc/small");
    VTOI(vp)->i_din.di_flags |= UF_APPEND;
    EXPECT_EQ(write(vp, 0, "xyz"), EPERM) << "inside the file";
    EXPECT_EQ(write(vp, 0, "xyz", IO_APPEND), 0) << "IO_APPEND moves it to the end";
    EXPECT_EQ(VTOI(vp)->i_din.di_size, 103u);
    std::string back;
    EXPECT_EQ(read(vp, 100, 10, &back), 0);
    EXPECT_EQ(back, "xyz");
    VTOI(vp)->i_din.di_flags &= ~UF_APPEND;
    vput(vp);
    finish_clean();
}

// A write past the writer's file-size limit fails with 27 and posts SIGXFSZ. The write runs
// in process context at no level, and the post changes signal state the clock interrupt also
// changes: it must take the clock level itself (it asserted that the caller held it).
TEST_F(ffs_vnops, a_write_past_the_file_size_limit_posts_sigxfsz_from_process_context) {
    mount_rw();
    vnode* vp = get("/etc/small");
    ASSERT_NE(curproc->p_limit, nullptr);
    rlimit& fsize = curproc->p_limit->pl_rlimit[RLIMIT_FSIZE];
    const rlimit saved = fsize;
    fsize.rlim_cur = 102;
    sigset_del(curproc->p_siglist, SIGXFSZ);
    ASSERT_EQ(cpl, 0u);
    EXPECT_EQ(write(vp, 100, "xyz"), EFBIG);
    EXPECT_TRUE(sigset_has(curproc->p_siglist, SIGXFSZ));
    EXPECT_EQ(cpl, 0u) << "the level comes back";
    EXPECT_EQ(VTOI(vp)->i_din.di_size, 100u) << "nothing written";
    sigset_del(curproc->p_siglist, SIGXFSZ);
    EXPECT_EQ(write(vp, 99, "xyz"), 0) << "a write that ends at the limit";
    EXPECT_FALSE(sigset_has(curproc->p_siglist, SIGXFSZ));
    fsize = saved;
    vput(vp);
    finish_clean();
}

TEST_F(ffs_vnops, a_non_root_write_clears_set_user_id) {
    mount_rw();
    vnode* vp = get("/etc/large");
    ASSERT_TRUE(VTOI(vp)->i_din.di_mode & ISUID);
    EXPECT_EQ(write(vp, 10, "abc", 0, &root), 0);
    EXPECT_TRUE(VTOI(vp)->i_din.di_mode & ISUID) << "the super-user keeps it";
    EXPECT_EQ(write(vp, 10, "abc", 0, &user), 0);
    EXPECT_FALSE(VTOI(vp)->i_din.di_mode & ISUID);
    vput(vp);
    finish_clean();
}

TEST_F(ffs_vnops, fsync_of_a_dirty_file_leaves_a_clean_image_with_the_new_data) {
    mount_rw();
    const ino_t ino = rd.lookup("/etc/tail");
    vnode* vp = get("/etc/tail");
    std::string model = rd.data(uint32_t(ino));
    const std::string piece = ffs_fixture::pattern(9000, 21);
    EXPECT_EQ(write(vp, int64_t(model.size()) - 100, piece), 0);
    model.replace(model.size() - 100, 100, piece.substr(0, 100));
    model += piece.substr(100);
    EXPECT_EQ(VOP_FSYNC(vp, &root, FSYNC_WAIT, 0, 0, curproc), 0);
    EXPECT_EQ(rd.data(uint32_t(ino)), model) << "data and inode on the disk before unmount";
    EXPECT_EQ(vp->v_numoutput, 0);
    vput(vp);
    // The block map changed in the groups too: sync those and the image is consistent.
    sync_devices();
    EXPECT_EQ(ffs_fixture::check(img), "fs_clean 2: not clean\n") << "only the mount's own mark";
    finish_clean();
}

TEST_F(ffs_vnops, an_fsync_of_a_range_pushes_its_pages_and_the_inode) {
    mount_rw();
    const ino_t ino = rd.lookup("/etc/indirect");
    vnode* vp = get("/etc/indirect");
    std::string model = rd.data(uint32_t(ino));
    const std::string piece = ffs_fixture::pattern(6000, 31);
    EXPECT_EQ(write(vp, 4096 * 12 - 1000, piece), 0);   // into the indirect block's range
    model.replace(4096 * 12 - 1000, 1001, piece.substr(0, 1001));
    model += piece.substr(1001);
    EXPECT_EQ(VOP_FSYNC(vp, &root, FSYNC_WAIT, 4096 * 11, 4096 * 14, curproc), 0);
    EXPECT_EQ(rd.data(uint32_t(ino)), model);
    vput(vp);
    finish_clean();
}

TEST_F(ffs_vnops, a_data_only_fsync_does_not_write_the_inode) {
    mount_rw();
    const ino_t ino = rd.lookup("/etc/small");
    vnode* vp = get("/etc/small");
    EXPECT_EQ(write(vp, 0, "changed"), 0);
    const uint64_t disk_mtime = uint64_t(rd.inode(uint32_t(ino))->di_mtime);
    VTOI(vp)->i_din.di_mtime += 1000;      // a change only the inode write would carry
    VTOI(vp)->i_flag |= IN_MODIFIED;
    EXPECT_EQ(VOP_FSYNC(vp, &root, FSYNC_WAIT | FSYNC_DATAONLY, 0, 0, curproc), 0);
    EXPECT_EQ(rd.data(uint32_t(ino)).substr(0, 7), "changed");
    EXPECT_EQ(uint64_t(rd.inode(uint32_t(ino))->di_mtime), disk_mtime);
    vput(vp);
    finish_clean();
}

TEST_F(ffs_vnops, a_hostile_inode_reads_holes_as_zeros_and_nothing_from_other_blocks) {
    // A size far beyond the blocks it has: the missing blocks are holes.
    const ino_t small = rd.lookup("/etc/small");
    rd.inode(uint32_t(small))->di_size = 3 * 4096;
    // A block address outside the file system.
    const ino_t one = rd.lookup("/etc/oneblock");
    const int32_t outside = rd.fs()->fs_size + 16;
    rd.inode(uint32_t(one))->di_db[0] = outside;
    mount_rw();
    vnode* vp = get("/etc/small");
    std::string got;
    EXPECT_EQ(read(vp, 0, 3 * 4096, &got), 0);
    ASSERT_EQ(got.size(), size_t(3 * 4096));
    EXPECT_EQ(got.substr(0, 100), ffs_fixture::pattern(100, 1));
    EXPECT_EQ(got.substr(4096), std::string(2 * 4096, '\0'));
    vput(vp);
    vp = get("/etc/oneblock");
    // The disk ends before the block: nothing of any other block comes back.
    EXPECT_EQ(read(vp, 0, 4096, &got), 0);
    EXPECT_EQ(got, std::string(4096, '\0'));
    vput(vp);
    finish_unchecked();
}

TEST_F(ffs_vnops, directory_writes_must_be_synchronous_and_only_files_are_written) {
    mount_rw();
    vnode* dir = get("/etc");
    EXPECT_EQ(hosted::expect_panic([&] { (void)write(dir, 0, "x"); }), "ffs_write: nonsync dir write");
    vput(dir);
    vnode* dev = get("/dev/console");
    EXPECT_EQ(hosted::expect_panic([&] {
                  vop_write_args a{&vop_write_desc, dev, nullptr, 0, &root};
                  (void)ffs_write(&a);
              }),
              "ffs_write: type");
    vput(dev);
    finish_clean();
}

TEST_F(ffs_vnops, a_synchronous_write_is_on_the_disk_when_it_returns) {
    mount_rw();
    const ino_t ino = rd.lookup("/etc/empty");
    vnode* vp = get("/etc/empty");
    const std::string data = ffs_fixture::pattern(4096 + 700, 12);
    EXPECT_EQ(write(vp, 0, data, IO_SYNC), 0);
    EXPECT_EQ(rd.inode(uint32_t(ino))->di_size, data.size()) << "the inode, before any sync";
    EXPECT_EQ(rd.data(uint32_t(ino)), data) << "the data, before any sync";
    vput(vp);
    finish_clean();
}

TEST_F(ffs_vnops, a_long_sequential_write_pushes_its_first_64_kb_unless_the_mount_is_async) {
    for (bool async : {false, true}) {
        fresh_image();
        mount_rw();
        if (async) mnt.mnt_flag |= MNT_ASYNC;
        vnode* vp = get("/etc/empty");
        EXPECT_EQ(write(vp, 0, ffs_fixture::pattern(100000, 8)), 0);
        const vm_page* first = uvm_pagelookup(&vp->v_uobj, 0);
        const vm_page* last = uvm_pagelookup(&vp->v_uobj, 90112);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ((first->flags & PG_CLEAN) != 0, !async) << (async ? "async" : "normal");
        EXPECT_FALSE(last->flags & PG_CLEAN) << "past the last 64 KB boundary: still dirty";
        mnt.mnt_flag &= ~MNT_ASYNC;
        vput(vp);
        finish_clean();
    }
}

// Shrinks and growths of a file, each step read back against a model of the file and the
// image checked at the end: bytes a truncation removed read as zeros whatever brings the
// file back over them (a later truncation, a write past them, a remount), also when the
// bytes were still in the page cache (dirty, written by a store to the page, pushed by an
// fsync) or in the kept fragments on the disk, and a shrink into a hole leaves the block of
// its new last byte allocated so that writes into it never free what is free.
struct resize_step {
    enum kind_t { write, truncate, fsync, store, remount } kind;
    int64_t off = 0;                       // write, store: where; truncate: the new length
    int64_t len = 0;
    char byte = 0;
    int64_t off_blocks = 0, len_blocks = 0;  // added to off and len in blocks of the image
};
struct resize_case {
    const char* name;
    std::vector<resize_step> steps;
};

using rs = resize_step;

// Where two file contents first differ (the shorter one's length when one is the start of
// the other), or -1 when they are the same: a number a failure can print.
int64_t first_difference(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i == a.size() && i == b.size() ? -1 : int64_t(i);
}
const resize_case resize_cases[] = {
    {"plain", {{rs::write, 0, 32768, 0x44}, {rs::truncate, 5000}, {rs::truncate, 32768}}},
    {"fsync first",
     {{rs::write, 0, 32768, 0x44}, {rs::fsync}, {rs::truncate, 5000}, {rs::truncate, 32768}}},
    {"stores through a shared mapping",
     {{rs::write, 0, 32768, 0x44}, {rs::fsync}, {rs::store, 0, 32768, 0x55}, {rs::truncate, 5000},
      {rs::truncate, 32768}}},
    {"grown by a write",
     {{rs::write, 0, 32768, 0x44}, {rs::truncate, 5000}, {rs::write, 32767, 1, 0x12}}},
    {"fragment file", {{rs::write, 0, 3000, 0x44}, {rs::truncate, 1000}, {rs::truncate, 3000}}},
    {"block 13 through the indirect block",
     {{.kind = rs::write, .byte = 0x44, .len_blocks = 15},
      {.kind = rs::truncate, .off = 700, .off_blocks = 13},
      {.kind = rs::truncate, .off_blocks = 15}}},
    {"cut at exactly 4096", {{rs::write, 0, 32768, 0x44}, {rs::truncate, 4096}, {rs::truncate, 32768}}},
    {"across an unmount",
     {{rs::write, 0, 32768, 0x44}, {rs::truncate, 5000}, {rs::remount}, {rs::truncate, 32768}}},
    {"shrunk into a hole, then written",
     {{rs::truncate, 0}, {rs::truncate, 20000}, {rs::truncate, 3863}, {rs::write, 666, 1972, 0x5a},
      {rs::write, 0, 3863, 0x61}, {rs::remount}}},
};

TEST_F(ffs_vnops, bytes_a_truncation_removed_never_come_back) {
    struct geometry { int32_t bsize, fsize; };
    for (const geometry g : {geometry{4096, 512}, geometry{8192, 1024}})
    for (const resize_case& c : resize_cases) {
        SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(g.bsize));
        ffsimage::options opt;
        opt.bsize = g.bsize;
        opt.fsize = g.fsize;
        load(ffs_fixture::build(ffs_fixture::sample_entries(), opt));
        mount_rw();
        const uint32_t ino = rd.lookup("/etc/empty");
        vnode* vp = get("/etc/empty");
        std::string model;
        int n = 0;
        for (resize_step st : c.steps) {
            SCOPED_TRACE("step " + std::to_string(n++));
            st.off += st.off_blocks * g.bsize;
            st.len += st.len_blocks * g.bsize;
            switch (st.kind) {
            case rs::write: {
                const std::string piece(size_t(st.len), st.byte);
                ASSERT_EQ(write(vp, st.off, piece), 0);
                if (model.size() < size_t(st.off + st.len)) model.resize(size_t(st.off + st.len), '\0');
                model.replace(size_t(st.off), piece.size(), piece);
                break;
            }
            case rs::truncate:
                ASSERT_EQ(VOP_TRUNCATE(vp, st.off, 0, &root, curproc), 0);
                model.resize(size_t(st.off), '\0');
                break;
            case rs::fsync:
                ASSERT_EQ(VOP_FSYNC(vp, &root, FSYNC_WAIT, 0, 0, curproc), 0);
                break;
            case rs::store:
                // What a store through a shared mapping leaves: the page's bytes changed and
                // the page modified, nothing told to the file system.
                for (int64_t off = st.off; off < st.off + st.len; off += PAGE_SIZE) {
                    vm_page* pg = nullptr;
                    int npages = 1;
                    ASSERT_EQ(VOP_GETPAGES(vp, off, &pg, &npages, 0, VM_PROT_READ | VM_PROT_WRITE, 0,
                                           PGO_SYNCIO),
                              0);
                    ASSERT_NE(pg, nullptr);
                    memset(hosted::vm_phys_ptr(pg->phys_addr), st.byte, PAGE_SIZE);
                    pg->flags &= ~PG_CLEAN;
                    uvm_page_unbusy(&pg, 1);
                    model.replace(size_t(off), PAGE_SIZE, PAGE_SIZE, st.byte);
                }
                break;
            case rs::remount:
                vput(vp);
                finish_clean();
                EXPECT_EQ(first_difference(rd.data(ino), model), -1) << "on the disk";
                load(std::vector<uint8_t>(img));
                mount_rw();
                vp = get("/etc/empty");
                break;
            }
            EXPECT_EQ(VTOI(vp)->i_din.di_size, model.size());
            EXPECT_EQ(vp->v_size, int64_t(model.size()));
            std::string back;
            ASSERT_EQ(read(vp, 0, uint32_t(model.size()) + 100, &back), 0);
            EXPECT_EQ(first_difference(back, model), -1) << "read back";
            if (blkoff(fs(), int64_t(model.size())) != 0 && lblkno(fs(), int64_t(model.size())) < NDADDR) {
                EXPECT_NE(VTOI(vp)->i_din.di_db[lblkno(fs(), int64_t(model.size()))], 0)
                    << "the block of the last byte";
            }
        }
        vput(vp);
        finish_clean();
        EXPECT_EQ(first_difference(rd.data(ino), model), -1) << "on the disk after unmount";
        if (HasFatalFailure()) return;
    }
}

// A write from the end of a file that runs out of space part way leaves the file as it was:
// it goes back to its size, and what the write put past it (the grown last block included)
// is gone from the page cache and from the disk, so growing the file again, also after a
// remount, shows zeros there.
TEST_F(ffs_vnops, a_write_failing_for_space_leaves_the_file_as_it_was) {
    struct space_case {
        const char* path;
        bool one_block_left;               // else the disk is full
    };
    const space_case cases[] = {
        {"/etc/small", true},              // the last fragment grows to a block, the next fails
        {"/etc/tail", false},              // the fragment run cannot grow
    };
    for (const space_case& c : cases) {
        SCOPED_TRACE(c.path);
        fresh_image();
        mount_rw();
        const uint32_t ino = rd.lookup(c.path);
        std::string model = rd.data(ino);
        // A filler takes every block, then gives back the last one when asked.
        vnode* fill = get("/etc/empty");
        int64_t filled = 0;
        while (write(fill, filled, std::string(4096, 'f')) == 0) filled += 4096;
        if (c.one_block_left) {
            ASSERT_EQ(VOP_TRUNCATE(fill, filled - 4096, 0, &root, curproc), 0);
        }
        vput(fill);
        vnode* vp = get(c.path);
        const int64_t start = int64_t(model.size());
        std::string piece = ffs_fixture::pattern(8192, 77);
        iovec iov = {piece.data(), piece.size()};
        uio u = {&iov, 1, start, uint32_t(piece.size()), UIO_SYSSPACE, UIO_WRITE, curproc};
        const int e = VOP_WRITE(vp, &u, 0, &root);
        EXPECT_EQ(e, ENOSPC);
        EXPECT_EQ(u.uio_offset, start);
        EXPECT_EQ(u.uio_resid, piece.size());
        EXPECT_EQ(VTOI(vp)->i_din.di_size, model.size());
        std::string back;
        EXPECT_EQ(read(vp, 0, 5 * 4096, &back), 0);
        EXPECT_EQ(first_difference(back, model), -1);
        vput(vp);
        finish_clean();
        EXPECT_EQ(first_difference(rd.data(ino), model), -1) << "on the disk";
        // Grown again after a remount, the file shows zeros past its old end.
        load(std::vector<uint8_t>(img));
        mount_rw();
        fill = get("/etc/empty");
        ASSERT_EQ(VOP_TRUNCATE(fill, 0, 0, &root, curproc), 0);
        vput(fill);
        vp = get(c.path);
        ASSERT_EQ(VOP_TRUNCATE(vp, 5 * 4096, 0, &root, curproc), 0);
        model.resize(5 * 4096, '\0');
        EXPECT_EQ(read(vp, 0, 5 * 4096, &back), 0);
        EXPECT_EQ(first_difference(back, model), -1) << "after growing again";
        vput(vp);
        finish_clean();
        if (HasFatalFailure()) return;
    }
}

// A write that fails for space after replacing bytes the file had cannot undo them: it
// reports the bytes it wrote, and those are what the file holds, also on the disk.
TEST_F(ffs_vnops, a_write_over_old_bytes_failing_for_space_reports_what_it_wrote) {
    fresh_image();
    mount_rw();
    const int32_t bsize = fs()->fs_bsize;
    vnode* vp = get("/etc/small");
    ASSERT_EQ(VOP_TRUNCATE(vp, 0, 0, &root, curproc), 0);
    ASSERT_EQ(write(vp, 0, std::string(bsize, 'A')), 0);
    vput(vp);
    vnode* fill = get("/etc/empty");
    int64_t filled = 0;
    while (write(fill, filled, std::string(4096, 'f')) == 0) filled += 4096;
    vput(fill);
    vp = get("/etc/small");
    const uint32_t ino = rd.lookup("/etc/small");
    const int64_t start = 288;
    std::string piece = ffs_fixture::pattern(2 * bsize, 31);
    iovec iov = {piece.data(), piece.size()};
    uio u = {&iov, 1, start, uint32_t(piece.size()), UIO_SYSSPACE, UIO_WRITE, curproc};
    EXPECT_EQ(VOP_WRITE(vp, &u, 0, &root), 0);
    const uint32_t wrote = uint32_t(bsize - start);   // the rest of the block it already had
    EXPECT_EQ(u.uio_resid, piece.size() - wrote);
    EXPECT_EQ(u.uio_offset, start + int64_t(wrote));
    EXPECT_EQ(VTOI(vp)->i_din.di_size, uint64_t(bsize));
    std::string model = std::string(start, 'A') + piece.substr(0, wrote);
    std::string back;
    EXPECT_EQ(read(vp, 0, 2 * bsize, &back), 0);
    EXPECT_EQ(first_difference(back, model), -1);
    vput(vp);
    finish_clean();
    EXPECT_EQ(first_difference(rd.data(ino), model), -1) << "on the disk";
}

}  // namespace
