// The native system-call table: 512 entries, the provided calls by number and sys_nosys
// everywhere else. A call whose handler is not built yet holds sys_nosys with its real
// argument count and size, so that its arguments are checked and copied as they will be.
//
// Rules:
// - The table is constant data, built at compile time from the list below; a number out of
//   range or listed twice fails the build.
#include "core/sysent.h"

#include "arch/i386/gdt.h"
#include "arch/i386/sig_machdep.h"
#include "core/cred.h"
#include "core/exec.h"
#include "core/filedesc.h"
#include "core/kern_exit.h"
#include "core/kern_acct.h"
#include "core/kern_fork.h"
#include "core/kern_prof.h"
#include "core/kern_sig.h"
#include "core/param.h"
#include "core/proc_deps.h"
#include "core/resource.h"
#include "core/select.h"
#include "core/signal.h"
#include "core/sys_process.h"
#include "core/sysctl.h"
#include "core/time.h"
#include "fs/vfs/vfs_syscalls.h"
#include "net/uipc_syscalls.h"
#include "vm/uvm_mmap.h"
#include "vm/uvm_swap.h"

int sys_nosys(proc* p, const void*, int32_t*) {
    proc_signal(p, SIGSYS, 1);
    return ENOSYS;
}

// Never defined: reached only when the list below is wrong, which fails the constant
// evaluation of the table.
void sysent_bad_row();

namespace {

struct sysent_row {
    int number;
    sysent entry;
};

// Argument words, argument bytes, flags, handler.
constexpr sysent_row provided[] = {
    {SYS_exit, {1, 4, 0, sy_typed<sys_exit>}},
    {SYS_fork, {0, 0, 0, sys_fork}},
    {SYS_read, {3, 12, 0, sy_typed<sys_read>}},
    {SYS_write, {3, 12, 0, sy_typed<sys_write>}},
    {SYS_open, {3, 12, 0, sy_typed<sys_open>}},
    {SYS_close, {1, 4, 0, sy_typed<sys_close>}},
    {SYS_wait4, {4, 16, 0, sy_typed<sys_wait4>}},
    {SYS_link, {2, 8, 0, sy_typed<sys_link>}},
    {SYS_unlink, {1, 4, 0, sy_typed<sys_unlink>}},
    {SYS_chdir, {1, 4, 0, sy_typed<sys_chdir>}},
    {SYS_fchdir, {1, 4, 0, sy_typed<sys_fchdir>}},
    {SYS_mknod, {3, 12, 0, sy_typed<sys_mknod>}},
    {SYS_chmod, {2, 8, 0, sy_typed<sys_chmod>}},
    {SYS_chown, {3, 12, 0, sy_typed<sys_chown>}},
    {SYS_brk, {1, 4, 0, sy_typed<sys_brk>}},
    {SYS_getfsstat, {3, 12, 0, sy_typed<sys_getfsstat>}},
    {SYS_getpid, {0, 0, 1, sys_getpid}},
    {SYS_mount, {4, 16, 0, sy_typed<sys_mount>}},
    {SYS_unmount, {2, 8, 0, sy_typed<sys_unmount>}},
    {SYS_setuid, {1, 4, 0, sy_typed<sys_setuid>}},
    {SYS_getuid, {0, 0, 0, sys_getuid}},
    {SYS_geteuid, {0, 0, 0, sys_geteuid}},
    {SYS_ptrace, {4, 16, 0, sy_typed<sys_ptrace>}},
    {SYS_recvmsg, {3, 12, 0, sy_typed<sys_recvmsg>}},
    {SYS_sendmsg, {3, 12, 0, sy_typed<sys_sendmsg>}},
    {SYS_recvfrom, {6, 24, 0, sy_typed<sys_recvfrom>}},
    {SYS_accept, {3, 12, 0, sy_typed<sys_accept>}},
    {SYS_getpeername, {3, 12, 0, sy_typed<sys_getpeername>}},
    {SYS_getsockname, {3, 12, 0, sy_typed<sys_getsockname>}},
    {SYS_access, {2, 8, 0, sy_typed<sys_access>}},
    {SYS_chflags, {2, 8, 0, sy_typed<sys_chflags>}},
    {SYS_fchflags, {2, 8, 0, sy_typed<sys_fchflags>}},
    {SYS_sync, {0, 0, 0, sys_sync}},
    {SYS_kill, {2, 8, 0, sy_typed<sys_kill>}},
    {SYS_getppid, {0, 0, 0, sys_getppid}},
    {SYS_dup, {1, 4, 0, sy_typed<sys_dup>}},
    {SYS_pipe, {0, 0, 0, sys_pipe}},
    {SYS_getegid, {0, 0, 0, sys_getegid}},
    {SYS_profil, {4, 16, 0, sy_typed<sys_profil>}},
    {SYS_getgid, {0, 0, 0, sys_getgid}},
    {SYS_getlogin, {2, 8, 0, sy_typed<sys_getlogin>}},
    {SYS_setlogin, {1, 4, 0, sy_typed<sys_setlogin>}},
    {SYS_acct, {1, 4, 0, sy_typed<sys_acct>}},
    {SYS_ioctl, {3, 12, 0, sy_typed<sys_ioctl>}},
    {SYS_revoke, {1, 4, 0, sy_typed<sys_revoke>}},
    {SYS_symlink, {2, 8, 0, sy_typed<sys_symlink>}},
    {SYS_readlink, {3, 12, 0, sy_typed<sys_readlink>}},
    {SYS_execve, {3, 12, 0, sy_typed<sys_execve>}},
    {SYS_umask, {1, 4, 0, sy_typed<sys_umask>}},
    {SYS_chroot, {1, 4, 0, sy_typed<sys_chroot>}},
    {SYS_vfork_copy, {0, 0, 0, sys_vfork_copy}},
    {SYS_sbrk, {1, 4, 0, sys_sbrk}},
    {SYS_unimplemented_70, {1, 4, 0, sys_unimplemented_70}},
    {SYS_einval_72, {1, 4, 0, sys_einval_72}},
    {SYS_munmap, {2, 8, 0, sy_typed<sys_munmap>}},
    {SYS_mprotect, {3, 12, 0, sy_typed<sys_mprotect>}},
    {SYS_madvise, {3, 12, 0, sy_typed<sys_madvise>}},
    {SYS_mincore, {3, 12, 0, sy_typed<sys_mincore>}},
    {SYS_getgroups, {2, 8, 0, sy_typed<sys_getgroups>}},
    {SYS_setgroups, {2, 8, 0, sy_typed<sys_setgroups>}},
    {SYS_getpgrp, {0, 0, 0, sys_getpgrp}},
    {SYS_setpgid, {2, 8, 0, sy_typed<sys_setpgid>}},
    {SYS_setitimer, {3, 12, 0, sys_nosys}},
    {SYS_getitimer, {2, 8, 0, sys_nosys}},
    {SYS_dup2, {2, 8, 0, sy_typed<sys_dup2>}},
    {SYS_fcntl, {3, 12, 0, sy_typed<sys_fcntl>}},
    {SYS_select, {5, 20, 0, sy_typed<sys_select>}},
    {SYS_fsync, {1, 4, 0, sy_typed<sys_fsync>}},
    {SYS_setpriority, {3, 12, 0, sy_typed<sys_setpriority>}},
    {SYS_socket, {3, 12, 0, sy_typed<sys_socket>}},
    {SYS_connect, {3, 12, 0, sy_typed<sys_connect>}},
    {SYS_getpriority, {2, 8, 0, sy_typed<sys_getpriority>}},
    {SYS_bind, {3, 12, 0, sy_typed<sys_bind>}},
    {SYS_setsockopt, {5, 20, 0, sy_typed<sys_setsockopt>}},
    {SYS_listen, {2, 8, 0, sy_typed<sys_listen>}},
    {SYS_gettimeofday, {2, 8, 0, sy_typed<sys_gettimeofday>}},
    {SYS_getrusage, {2, 8, 0, sy_typed<sys_getrusage>}},
    {SYS_getsockopt, {5, 20, 0, sy_typed<sys_getsockopt>}},
    {SYS_readv, {3, 12, 0, sy_typed<sys_readv>}},
    {SYS_writev, {3, 12, 0, sy_typed<sys_writev>}},
    {SYS_settimeofday, {2, 8, 0, sys_nosys}},
    {SYS_fchown, {3, 12, 0, sy_typed<sys_fchown>}},
    {SYS_fchmod, {2, 8, 0, sy_typed<sys_fchmod>}},
    {SYS_setreuid, {2, 8, 0, sy_typed<sys_setreuid>}},
    {SYS_setregid, {2, 8, 0, sy_typed<sys_setregid>}},
    {SYS_rename, {2, 8, 0, sy_typed<sys_rename>}},
    {SYS_flock, {2, 8, 0, sy_typed<sys_flock>}},
    {SYS_mkfifo, {2, 8, 0, sy_typed<sys_mkfifo>}},
    {SYS_sendto, {6, 24, 0, sy_typed<sys_sendto>}},
    {SYS_shutdown, {2, 8, 0, sy_typed<sys_shutdown>}},
    {SYS_socketpair, {4, 16, 0, sy_typed<sys_socketpair>}},
    {SYS_mkdir, {2, 8, 0, sy_typed<sys_mkdir>}},
    {SYS_rmdir, {1, 4, 0, sy_typed<sys_rmdir>}},
    {SYS_utimes, {2, 8, 0, sy_typed<sys_utimes>}},
    {SYS_adjtime, {2, 8, 0, sys_nosys}},
    {SYS_setsid, {0, 0, 0, sys_setsid}},
    {SYS_quotactl, {4, 16, 0, sy_typed<sys_quotactl>}},
    {SYS_statfs, {2, 8, 0, sy_typed<sys_statfs>}},
    {SYS_fstatfs, {2, 8, 0, sy_typed<sys_fstatfs>}},
    {SYS_getfh, {2, 8, 0, sy_typed<sys_getfh>}},
    {SYS_arch_control, {2, 8, 0, sys_arch_control}},
    {SYS_pread, {5, 24, 0, sy_typed<sys_pread>}},
    {SYS_pwrite, {5, 24, 0, sy_typed<sys_pwrite>}},
    {SYS_ntp_gettime, {1, 4, 0, sys_nosys}},
    {SYS_setgid, {1, 4, 0, sy_typed<sys_setgid>}},
    {SYS_setegid, {1, 4, 0, sy_typed<sys_setegid>}},
    {SYS_seteuid, {1, 4, 0, sy_typed<sys_seteuid>}},
    {SYS_pathconf, {2, 8, 0, sy_typed<sys_pathconf>}},
    {SYS_fpathconf, {2, 8, 0, sy_typed<sys_fpathconf>}},
    {SYS_getrlimit, {2, 8, 0, sy_typed<sys_getrlimit>}},
    {SYS_setrlimit, {2, 8, 0, sy_typed<sys_setrlimit>}},
    {SYS_mmap, {7, 32, 0, sy_typed<sys_mmap>}},
    {SYS_lseek, {4, 20, 0, sy_typed<sys_lseek>}},
    {SYS_truncate, {3, 16, 0, sy_typed<sys_truncate>}},
    {SYS_ftruncate, {3, 16, 0, sy_typed<sys_ftruncate>}},
    {SYS_sysctl, {6, 24, 0, sy_typed<sys_sysctl>}},
    {SYS_mlock, {2, 8, 0, sy_typed<sys_mlock>}},
    {SYS_munlock, {2, 8, 0, sy_typed<sys_munlock>}},
    {SYS_undelete, {1, 4, 0, sy_typed<sys_undelete>}},
    {SYS_futimes, {2, 8, 0, sy_typed<sys_futimes>}},
    {SYS_getpgid, {1, 4, 0, sy_typed<sys_getpgid>}},
    {SYS_reboot, {2, 8, 0, sys_nosys}},
    {SYS_poll, {3, 12, 0, sy_typed<sys_poll>}},
    {SYS_clock_gettime, {2, 8, 0, sy_typed<sys_clock_gettime>}},
    {SYS_clock_settime, {2, 8, 0, sys_nosys}},
    {SYS_clock_getres, {2, 8, 0, sys_nosys}},
    {SYS_nanosleep, {2, 8, 0, sys_nosys}},
    {SYS_fdatasync, {1, 4, 0, sy_typed<sys_fdatasync>}},
    {SYS_mlockall, {1, 4, 0, sy_typed<sys_mlockall>}},
    {SYS_munlockall, {0, 0, 0, sys_munlockall}},
    {SYS_posix_rename, {2, 8, 0, sy_typed<sys_posix_rename>}},
    {SYS_swapctl, {3, 12, 0, sy_typed<sys_swapctl>}},
    {SYS_getdents, {3, 12, 0, sy_typed<sys_getdents>}},
    {SYS_minherit, {3, 12, 0, sy_typed<sys_minherit>}},
    {SYS_lchmod, {2, 8, 0, sy_typed<sys_lchmod>}},
    {SYS_lchown, {3, 12, 0, sy_typed<sys_lchown>}},
    {SYS_lutimes, {2, 8, 0, sy_typed<sys_lutimes>}},
    {SYS_msync, {3, 12, 0, sy_typed<sys_msync>}},
    {SYS_stat, {2, 8, 0, sy_typed<sys_stat>}},
    {SYS_fstat, {2, 8, 0, sy_typed<sys_fstat>}},
    {SYS_lstat, {2, 8, 0, sy_typed<sys_lstat>}},
    {SYS_sigaltstack, {2, 8, 0, sy_typed<sys_sigaltstack>}},
    {SYS_vfork, {0, 0, 0, sys_vfork}},
    {SYS_posix_chown, {3, 12, 0, sy_typed<sys_posix_chown>}},
    {SYS_posix_fchown, {3, 12, 0, sy_typed<sys_posix_fchown>}},
    {SYS_posix_lchown, {3, 12, 0, sy_typed<sys_posix_lchown>}},
    {SYS_getsid, {1, 4, 0, sy_typed<sys_getsid>}},
    {SYS_clone, {2, 8, 0, sy_typed<sys_clone>}},
    {SYS_preadv, {5, 24, 0, sy_typed<sys_preadv>}},
    {SYS_pwritev, {5, 24, 0, sy_typed<sys_pwritev>}},
    {SYS_sigaction, {3, 12, 0, sy_typed<sys_sigaction>}},
    {SYS_sigpending, {1, 4, 0, sy_typed<sys_sigpending>}},
    {SYS_sigprocmask, {3, 12, 0, sy_typed<sys_sigprocmask>}},
    {SYS_sigsuspend, {1, 4, 0, sy_typed<sys_sigsuspend>}},
    {SYS_sigreturn, {1, 4, 0, sy_typed<sys_sigreturn>}},
    {SYS_getcwd, {2, 8, 0, sys_nosys}},
    {SYS_fchroot, {1, 4, 0, sy_typed<sys_fchroot>}},
    {SYS_fhopen, {2, 8, 0, sy_typed<sys_fhopen>}},
    {SYS_fhstat, {2, 8, 0, sy_typed<sys_fhstat>}},
    {SYS_fhstatfs, {2, 8, 0, sy_typed<sys_fhstatfs>}},
    {SYS_lchflags, {2, 8, 0, sy_typed<sys_lchflags>}},
    {SYS_issetugid, {0, 0, 0, sys_issetugid}},
    {SYS_unimplemented_306, {3, 12, 0, sys_nosys}},
};
static_assert(array_count(provided) == SYSCALLS_PROVIDED);

// A 64-bit argument adds one word: the padding word before it is counted as an argument.
consteval bool sysent_row_sane(const sysent& e) {
    return e.sy_narg >= 0 && (e.sy_argsize == 4 * e.sy_narg || e.sy_argsize == 4 * e.sy_narg + 4) &&
           e.sy_argsize <= int(SYSCALL_ARGS_MAX);
}

consteval sysent_table sysent_build() {
    sysent_table t{};
    bool seen[SYS_MAXSYSCALL] = {};
    for (auto& e : t.ent) e = {0, 0, 0, sys_nosys};
    for (const sysent_row& r : provided) {
        if (r.number <= 0 || r.number >= SYS_MAXSYSCALL || seen[r.number] || !sysent_row_sane(r.entry))
            sysent_bad_row();
        seen[r.number] = true;
        t.ent[r.number] = r.entry;
    }
    return t;
}

}  // namespace

constinit const sysent_table sysent_native = sysent_build();
