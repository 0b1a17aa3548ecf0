// System-call numbers: the value in eax when a program enters the kernel through
// software interrupt 0x80 or the call gate. Shared by the kernel and user programs.
//
// The number is taken modulo SYS_MAXSYSCALL. SYS_syscall and SYS___syscall are the indirect
// forms: the real number is the first argument word (a 64-bit argument for SYS___syscall).
#pragma once

// Hosted builds drop the host's macros of the same names (its numbers differ).
#ifdef MIRAST_HOSTED
#undef SYS_syscall
#undef SYS_exit
#undef SYS_fork
#undef SYS_read
#undef SYS_write
#undef SYS_open
#undef SYS_close
#undef SYS_wait4
#undef SYS_link
#undef SYS_unlink
#undef SYS_chdir
#undef SYS_fchdir
#undef SYS_mknod
#undef SYS_chmod
#undef SYS_chown
#undef SYS_brk
#undef SYS_getfsstat
#undef SYS_getpid
#undef SYS_mount
#undef SYS_unmount
#undef SYS_setuid
#undef SYS_getuid
#undef SYS_geteuid
#undef SYS_ptrace
#undef SYS_recvmsg
#undef SYS_sendmsg
#undef SYS_recvfrom
#undef SYS_accept
#undef SYS_getpeername
#undef SYS_getsockname
#undef SYS_access
#undef SYS_chflags
#undef SYS_fchflags
#undef SYS_sync
#undef SYS_kill
#undef SYS_getppid
#undef SYS_dup
#undef SYS_pipe
#undef SYS_getegid
#undef SYS_profil
#undef SYS_getgid
#undef SYS_getlogin
#undef SYS_setlogin
#undef SYS_acct
#undef SYS_ioctl
#undef SYS_revoke
#undef SYS_symlink
#undef SYS_readlink
#undef SYS_execve
#undef SYS_umask
#undef SYS_chroot
#undef SYS_vfork_copy
#undef SYS_sbrk
#undef SYS_unimplemented_70
#undef SYS_einval_72
#undef SYS_munmap
#undef SYS_mprotect
#undef SYS_madvise
#undef SYS_mincore
#undef SYS_getgroups
#undef SYS_setgroups
#undef SYS_getpgrp
#undef SYS_setpgid
#undef SYS_setitimer
#undef SYS_getitimer
#undef SYS_dup2
#undef SYS_fcntl
#undef SYS_select
#undef SYS_fsync
#undef SYS_setpriority
#undef SYS_socket
#undef SYS_connect
#undef SYS_getpriority
#undef SYS_bind
#undef SYS_setsockopt
#undef SYS_listen
#undef SYS_gettimeofday
#undef SYS_getrusage
#undef SYS_getsockopt
#undef SYS_readv
#undef SYS_writev
#undef SYS_settimeofday
#undef SYS_fchown
#undef SYS_fchmod
#undef SYS_setreuid
#undef SYS_setregid
#undef SYS_rename
#undef SYS_flock
#undef SYS_mkfifo
#undef SYS_sendto
#undef SYS_shutdown
#undef SYS_socketpair
#undef SYS_mkdir
#undef SYS_rmdir
#undef SYS_utimes
#undef SYS_adjtime
#undef SYS_setsid
#undef SYS_quotactl
#undef SYS_statfs
#undef SYS_fstatfs
#undef SYS_getfh
#undef SYS_arch_control
#undef SYS_pread
#undef SYS_pwrite
#undef SYS_ntp_gettime
#undef SYS_setgid
#undef SYS_setegid
#undef SYS_seteuid
#undef SYS_pathconf
#undef SYS_fpathconf
#undef SYS_getrlimit
#undef SYS_setrlimit
#undef SYS_mmap
#undef SYS___syscall
#undef SYS_lseek
#undef SYS_truncate
#undef SYS_ftruncate
#undef SYS_sysctl
#undef SYS_mlock
#undef SYS_munlock
#undef SYS_undelete
#undef SYS_futimes
#undef SYS_getpgid
#undef SYS_reboot
#undef SYS_poll
#undef SYS_clock_gettime
#undef SYS_clock_settime
#undef SYS_clock_getres
#undef SYS_nanosleep
#undef SYS_fdatasync
#undef SYS_mlockall
#undef SYS_munlockall
#undef SYS_posix_rename
#undef SYS_swapctl
#undef SYS_getdents
#undef SYS_minherit
#undef SYS_lchmod
#undef SYS_lchown
#undef SYS_lutimes
#undef SYS_msync
#undef SYS_stat
#undef SYS_fstat
#undef SYS_lstat
#undef SYS_sigaltstack
#undef SYS_vfork
#undef SYS_posix_chown
#undef SYS_posix_fchown
#undef SYS_posix_lchown
#undef SYS_getsid
#undef SYS_clone
#undef SYS_preadv
#undef SYS_pwritev
#undef SYS_sigaction
#undef SYS_sigpending
#undef SYS_sigprocmask
#undef SYS_sigsuspend
#undef SYS_sigreturn
#undef SYS_getcwd
#undef SYS_fchroot
#undef SYS_fhopen
#undef SYS_fhstat
#undef SYS_fhstatfs
#undef SYS_lchflags
#undef SYS_issetugid
#undef SYS_unimplemented_306
#undef SYS_MAXSYSCALL
#endif

enum : int {
    SYS_syscall = 0,
    SYS_exit = 1,
    SYS_fork = 2,
    SYS_read = 3,
    SYS_write = 4,
    SYS_open = 5,
    SYS_close = 6,
    SYS_wait4 = 7,
    SYS_link = 9,
    SYS_unlink = 10,
    SYS_chdir = 12,
    SYS_fchdir = 13,
    SYS_mknod = 14,
    SYS_chmod = 15,
    SYS_chown = 16,
    SYS_brk = 17,
    SYS_getfsstat = 18,
    SYS_getpid = 20,
    SYS_mount = 21,
    SYS_unmount = 22,
    SYS_setuid = 23,
    SYS_getuid = 24,
    SYS_geteuid = 25,
    SYS_ptrace = 26,
    SYS_recvmsg = 27,
    SYS_sendmsg = 28,
    SYS_recvfrom = 29,
    SYS_accept = 30,
    SYS_getpeername = 31,
    SYS_getsockname = 32,
    SYS_access = 33,
    SYS_chflags = 34,
    SYS_fchflags = 35,
    SYS_sync = 36,
    SYS_kill = 37,
    SYS_getppid = 39,
    SYS_dup = 41,
    SYS_pipe = 42,
    SYS_getegid = 43,
    SYS_profil = 44,
    SYS_getgid = 47,
    SYS_getlogin = 49,
    SYS_setlogin = 50,
    SYS_acct = 51,
    SYS_ioctl = 54,
    SYS_revoke = 56,
    SYS_symlink = 57,
    SYS_readlink = 58,
    SYS_execve = 59,
    SYS_umask = 60,
    SYS_chroot = 61,
    SYS_vfork_copy = 66,
    SYS_sbrk = 69,
    SYS_unimplemented_70 = 70,
    SYS_einval_72 = 72,
    SYS_munmap = 73,
    SYS_mprotect = 74,
    SYS_madvise = 75,
    SYS_mincore = 78,
    SYS_getgroups = 79,
    SYS_setgroups = 80,
    SYS_getpgrp = 81,
    SYS_setpgid = 82,
    SYS_setitimer = 83,
    SYS_getitimer = 86,
    SYS_dup2 = 90,
    SYS_fcntl = 92,
    SYS_select = 93,
    SYS_fsync = 95,
    SYS_setpriority = 96,
    SYS_socket = 97,
    SYS_connect = 98,
    SYS_getpriority = 100,
    SYS_bind = 104,
    SYS_setsockopt = 105,
    SYS_listen = 106,
    SYS_gettimeofday = 116,
    SYS_getrusage = 117,
    SYS_getsockopt = 118,
    SYS_readv = 120,
    SYS_writev = 121,
    SYS_settimeofday = 122,
    SYS_fchown = 123,
    SYS_fchmod = 124,
    SYS_setreuid = 126,
    SYS_setregid = 127,
    SYS_rename = 128,
    SYS_flock = 131,
    SYS_mkfifo = 132,
    SYS_sendto = 133,
    SYS_shutdown = 134,
    SYS_socketpair = 135,
    SYS_mkdir = 136,
    SYS_rmdir = 137,
    SYS_utimes = 138,
    SYS_adjtime = 140,
    SYS_setsid = 147,
    SYS_quotactl = 148,
    SYS_statfs = 157,
    SYS_fstatfs = 158,
    SYS_getfh = 161,
    SYS_arch_control = 165,
    SYS_pread = 173,
    SYS_pwrite = 174,
    SYS_ntp_gettime = 175,
    SYS_setgid = 181,
    SYS_setegid = 182,
    SYS_seteuid = 183,
    SYS_pathconf = 191,
    SYS_fpathconf = 192,
    SYS_getrlimit = 194,
    SYS_setrlimit = 195,
    SYS_mmap = 197,
    SYS___syscall = 198,
    SYS_lseek = 199,
    SYS_truncate = 200,
    SYS_ftruncate = 201,
    SYS_sysctl = 202,
    SYS_mlock = 203,
    SYS_munlock = 204,
    SYS_undelete = 205,
    SYS_futimes = 206,
    SYS_getpgid = 207,
    SYS_reboot = 208,
    SYS_poll = 209,
    SYS_clock_gettime = 232,
    SYS_clock_settime = 233,
    SYS_clock_getres = 234,
    SYS_nanosleep = 240,
    SYS_fdatasync = 241,
    SYS_mlockall = 242,
    SYS_munlockall = 243,
    SYS_posix_rename = 270,
    SYS_swapctl = 271,
    SYS_getdents = 272,
    SYS_minherit = 273,
    SYS_lchmod = 274,
    SYS_lchown = 275,
    SYS_lutimes = 276,
    SYS_msync = 277,
    SYS_stat = 278,
    SYS_fstat = 279,
    SYS_lstat = 280,
    SYS_sigaltstack = 281,
    SYS_vfork = 282,
    SYS_posix_chown = 283,
    SYS_posix_fchown = 284,
    SYS_posix_lchown = 285,
    SYS_getsid = 286,
    SYS_clone = 287,
    SYS_preadv = 289,
    SYS_pwritev = 290,
    SYS_sigaction = 291,
    SYS_sigpending = 292,
    SYS_sigprocmask = 293,
    SYS_sigsuspend = 294,
    SYS_sigreturn = 295,
    SYS_getcwd = 296,
    SYS_fchroot = 297,
    SYS_fhopen = 298,
    SYS_fhstat = 299,
    SYS_fhstatfs = 300,
    SYS_lchflags = 304,
    SYS_issetugid = 305,
    SYS_unimplemented_306 = 306,
    SYS_MAXSYSCALL = 512,
};
