// Thin wrappers over the system calls: argument words in the kernel's order (a 64-bit offset
// takes a pad word and two words), -1 and errno on failure.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "ulib.h"

// Passes C library calls on to the kernel, keeping no state of its own. Wrappers with a word-sized
// result go through this macro; lseek and pipe need all 64 bits of the result and call
// ulib_syscall_q directly. A few calls are shorthand for a fuller wrapper here, such as waitpid
// for wait4 and send for sendto. The streams, the signal calls and program exit reach the kernel
// through these functions.
#define SC(...) ulib_syscall(__VA_ARGS__)

// Returns 0 at the end of a file, which fill keeps apart from the -1 of an error.
ssize_t read(int fd, void* buf, size_t n) { return SC(SYS_read, fd, buf, n); }
// May write fewer than n bytes; a caller that needs them all loops, as write_all does.
ssize_t write(int fd, const void* buf, size_t n) { return SC(SYS_write, fd, buf, n); }
// The literal 0 is the pad. Three words come before it, so the offset starts at an even word index
// (4), as it does in lseek (2) and mmap (6). Dropping the pad would shift the offset by a word.
ssize_t pread(int fd, void* buf, size_t n, off_t off) { return SC(SYS_pread, fd, buf, n, 0, off); }
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    return SC(SYS_pwrite, fd, buf, n, 0, off);
}
int close(int fd) { return SC(SYS_close, fd); }
// The new position is a 64-bit value; a word-sized result would cut off positions in large files.
off_t lseek(int fd, off_t off, int whence) { return ulib_syscall_q(SYS_lseek, fd, 0, off, whence); }
int dup(int fd) { return SC(SYS_dup, fd); }
int dup2(int from, int to) { return SC(SYS_dup2, from, to); }
int pipe(int fds[2]) {
    long long r = ulib_syscall_q(SYS_pipe);
    // Compared at full width, since -1 has all 64 bits set. On failure fds is left untouched.
    if (r == -1) return -1;
    // Both descriptors arrive in one result, the read end in the low half and the write end in the
    // high half: 0x0000000400000003 gives 3 and 4.
    fds[0] = static_cast<int>(r & 0xffffffff);
    fds[1] = static_cast<int>(r >> 32);
    return 0;
}
pid_t fork() { return SC(SYS_fork); }
void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    // A failure's -1 becomes the pointer with all bits set, not null, so callers compare with
    // MAP_FAILED.
    return reinterpret_cast<void*>(SC(SYS_mmap, addr, len, prot, flags, fd, 0, off));
}
int munmap(void* addr, size_t len) { return SC(SYS_munmap, addr, len); }
int execve(const char* path, char* const argv[], char* const envp[]) {
    return SC(SYS_execve, path, argv, envp);
}
void _exit(int status) {
    SC(SYS_exit, status);
    // Keeps control from ever returning to the caller. Neither atexit functions nor stream
    // flushing happen on this path; exit does both before calling here.
    for (;;) {}
}
pid_t getpid() { return SC(SYS_getpid); }
pid_t getppid() { return SC(SYS_getppid); }
uid_t getuid() { return static_cast<uid_t>(SC(SYS_getuid)); }
uid_t geteuid() { return static_cast<uid_t>(SC(SYS_geteuid)); }
gid_t getgid() { return static_cast<gid_t>(SC(SYS_getgid)); }
gid_t getegid() { return static_cast<gid_t>(SC(SYS_getegid)); }
pid_t getpgrp() { return SC(SYS_getpgrp); }
int setpgid(pid_t pid, pid_t pgid) { return SC(SYS_setpgid, pid, pgid); }
pid_t setsid() { return SC(SYS_setsid); }
int chdir(const char* path) { return SC(SYS_chdir, path); }
// The kernel's result serves only to detect failure; on success the caller gets its own buffer
// back.
char* getcwd(char* buf, size_t size) { return SC(SYS_getcwd, buf, size) < 0 ? nullptr : buf; }
int unlink(const char* path) { return SC(SYS_unlink, path); }
int rmdir(const char* path) { return SC(SYS_rmdir, path); }
int link(const char* from, const char* to) { return SC(SYS_link, from, to); }
// target is stored as text in the new link, so it does not have to exist.
int symlink(const char* target, const char* path) { return SC(SYS_symlink, target, path); }
// Returns the number of bytes placed in buf, with no terminator added; callers must end the string
// themselves.
ssize_t readlink(const char* path, char* buf, size_t size) { return SC(SYS_readlink, path, buf, size); }
int access(const char* path, int mode) { return SC(SYS_access, path, mode); }
int chown(const char* path, uid_t uid, gid_t gid) { return SC(SYS_chown, path, uid, gid); }
int fsync(int fd) { return SC(SYS_fsync, fd); }
// The pad directly follows the single path word, so the length starts at word index 2.
int truncate(const char* path, off_t len) { return SC(SYS_truncate, path, 0, len); }
int ftruncate(int fd, off_t len) { return SC(SYS_ftruncate, fd, 0, len); }
void sync() { SC(SYS_sync); }
// rename leaves two names of one file both in place; the older call removes the first.
int rename(const char* from, const char* to) { return SC(SYS_posix_rename, from, to); }
int historic_rename(const char* from, const char* to) { return SC(SYS_rename, from, to); }

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    // The mode is fetched only with O_CREAT, because callers may leave it out otherwise and
    // reading an absent argument is undefined. The kernel still gets a third word, 0 in that case.
    mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return SC(SYS_open, path, flags, mode);
}
int creat(const char* path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }
int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    // The third argument travels as one 32-bit word, whether cmd takes a number or a pointer.
    uint32_t arg = va_arg(ap, uint32_t);
    va_end(ap);
    return SC(SYS_fcntl, fd, cmd, arg);
}
int ioctl(int fd, unsigned long cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return SC(SYS_ioctl, fd, cmd, arg);
}

int stat(const char* path, struct stat* st) { return SC(SYS_stat, path, st); }
int lstat(const char* path, struct stat* st) { return SC(SYS_lstat, path, st); }
int fstat(int fd, struct stat* st) { return SC(SYS_fstat, fd, st); }
int mkdir(const char* path, mode_t mode) { return SC(SYS_mkdir, path, mode); }
int mkfifo(const char* path, mode_t mode) { return SC(SYS_mkfifo, path, mode); }
int mknod(const char* path, mode_t mode, dev_t dev) { return SC(SYS_mknod, path, mode, dev); }
int chmod(const char* path, mode_t mode) { return SC(SYS_chmod, path, mode); }
int fchmod(int fd, mode_t mode) { return SC(SYS_fchmod, fd, mode); }
// The result is the previous mask, so reading the mask means setting one and then putting the old
// one back.
mode_t umask(mode_t mask) { return static_cast<mode_t>(SC(SYS_umask, mask)); }
int getdents(int fd, char* buf, size_t size) { return SC(SYS_getdents, fd, buf, size); }

// The common path for waitpid and wait, which pass null for ru because they do not report resource
// usage.
pid_t wait4(pid_t pid, int* status, int options, struct rusage* ru) {
    return SC(SYS_wait4, pid, status, options, ru);
}
pid_t waitpid(pid_t pid, int* status, int options) { return wait4(pid, status, options, nullptr); }
// A pid of -1 stands for any child, and options of 0 makes the call block until one changes state.
pid_t wait(int* status) { return wait4(-1, status, 0, nullptr); }

// act and old may each be null, to query without changing or to change without keeping the old
// action.
int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
    return SC(SYS_sigaction, sig, act, old);
}
// abort uses this to unblock SIGABRT before sending it; a blocked signal would stay pending and
// not end the process.
int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
    return SC(SYS_sigprocmask, how, set, old);
}
int sigpending(sigset_t* set) { return SC(SYS_sigpending, set); }
int sigsuspend(const sigset_t* mask) { return SC(SYS_sigsuspend, mask); }
// raise and abort send to their own process through this call.
int kill(pid_t pid, int sig) { return SC(SYS_kill, pid, sig); }

int mount(const char* type, const char* dir, int flags, void* data) {
    return SC(SYS_mount, type, dir, flags, data);
}
int unmount(const char* dir, int flags) { return SC(SYS_unmount, dir, flags); }
int statfs(const char* path, struct statfs* buf) { return SC(SYS_statfs, path, buf); }
int getfsstat(struct statfs* buf, long size, int mode) { return SC(SYS_getfsstat, buf, size, mode); }
int reboot(int howto, char* bootstr) { return SC(SYS_reboot, howto, bootstr); }
int sysctl(const int* name, unsigned namelen, void* oldp, size_t* oldlenp, const void* newp,
           size_t newlen) {
    return SC(SYS_sysctl, name, namelen, oldp, oldlenp, newp, newlen);
}

int gettimeofday(struct timeval* tv, struct timezone* tz) { return SC(SYS_gettimeofday, tv, tz); }
int clock_gettime(int clock, struct timespec* ts) { return SC(SYS_clock_gettime, clock, ts); }
// When a signal cuts the sleep short, left receives the time remaining, so a caller can go on with
// that value.
int nanosleep(const struct timespec* want, struct timespec* left) {
    return SC(SYS_nanosleep, want, left);
}
int poll(struct pollfd* fds, nfds_t n, int timeout) { return SC(SYS_poll, fds, n, timeout); }

int socket(int domain, int type, int protocol) { return SC(SYS_socket, domain, type, protocol); }
// The kernel stores both descriptors through fds, unlike pipe, which unpacks them from the result.
int socketpair(int domain, int type, int protocol, int fds[2]) {
    return SC(SYS_socketpair, domain, type, protocol, fds);
}
int bind(int s, const struct sockaddr* a, socklen_t len) { return SC(SYS_bind, s, a, len); }
int connect(int s, const struct sockaddr* a, socklen_t len) { return SC(SYS_connect, s, a, len); }
int listen(int s, int backlog) { return SC(SYS_listen, s, backlog); }
// len goes in as the size of the buffer at a and comes back as the size of the address, so it must
// be set again before each call.
int accept(int s, struct sockaddr* a, socklen_t* len) { return SC(SYS_accept, s, a, len); }
int shutdown(int s, int how) { return SC(SYS_shutdown, s, how); }
// send arrives here with a null address and length 0, for sockets that already have a peer.
ssize_t sendto(int s, const void* buf, size_t n, int flags, const struct sockaddr* to, socklen_t len) {
    return SC(SYS_sendto, s, buf, n, flags, to, len);
}
// May return fewer bytes than asked for on a stream socket; 0 there means the peer has finished
// sending.
ssize_t recvfrom(int s, void* buf, size_t n, int flags, struct sockaddr* from, socklen_t* len) {
    return SC(SYS_recvfrom, s, buf, n, flags, from, len);
}
int getsockname(int s, struct sockaddr* a, socklen_t* len) { return SC(SYS_getsockname, s, a, len); }
int getpeername(int s, struct sockaddr* a, socklen_t* len) { return SC(SYS_getpeername, s, a, len); }
int setsockopt(int s, int level, int name, const void* val, socklen_t len) {
    return SC(SYS_setsockopt, s, level, name, val, len);
}
int getsockopt(int s, int level, int name, void* val, socklen_t* len) {
    return SC(SYS_getsockopt, s, level, name, val, len);
}
ssize_t sendmsg(int s, const struct msghdr* m, int flags) { return SC(SYS_sendmsg, s, m, flags); }
ssize_t recvmsg(int s, struct msghdr* m, int flags) { return SC(SYS_recvmsg, s, m, flags); }
ssize_t send(int s, const void* buf, size_t n, int flags) { return sendto(s, buf, n, flags, nullptr, 0); }
// Null for both address arguments says that the sender's address is not wanted.
ssize_t recv(int s, void* buf, size_t n, int flags) { return recvfrom(s, buf, n, flags, nullptr, nullptr); }
