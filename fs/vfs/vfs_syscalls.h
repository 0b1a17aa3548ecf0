// The name-space system calls: mounting, unmounting and syncing file systems, their
// statistics, the current and root directories, creating, linking, renaming and removing
// names, reading directories, the creation mask and revocation.
//
// Rules:
// - Every handler runs in the calling process at level 0 and may sleep.
// - Every path through a handler releases exactly the vnode references and locks its look-ups
//   and getvnode gave it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/types.h"
#include "core/util.h"

struct file;
struct filedesc;
struct nameidata;
struct proc;
struct vnode;

// Argument records, one word per argument (user addresses as 32-bit words).
struct sys_mount_args { uint32_t type; uint32_t path; int32_t flags; uint32_t data; };
struct sys_unmount_args { uint32_t path; int32_t flags; };
struct sys_quotactl_args { uint32_t path; int32_t cmd; int32_t uid; uint32_t arg; };
struct sys_statfs_args { uint32_t path; uint32_t buf; };
struct sys_fstatfs_args { int32_t fd; uint32_t buf; };
struct sys_getfsstat_args { uint32_t buf; int32_t bufsize; int32_t flags; };
struct sys_fd_args { int32_t fd; };                    // fchdir, fchroot
struct sys_path_args { uint32_t path; };               // chdir, chroot, unlink, rmdir, ...
struct sys_mknod_args { uint32_t path; int32_t mode; uint32_t dev; };
struct sys_path_mode_args { uint32_t path; int32_t mode; };   // mkfifo, mkdir
struct sys_two_paths_args { uint32_t from; uint32_t to; };    // link, symlink, rename
struct sys_getdents_args { int32_t fd; uint32_t buf; uint32_t count; };
struct sys_umask_args { int32_t newmask; };
// The calls on open files and attributes. 64-bit arguments follow a pad word.
struct sys_open_args { uint32_t path; int32_t flags; int32_t mode; };
struct sys_getfh_args { uint32_t path; uint32_t fhp; };
struct sys_fhopen_args { uint32_t fhp; int32_t flags; };
struct sys_fhstat_args { uint32_t fhp; uint32_t buf; };             // fhstat, fhstatfs
struct sys_lseek_args { int32_t fd; int32_t pad; off_t offset; int32_t whence; };
struct sys_preadv_args { int32_t fd; uint32_t iovp; int32_t iovcnt; int32_t pad; off_t offset; };
struct sys_access_args { uint32_t path; int32_t mode; };
struct sys_stat_args { uint32_t path; uint32_t ub; };
struct sys_pathconf_args { uint32_t path; int32_t name; };
struct sys_readlink_args { uint32_t path; uint32_t buf; uint32_t count; };
struct sys_path_word_args { uint32_t path; uint32_t value; };  // chflags, chmod, utimes
struct sys_fd_word_args { int32_t fd; uint32_t value; };       // fchflags, fchmod, futimes
struct sys_chown_args { uint32_t path; uid_t uid; gid_t gid; };
struct sys_fchown_args { int32_t fd; uid_t uid; gid_t gid; };
struct sys_truncate_args { uint32_t path; int32_t pad; off_t length; };
struct sys_ftruncate_args { int32_t fd; int32_t pad; off_t length; };
static_assert(size_is<sys_lseek_args, 20>() && offsetof(sys_lseek_args, offset) == 8);
static_assert(size_is<sys_preadv_args, 24>() && offsetof(sys_preadv_args, offset) == 16);
static_assert(size_is<sys_truncate_args, 16>() && size_is<sys_ftruncate_args, 16>());

int sys_mount(proc* p, const sys_mount_args* uap, int32_t* retval);
int sys_unmount(proc* p, const sys_unmount_args* uap, int32_t* retval);
int sys_sync(proc* p, const void* args, int32_t* retval);
int sys_quotactl(proc* p, const sys_quotactl_args* uap, int32_t* retval);
int sys_statfs(proc* p, const sys_statfs_args* uap, int32_t* retval);
int sys_fstatfs(proc* p, const sys_fstatfs_args* uap, int32_t* retval);
int sys_getfsstat(proc* p, const sys_getfsstat_args* uap, int32_t* retval);
int sys_fchdir(proc* p, const sys_fd_args* uap, int32_t* retval);
int sys_fchroot(proc* p, const sys_fd_args* uap, int32_t* retval);
int sys_chdir(proc* p, const sys_path_args* uap, int32_t* retval);
int sys_chroot(proc* p, const sys_path_args* uap, int32_t* retval);
int sys_mknod(proc* p, const sys_mknod_args* uap, int32_t* retval);
int sys_mkfifo(proc* p, const sys_path_mode_args* uap, int32_t* retval);
int sys_link(proc* p, const sys_two_paths_args* uap, int32_t* retval);
int sys_symlink(proc* p, const sys_two_paths_args* uap, int32_t* retval);
int sys_undelete(proc* p, const sys_path_args* uap, int32_t* retval);
int sys_unlink(proc* p, const sys_path_args* uap, int32_t* retval);
int sys_rename(proc* p, const sys_two_paths_args* uap, int32_t* retval);
int sys_posix_rename(proc* p, const sys_two_paths_args* uap, int32_t* retval);
int sys_mkdir(proc* p, const sys_path_mode_args* uap, int32_t* retval);
int sys_rmdir(proc* p, const sys_path_args* uap, int32_t* retval);
int sys_getdents(proc* p, const sys_getdents_args* uap, int32_t* retval);
int sys_umask(proc* p, const sys_umask_args* uap, int32_t* retval);
int sys_revoke(proc* p, const sys_path_args* uap, int32_t* retval);

int sys_open(proc* p, const sys_open_args* uap, int32_t* retval);
int sys_getfh(proc* p, const sys_getfh_args* uap, int32_t* retval);
int sys_fhopen(proc* p, const sys_fhopen_args* uap, int32_t* retval);
int sys_fhstat(proc* p, const sys_fhstat_args* uap, int32_t* retval);
int sys_fhstatfs(proc* p, const sys_fhstat_args* uap, int32_t* retval);
int sys_lseek(proc* p, const sys_lseek_args* uap, int32_t* retval);
int sys_preadv(proc* p, const sys_preadv_args* uap, int32_t* retval);
int sys_pwritev(proc* p, const sys_preadv_args* uap, int32_t* retval);
int sys_access(proc* p, const sys_access_args* uap, int32_t* retval);
int sys_stat(proc* p, const sys_stat_args* uap, int32_t* retval);
int sys_lstat(proc* p, const sys_stat_args* uap, int32_t* retval);
int sys_pathconf(proc* p, const sys_pathconf_args* uap, int32_t* retval);
int sys_readlink(proc* p, const sys_readlink_args* uap, int32_t* retval);
int sys_chflags(proc* p, const sys_path_word_args* uap, int32_t* retval);
int sys_lchflags(proc* p, const sys_path_word_args* uap, int32_t* retval);
int sys_fchflags(proc* p, const sys_fd_word_args* uap, int32_t* retval);
int sys_chmod(proc* p, const sys_path_word_args* uap, int32_t* retval);
int sys_lchmod(proc* p, const sys_path_word_args* uap, int32_t* retval);
int sys_fchmod(proc* p, const sys_fd_word_args* uap, int32_t* retval);
int sys_chown(proc* p, const sys_chown_args* uap, int32_t* retval);
int sys_lchown(proc* p, const sys_chown_args* uap, int32_t* retval);
int sys_fchown(proc* p, const sys_fchown_args* uap, int32_t* retval);
int sys_posix_chown(proc* p, const sys_chown_args* uap, int32_t* retval);
int sys_posix_lchown(proc* p, const sys_chown_args* uap, int32_t* retval);
int sys_posix_fchown(proc* p, const sys_fchown_args* uap, int32_t* retval);
int sys_utimes(proc* p, const sys_path_word_args* uap, int32_t* retval);
int sys_lutimes(proc* p, const sys_path_word_args* uap, int32_t* retval);
int sys_futimes(proc* p, const sys_fd_word_args* uap, int32_t* retval);
int sys_truncate(proc* p, const sys_truncate_args* uap, int32_t* retval);
int sys_ftruncate(proc* p, const sys_ftruncate_args* uap, int32_t* retval);
int sys_fsync(proc* p, const sys_fd_args* uap, int32_t* retval);
int sys_fdatasync(proc* p, const sys_fd_args* uap, int32_t* retval);

// The open vnode file of a descriptor, with a use taken (the caller releases it with
// file_unuse): 9 for an empty descriptor or a revoked device, 22 for a file of another kind.
[[nodiscard]] int getvnode(filedesc* fdp, int fd, file** fpp);
// Looks up a directory (FOLLOW, LOCKLEAF) with search permission; on success ni_vp holds a
// reference, unlocked. 20 for a non-directory.
[[nodiscard]] int change_dir(nameidata* ndp, proc* p);
// Moves every process whose current or root directory is the covered vnode, and the system
// root, onto the root of the file system just mounted on it.
void checkdirs(vnode* olddp);
// The rename calls' work: with `retain`, a rename between two links of one file does nothing.
[[nodiscard]] int rename_files(uint32_t from, uint32_t to, proc* p, int retain);

