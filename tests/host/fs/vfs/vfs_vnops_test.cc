// The vnode file operations on the memfs fixture: vn_open's refusals and what they leave
// behind, creation and truncation, the close, FIONREAD, appends through the fileops table,
// kernel transfers that come up short, and the status record.
#include "tests/host/fs/vfs/vfs_fixture.h"

#include "core/file.h"
#include "core/uio.h"
#include "fs/vfs/vfs_vnops.h"
#include "sys/fcntl.h"
#include "sys/ioctl.h"
#include "vm/uvm_pager.h"

using namespace hosted;

namespace {
// Shared by the whole file, so vnops_world clears it both on construction and on destruction; a
// test that sets it cannot make a later test's opens fail.
bool no_vm_object;                         // uvn_attach fails
constexpr int R = FREAD, W = FWRITE;       // open modes, as plain ints to mix with O_ flags
}  // namespace

// The vnode pager: the vnode's own object, unless the test takes it away.
uvm_object* uvn_attach(vnode* vp, uint32_t) { return no_vm_object ? nullptr : &vp->v_uobj; }

namespace {
// A fresh tree for each test: a directory /d, a 1000-byte file /f filled with 'x', and a link /l
// that leads to /f. The sizes and offsets expected below are worked out from those 1000 bytes.
struct vnops_world {
    vfs_env env;
    memfs fs;
    vnops_world() {
        fs.mkdir("/d");
        fs.mkfile("/f")->data.assign(1000, 'x');
        fs.symlink("/l", "f");
        env.set_root(fs);
        no_vm_object = false;
    }
    ~vnops_world() { no_vm_object = false; }
    cred* cr() { return curproc->p_cred->pc_ucred; }
    // On success *vpp is referenced and still exclusively locked, so the caller must vput it, or
    // unlock it and close it later. On failure *vpp is null and there is nothing to release.
    int open(const char* path, int fmode, vnode** vpp = nullptr) {
        nameidata nd;
        NDINIT(&nd, LOOKUP, 0, UIO_SYSSPACE, path, curproc);
        int error = vn_open(&nd, fmode, 0644);
        if (vpp != nullptr) *vpp = error == 0 ? nd.ni_vp : nullptr;
        return error;
    }
    // Opens, unlocks and wraps the vnode in an open file as the descriptor layer would.
    file open_file(const char* path, int fmode) {
        // The file lives outside any descriptor table, so nothing closes it automatically. It
        // takes over the reference from vn_open, and the test gives that back through fo_close.
        file f{};
        vnode* vp;
        EXPECT_EQ(open(path, fmode, &vp), 0) << path;
        if (vp != nullptr) (void)VOP_UNLOCK(vp, 0);
        f.f_flag = fmode;
        f.f_type = DTYPE_VNODE;
        f.f_ops = &vnode_fileops;
        f.f_data = vp;
        f.f_cred = cr();
        return f;
    }
    // A node that has no vnode counts as zero users, so callers need not care whether one was ever
    // made for it.
    int users(const char* path) {
        memnode* n = fs.node(path);
        return n->vp == nullptr ? 0 : n->vp->v_usecount();
    }
};

struct open_refusal {
    const char* name;
    const char* path;
    int fmode;
    int want;
};
// R and W stand in the rows that add O_ flags. The link rows matter to /f as well: following /l
// would open /f, which the test then finds through its counters.
constexpr open_refusal open_refusals[] = {
    {"O_EXCL on an existing file", "/f", R | O_CREAT | O_EXCL, EEXIST},
    {"O_CREAT not following a final link", "/l", R | O_CREAT | FNOSYMLINK, EFTYPE},
    {"a plain open not following a final link", "/l", FREAD | FNOSYMLINK, EFTYPE},
    {"a directory for writing", "/d", FWRITE, EISDIR},
    {"a directory for truncation", "/d", R | O_TRUNC, EISDIR},
    {"a running program for writing", "/f", W | O_TRUNC, ETXTBSY},
};

// Each row gets its own world, so a count left behind by one refusal cannot hide or cause a
// failure in the next.
TEST(vn_open, refusals_leave_the_file_and_its_vnode_alone) {
    for (const auto& c : open_refusals) {
        vnops_world w;
        // vnode_of returns the vnode locked and with a use, hence the unlock. The use kept here is
        // the baseline of 1 that the later count is compared with; an open that leaked its own
        // would show 2.
        vnode* text = w.fs.vnode_of(w.fs.node("/f"));   // held: a program runs from it
        (void)VOP_UNLOCK(text, 0);
        // The expected error doubles as the selector for the setup: the ETXTBSY row alone needs /f
        // marked as program text.
        if (c.want == ETXTBSY) text->v_flag |= VTEXT;
        EXPECT_EQ(w.open(c.path, c.fmode), c.want) << c.name;
        EXPECT_EQ(w.fs.node("/f")->data.size(), 1000u) << c.name;
        EXPECT_EQ(w.fs.node("/f")->setattrs, 0) << c.name;
        EXPECT_EQ(w.fs.node("/f")->opens, 0) << c.name;
        EXPECT_EQ(text->v_usecount(), 1) << c.name << ": the open's use was given back";
        EXPECT_EQ(VOP_ISLOCKED(text), 0) << c.name;
        EXPECT_EQ(text->v_writecount, 0) << c.name;
        vrele(text);
    }
}

TEST(vn_open, a_regular_file_without_memory_object_fails_with_5_and_is_closed_again) {
    vnops_world w;
    no_vm_object = true;
    // The attach comes after the file system's open, so this failure has to undo a completed open
    // as well as drop the vnode.
    EXPECT_EQ(w.open("/f", FREAD | FWRITE), EIO);
    EXPECT_EQ(w.fs.node("/f")->opens, 0) << "the file system saw the open and the close";
    EXPECT_EQ(w.users("/f"), 0);
    // Directories have no memory object to attach.
    vnode* vp;
    // no_vm_object is still set here, so success shows that the attach was not needed.
    ASSERT_EQ(w.open("/d", FREAD, &vp), 0);
    vput(vp);
}

TEST(vn_open, create_and_truncate) {
    vnops_world w;
    // A new file: created empty, so O_TRUNC does not reach setattr.
    vnode* vp;
    ASSERT_EQ(w.open("/new", R | W | O_CREAT | O_TRUNC, &vp), 0);
    memnode* n = w.fs.node("/new");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->setattrs, 0);
    EXPECT_EQ(n->opens, 1);
    // Opening with FWRITE counts one writer; the vn_close below gets the same FREAD and FWRITE
    // bits and takes that count back to 0.
    EXPECT_EQ(vp->v_writecount, 1);
    EXPECT_EQ(VOP_ISLOCKED(vp), LK_EXCLUSIVE);
    (void)VOP_UNLOCK(vp, 0);
    EXPECT_EQ(vn_close(vp, FREAD | FWRITE, w.cr(), curproc), 0);
    EXPECT_EQ(n->opens, 0);
    EXPECT_EQ(vp->v_writecount, 0);
    EXPECT_EQ(w.users("/new"), 0);

    // O_CREAT on an existing file opens it as it is; O_TRUNC empties an existing one.
    ASSERT_EQ(w.open("/f", R | O_CREAT, &vp), 0);
    EXPECT_EQ(w.fs.node("/f")->data.size(), 1000u);
    vput(vp);
    ASSERT_EQ(w.open("/f", W | O_TRUNC, &vp), 0);
    // Truncation reaches the file system as a single setattr, unlike the newly created file above,
    // which had none.
    EXPECT_EQ(w.fs.node("/f")->setattrs, 1);
    EXPECT_TRUE(w.fs.node("/f")->data.empty());
    EXPECT_EQ(VOP_ISLOCKED(vp), LK_EXCLUSIVE) << "locked again after the truncation";
    vput(vp);
}

TEST(vn_fileops, fionread_counts_from_the_file_offset) {
    vnops_world w;
    file f = w.open_file("/f", FREAD);
    struct fionread_case { off_t offset; int32_t want; };
    // The answer is size minus offset, so 1000 - 100 gives 900. At 5000, past the end, it stops at
    // 0 instead of going to -4000.
    constexpr fionread_case cases[] = {{0, 1000}, {100, 900}, {1000, 0}, {5000, 0}};
    for (const auto& c : cases) {
        f.f_offset = c.offset;
        // Starts at a value no case expects, so a call that succeeds without storing a count is
        // caught.
        int32_t n = -1;
        EXPECT_EQ(vn_ioctl(&f, FIONREAD, &n, curproc), 0);
        EXPECT_EQ(n, c.want) << "offset " << c.offset;
    }
    int32_t on = 1;
    EXPECT_EQ(vn_ioctl(&f, FIONBIO, &on, curproc), 0);
    EXPECT_EQ(vn_ioctl(&f, 0x20006601u, nullptr, curproc), EPASSTHROUGH);
    EXPECT_EQ(f.f_ops->fo_close(&f, curproc), 0);
    EXPECT_EQ(w.users("/f"), 0);
}

TEST(vn_fileops, append_leaves_the_offset_at_the_end_and_reads_advance_it) {
    vnops_world w;
    file f = w.open_file("/f", R | W | O_APPEND);
    char in[3] = {'a', 'b', 'c'};
    iovec iov{in, 3};
    uio u{&iov, 1, 0, 3, UIO_SYSSPACE, UIO_WRITE, curproc};
    // A deliberately misleading offset. O_APPEND writes at the end instead, leaving 1000 + 3 =
    // 1003; a write at 10 would have kept the size at 1000.
    f.f_offset = 10;
    EXPECT_EQ(f.f_ops->fo_write(&f, &f.f_offset, &u, w.cr(), FOF_UPDATE_OFFSET), 0);
    EXPECT_EQ(f.f_offset, 1003);
    EXPECT_EQ(w.fs.node("/f")->data.size(), 1003u);
    EXPECT_EQ(w.fs.node("/f")->data[1000], 'a');

    char out[8];
    iovec riov{out, 8};
    uio r{&riov, 1, 0, 8, UIO_SYSSPACE, UIO_READ, curproc};
    // Five bytes remain from here to 1003, two old and three appended, so the 8-byte read comes up
    // short and moves the offset by 5.
    f.f_offset = 998;
    EXPECT_EQ(f.f_ops->fo_read(&f, &f.f_offset, &r, w.cr(), FOF_UPDATE_OFFSET), 0);
    EXPECT_EQ(f.f_offset, 1003);
    EXPECT_EQ(std::string(out, 5), "xxabc");
    off_t pos = 0;                         // without FOF_UPDATE_OFFSET the offset stays
    // The previous read consumed the iovec and the uio, so both are set up again before reuse.
    riov = {out, 8};
    r = {&riov, 1, 0, 8, UIO_SYSSPACE, UIO_READ, curproc};
    EXPECT_EQ(f.f_ops->fo_read(&f, &pos, &r, w.cr(), 0), 0);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(f.f_ops->fo_close(&f, curproc), 0);
    EXPECT_EQ(w.fs.node("/f")->opens, 0);
}

TEST(vn_rdwr, a_short_transfer_reports_its_residual_or_fails_with_5) {
    vnops_world w;
    vnode* vp = w.fs.vnode_of(w.fs.node("/f"));
    (void)VOP_UNLOCK(vp, 0);
    char buf[64];
    uint32_t resid = 0;
    // Only 20 bytes lie between 980 and the end at 1000, so 64 - 20 = 44 are left over. Without a
    // residual pointer the same shortfall becomes EIO, while a request for exactly 20 succeeds.
    EXPECT_EQ(vn_rdwr(UIO_READ, vp, buf, 64, 980, UIO_SYSSPACE, 0, w.cr(), &resid, curproc), 0);
    EXPECT_EQ(resid, 44u);
    EXPECT_EQ(vn_rdwr(UIO_READ, vp, buf, 64, 980, UIO_SYSSPACE, 0, w.cr(), nullptr, curproc), EIO);
    EXPECT_EQ(vn_rdwr(UIO_READ, vp, buf, 20, 980, UIO_SYSSPACE, 0, w.cr(), nullptr, curproc), 0);
    EXPECT_EQ(VOP_ISLOCKED(vp), 0) << "the lock was taken and given back";
    // With IO_NODELOCKED the caller's lock is left as it is.
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    // The lock is already held exclusively here; without IO_NODELOCKED vn_rdwr would try to take
    // it a second time.
    EXPECT_EQ(vn_rdwr(UIO_WRITE, vp, buf, 4, 0, UIO_SYSSPACE, IO_NODELOCKED, w.cr(), nullptr,
                      curproc),
              0);
    EXPECT_EQ(VOP_ISLOCKED(vp), LK_EXCLUSIVE);
    vput(vp);
}

// Fields are read at fixed byte offsets rather than through the struct, so a change in the
// record's layout fails here.
TEST(vn_stat, fills_the_96_byte_record_with_the_type_bits) {
    vnops_world w;
    w.fs.node("/f")->mode = 0644;
    vnode* vp = w.fs.vnode_of(w.fs.node("/f"));
    alignas(8) uint8_t sb[96];
    // A nonzero fill makes any byte vn_stat leaves unwritten visible, which is what the check of
    // the last byte relies on.
    memset(sb, 0xa5, sizeof(sb));
    ASSERT_EQ(vn_stat(vp, reinterpret_cast<stat*>(sb), curproc), 0);
    auto word = [&](size_t at) { uint32_t v; memcpy(&v, sb + at, 4); return v; };
    int64_t size;
    // Offset 52 is not a multiple of 8, so the size is copied out instead of being read through a
    // pointer.
    memcpy(&size, sb + 52, 8);
    EXPECT_EQ(word(4), w.fs.node("/f")->fileid);
    EXPECT_EQ(word(8), 0x8000u | 0644);
    EXPECT_EQ(size, 1000);
    EXPECT_EQ(word(68), 512u);             // the preferred block size
    EXPECT_EQ(word(76), 0u);               // generation
    EXPECT_EQ(sb[95], 0) << "the spare words are cleared";
    // A type with no matching file-type bits is refused. The real type is put back before the
    // vnode is released.
    vp->v_type = VBAD;
    EXPECT_EQ(vn_stat(vp, reinterpret_cast<stat*>(sb), curproc), EBADF);
    vp->v_type = VREG;
    vput(vp);
}

TEST(vn_lock, a_vnode_being_cleaned_is_not_waited_for_without_waiting) {
    vnops_world w;
    vnode* vp = w.fs.vnode_of(w.fs.node("/f"));
    (void)VOP_UNLOCK(vp, 0);
    vp->v_flag |= VXLOCK;
    // LK_NOWAIT wins over LK_RETRY. VXWANT must stay clear too, since it announces a sleeper and
    // this caller never sleeps.
    EXPECT_EQ(vn_lock(vp, LK_EXCLUSIVE | LK_NOWAIT | LK_RETRY), EBUSY);
    EXPECT_EQ(vp->v_flag & VXWANT, 0u);
    vp->v_flag &= ~VXLOCK;
    EXPECT_EQ(vn_lock(vp, LK_EXCLUSIVE | LK_RETRY), 0);
    vput(vp);
}
}  // namespace

namespace {
TEST(vn_readdir, an_exhausted_union_root_goes_on_in_the_covered_directory) {
    vnops_world w;
    memfs upper;
    upper.mkfile("/only-above");
    w.fs.mkfile("/d/below");
    w.fs.mount_on("/d", upper);
    upper.mnt.mnt_flag |= MNT_UNION;
    // This use belongs to f once it is stored in f_data. The test never releases it itself,
    // because vn_readdir swaps the file over to the covered directory.
    vnode* root = upper.vnode_of(&upper.root);
    (void)VOP_UNLOCK(root, 0);
    file f{};
    f.f_type = DTYPE_VNODE;
    f.f_data = root;
    f.f_cred = w.cr();
    char buf[512];
    int done = -1;
    ASSERT_EQ(vn_readdir(&f, buf, UIO_SYSSPACE, sizeof(buf), &done, curproc, nullptr, nullptr), 0);
    EXPECT_GT(done, 0);
    EXPECT_NE(memmem(buf, size_t(done), "only-above", 10), nullptr);
    EXPECT_EQ(f.f_data, root) << "the union root had entries";
    // Read to its end: the next read crosses to the covered directory from its start.
    done = -1;
    ASSERT_EQ(vn_readdir(&f, buf, UIO_SYSSPACE, sizeof(buf), &done, curproc, nullptr, nullptr), 0);
    vnode* covered = upper.mnt.mnt_vnodecovered;
    EXPECT_EQ(f.f_data, covered);
    EXPECT_NE(memmem(buf, size_t(done), "below", 5), nullptr);
    // Equal to the bytes just returned only because the offset restarted at 0; carrying on from
    // the upper directory's offset would give a larger value.
    EXPECT_EQ(f.f_offset, off_t(done));
    vrele(static_cast<vnode*>(f.f_data));
    // Anything but a directory is refused.
    f.f_data = w.fs.vnode_of(w.fs.node("/f"));
    (void)VOP_UNLOCK(static_cast<vnode*>(f.f_data), 0);
    EXPECT_EQ(vn_readdir(&f, buf, UIO_SYSSPACE, sizeof(buf), &done, curproc, nullptr, nullptr), EINVAL);
    vrele(static_cast<vnode*>(f.f_data));
    // The mount is taken apart by hand: both links between it and /d are cleared, then the mount's
    // own use of the covered vnode is dropped, separate from the one f held.
    upper.mnt.mnt_vnodecovered = nullptr;
    covered->v_mountedhere() = nullptr;
    vrele(covered);
}
}  // namespace
