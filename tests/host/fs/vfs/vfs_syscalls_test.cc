// The name-space system calls through the system-call table: mounting and unmounting,
// statistics, directories, creating, linking, renaming and removing names, the creation
// mask, and hostile user arguments.
#include "tests/host/fs/vfs/vfs_syscalls_fixture.h"
#include "tests/host/support/sched.h"

#include "core/file.h"
#include "core/filedesc.h"
#include "core/setroot.h"
#include "core/uio.h"

namespace {
using hosted::syscall_env;

mount* mount_at(syscall_env& s, const std::string& path) {
    hosted::memnode* n = s.fs.node(path);
    return n != nullptr && n->vp != nullptr ? n->vp->v_mountedhere() : nullptr;
}

bool listed(mount* mp) {
    for (mount* m = mountlist.first; m != nullptr; m = m->mnt_list.next)
        if (m == mp) return true;
    return false;
}

TEST(vfs_syscalls, mount_refusals) {
    syscall_env s;
    struct row { const char* type; const char* path; uid_t uid; int error; };
    const row rows[] = {
        {"kernfs", "/f", 0, 20},           // a regular file
        {"nosuchfs", "/kern", 0, 19},      // no file system of that type
        {"kernfs", "/nothere", 0, 2},
        {"kernfs", "/kern", 1000, 1},      // mounting needs the superuser
        {"sixteen-chars-xx", "/kern", 0, 63},  // the type name does not fit
    };
    for (const row& r : rows) {
        s.set_uid(r.uid);
        EXPECT_EQ(s.call(SYS_mount, sys_mount_args{s.str(r.type), s.str(r.path), 0, 0}), r.error)
            << r.type << " on " << r.path;
    }
    s.set_uid(0);
    EXPECT_EQ(mount_at(s, "/kern"), nullptr);
    // An update of a mount's root that is not one, and a reload of a writable mount.
    EXPECT_EQ(s.call(SYS_mount, sys_mount_args{s.str("kernfs"), s.str("/f"), int(MNT_UPDATE), 0}), 22);
    ASSERT_EQ(s.mount_kernfs(), 0);
    mount* mp = mount_at(s, "/kern");
    ASSERT_NE(mp, nullptr);
    uint32_t before = mp->mnt_flag;
    EXPECT_EQ(s.call(SYS_mount, sys_mount_args{s.str("kernfs"), s.str("/kern"),
                                               int(MNT_UPDATE | MNT_RELOAD), 0}), 45);
    EXPECT_EQ(mp->mnt_flag, before) << "a refused update leaves the flags";
    // A non-owner's update is refused without leaving MNT_UPDATE or MNT_FORCE behind.
    dovfsusermount = 1;
    s.set_uid(1000);
    EXPECT_EQ(s.call(SYS_mount, sys_mount_args{s.str("kernfs"), s.str("/kern"),
                                               int(MNT_UPDATE | MNT_FORCE), 0}), 1);
    EXPECT_EQ(mp->mnt_flag, before);
    dovfsusermount = 0;
    s.set_uid(0);
}

TEST(vfs_syscalls, hostile_path_and_type_arguments) {
    syscall_env s;
    // A type name running into unmapped memory, a bad type pointer and a path whose end is
    // never found.
    uint32_t end = syscall_env::UBASE + syscall_env::USIZE;
    memcpy(hosted::user_memory_ptr(end - 4, 4), "kern", 4);
    EXPECT_EQ(s.call(SYS_mount, sys_mount_args{end - 4, s.str("/kern"), 0, 0}), 14);
    EXPECT_EQ(s.call(SYS_mount, sys_mount_args{0x10, s.str("/kern"), 0, 0}), 14);
    EXPECT_EQ(s.call(SYS_mkdir, sys_path_mode_args{end - 4, 0777}), 14);
    std::string longpath(2000, 'a');
    EXPECT_EQ(s.call(SYS_mkdir, sys_path_mode_args{s.str(longpath), 0777}), 63);
    // The symbolic link's contents are bounded by a path buffer.
    EXPECT_EQ(s.call(SYS_symlink, sys_two_paths_args{s.str(longpath), s.str("/l")}), 63);
    EXPECT_EQ(s.fs.node("/l"), nullptr);
    EXPECT_EQ(s.call(SYS_statfs, sys_statfs_args{s.str("/"), 0x10}), 14);
}

TEST(vfs_syscalls, unmount_busy_forced_and_refused) {
    syscall_env s;
    ASSERT_EQ(s.mount_kernfs(), 0);
    mount* mp = mount_at(s, "/kern");
    ASSERT_NE(mp, nullptr);
    mp->mnt_flag |= MNT_ASYNC;
    // A file of the mount in use makes a plain unmount busy; the mount keeps every flag.
    vnode* held = s.vnode_at("/kern/hz");
    ASSERT_NE(held, nullptr);
    uint32_t before = mp->mnt_flag;
    EXPECT_EQ(s.call(SYS_unmount, sys_unmount_args{s.str("/kern"), 0}), 16);
    EXPECT_EQ(mp->mnt_flag, before);
    EXPECT_TRUE(listed(mp));
    EXPECT_EQ(lockmgr(&syncer_lock, LK_EXCLUSIVE | LK_NOWAIT, nullptr), 0) << "syncer lock released";
    (void)lockmgr(&syncer_lock, LK_RELEASE, nullptr);
    EXPECT_EQ(vfs_busy(mp, LK_NOWAIT, nullptr), 0) << "the mount is usable again";
    vfs_unbusy(mp);
    // Paths that are not a mount's root, the root file system, and a non-owner.
    EXPECT_EQ(s.call(SYS_unmount, sys_unmount_args{s.str("/kern/hz"), 0}), 22);
    s.fs.mnt.mnt_flag |= MNT_ROOTFS;
    EXPECT_EQ(s.call(SYS_unmount, sys_unmount_args{s.str("/"), 0}), 22);
    s.fs.mnt.mnt_flag &= ~MNT_ROOTFS;
    s.set_uid(1000);
    EXPECT_EQ(s.call(SYS_unmount, sys_unmount_args{s.str("/kern"), 0}), 1);
    s.set_uid(0);
    // Forced, the mount goes although its file is still held; the held vnode is dead.
    EXPECT_EQ(s.call(SYS_unmount, sys_unmount_args{s.str("/kern"), int(MNT_FORCE)}), 0);
    EXPECT_FALSE(listed(mp));
    EXPECT_EQ(mount_at(s, "/kern"), nullptr);
    EXPECT_NE(held->v_mount, mp);
    vrele(held);
    // The covered directory is plain again.
    vnode* vp = s.vnode_at("/kern/hz");
    EXPECT_EQ(vp, nullptr);
}

TEST(vfs_syscalls, unmount_of_a_mount_someone_works_in_is_busy) {
    syscall_env s;
    ASSERT_EQ(s.mount_kernfs(), 0);
    vnode* old = s.env.cwdi.cwdi_cdir;
    ASSERT_EQ(s.call(SYS_chdir, sys_path_args{s.str("/kern")}), 0);
    EXPECT_NE(s.env.cwdi.cwdi_cdir, old);
    EXPECT_EQ(s.env.cwdi.cwdi_cdir->v_tag, VT_KERNFS);
    EXPECT_EQ(s.call(SYS_unmount, sys_unmount_args{s.str("/kern"), 0}), 16);
    EXPECT_EQ(s.call(SYS_unmount, sys_unmount_args{s.str("/kern"), int(MNT_FORCE)}), 16);
    ASSERT_EQ(s.call(SYS_chdir, sys_path_args{s.str("/")}), 0);
    EXPECT_EQ(s.call(SYS_chdir, sys_path_args{s.str("/f")}), 20);
    EXPECT_EQ(s.call(SYS_unmount, sys_unmount_args{s.str("/kern"), 0}), 0);
}

TEST(vfs_syscalls, statfs_and_getfsstat) {
    syscall_env s;
    ASSERT_EQ(s.mount_kernfs(), 0);
    uint32_t buf = s.space(sizeof(statfs));
    ASSERT_EQ(s.call(SYS_statfs, sys_statfs_args{s.str("/kern/hz"), buf}), 0);
    statfs sf;
    memcpy(&sf, hosted::user_memory_ptr(buf, sizeof sf), sizeof sf);
    EXPECT_STREQ(sf.f_fstypename, "kernfs");
    EXPECT_STREQ(sf.f_mntonname, "/kern");
    EXPECT_STREQ(sf.f_mntfromname, "kernfs");
    EXPECT_EQ(sf.f_bsize, 512);
    EXPECT_EQ(sf.f_blocks, 2);
    EXPECT_EQ(uint32_t(sf.f_flags), MNT_LOCAL);
    EXPECT_EQ(sf.f_oflags, uint16_t(MNT_LOCAL));

    int32_t all = 0;
    ASSERT_EQ(s.call(SYS_getfsstat, sys_getfsstat_args{0, 0, MNT_NOWAIT}, &all), 0);
    ASSERT_GE(all, 2);
    // A 300-byte buffer takes one record and the count is capped at its capacity.
    uint32_t small = s.space(300);
    int32_t n = -1;
    ASSERT_EQ(s.call(SYS_getfsstat, sys_getfsstat_args{small, 300, MNT_NOWAIT}, &n), 0);
    EXPECT_EQ(n, 1);
    statfs first;
    memcpy(&first, hosted::user_memory_ptr(small, sizeof first), sizeof first);
    EXPECT_EQ(first.f_fsid.val[0], mountlist.first->mnt_stat.f_fsid.val[0]);
    // A negative size holds nothing; a mount whose refresh fails is left out with MNT_WAIT.
    ASSERT_EQ(s.call(SYS_getfsstat, sys_getfsstat_args{small, -256, MNT_NOWAIT}, &n), 0);
    EXPECT_EQ(n, 0);
    uint32_t big = s.space(sizeof(statfs) * size_t(all));
    s.fs.statfs_error = 5;
    ASSERT_EQ(s.call(SYS_getfsstat, sys_getfsstat_args{big, int32_t(sizeof(statfs)) * all, MNT_WAIT}, &n), 0);
    EXPECT_EQ(n, all - 1);
    s.fs.statfs_error = 0;
    // A buffer that faults ends the call with the fault.
    EXPECT_EQ(s.call(SYS_getfsstat, sys_getfsstat_args{0x10, 256, MNT_NOWAIT}, &n), 14);
}

TEST(vfs_syscalls, sync_skips_read_only_and_restores_async) {
    syscall_env s;
    s.fs.mnt.mnt_flag |= MNT_ASYNC;
    int before = s.fs.syncs;
    EXPECT_EQ(s.call(SYS_sync, 0), 0);
    EXPECT_EQ(s.fs.syncs, before + 1);
    EXPECT_TRUE(s.fs.mnt.mnt_flag & MNT_ASYNC);
    s.fs.mnt.mnt_flag |= MNT_RDONLY;
    EXPECT_EQ(s.call(SYS_sync, 0), 0);
    EXPECT_EQ(s.fs.syncs, before + 1);
}

TEST(vfs_syscalls, mknod_types_privilege_and_existing_names) {
    syscall_env s;
    struct row { const char* path; int32_t mode; uid_t uid; int error; };
    const row rows[] = {
        {"/reg", 0x8000 | 0644, 0, 22},    // a regular file is not a node mknod makes
        {"/dir", 0x4000 | 0755, 0, 22},
        {"/c", 0x2000 | 0666, 1000, 1},
        {"/f", 0x2000 | 0666, 0, 17},
        {"/c", 0x2000 | 0666, 0, 0},
        {"/b", 0x6000 | 0640, 0, 0},
    };
    for (const row& r : rows) {
        s.set_uid(r.uid);
        EXPECT_EQ(s.call(SYS_mknod, sys_mknod_args{s.str(r.path), r.mode, 0x0102}), r.error) << r.path;
    }
    s.set_uid(0);
    EXPECT_EQ(s.fs.node("/reg"), nullptr);
    ASSERT_NE(s.fs.node("/c"), nullptr);
    EXPECT_EQ(s.fs.node("/c")->type, VCHR);
    EXPECT_EQ(s.fs.node("/c")->mode, 0644u) << "the creation mask applies";
    EXPECT_EQ(s.fs.node("/b")->type, VBLK);
    EXPECT_EQ(s.call(SYS_mkfifo, sys_path_mode_args{s.str("/p"), 0666}), 0);
    EXPECT_EQ(s.fs.node("/p")->type, VFIFO);
    EXPECT_EQ(s.call(SYS_mkfifo, sys_path_mode_args{s.str("/p"), 0666}), 17);
}

TEST(vfs_syscalls, umask_returns_the_old_mask_and_masks_mkdir) {
    syscall_env s;
    int32_t old = -1;
    EXPECT_EQ(s.call(SYS_umask, sys_umask_args{0777}, &old), 0);
    EXPECT_EQ(old, 022);
    ASSERT_EQ(s.call(SYS_mkdir, sys_path_mode_args{s.str("/d"), 0777}), 0);
    ASSERT_NE(s.fs.node("/d"), nullptr);
    EXPECT_EQ(s.fs.node("/d")->type, VDIR);
    EXPECT_EQ(s.fs.node("/d")->mode, 0u);
    EXPECT_EQ(s.call(SYS_mkdir, sys_path_mode_args{s.str("/d"), 0777}), 17);
    EXPECT_EQ(s.call(SYS_umask, sys_umask_args{int32_t(0xfffff000u | 07022)}, &old), 0);
    EXPECT_EQ(old, 0777);
    EXPECT_EQ(s.env.cwdi.cwdi_cmask, 07022) << "only the permission bits are kept";
    // mkdir keeps no set-id bits either.
    s.env.cwdi.cwdi_cmask = 0;
    ASSERT_EQ(s.call(SYS_mkdir, sys_path_mode_args{s.str("/e"), 07777}), 0);
    EXPECT_EQ(s.fs.node("/e")->mode, 0777u);
}

TEST(vfs_syscalls, rename_and_link_cases) {
    syscall_env s;
    s.fs.mkdir("/d/sub");
    s.fs.mkfile("/d/file");
    ASSERT_EQ(s.call(SYS_link, sys_two_paths_args{s.str("/f"), s.str("/g")}), 0);
    EXPECT_EQ(s.fs.node("/g"), s.fs.node("/f"));
    EXPECT_EQ(s.call(SYS_link, sys_two_paths_args{s.str("/f"), s.str("/d/file")}), 17);
    EXPECT_EQ(s.call(SYS_link, sys_two_paths_args{s.str("/nothere"), s.str("/x")}), 2);

    struct row { int number; const char* from; const char* to; int error; };
    const row rows[] = {
        {SYS_rename, "/d", "/d/inside", 22},           // a directory into itself
        {SYS_rename, "/d/sub", "/d/file", 20},         // directory over a file
        {SYS_rename, "/f", "/d/sub", 21},              // file over a directory
        {SYS_rename, "/f", "/f", 0},                   // onto itself
        {SYS_posix_rename, "/f", "/g", 0},             // two links of one file
        {SYS_rename, "/nothere", "/x", 2},
    };
    for (const row& r : rows)
        EXPECT_EQ(s.call(r.number, sys_two_paths_args{s.str(r.from), s.str(r.to)}), r.error)
            << r.from << " -> " << r.to;
    EXPECT_EQ(s.fs.renames, 0) << "none of these reached the file system";
    EXPECT_NE(s.fs.node("/f"), nullptr);
    EXPECT_NE(s.fs.node("/g"), nullptr);
    EXPECT_NE(s.fs.node("/d/sub"), nullptr);
    // The plain rename of one link over the other goes ahead; a real move moves.
    EXPECT_EQ(s.call(SYS_rename, sys_two_paths_args{s.str("/f"), s.str("/g")}), 0);
    EXPECT_EQ(s.fs.renames, 1);
    EXPECT_EQ(s.fs.node("/f"), nullptr);
    EXPECT_NE(s.fs.node("/g"), nullptr);
    EXPECT_EQ(s.call(SYS_rename, sys_two_paths_args{s.str("/d/file"), s.str("/moved")}), 0);
    EXPECT_EQ(s.fs.node("/d/file"), nullptr);
    EXPECT_NE(s.fs.node("/moved"), nullptr);
}

TEST(vfs_syscalls, rmdir_and_unlink_cases) {
    syscall_env s;
    s.fs.mkdir("/d");
    s.fs.mkfile("/d/x");
    ASSERT_EQ(s.mount_kernfs(), 0);
    struct row { int number; const char* path; int error; };
    const row rows[] = {
        {SYS_rmdir, "/d/.", 22},           // the directory named as its own parent
        {SYS_rmdir, "/f", 20},
        {SYS_rmdir, "/kern", 16},          // the root of a mount
        {SYS_unlink, "/kern", 16},
        {SYS_rmdir, "/nothere", 2},
    };
    for (const row& r : rows) EXPECT_EQ(s.call(r.number, sys_path_args{s.str(r.path)}), r.error) << r.path;
    EXPECT_NE(s.fs.node("/d"), nullptr);
    EXPECT_EQ(s.call(SYS_unlink, sys_path_args{s.str("/d/x")}), 0);
    EXPECT_EQ(s.fs.node("/d/x"), nullptr);
    EXPECT_EQ(s.call(SYS_rmdir, sys_path_args{s.str("/d")}), 0);
    EXPECT_EQ(s.fs.node("/d"), nullptr);
}

TEST(vfs_syscalls, chroot_needs_the_superuser_and_moves_an_outside_current_directory) {
    syscall_env s;
    s.fs.mkdir("/jail/in");
    s.fs.mkdir("/other");
    s.set_uid(1000);
    EXPECT_EQ(s.call(SYS_chroot, sys_path_args{s.str("/jail")}), 1);
    s.set_uid(0);
    EXPECT_EQ(s.call(SYS_chroot, sys_path_args{s.str("/f")}), 20);
    ASSERT_EQ(s.call(SYS_chdir, sys_path_args{s.str("/other")}), 0);
    ASSERT_EQ(s.call(SYS_chroot, sys_path_args{s.str("/jail")}), 0);
    vnode* jail = s.env.cwdi.cwdi_rdir;
    ASSERT_NE(jail, nullptr);
    EXPECT_EQ(s.env.cwdi.cwdi_cdir, jail) << "the old directory lay outside";
    // Paths now start at the new root.
    EXPECT_EQ(s.call(SYS_chdir, sys_path_args{s.str("/in")}), 0);
}
}  // namespace

namespace {
// Descriptors over vnodes (and one socket-typed file) for the descriptor forms.
int vnode_file_close(file* fp, proc*) {
    vrele(static_cast<vnode*>(fp->f_data));
    return 0;
}
int no_rw(file*, off_t*, uio*, cred*, int) { return 45; }
int no_ctl(file*, uint32_t, void*, proc*) { return 45; }
int no_poll(file*, int, proc*) { return 0; }
int no_stat(file*, stat*, proc*) { return 45; }
constexpr fileops vnode_file_ops = {
    .fo_read = no_rw, .fo_write = no_rw, .fo_ioctl = no_ctl, .fo_fcntl = no_ctl,
    .fo_poll = no_poll, .fo_stat = no_stat, .fo_close = vnode_file_close,
};

struct with_descriptors : hosted::syscall_env {
    with_descriptors() {
        static bool pools;
        if (!pools) {
            file_init();
            pools = true;
        }
        curproc->p_fd = fdtable_create();
    }
    ~with_descriptors() {
        fdtable_free(curproc);
        curproc->p_fd = nullptr;
    }
    // A descriptor open on the vnode at path with the given mode.
    int open(const std::string& path, int32_t mode = FREAD, int32_t type = DTYPE_VNODE) {
        vnode* vp = vnode_at(path);
        EXPECT_NE(vp, nullptr) << path;
        return descriptor_on(vp, mode, type, &vnode_file_ops);
    }
};

TEST(vfs_syscalls, descriptor_forms) {
    with_descriptors s;
    s.fs.mkdir("/d");
    ASSERT_EQ(s.mount_kernfs(), 0);
    int file_fd = s.open("/f");
    int dir_fd = s.open("/d");
    int kern_fd = s.open("/kern");
    int sock_fd = s.open("/f", FREAD, DTYPE_SOCKET);
    int wronly_fd = s.open("/kern", FWRITE);
    uint32_t buf = s.space(sizeof(statfs));
    struct row { int fd; int error; };
    for (row r : {row{-1, 9}, row{99, 9}, row{sock_fd, 22}})
        EXPECT_EQ(s.call(SYS_fstatfs, sys_fstatfs_args{r.fd, buf}), r.error) << r.fd;
    ASSERT_EQ(s.call(SYS_fstatfs, sys_fstatfs_args{kern_fd, buf}), 0);
    statfs sf;
    memcpy(&sf, hosted::user_memory_ptr(buf, sizeof sf), sizeof sf);
    EXPECT_STREQ(sf.f_fstypename, "kernfs");
    // fchdir: not to a file; to a directory; to a covered directory means the mount's root.
    EXPECT_EQ(s.call(SYS_fchdir, sys_fd_args{file_fd}), 20);
    ASSERT_EQ(s.call(SYS_fchdir, sys_fd_args{dir_fd}), 0);
    EXPECT_EQ(s.env.cwdi.cwdi_cdir, s.fs.node("/d")->vp);
    ASSERT_EQ(s.call(SYS_fchdir, sys_fd_args{kern_fd}), 0);
    EXPECT_EQ(s.env.cwdi.cwdi_cdir->v_tag, VT_KERNFS);
    // fchroot needs the superuser.
    s.set_uid(1000);
    EXPECT_EQ(s.call(SYS_fchroot, sys_fd_args{dir_fd}), 1);
    s.set_uid(0);
    EXPECT_EQ(s.call(SYS_fchroot, sys_fd_args{file_fd}), 20);
    // getdents: a file not open for reading, and a length no transfer has.
    int32_t n = -1;
    EXPECT_EQ(s.call(SYS_getdents, sys_getdents_args{wronly_fd, buf, 256}, &n), 9);
    EXPECT_EQ(s.call(SYS_getdents, sys_getdents_args{kern_fd, buf, 0x80000000u}, &n), 22);
    EXPECT_EQ(s.call(SYS_getdents, sys_getdents_args{sock_fd, buf, 256}, &n), 22);
    ASSERT_EQ(s.call(SYS_chdir, sys_path_args{s.str("/")}), 0);
    // The descriptors' files hold their vnodes until the table goes.
    for (int fd : {file_fd, dir_fd, kern_fd, sock_fd, wronly_fd}) EXPECT_EQ(fd_release(curproc, fd), 0);
}
}  // namespace

namespace {
TEST(vfs_syscalls, revoke_quotactl_and_undelete) {
    syscall_env s;
    ASSERT_EQ(s.mount_kernfs(), 0);
    s.fs.node("/f")->uid = 5;
    s.set_uid(1000);
    EXPECT_EQ(s.call(SYS_revoke, sys_path_args{s.str("/f")}), 1) << "neither owner nor superuser";
    s.set_uid(5);
    EXPECT_EQ(s.call(SYS_revoke, sys_path_args{s.str("/f")}), 0);
    s.set_uid(0);
    EXPECT_EQ(s.call(SYS_revoke, sys_path_args{s.str("/nothere")}), 2);
    // The quota routine of the file system holding the path answers.
    EXPECT_EQ(s.call(SYS_quotactl, sys_quotactl_args{s.str("/kern/hz"), 0, 0, 0}), 45);
    // Undeleting a name that exists, or one that is no whiteout.
    EXPECT_EQ(s.call(SYS_undelete, sys_path_args{s.str("/f")}), 17);
    EXPECT_EQ(s.call(SYS_undelete, sys_path_args{s.str("/nothere")}), 2);
}
}  // namespace

namespace {
TEST(vfs_syscalls, a_new_mount_takes_over_the_directories_on_its_covered_vnode) {
    syscall_env s;
    ASSERT_EQ(s.call(SYS_chdir, sys_path_args{s.str("/kern")}), 0);
    vnode* covered = s.env.cwdi.cwdi_cdir;
    // This process works in the directory; another is confined to it.
    proc* other = hosted::proc_make(7);
    allproc.insert_head(curproc);
    vref(covered);
    vref(covered);
    cwdinfo other_cwdi{covered, covered, 022, 1};
    other->p_cwdi = &other_cwdi;
    int uses = covered->v_usecount();
    ASSERT_EQ(s.mount_kernfs(), 0);
    for (vnode* vp : {s.env.cwdi.cwdi_cdir, other_cwdi.cwdi_cdir, other_cwdi.cwdi_rdir}) {
        EXPECT_EQ(vp->v_tag, VT_KERNFS);
        EXPECT_TRUE(vp->v_flag & VROOT);
    }
    EXPECT_EQ(covered->v_usecount(), uses - 3 + 1) << "three uses moved; the mount holds one";
    ASSERT_EQ(s.call(SYS_chdir, sys_path_args{s.str("/")}), 0);
    vrele(other_cwdi.cwdi_cdir);
    vrele(other_cwdi.cwdi_rdir);
    other->p_cwdi = nullptr;
    proc_list::remove(curproc);
    EXPECT_EQ(s.call(SYS_unmount, sys_unmount_args{s.str("/kern"), 0}), 0);
    EXPECT_EQ(covered->v_usecount(), uses - 3);
}
}  // namespace

namespace {
// An unmount waiting for the syncer lock keeps its path's vnode: a forced unmount of the same
// mount meanwhile is refused instead of freeing the mount under the waiter.
TEST(vfs_syscalls, an_unmount_waiting_for_the_syncer_lock_keeps_its_mount) {
    syscall_env s;
    ASSERT_EQ(s.mount_kernfs(), 0);
    mount* mp = mount_at(s, "/kern");
    ASSERT_NE(mp, nullptr);
    uint32_t path = s.str("/kern");
    ASSERT_EQ(lockmgr(&syncer_lock, LK_EXCLUSIVE, nullptr), 0);
    proc* a = hosted::proc_make(8);
    a->p_cwdi = &s.env.cwdi;
    int result = -1;
    auto f = hosted::proc_spawn(a, [&] { result = s.call(SYS_unmount, sys_unmount_args{path, 0}); });
    hosted::fibers_run();
    ASSERT_EQ(result, -1) << "waits for the syncer lock";
    // A forced unmount now (the syncer lock is ours) finds the waiter's use of the root.
    ASSERT_EQ(vfs_busy(mp, 0, nullptr), 0);
    EXPECT_EQ(dounmount(mp, MNT_FORCE, curproc), 16);
    EXPECT_TRUE(listed(mp));
    EXPECT_TRUE(hosted::fibers_run_to_end());
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(listed(mp));
    (void)f;
    a->p_cwdi = nullptr;
}
}  // namespace

namespace {
TEST(vfs_syscalls, a_raised_security_level_allows_only_downgrades) {
    syscall_env s;
    ASSERT_EQ(s.mount_kernfs(), 0);
    mount* mp = mount_at(s, "/kern");
    securelevel = 2;
    s.fs.mkdir("/other");
    EXPECT_EQ(s.call(SYS_mount, sys_mount_args{s.str("kernfs"), s.str("/other"), 0, 0}), 1);
    EXPECT_EQ(s.call(SYS_mount, sys_mount_args{s.str("kernfs"), s.str("/kern"),
                                               int(MNT_UPDATE | MNT_NOEXEC), 0}), 1);
    // The downgrade form carries MNT_RELOAD, which a writable mount refuses before the level
    // is looked at.
    int downgrade = int(mp->mnt_flag | MNT_RDONLY | MNT_RELOAD | MNT_FORCE | MNT_UPDATE);
    EXPECT_EQ(s.call(SYS_mount, sys_mount_args{s.str("kernfs"), s.str("/kern"), downgrade, 0}), 45);
    securelevel = -1;
    EXPECT_FALSE(mp->mnt_flag & (MNT_UPDATE | MNT_RELOAD | MNT_FORCE | MNT_RDONLY));
}
}  // namespace

namespace {
// kernfs's "rootdev" is the root device's own vnode, which lies on no mount. The calls that
// go from a looked-up vnode to its mount followed a null pointer there (statfs faulted the
// kernel for any user); now they refuse it with 22, and unmount asks for the superuser
// first, as it does for a mount of somebody else.
TEST(vfs_syscalls, calls_that_follow_a_vnode_to_its_mount_refuse_a_vnode_without_one) {
    syscall_env s;
    ASSERT_EQ(s.mount_kernfs(), 0);
    hosted::fake_disk disk;
    const dev_t saved = root_device_number;
    root_device_number = disk.dev;
    ASSERT_EQ(s.vnode_at("/kern/rootdev"), disk.vp);
    vrele(disk.vp);
    ASSERT_EQ(disk.vp->v_mount, nullptr);
    const uint32_t path = s.str("/kern/rootdev");
    const uint32_t buf = s.space(sizeof(statfs));
    memset(hosted::user_memory_ptr(buf, sizeof(statfs)), 0xee, sizeof(statfs));
    struct row { const char* call; uid_t uid; std::function<int()> make; int want; };
    const row rows[] = {
        {"statfs", 1000, [&] { return s.call(SYS_statfs, sys_statfs_args{path, buf}); }, 22},
        {"quotactl", 1000, [&] { return s.call(SYS_quotactl, sys_quotactl_args{path, 0, 0, 0}); }, 22},
        {"unmount", 1000, [&] { return s.call(SYS_unmount, sys_unmount_args{path, 0}); }, 1},
        {"unmount", 0, [&] { return s.call(SYS_unmount, sys_unmount_args{path, int(MNT_FORCE)}); }, 22},
        {"getfh", 0, [&] { return s.call(SYS_getfh, sys_getfh_args{path, buf}); }, 22},
        {"mount update", 0, [&] {
             return s.call(SYS_mount, sys_mount_args{s.str("kernfs"), path, int(MNT_UPDATE), 0}); }, 22},
    };
    for (const row& r : rows) {
        s.set_uid(r.uid);
        EXPECT_EQ(r.make(), r.want) << r.call << " as uid " << r.uid;
    }
    s.set_uid(0);
    EXPECT_EQ(hosted::user_memory_ptr(buf, 1)[0], 0xee) << "nothing copied out";
    EXPECT_EQ(disk.vp->v_usecount(), 1) << "every call released the vnode";
    root_device_number = saved;
}
}  // namespace
