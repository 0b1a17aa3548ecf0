// The calls the random system-call run makes: every call of the kernel's native table, by
// number, with the kinds of its argument words in the kernel's order (a hosted test holds the
// list to the table, so that a call added there is made here too). The program draws each
// word from its kind's boundary and random values; the host reads the names and kinds to
// print a worker's last calls.
//
// Kinds, one letter a word ('q' takes two):
//   f descriptor        p path               r pointer to bytes read   w pointer to room written
//   n length            c count              i any word                h small selector
//   m mode bits         o open flags         u user or group id        P process id
//   s signal number     a address in the run's own mappings            b program break
//   x device number     S socket address     L address length          l pointer to a length
//   d domain            T socket type        R protocol                O option level
//   N option name       v iovecs written     V iovecs read             M message header
//   t time record       k ioctl command      y sysctl name             e descriptor set
//   E poll records      A pointer array      C signal context          g signal action
//   G signal set        z file-system type   _ pad word (0)            q 64-bit offset
#pragma once

#include <cstdint>

#include "sys/syscall_numbers.h"

struct fuzz_call {
    int number;
    const char* name;
    const char* args;
    uint8_t weight;                         // relative chance of being picked
};

constexpr fuzz_call fuzz_calls[] = {
    {SYS_exit, "exit", "i", 0},             // made once, to end each worker
    {SYS_fork, "fork", "", 1},
    {SYS_read, "read", "fwn", 4},
    {SYS_write, "write", "frn", 4},
    {SYS_open, "open", "pom", 3},
    {SYS_close, "close", "f", 2},
    {SYS_wait4, "wait4", "Pwiw", 1},
    {SYS_link, "link", "pp", 2},
    {SYS_unlink, "unlink", "p", 2},
    {SYS_chdir, "chdir", "p", 1},
    {SYS_fchdir, "fchdir", "f", 1},
    {SYS_mknod, "mknod", "pmx", 1},
    {SYS_chmod, "chmod", "pm", 1},
    {SYS_chown, "chown", "puu", 1},
    {SYS_brk, "brk", "b", 1},
    {SYS_getfsstat, "getfsstat", "wni", 1},
    {SYS_getpid, "getpid", "", 1},
    {SYS_mount, "mount", "zpir", 1},
    {SYS_unmount, "unmount", "pi", 1},
    {SYS_setuid, "setuid", "u", 1},
    {SYS_getuid, "getuid", "", 1},
    {SYS_geteuid, "geteuid", "", 1},
    {SYS_ptrace, "ptrace", "hPai", 1},
    {SYS_recvmsg, "recvmsg", "fMi", 3},
    {SYS_sendmsg, "sendmsg", "fMi", 3},
    {SYS_recvfrom, "recvfrom", "fwniwl", 2},
    {SYS_accept, "accept", "fwl", 2},
    {SYS_getpeername, "getpeername", "fwl", 1},
    {SYS_getsockname, "getsockname", "fwl", 1},
    {SYS_access, "access", "pi", 1},
    {SYS_chflags, "chflags", "pi", 1},
    {SYS_fchflags, "fchflags", "fi", 1},
    {SYS_sync, "sync", "", 1},
    {SYS_kill, "kill", "Ps", 1},
    {SYS_getppid, "getppid", "", 1},
    {SYS_dup, "dup", "f", 1},
    {SYS_pipe, "pipe", "", 1},
    {SYS_getegid, "getegid", "", 1},
    {SYS_profil, "profil", "wnii", 1},
    {SYS_getgid, "getgid", "", 1},
    {SYS_getlogin, "getlogin", "wn", 1},
    {SYS_setlogin, "setlogin", "p", 1},
    {SYS_acct, "acct", "p", 1},
    {SYS_ioctl, "ioctl", "fkr", 4},
    {SYS_revoke, "revoke", "p", 1},
    {SYS_symlink, "symlink", "pp", 1},
    {SYS_readlink, "readlink", "pwn", 1},
    {SYS_execve, "execve", "pAA", 1},
    {SYS_umask, "umask", "m", 1},
    {SYS_chroot, "chroot", "p", 1},
    {SYS_vfork_copy, "vfork_copy", "", 1},
    {SYS_sbrk, "sbrk", "i", 1},
    {SYS_unimplemented_70, "unimplemented_70", "i", 1},
    {SYS_einval_72, "einval_72", "i", 1},
    {SYS_munmap, "munmap", "an", 2},
    {SYS_mprotect, "mprotect", "anh", 2},
    {SYS_madvise, "madvise", "anh", 1},
    {SYS_mincore, "mincore", "anw", 1},
    {SYS_getgroups, "getgroups", "cw", 1},
    {SYS_setgroups, "setgroups", "cr", 1},
    {SYS_getpgrp, "getpgrp", "", 1},
    {SYS_setpgid, "setpgid", "PP", 1},
    {SYS_setitimer, "setitimer", "htw", 1},
    {SYS_getitimer, "getitimer", "hw", 1},
    {SYS_dup2, "dup2", "ff", 2},
    {SYS_fcntl, "fcntl", "fhi", 3},
    {SYS_select, "select", "ceeet", 2},
    {SYS_fsync, "fsync", "f", 1},
    {SYS_setpriority, "setpriority", "hPi", 1},
    {SYS_socket, "socket", "dTR", 2},
    {SYS_connect, "connect", "fSL", 3},
    {SYS_getpriority, "getpriority", "hP", 1},
    {SYS_bind, "bind", "fSL", 2},
    {SYS_setsockopt, "setsockopt", "fONrn", 3},
    {SYS_listen, "listen", "fi", 2},
    {SYS_gettimeofday, "gettimeofday", "ww", 1},
    {SYS_getrusage, "getrusage", "hw", 1},
    {SYS_getsockopt, "getsockopt", "fONwl", 2},
    {SYS_readv, "readv", "fvc", 2},
    {SYS_writev, "writev", "fVc", 2},
    {SYS_settimeofday, "settimeofday", "tt", 1},
    {SYS_fchown, "fchown", "fuu", 1},
    {SYS_fchmod, "fchmod", "fm", 1},
    {SYS_setreuid, "setreuid", "uu", 1},
    {SYS_setregid, "setregid", "uu", 1},
    {SYS_rename, "rename", "pp", 2},
    {SYS_flock, "flock", "fh", 1},
    {SYS_mkfifo, "mkfifo", "pm", 1},
    {SYS_sendto, "sendto", "frniSL", 3},
    {SYS_shutdown, "shutdown", "fh", 2},
    {SYS_socketpair, "socketpair", "dTRw", 1},
    {SYS_mkdir, "mkdir", "pm", 2},
    {SYS_rmdir, "rmdir", "p", 2},
    {SYS_utimes, "utimes", "pt", 1},
    {SYS_adjtime, "adjtime", "tw", 1},
    {SYS_setsid, "setsid", "", 1},
    {SYS_quotactl, "quotactl", "piur", 1},
    {SYS_statfs, "statfs", "pw", 1},
    {SYS_fstatfs, "fstatfs", "fw", 1},
    {SYS_getfh, "getfh", "pw", 1},
    {SYS_arch_control, "arch_control", "hr", 1},
    {SYS_pread, "pread", "fwn_q", 2},
    {SYS_pwrite, "pwrite", "frn_q", 2},
    {SYS_ntp_gettime, "ntp_gettime", "w", 1},
    {SYS_setgid, "setgid", "u", 1},
    {SYS_setegid, "setegid", "u", 1},
    {SYS_seteuid, "seteuid", "u", 1},
    {SYS_pathconf, "pathconf", "ph", 1},
    {SYS_fpathconf, "fpathconf", "fh", 1},
    {SYS_getrlimit, "getrlimit", "hw", 1},
    {SYS_setrlimit, "setrlimit", "hr", 1},
    {SYS_mmap, "mmap", "anhif_q", 3},
    {SYS_lseek, "lseek", "f_qh", 2},
    {SYS_truncate, "truncate", "p_q", 1},
    {SYS_ftruncate, "ftruncate", "f_q", 2},
    {SYS_sysctl, "sysctl", "ycwlrn", 3},
    {SYS_mlock, "mlock", "an", 1},
    {SYS_munlock, "munlock", "an", 1},
    {SYS_undelete, "undelete", "p", 1},
    {SYS_futimes, "futimes", "ft", 1},
    {SYS_getpgid, "getpgid", "P", 1},
    {SYS_reboot, "reboot", "ip", 1},
    {SYS_poll, "poll", "Eci", 2},
    {SYS_clock_gettime, "clock_gettime", "hw", 1},
    {SYS_clock_settime, "clock_settime", "ht", 1},
    {SYS_clock_getres, "clock_getres", "hw", 1},
    {SYS_nanosleep, "nanosleep", "tw", 1},
    {SYS_fdatasync, "fdatasync", "f", 1},
    {SYS_mlockall, "mlockall", "i", 1},
    {SYS_munlockall, "munlockall", "", 1},
    {SYS_posix_rename, "posix_rename", "pp", 1},
    {SYS_swapctl, "swapctl", "hri", 1},
    {SYS_getdents, "getdents", "fwn", 2},
    {SYS_minherit, "minherit", "anh", 1},
    {SYS_lchmod, "lchmod", "pm", 1},
    {SYS_lchown, "lchown", "puu", 1},
    {SYS_lutimes, "lutimes", "pt", 1},
    {SYS_msync, "msync", "anh", 1},
    {SYS_stat, "stat", "pw", 2},
    {SYS_fstat, "fstat", "fw", 2},
    {SYS_lstat, "lstat", "pw", 1},
    {SYS_sigaltstack, "sigaltstack", "rw", 1},
    {SYS_vfork, "vfork", "", 1},
    {SYS_posix_chown, "posix_chown", "puu", 1},
    {SYS_posix_fchown, "posix_fchown", "fuu", 1},
    {SYS_posix_lchown, "posix_lchown", "puu", 1},
    {SYS_getsid, "getsid", "P", 1},
    {SYS_clone, "clone", "ia", 1},
    {SYS_preadv, "preadv", "fvc_q", 2},
    {SYS_pwritev, "pwritev", "fVc_q", 2},
    {SYS_sigaction, "sigaction", "sgw", 2},
    {SYS_sigpending, "sigpending", "w", 1},
    {SYS_sigprocmask, "sigprocmask", "hGw", 1},
    {SYS_sigsuspend, "sigsuspend", "G", 1},
    {SYS_sigreturn, "sigreturn", "C", 1},
    {SYS_getcwd, "getcwd", "wn", 1},
    {SYS_fchroot, "fchroot", "f", 1},
    {SYS_fhopen, "fhopen", "ro", 1},
    {SYS_fhstat, "fhstat", "rw", 1},
    {SYS_fhstatfs, "fhstatfs", "rw", 1},
    {SYS_lchflags, "lchflags", "pi", 1},
    {SYS_issetugid, "issetugid", "", 1},
    {SYS_unimplemented_306, "unimplemented_306", "iii", 1},
};

// Argument words a row's kinds stand for.
constexpr int fuzz_arg_words(const char* kinds) {
    int n = 0;
    for (const char* k = kinds; *k != '\0'; ++k) n += *k == 'q' ? 2 : 1;
    return n;
}
