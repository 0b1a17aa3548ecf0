// The system calls on open files and attributes through the system-call table against memfs:
// open and its creation mode, lseek's origins and 64-bit result, positioned transfers that
// keep the offset, access by the real ids, readlink into small buffers, the attribute
// changes with their set-id rules, sizes, and hostile lengths and user pointers.
#include "tests/host/fs/vfs/vfs_syscalls_fixture.h"
#include "tests/host/support/sched.h"

#include "core/file.h"
#include "core/filedesc.h"
#include "core/select.h"
#include "core/sleep.h"
#include "fs/vfs/vfs_vnops.h"
#include "core/uio.h"
#include "sys/fcntl.h"

// The vnode pager: each vnode's own object.
uvm_object* uvn_attach(vnode* vp, uint32_t) { return &vp->v_uobj; }

namespace {

constexpr uint32_t NONE = 0xffffffffu;     // -1: an id left unchanged
constexpr uint32_t STAT_SIZE_AT = 52;      // st_size in the 96-byte status record

// What each test declares first: a process with real ids 0, an empty descriptor table, and /f
// holding ten digits, so that the byte at offset n is the digit n and a transfer's position shows
// in its data.
struct files : hosted::syscall_env {
    files() {
        static bool pools;
        // Each test builds its own files object, but file_init is to run once per program, which
        // the static flag sees to.
        if (!pools) {
            file_init();
            pools = true;
        }
        curproc->p_fd = fdtable_create();
        curproc->p_cred->p_ruid = 0;
        curproc->p_cred->p_rgid = 0;
        fs.node("/f")->data.assign({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    }
    ~files() {
        // The table is found through curproc, so the pointer may be cleared only after the free.
        fdtable_free(curproc);
        curproc->p_fd = nullptr;
    }
    // For opens that should succeed. A failure is recorded but does not end the test, and the
    // caller then gets -1, or whatever the call stored.
    int open(const std::string& path, int32_t flags, int32_t mode = 0644) {
        int32_t fd = -1;
        int e = call(SYS_open, sys_open_args{str(path), flags, mode}, &fd);
        EXPECT_EQ(e, 0) << path;
        return fd;
    }
    file* fp(int fd) { return fd_getfile(curproc->p_fd, fd); }
    // lseek with both result words: the error, and the offset in *at.
    int seek(int fd, off_t off, int whence, off_t* at) {
        // The low half comes back in the first word and the high half in the second: 0x100000005
        // is rv[0] = 5 and rv[1] = 1. The halves are joined as unsigned words, since a low half
        // with its top bit set would otherwise spread ones over the high half.
        int32_t rv[2] = {0, 0};
        // The 0 fills the word between the descriptor and the 64-bit offset; the other calls with
        // such an offset are given one too.
        sys_lseek_args a{fd, 0, off, whence};
        int e = sysent_native.ent[SYS_lseek].sy_call(curproc, &a, rv);
        *at = static_cast<off_t>((uint64_t(uint32_t(rv[1])) << 32) | uint32_t(rv[0]));
        return e;
    }
    // Copies exactly n bytes and does not stop at a NUL, so it can read a buffer the kernel filled
    // only in part.
    std::string user_string(uint32_t at, size_t n) {
        return std::string(reinterpret_cast<char*>(hosted::user_memory_ptr(at, uint32_t(n))), n);
    }
    // A descriptor on a FIFO node: only its type matters to the calls that refuse it.
    int fifo() {
        fs.mkfile("/fifo")->type = VFIFO;
        return descriptor_on(vnode_at("/fifo"), FREAD | FWRITE, DTYPE_VNODE, &vnode_fileops);
    }
};

TEST(file_syscalls, open_modes_and_creation) {
    files s;
    int32_t fd = 0;
    // Flags 3 asks for neither reading nor writing; no descriptor is left behind.
    EXPECT_EQ(s.call(SYS_open, sys_open_args{s.str("/f"), 3, 0}, &fd), 22);
    EXPECT_EQ(s.call(SYS_open, sys_open_args{s.str("/nothere"), O_RDONLY, 0}), 2);
    EXPECT_EQ(s.call(SYS_open, sys_open_args{0x10, O_RDONLY, 0}), 14) << "a path outside user memory";
    int rw = s.open("/f", O_RDWR);
    EXPECT_EQ(rw, 0) << "the failed opens freed their slots";
    // The open file keeps FREAD and FWRITE, not the flag passed in: O_RDWR is 2, the two bits
    // together are 3.
    EXPECT_EQ(s.fp(rw)->f_flag & (FREAD | FWRITE), FREAD | FWRITE);
    EXPECT_EQ(s.fs.node("/f")->opens, 1);
    // A new file takes the mode less the creation mask, and never the sticky bit.
    int c = s.open("/new", O_WRONLY | O_CREAT, 01777);
    ASSERT_GE(c, 0);
    ASSERT_NE(s.fs.node("/new"), nullptr);
    // 01777 less the mask's 022 is 01755, and without the sticky 01000 it is 0755.
    EXPECT_EQ(s.fs.node("/new")->mode, 0755u);
    EXPECT_EQ(s.call(SYS_close, sys_close_args{rw}), 0);
    EXPECT_EQ(s.fs.node("/f")->opens, 0);
    EXPECT_EQ(s.call(SYS_open, sys_open_args{s.str("/new"), O_WRONLY | O_CREAT | O_EXCL, 0644}), 17);
    // A whole-file lock memfs cannot give: the open is undone, file and slot included.
    EXPECT_EQ(s.call(SYS_open, sys_open_args{s.str("/f"), O_RDONLY | O_EXLOCK, 0}), 45);
    EXPECT_EQ(s.fs.node("/f")->opens, 0);
    // /new still holds slot 1, so the lowest free slot is 0 again, the one rw had.
    EXPECT_EQ(s.open("/f", O_RDONLY), rw) << "the slot was given back";
}

TEST(file_syscalls, lseek_origins_and_refusals) {
    files s;
    int fd = s.open("/f", O_RDONLY);   // ten bytes
    // The rows are a chain, each starting at the offset the one before it left: 5, then 5 + 3 = 8,
    // then 10 - 1 = 9. In a refused row, want repeats the offset of the last good seek, so rows
    // cannot be reordered freely.
    struct row { off_t off; int whence; int error; off_t want; };
    const row rows[] = {
        {5, 0, 0, 5},
        {3, 1, 0, 8},
        {-1, 2, 0, 9},                     // from the end of the ten-byte file
        {0x100000005ll, 0, 0, 0x100000005ll},   // both result words carry the offset
        {-1, 0, 22, 0x100000005ll},        // the file system refuses a negative offset
        {INT64_MAX, 1, 22, 0x100000005ll}, // past the largest offset
        {0, 3, 22, 0x100000005ll},         // no such origin
    };
    for (const row& r : rows) {
        off_t at = 0;
        EXPECT_EQ(s.seek(fd, r.off, r.whence, &at), r.error) << r.off << " from " << r.whence;
        // The returned offset is checked for good seeks only; after a refusal the file's own
        // offset is what counts.
        if (r.error == 0) {
            EXPECT_EQ(at, r.want);
        }
        EXPECT_EQ(s.fp(fd)->f_offset, r.want) << "a refused seek leaves the offset";
    }
    off_t at;
    EXPECT_EQ(s.seek(s.fifo(), 0, 0, &at), 29);
    EXPECT_EQ(s.seek(17, 0, 0, &at), 9);
}

TEST(file_syscalls, positioned_transfers_keep_the_offset) {
    files s;
    int fd = s.open("/f", O_RDWR);
    off_t at;
    // Offset 2 is neither the start nor where a transfer below ends, so a call that resets or
    // advances it is caught.
    ASSERT_EQ(s.seek(fd, 2, 0, &at), 0);
    uint32_t buf = s.space(16);
    int32_t n = 0;
    // Four bytes from offset 5 are the digits 5 to 8. A plain read would have moved the offset,
    // here to 9 if it had followed the transfer.
    EXPECT_EQ(s.call(SYS_pread, sys_pread_args{fd, buf, 4, 0, 5}, &n), 0);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(s.user_string(buf, 4), "5678");
    EXPECT_EQ(s.fp(fd)->f_offset, 2);
    uint32_t x = s.str("XY");
    // pwrite takes the same argument layout as pread. Two bytes at 100 stretch the ten-byte file
    // to 102.
    EXPECT_EQ(s.call(SYS_pwrite, sys_pread_args{fd, x, 2, 0, 100}, &n), 0);
    EXPECT_EQ(s.fs.node("/f")->data.size(), 102u);
    EXPECT_EQ(s.fp(fd)->f_offset, 2);
    // The vector forms, over two segments.
    iovec iov[2] = {{reinterpret_cast<void*>(uintptr_t(buf)), 1}, {reinterpret_cast<void*>(uintptr_t(buf + 8)), 2}};
    // The segments hold user addresses, one byte at buf and two at buf + 8. The three bytes read
    // are therefore split as 0 and 12, with a gap between them in memory.
    uint32_t iovp = s.bytes(iov, sizeof iov);
    EXPECT_EQ(s.call(SYS_preadv, sys_preadv_args{fd, iovp, 2, 0, 0}, &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(s.user_string(buf, 1) + s.user_string(buf + 8, 2), "012");
    EXPECT_EQ(s.fp(fd)->f_offset, 2);

    int ro = s.open("/f", O_RDONLY);
    int fifo = s.fifo();
    struct row { const char* what; int number; int fd; off_t off; int error; };
    const row rows[] = {
        {"pread on a FIFO", SYS_pread, fifo, 0, 29},
        {"pwrite on a FIFO", SYS_pwrite, fifo, 0, 29},
        {"pwrite, read-only", SYS_pwrite, ro, 0, 9},
        {"pread, negative offset", SYS_pread, fd, -1, 22},
        {"pread, no descriptor", SYS_pread, 40, 0, 9},
        {"preadv on a FIFO", SYS_preadv, fifo, 0, 29},
        {"pwritev, read-only", SYS_pwritev, ro, 0, 9},
        {"preadv, negative offset", SYS_preadv, fd, -5, 22},
    };
    for (const row& r : rows) {
        // The vector calls take the address and count of the segments, the others a buffer and its
        // length, so the call number picks the argument record.
        int e = r.number == SYS_preadv || r.number == SYS_pwritev
                    ? s.call(r.number, sys_preadv_args{r.fd, iovp, 2, 0, r.off})
                    : s.call(r.number, sys_pread_args{r.fd, buf, 4, 0, r.off});
        EXPECT_EQ(e, r.error) << r.what;
    }
}

TEST(file_syscalls, access_judges_the_real_ids) {
    files s;
    hosted::memnode* n = s.fs.node("/f");
    // A set-user-id program: effective root, real user 1000.
    curproc->p_cred->p_ruid = 1000;
    curproc->p_cred->p_rgid = 100;
    // The mode 0xff has bits beyond read, write and execute; masked with 7 it reaches memfs as 7.
    EXPECT_EQ(s.call(SYS_access, sys_access_args{s.str("/f"), 0xff}), 0);
    EXPECT_EQ(n->access_uid, 1000u);
    EXPECT_EQ(n->access_gid, 100u);
    EXPECT_EQ(n->access_mode, 7) << "only the three access bits go to the file system";
    EXPECT_EQ(curproc->p_cred->pc_ucred->cr_uid, 0u) << "the caller's own credential is untouched";
    // From here memfs refuses access checks on /f. Mode 4 meets that refusal, while mode 0
    // succeeds because it never asks.
    n->access_error = 13;
    EXPECT_EQ(s.call(SYS_access, sys_access_args{s.str("/f"), 4}), 13);
    EXPECT_EQ(s.call(SYS_access, sys_access_args{s.str("/f"), 0}), 0) << "mode 0 only tests existence";
    EXPECT_EQ(s.call(SYS_access, sys_access_args{s.str("/nothere"), 0}), 2);
}

TEST(file_syscalls, readlink_into_small_and_bad_buffers) {
    files s;
    s.fs.symlink("/l", "0123456789");
    uint32_t buf = s.space(16);
    int32_t n = 0;
    // A link longer than the buffer is cut without an error: 4 of its 10 bytes arrive and the
    // result says so.
    EXPECT_EQ(s.call(SYS_readlink, sys_readlink_args{s.str("/l"), buf, 4}, &n), 0);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(s.user_string(buf, 4), "0123");
    EXPECT_EQ(s.call(SYS_readlink, sys_readlink_args{s.str("/l"), buf, 16}, &n), 0);
    EXPECT_EQ(n, 10) << "no NUL is added";
    EXPECT_EQ(s.call(SYS_readlink, sys_readlink_args{s.str("/f"), buf, 16}), 22) << "not a link";
    // 0x80000000 is one more than the largest signed 32-bit length and would be negative as one.
    EXPECT_EQ(s.call(SYS_readlink, sys_readlink_args{s.str("/l"), buf, 0x80000000u}), 22);
    EXPECT_EQ(s.call(SYS_readlink, sys_readlink_args{s.str("/l"), 0x10, 16}), 14);
}

TEST(file_syscalls, owner_changes_clear_set_id_bits) {
    files s;
    hosted::memnode* n = s.fs.node("/f");
    // A uid or gid of NONE leaves that id alone. From 06755, plain chown drops 02000 with a new
    // group and 04000 with a new owner. The posix form keeps both bits for the superuser even when
    // both ids change, and drops both for another user even when neither does.
    struct row { const char* what; int number; uint32_t uid, gid; uid_t caller; mode_t want; };
    const row rows[] = {
        {"new group only", SYS_chown, NONE, 5, 0, 04755},
        {"new owner only", SYS_chown, 7, NONE, 0, 02755},
        {"neither", SYS_chown, NONE, NONE, 0, 06755},
        {"posix, superuser", SYS_posix_chown, 7, 5, 0, 06755},
        {"posix, other user", SYS_posix_chown, NONE, NONE, 1000, 0755},
    };
    for (const row& r : rows) {
        // Set again for each row, since the row before may have cleared bits.
        n->mode = 06755;
        s.set_uid(r.caller);
        EXPECT_EQ(s.call(r.number, sys_chown_args{s.str("/f"), r.uid, r.gid}), 0) << r.what;
        EXPECT_EQ(n->mode, r.want) << r.what;
        // NONE reaches the file system as it stands, where it means no change.
        EXPECT_EQ(n->last_setattr.va_uid, r.uid) << r.what;
    }
    s.set_uid(0);
    n->mode = 06755;
    // A read-only descriptor will do: changing owner or mode through it needs no write access.
    int fd = s.open("/f", O_RDONLY);
    EXPECT_EQ(s.call(SYS_fchown, sys_fchown_args{fd, NONE, 5}), 0);
    EXPECT_EQ(n->mode, 04755u);
    // All sixteen low bits are passed in, so whatever is missing from 07777 was masked off on the
    // way.
    EXPECT_EQ(s.call(SYS_chmod, sys_path_word_args{s.str("/f"), 0177777}), 0);
    EXPECT_EQ(n->mode, 07777u) << "only permission and set-id bits";
    EXPECT_EQ(s.call(SYS_fchmod, sys_fd_word_args{fd, 0640}), 0);
    EXPECT_EQ(n->mode, 0640u);
    EXPECT_EQ(s.call(SYS_fchmod, sys_fd_word_args{33, 0640}), 9);
}

TEST(file_syscalls, link_forms_work_on_the_link) {
    files s;
    s.fs.symlink("/l", "f");
    EXPECT_EQ(s.call(SYS_lchmod, sys_path_word_args{s.str("/l"), 0600}), 0);
    EXPECT_EQ(s.fs.node("/l")->mode, 0600u);
    EXPECT_NE(s.fs.node("/f")->mode, 0600u);
    uint32_t sb = s.space(STAT_RECORD_SIZE);
    // Reads the record anew at each call, so it gives the size from the latest stat. The field is
    // at 52, not a multiple of 8, hence memcpy instead of a cast pointer.
    auto size = [&] {
        int64_t v;
        memcpy(&v, hosted::user_memory_ptr(sb + STAT_SIZE_AT, 8), 8);
        return v;
    };
    EXPECT_EQ(s.call(SYS_stat, sys_stat_args{s.str("/l"), sb}), 0);
    EXPECT_EQ(size(), 10);
    EXPECT_EQ(s.call(SYS_lstat, sys_stat_args{s.str("/l"), sb}), 0);
    // The link node has no file data, so its size of 0 sets it apart from the ten-byte file it
    // points to.
    EXPECT_EQ(size(), 0);
    EXPECT_EQ(s.call(SYS_stat, sys_stat_args{s.str("/f"), 0x10}), 14);
}

TEST(file_syscalls, flags_of_device_nodes_need_the_superuser) {
    files s;
    s.fs.mkfile("/dev0")->type = VCHR;
    s.set_uid(1000);
    // The same user and flag word succeed on /f next, so this refusal comes from the node being a
    // device.
    EXPECT_EQ(s.call(SYS_chflags, sys_path_word_args{s.str("/dev0"), 2}), 22);
    EXPECT_EQ(s.call(SYS_chflags, sys_path_word_args{s.str("/f"), 2}), 0);
    EXPECT_EQ(s.fs.node("/f")->flags, 2u);
    s.set_uid(0);
    EXPECT_EQ(s.call(SYS_chflags, sys_path_word_args{s.str("/dev0"), 2}), 0);
    EXPECT_EQ(s.fs.node("/dev0")->flags, 2u);
}

TEST(file_syscalls, utimes_with_and_without_times) {
    files s;
    hosted::memnode* n = s.fs.node("/f");
    // A null time pointer means the current time. The two times are compared with each other,
    // which needs no knowledge of the clock.
    EXPECT_EQ(s.call(SYS_utimes, sys_path_word_args{s.str("/f"), 0}), 0);
    EXPECT_TRUE(n->last_setattr.va_vaflags & VA_UTIMES_NULL);
    EXPECT_EQ(n->atime.tv_sec, n->mtime.tv_sec);
    EXPECT_EQ(n->atime.tv_nsec, n->mtime.tv_nsec);
    // Microseconds become nanoseconds: 5 gives 5000, and 999999, the largest allowed, gives
    // 999999000.
    timeval tv[2] = {{100, 5}, {200, 999999}};
    EXPECT_EQ(s.call(SYS_utimes, sys_path_word_args{s.str("/f"), s.bytes(tv, sizeof tv)}), 0);
    EXPECT_FALSE(n->last_setattr.va_vaflags & VA_UTIMES_NULL);
    EXPECT_EQ(n->atime.tv_sec, 100);
    EXPECT_EQ(n->atime.tv_nsec, 5000);
    EXPECT_EQ(n->mtime.tv_nsec, 999999000);
    // Counting the attribute changes shows that a refused call never reached the file system,
    // which equal times alone would not prove.
    int setattrs = n->setattrs;
    EXPECT_EQ(s.call(SYS_utimes, sys_path_word_args{s.str("/f"), 0x10}), 14);
    EXPECT_EQ(n->setattrs, setattrs) << "a faulting time pointer changes nothing";

    // Microseconds outside 0..999999 in either time are refused by every form and change
    // nothing (times 1000 they would overflow the nanoseconds or name another second).
    const int32_t bad_usecs[] = {1000000, -1, 0x7fffffff, int32_t(0x80000000)};
    int32_t fd = s.open("/f", O_RDONLY);
    for (int32_t usec : bad_usecs) {
        // One of the two times is spoiled at a time and the other stays good, so a check of just
        // the first or just the second would fail here.
        for (int which = 0; which < 2; ++which) {
            timeval bad[2] = {{100, 5}, {200, 6}};
            bad[which].tv_usec = usec;
            uint32_t at = s.bytes(bad, sizeof bad);
            EXPECT_EQ(s.call(SYS_utimes, sys_path_word_args{s.str("/f"), at}), 22) << usec;
            EXPECT_EQ(s.call(SYS_lutimes, sys_path_word_args{s.str("/f"), at}), 22) << usec;
            EXPECT_EQ(s.call(SYS_futimes, sys_fd_word_args{fd, at}), 22) << usec;
        }
    }
    EXPECT_EQ(n->setattrs, setattrs);
    EXPECT_EQ(n->mtime.tv_nsec, 999999000);
}

TEST(file_syscalls, truncation) {
    files s;
    s.fs.mkdir("/d");
    int ro = s.open("/f", O_RDONLY);
    int rw = s.open("/f", O_RDWR);
    // fd is for the descriptor form and path for the other; a row leaves the one it does not use
    // at 0 or null.
    struct row { const char* what; int number; int fd; const char* path; off_t length; int error; };
    const row rows[] = {
        {"a directory", SYS_truncate, 0, "/d", 0, 21},
        {"a negative length", SYS_truncate, 0, "/f", -1, 22},
        {"a read-only descriptor", SYS_ftruncate, ro, nullptr, 0, 22},
        {"a negative length, descriptor", SYS_ftruncate, rw, nullptr, -1, 22},
        {"no descriptor", SYS_ftruncate, 30, nullptr, 0, 9},
    };
    for (const row& r : rows) {
        int e = r.number == SYS_truncate
                    ? s.call(r.number, sys_truncate_args{s.str(r.path), 0, r.length})
                    : s.call(r.number, sys_ftruncate_args{r.fd, 0, r.length});
        EXPECT_EQ(e, r.error) << r.what;
    }
    EXPECT_EQ(s.fs.node("/f")->data.size(), 10u) << "refusals leave the size";
    EXPECT_EQ(s.call(SYS_truncate, sys_truncate_args{s.str("/f"), 0, 3}), 0);
    EXPECT_EQ(s.fs.node("/f")->data.size(), 3u);
    // From 3 bytes to 7: ftruncate also lengthens a file.
    EXPECT_EQ(s.call(SYS_ftruncate, sys_ftruncate_args{rw, 0, 7}), 0);
    EXPECT_EQ(s.fs.node("/f")->data.size(), 7u);
    // Write access is the caller's for the path form.
    s.fs.node("/f")->access_error = 13;
    // The descriptor form above relied on how the file was opened; the path form asks the file
    // system, which now says no.
    EXPECT_EQ(s.call(SYS_truncate, sys_truncate_args{s.str("/f"), 0, 1}), 13);
    EXPECT_EQ(s.call(SYS_fsync, sys_fd_args{rw}), 0);
    EXPECT_EQ(s.call(SYS_fdatasync, sys_fd_args{44}), 9);
}

}  // namespace

namespace {

TEST(file_syscalls, file_handles) {
    files s;
    // The handle carries this id, and the later calls find the mount by it, so it is set before
    // the first getfh.
    s.fs.mnt.mnt_stat.f_fsid = fsid_t{{0x1234, 7}};
    s.fs.mkdir("/d");
    uint32_t fh = s.space(sizeof(fhandle));
    ASSERT_EQ(s.call(SYS_getfh, sys_getfh_args{s.str("/f"), fh}), 0);
    fhandle got;
    memcpy(&got, hosted::user_memory_ptr(fh, sizeof got), sizeof got);
    EXPECT_EQ(got.fh_fsid.val[0], 0x1234);
    EXPECT_EQ(got.fh_fid.fid_len, 8);
    // The handle opens and describes the file it names.
    int32_t fd = -1;
    ASSERT_EQ(s.call(SYS_fhopen, sys_fhopen_args{fh, O_RDWR}, &fd), 0);
    // The handle leads to the very vnode the path has, not to a second one for the same file.
    EXPECT_EQ(static_cast<vnode*>(s.fp(fd)->f_data), s.fs.node("/f")->vp);
    EXPECT_EQ(s.fs.node("/f")->opens, 1);
    uint32_t sb = s.space(STAT_RECORD_SIZE);
    EXPECT_EQ(s.call(SYS_fhstat, sys_fhstat_args{fh, sb}), 0);
    int64_t size;
    memcpy(&size, hosted::user_memory_ptr(sb + STAT_SIZE_AT, 8), 8);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(s.call(SYS_fhstatfs, sys_fhstat_args{fh, s.space(sizeof(statfs))}), 0);

    uint32_t dirfh = s.space(sizeof(fhandle));
    ASSERT_EQ(s.call(SYS_getfh, sys_getfh_args{s.str("/d"), dirfh}), 0);
    fhandle stale = got;
    stale.fh_fsid.val[1] = 99;             // no mounted file system has this id
    uint32_t stalefh = s.bytes(&stale, sizeof stale);
    // The file system id stays that of the mounted one, so the length is the only thing wrong with
    // this handle.
    fhandle overlong = got;
    overlong.fh_fid.fid_len = 200;         // claims more than a handle holds
    uint32_t longfh = s.bytes(&overlong, sizeof overlong);
    struct row { const char* what; uint32_t fh; int32_t flags; int error; };
    const row rows[] = {
        {"creating", fh, O_RDWR | O_CREAT, 22},
        {"neither reading nor writing", fh, 3, 22},
        {"a handle of no mounted file system", stalefh, O_RDONLY, 70},
        {"a file id longer than a handle", longfh, O_RDONLY, 70},
        {"a directory for writing", dirfh, O_WRONLY, 21},
        {"a handle outside user memory", 0x10, O_RDONLY, 14},
    };
    for (const row& r : rows) EXPECT_EQ(s.call(SYS_fhopen, sys_fhopen_args{r.fh, r.flags}), r.error) << r.what;
    EXPECT_EQ(s.call(SYS_fhstat, sys_fhstat_args{stalefh, sb}), 70);
    EXPECT_EQ(s.fs.node("/f")->opens, 1) << "refused opens leave nothing open";
    s.set_uid(1000);
    // The handle in user memory is still good and worked for the superuser, so these three
    // refusals are about the caller alone.
    EXPECT_EQ(s.call(SYS_getfh, sys_getfh_args{s.str("/f"), fh}), 1);
    EXPECT_EQ(s.call(SYS_fhopen, sys_fhopen_args{fh, O_RDONLY}), 1);
    EXPECT_EQ(s.call(SYS_fhstat, sys_fhstat_args{fh, sb}), 1);
    s.set_uid(0);
    // The refused opens gave their descriptors back: the next is the one after fd.
    EXPECT_EQ(s.open("/f", O_RDONLY), fd + 1);
}

// A handle call keeps the handle's mount busy while the file system works on it (turning the
// handle into a vnode, reading the statistics), where it may sleep and nothing else keeps an
// unmount from freeing the mount: fhstatfs has released its vnode by the time it reads the
// statistics. While the call sleeps there, an unmount's drain of the mount lock must wait.
TEST(file_syscalls, handle_calls_keep_the_mount_busy_while_they_use_it) {
    struct row { const char* what; int call; const char* sleeps_in; };
    const row rows[] = {
        {"fhstatfs reading the statistics", SYS_fhstatfs, "statfs"},
        {"fhstatfs finding the vnode", SYS_fhstatfs, "fhtovp"},
        {"fhstat finding the vnode", SYS_fhstat, "fhtovp"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        files s;
        uint32_t fh = s.space(sizeof(fhandle));
        ASSERT_EQ(s.call(SYS_getfh, sys_getfh_args{s.str("/f"), fh}), 0);
        // As large as the bigger of the two records, so one buffer serves both fhstat and
        // fhstatfs.
        uint32_t out = s.space(sizeof(statfs) > STAT_RECORD_SIZE ? sizeof(statfs) : STAT_RECORD_SIZE);
        int chan = 0, slept = 0;
        // Sleeps only in the operation the row names, and only on a fiber. Calls made from the
        // test's main line pass straight through.
        s.fs.in_mount_op = [&](const char* op) {
            if (strcmp(op, r.sleeps_in) != 0 || hosted::fiber_current() == hosted::no_fiber) return;
            ++slept;
            (void)timed_sleep(&chan, PWAIT, "hold", 0, nullptr);
        };
        proc* a = hosted::proc_make(8);
        // The directory state is borrowed from the environment, so the pointer is taken back at
        // the end of the row.
        a->p_cwdi = &s.env.cwdi;
        int result = -1;
        hosted::proc_spawn(a, [&] { result = s.call(r.call, sys_fhstat_args{fh, out}); });
        hosted::fibers_run();
        // Proves that the call is asleep in the named operation; without that, the lock check
        // below would say nothing about it.
        ASSERT_EQ(slept, 1);
        // LK_NOWAIT turns an unmount's wait into an error the test can see: 16 while the call
        // keeps the mount busy.
        EXPECT_EQ(lockmgr(&s.fs.mnt.mnt_lock, LK_EXCLUSIVE | LK_NOWAIT, nullptr), 16)
            << "an unmount could take the mount meanwhile";
        wakeup(&chan);
        EXPECT_TRUE(hosted::fibers_run_to_end());
        EXPECT_EQ(result, 0);
        // This time the lock is granted, so it has to be released again before the environment is
        // torn down.
        EXPECT_EQ(lockmgr(&s.fs.mnt.mnt_lock, LK_EXCLUSIVE | LK_NOWAIT, nullptr), 0)
            << "the call left the mount busy";
        (void)lockmgr(&s.fs.mnt.mnt_lock, LK_RELEASE, nullptr);
        // The hook refers to chan and slept, which are destroyed before s because they were
        // declared after it. It must be gone before the teardown of s can reach a mount operation.
        s.fs.in_mount_op = nullptr;
        a->p_cwdi = nullptr;
    }
}

}  // namespace
