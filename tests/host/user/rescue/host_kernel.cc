// The host's system calls under the hosted user library, for running the shell and the
// tools in tests: each call number of this system is translated to the host's call, with the
// records, flags, signal numbers and error numbers that differ converted both ways.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "host_net.h"

extern "C" int ulib_errno;

namespace {

// Calls of this system (the shared header's numbers).
enum {
    M_exit = 1, M_fork = 2, M_read = 3, M_write = 4, M_open = 5, M_close = 6, M_wait4 = 7,
    M_link = 9, M_unlink = 10, M_chdir = 12, M_getpid = 20, M_getuid = 24, M_geteuid = 25,
    M_access = 33, M_kill = 37, M_getppid = 39, M_dup = 41, M_pipe = 42, M_ioctl = 54,
    M_symlink = 57, M_readlink = 58, M_execve = 59, M_umask = 60, M_dup2 = 90, M_fcntl = 92,
    M_rename = 128, M_posix_rename = 270, M_mkdir = 136, M_rmdir = 137, M_lseek = 199, M_getdents = 272,
    M_sysctl = 202, M_socketpair = 135, M_stat = 278, M_fstat = 279, M_lstat = 280, M_sigaction = 291,
    M_sigpending = 292, M_sigprocmask = 293, M_sigsuspend = 294, M_getcwd = 296,
    M_recvfrom = 29, M_accept = 30, M_getpeername = 31, M_getsockname = 32, M_socket = 97,
    M_connect = 98, M_bind = 104, M_setsockopt = 105, M_listen = 106, M_getsockopt = 118,
    M_sendto = 133, M_shutdown = 134, M_poll = 209, M_clock_gettime = 232, M_mmap = 197,
    M_munmap = 73,
};

// Signal numbers: this system's and the host's, by index.
constexpr int sig_map[][2] = {
    {1, SIGHUP}, {2, SIGINT}, {3, SIGQUIT}, {4, SIGILL}, {5, SIGTRAP}, {6, SIGABRT},
    {8, SIGFPE}, {9, SIGKILL}, {10, SIGBUS}, {11, SIGSEGV}, {12, SIGSYS}, {13, SIGPIPE},
    {14, SIGALRM}, {15, SIGTERM}, {16, SIGURG}, {17, SIGSTOP}, {18, SIGTSTP}, {19, SIGCONT},
    {20, SIGCHLD}, {21, SIGTTIN}, {22, SIGTTOU}, {23, SIGIO}, {24, SIGXCPU}, {25, SIGXFSZ},
    {26, SIGVTALRM}, {27, SIGPROF}, {28, SIGWINCH}, {30, SIGUSR1}, {31, SIGUSR2},
};
int to_host_sig(int s) {
    for (auto& m : sig_map) if (m[0] == s) return m[1];
    return -1;
}
int from_host_sig(int s) {
    for (auto& m : sig_map) if (m[1] == s) return m[0];
    return 0;
}

int from_host_errno(int e) {
    switch (e) {
    case EAGAIN: return 35;
    case ENOSYS: return 78;
    case ENAMETOOLONG: return 63;
    case ENOTEMPTY: return 66;
    case ELOOP: return 62;
    case EINPROGRESS: return 36;
    case EALREADY: return 37;
    case ENOTSOCK: return 38;
    case EDESTADDRREQ: return 39;
    case EMSGSIZE: return 40;
    case EPROTOTYPE: return 41;
    case ENOPROTOOPT: return 42;
    case EPROTONOSUPPORT: return 43;
    case EOPNOTSUPP: return 45;
    case EAFNOSUPPORT: return 47;
    case EADDRINUSE: return 48;
    case EADDRNOTAVAIL: return 49;
    case ENETUNREACH: return 51;
    case ECONNABORTED: return 53;
    case ECONNRESET: return 54;
    case ENOBUFS: return 55;
    case EISCONN: return 56;
    case ENOTCONN: return 57;
    case ETIMEDOUT: return 60;
    case ECONNREFUSED: return 61;
    case EHOSTDOWN: return 64;
    case EHOSTUNREACH: return 65;
    default: return e;                     // the low numbers agree
    }
}

// Internet socket addresses: this system's 16-byte record begins with a length byte and a
// one-byte family, the host's with a two-byte family; port and address are the same.
// Only Internet addresses are translated; the result is the host record's length, or -1.
socklen_t to_host_addr(const uint8_t* a, socklen_t len, host_sockaddr_in* out) {
    if (a == nullptr || len < 16 || a[1] != 2) return static_cast<socklen_t>(-1);
    std::memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    std::memcpy(&out->sin_port, a + 2, 2);
    std::memcpy(&out->sin_addr, a + 4, 4);
    return sizeof(*out);
}
void from_host_addr(const host_sockaddr_in& h, uint8_t* out, uint32_t* len) {
    if (out == nullptr || len == nullptr) return;
    uint8_t rec[16] = {16, 2};
    std::memcpy(rec + 2, &h.sin_port, 2);
    std::memcpy(rec + 4, &h.sin_addr, 4);
    uint32_t n = *len < 16 ? *len : 16;
    std::memcpy(out, rec, n);
    *len = 16;
}

// Socket-level options by this system's number (level 0xffff) and the host's.
int host_sockopt(int name) {
    switch (name) {
    case 0x0004: return SO_REUSEADDR;
    case 0x0008: return SO_KEEPALIVE;
    case 0x0080: return SO_LINGER;
    case 0x1001: return SO_SNDBUF;
    case 0x1002: return SO_RCVBUF;
    case 0x1005: return SO_SNDTIMEO;
    case 0x1006: return SO_RCVTIMEO;
    case 0x1007: return SO_ERROR;
    case 0x1008: return SO_TYPE;
    default: return -1;
    }
}

int fail() {
    ulib_errno = from_host_errno(errno);
    return -1;
}
int check(long r) { return r < 0 ? fail() : static_cast<int>(r); }

int host_open_flags(int f) {
    int h = f & 3;
    if (f & 0x4) h |= O_NONBLOCK;
    if (f & 0x8) h |= O_APPEND;
    if (f & 0x200) h |= O_CREAT;
    if (f & 0x400) h |= O_TRUNC;
    if (f & 0x800) h |= O_EXCL;
    return h;
}

// The 96-byte stat record of this system (sys/filestat.h).
void put_stat(const struct stat& st, uint8_t* out) {
    std::memset(out, 0, 96);
    auto put32 = [&](int off, uint32_t v) { std::memcpy(out + off, &v, 4); };
    auto put64 = [&](int off, int64_t v) { std::memcpy(out + off, &v, 8); };
    put32(0, static_cast<uint32_t>(st.st_dev));
    put32(4, static_cast<uint32_t>(st.st_ino));
    put32(8, st.st_mode);
    put32(12, static_cast<uint32_t>(st.st_nlink));
    put32(16, st.st_uid);
    put32(20, st.st_gid);
    put32(24, static_cast<uint32_t>(st.st_rdev));
    put32(28, static_cast<uint32_t>(st.st_atime));
    put32(36, static_cast<uint32_t>(st.st_mtime));
    put32(44, static_cast<uint32_t>(st.st_ctime));
    put64(52, st.st_size);
    put64(60, st.st_blocks);
    put32(68, static_cast<uint32_t>(st.st_blksize));
}

// Signal sets: this system's 128-bit sets (signal n in bit n - 1) and the host's.
void to_host_set(const uint32_t* set, sigset_t* out) {
    sigemptyset(out);
    for (auto& m : sig_map)
        if ((set[0] >> (m[0] - 1)) & 1) sigaddset(out, m[1]);
}
void from_host_set(const sigset_t* set, uint32_t* out) {
    std::memset(out, 0, 16);
    for (auto& m : sig_map)
        if (sigismember(set, m[1]) == 1) out[0] |= 1u << (m[0] - 1);
}

// The user's handlers by this system's signal number, called through one host handler.
void (*user_handlers[64])(int);
void host_handler(int hs) {
    int s = from_host_sig(hs);
    if (s > 0 && user_handlers[s] != nullptr) user_handlers[s](s);
}

// sysctl: a small fixed tree standing in for the kernel's: kern.ostype, kern.hostname
// (writable), hw.ncpu, the process table's new record format with two processes (init
// sleeping, a shell running), the argument strings of the shell, and the message buffer: a
// ring of 96 bytes not yet wrapped, its unwritten part zeros, handed over whole from the
// write index on.
char fake_hostname[256] = "mirast";
int fake_sysctl(const int* name, unsigned namelen, void* oldp, uint32_t* oldlenp, const void* newp,
                uint32_t newlen) {
    auto put = [&](const void* v, uint32_t n) {
        if (oldp != nullptr) {
            if (*oldlenp < n) return 12;
            std::memcpy(oldp, v, n);
        }
        *oldlenp = n;
        return 0;
    };
    if (namelen == 2 && name[0] == 1 && name[1] == 1) return put("Mirast", 7);
    if (namelen == 2 && name[0] == 1 && name[1] == 10) {
        int e = put(fake_hostname, static_cast<uint32_t>(std::strlen(fake_hostname) + 1));
        if (e == 0 && newp != nullptr) {
            std::memcpy(fake_hostname, newp, newlen);
            fake_hostname[newlen] = '\0';
        }
        return e;
    }
    if (namelen == 2 && name[0] == 6 && name[1] == 3) {
        int one = 1;
        return put(&one, 4);
    }
    if (namelen == 6 && name[0] == 1 && name[1] == 47 && name[4] == 608) {
        if (oldp == nullptr) {
            *oldlenp = 2 * 608 + 4200;
            return 0;
        }
        uint8_t rec[2][608] = {};
        auto w32 = [](uint8_t* r, int off, uint32_t v) { std::memcpy(r + off, &v, 4); };
        w32(rec[0], 116, 1); w32(rec[0], 120, 0); w32(rec[0], 128, 1); w32(rec[0], 140, 0);
        rec[0][360] = 3;                   // sleeping
        std::memcpy(rec[0] + 368, "init", 5);
        std::memcpy(rec[0] + 392, "wait", 4);
        w32(rec[1], 116, 7); w32(rec[1], 120, 1); w32(rec[1], 128, 7); w32(rec[1], 140, 0);
        rec[1][360] = 7;                   // on the processor
        std::memcpy(rec[1] + 368, "sh", 3);
        uint32_t n = static_cast<uint32_t>(name[5]) < 2 ? static_cast<uint32_t>(name[5]) : 2;
        if (*oldlenp < n * 608) n = *oldlenp / 608;
        std::memcpy(oldp, rec, n * 608);
        *oldlenp = n * 608;
        return n < 2 ? 12 : 0;
    }
    if (namelen == 2 && name[0] == 1 && name[1] == 53) {
        char ring[96] = {};
        const char text[] = "wd0 at atabus0 drive 0: <QEMU HARDDISK>\nroot on md0a\n";
        std::memcpy(ring, text, sizeof(text) - 1);
        uint32_t x = sizeof(text) - 1;     // the write index: the oldest byte is there
        if (oldp == nullptr) {
            *oldlenp = sizeof(ring);
            return 0;
        }
        uint32_t n = *oldlenp < sizeof(ring) ? *oldlenp : sizeof(ring);
        for (uint32_t i = 0; i < n; ++i) static_cast<char*>(oldp)[i] = ring[(x + i) % sizeof(ring)];
        *oldlenp = n;
        return 0;
    }
    if (namelen == 4 && name[0] == 1 && name[1] == 48 && name[3] == 1) {
        if (name[2] == 7) return put("-sh\0-i\0", 8);
        return 22;
    }
    return 45;
}

// getdents: host directory entries (through a DIR kept per descriptor) into this system's
// records {32-bit id, 16-bit length, type, name length, name, padded to 4}.
DIR* dirs[64];
int getdents(int fd, uint8_t* buf, size_t size) {
    if (fd < 0 || fd >= 64) { ulib_errno = 9; return -1; }
    if (dirs[fd] == nullptr) {
        int copy = dup(fd);
        dirs[fd] = fdopendir(copy);
        if (dirs[fd] == nullptr) return fail();
    }
    size_t used = 0;
    for (;;) {
        long pos = telldir(dirs[fd]);
        struct dirent* e = readdir(dirs[fd]);
        if (e == nullptr) break;
        size_t n = std::strlen(e->d_name);
        size_t rec = (8 + n + 1 + 3) & ~size_t(3);
        if (used + rec > size) { seekdir(dirs[fd], pos); break; }
        uint32_t ino = static_cast<uint32_t>(e->d_ino) | 1;
        uint16_t rl = static_cast<uint16_t>(rec);
        std::memset(buf + used, 0, rec);
        std::memcpy(buf + used, &ino, 4);
        std::memcpy(buf + used + 4, &rl, 2);
        buf[used + 6] = e->d_type;
        buf[used + 7] = static_cast<uint8_t>(n);
        std::memcpy(buf + used + 8, e->d_name, n);
        used += rec;
    }
    return static_cast<int>(used);
}

}  // namespace

extern "C" {
char** ulib_environ;

void* ulib_sbrk(intptr_t increment) {
    // A fixed arena as the break (the shell's allocations in a test are small).
    alignas(4096) static char arena[8 << 20];
    static size_t used;
    if (increment < 0 || used + static_cast<size_t>(increment) > sizeof(arena)) {
        ulib_errno = 12;
        return reinterpret_cast<void*>(-1);
    }
    void* p = arena + used;
    used += static_cast<size_t>(increment);
    return p;
}

[[noreturn]] void ulib_abort() { std::abort(); }

int ulib_syscall(int number, ...) {
    va_list ap;
    va_start(ap, number);
    auto arg = [&]() { return va_arg(ap, uintptr_t); };
    int r = -1;
    switch (number) {
    case M_exit: _exit(static_cast<int>(arg()));
    case M_fork: r = check(fork()); break;
    case M_read: { int fd = int(arg()); void* b = (void*)arg(); size_t n = arg(); r = check(read(fd, b, n)); break; }
    case M_write: { int fd = int(arg()); void* b = (void*)arg(); size_t n = arg(); r = check(write(fd, b, n)); break; }
    case M_open: { auto p = (const char*)arg(); int f = int(arg()); int m = int(arg());
                   r = check(open(p, host_open_flags(f), m)); break; }
    case M_close: {
        int fd = int(arg());
        if (fd >= 0 && fd < 64 && dirs[fd] != nullptr) { closedir(dirs[fd]); dirs[fd] = nullptr; }
        r = check(close(fd));
        break;
    }
    case M_wait4: {
        pid_t pid = pid_t(arg());
        int* st = (int*)arg();
        int opt = int(arg());
        int hs = 0;
        r = check(wait4(pid, &hs, (opt & 1 ? WNOHANG : 0) | (opt & 2 ? WUNTRACED : 0), nullptr));
        if (r > 0 && st != nullptr) {
            if (WIFSIGNALED(hs)) *st = from_host_sig(WTERMSIG(hs)) | (WCOREDUMP(hs) ? 0x80 : 0);
            else if (WIFSTOPPED(hs)) *st = (from_host_sig(WSTOPSIG(hs)) << 8) | 0x7f;
            else *st = hs;
        }
        break;
    }
    case M_link: { auto a = (const char*)arg(); auto b = (const char*)arg(); r = check(link(a, b)); break; }
    case M_unlink: r = check(unlink((const char*)arg())); break;
    case M_chdir: r = check(chdir((const char*)arg())); break;
    case M_getpid: r = getpid(); break;
    case M_getppid: r = getppid(); break;
    case M_getuid: r = int(getuid()); break;
    case M_geteuid: r = int(geteuid()); break;
    case M_access: { auto p = (const char*)arg(); r = check(access(p, int(arg()))); break; }
    case M_mmap: {
        // Anonymous mappings only, which is what the tools ask for; the address comes back
        // as the call's word.
        void* at = (void*)arg();
        size_t len = arg();
        int prot = int(arg()), flags = int(arg());
        (void)arg();
        if (!(flags & 0x1000)) { ulib_errno = 22; break; }
        void* m = mmap(at, len, prot & 7, (flags & 1 ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS |
                       (flags & 0x10 ? MAP_FIXED : 0), -1, 0);
        if (m == MAP_FAILED) { ulib_errno = from_host_errno(errno); break; }
        r = int(reinterpret_cast<uintptr_t>(m));
        break;
    }
    case M_munmap: { void* at = (void*)arg(); r = check(munmap(at, arg())); break; }
    case M_kill: { pid_t p = pid_t(arg()); r = check(kill(p, to_host_sig(int(arg())))); break; }
    case M_dup: r = check(dup(int(arg()))); break;
    case M_dup2: { int a = int(arg()); r = check(dup2(a, int(arg()))); break; }
    case M_fcntl: {
        int fd = int(arg()), cmd = int(arg());
        long v = long(arg());
        r = check(cmd <= 4 ? fcntl(fd, cmd, v) : (errno = EINVAL, -1));
        break;
    }
    case M_ioctl: ulib_errno = 25; break;          // no terminals in the tests
    case M_symlink: { auto a = (const char*)arg(); auto b = (const char*)arg(); r = check(symlink(a, b)); break; }
    case M_readlink: { auto p = (const char*)arg(); char* b = (char*)arg(); r = check(readlink(p, b, arg())); break; }
    case M_execve: { auto p = (const char*)arg(); auto a = (char* const*)arg(); auto e = (char* const*)arg();
                     r = check(execve(p, a, e)); break; }
    case M_umask: r = int(umask(mode_t(arg()))); break;
    case M_posix_rename: { auto a = (const char*)arg(); auto b = (const char*)arg(); r = check(rename(a, b)); break; }
    case M_rename: {
        // The older call: between two names of one file it removes the first, where the
        // host's rename leaves both.
        auto a = (const char*)arg();
        auto b = (const char*)arg();
        struct stat sa, sb;
        if (lstat(a, &sa) == 0 && lstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
            sa.st_ino == sb.st_ino && std::strcmp(a, b) != 0)
            r = check(unlink(a));
        else
            r = check(rename(a, b));
        break;
    }
    case M_mkdir: { auto p = (const char*)arg(); r = check(mkdir(p, mode_t(arg()))); break; }
    case M_rmdir: r = check(rmdir((const char*)arg())); break;
    case M_getdents: { int fd = int(arg()); auto b = (uint8_t*)arg(); r = getdents(fd, b, arg()); break; }
    case M_stat:
    case M_lstat: {
        auto p = (const char*)arg();
        auto out = (uint8_t*)arg();
        struct stat st;
        r = check(number == M_stat ? stat(p, &st) : lstat(p, &st));
        if (r == 0) put_stat(st, out);
        break;
    }
    case M_fstat: {
        int fd = int(arg());
        auto out = (uint8_t*)arg();
        struct stat st;
        r = check(fstat(fd, &st));
        if (r == 0) put_stat(st, out);
        break;
    }
    case M_sigaction: {
        int s = int(arg());
        auto act = (const uint32_t*)arg();
        auto old = (uint32_t*)arg();
        int hs = to_host_sig(s);
        if (hs < 0) { ulib_errno = 22; break; }
        struct sigaction ha{}, ho{};
        if (act != nullptr) {
            uint32_t h = act[0];
            if (h == 0) ha.sa_handler = SIG_DFL;
            else if (h == 1) ha.sa_handler = SIG_IGN;
            else { user_handlers[s] = reinterpret_cast<void (*)(int)>(h); ha.sa_handler = host_handler; }
            ha.sa_flags = (act[5] & 2) ? SA_RESTART : 0;
            sigemptyset(&ha.sa_mask);
        }
        r = check(sigaction(hs, act != nullptr ? &ha : nullptr, &ho));
        if (r == 0 && old != nullptr) {
            std::memset(old, 0, 24);
            old[0] = ho.sa_handler == SIG_DFL ? 0 : ho.sa_handler == SIG_IGN ? 1
                   : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user_handlers[s]));
        }
        break;
    }
    case M_sigprocmask: {
        int how = int(arg());
        auto set = (const uint32_t*)arg();
        auto old = (uint32_t*)arg();
        sigset_t hset, hold;
        if (set != nullptr) to_host_set(set, &hset);
        int hhow = how == 1 ? SIG_BLOCK : how == 2 ? SIG_UNBLOCK : SIG_SETMASK;
        r = check(sigprocmask(hhow, set != nullptr ? &hset : nullptr, &hold));
        if (r == 0 && old != nullptr) from_host_set(&hold, old);
        break;
    }
    case M_sigpending: {
        sigset_t hset;
        r = check(sigpending(&hset));
        if (r == 0) from_host_set(&hset, (uint32_t*)arg());
        break;
    }
    case M_sigsuspend: {
        sigset_t hset;
        to_host_set((const uint32_t*)arg(), &hset);
        r = check(sigsuspend(&hset));
        break;
    }
    case M_socketpair: {
        int d = int(arg()), t = int(arg()), pr = int(arg());
        int* fds = (int*)arg();
        r = check(socketpair(d == 1 ? AF_UNIX : -1, t == 1 ? SOCK_STREAM : t == 2 ? SOCK_DGRAM : -1, pr, fds));
        break;
    }
    case M_sysctl: {
        auto name = (const int*)arg();
        unsigned namelen = unsigned(arg());
        void* oldp = (void*)arg();
        auto oldlenp = (uint32_t*)arg();
        const void* newp = (const void*)arg();
        uint32_t newlen = uint32_t(arg());
        int e = fake_sysctl(name, namelen, oldp, oldlenp, newp, newlen);
        if (e != 0) ulib_errno = e;
        else r = 0;
        break;
    }
    case M_socket: {
        int d = int(arg()), t = int(arg()), pr = int(arg());
        r = check(socket(d == 2 ? AF_INET : d == 1 ? AF_UNIX : -1,
                         t == 1 ? SOCK_STREAM : t == 2 ? SOCK_DGRAM : -1, pr));
        break;
    }
    case M_connect:
    case M_bind: {
        int fd = int(arg());
        auto a = (const uint8_t*)arg();
        socklen_t len = socklen_t(arg());
        host_sockaddr_in h;
        socklen_t hl = to_host_addr(a, len, &h);
        if (hl == static_cast<socklen_t>(-1)) { ulib_errno = 47; break; }
        auto ha = reinterpret_cast<const sockaddr*>(&h);
        r = check(number == M_connect ? connect(fd, ha, hl) : bind(fd, ha, hl));
        break;
    }
    case M_listen: { int fd = int(arg()); r = check(listen(fd, int(arg()))); break; }
    case M_accept:
    case M_getsockname:
    case M_getpeername: {
        int fd = int(arg());
        auto out = (uint8_t*)arg();
        auto len = (uint32_t*)arg();
        host_sockaddr_in h{};
        socklen_t hl = sizeof(h);
        auto ha = reinterpret_cast<sockaddr*>(&h);
        r = check(number == M_accept ? accept(fd, ha, &hl)
                  : number == M_getsockname ? getsockname(fd, ha, &hl) : getpeername(fd, ha, &hl));
        if (r >= 0) from_host_addr(h, out, len);
        break;
    }
    case M_setsockopt:
    case M_getsockopt: {
        int fd = int(arg()), level = int(arg()), name = int(arg());
        void* val = (void*)arg();
        uintptr_t len = arg();
        int hn = level == 0xffff ? host_sockopt(name) : -1;
        if (hn < 0) { ulib_errno = 42; break; }
        // The option records (int, linger, timeval) have the same layout under -m32.
        if (number == M_setsockopt) r = check(setsockopt(fd, SOL_SOCKET, hn, val, socklen_t(len)));
        else r = check(getsockopt(fd, SOL_SOCKET, hn, val, reinterpret_cast<socklen_t*>(len)));
        break;
    }
    case M_shutdown: { int fd = int(arg()); r = check(shutdown(fd, int(arg()))); break; }
    case M_sendto:
    case M_recvfrom: {
        int fd = int(arg());
        void* b = (void*)arg();
        size_t n = arg();
        int flags = int(arg());
        uintptr_t a = arg(), len = arg();
        if (flags != 0 || a != 0) { ulib_errno = 45; break; }   // plain send and recv only
        (void)len;
        r = check(number == M_sendto ? send(fd, b, n, 0) : recv(fd, b, n, 0));
        break;
    }
    case M_poll: {
        auto fds = (pollfd*)arg();         // the same 8-byte record and event bits
        unsigned long n = arg();
        r = check(poll(fds, n, int(arg())));
        break;
    }
    case M_clock_gettime: {
        int c = int(arg());
        auto out = (int32_t*)arg();
        struct timespec ts;
        r = check(clock_gettime(c == 3 ? CLOCK_MONOTONIC : CLOCK_REALTIME, &ts));
        if (r == 0) { out[0] = int32_t(ts.tv_sec); out[1] = int32_t(ts.tv_nsec); }
        break;
    }
    case M_getcwd: { char* b = (char*)arg(); size_t n = arg(); r = getcwd(b, n) ? int(std::strlen(b)) : fail(); break; }
    default: ulib_errno = 78; break;
    }
    va_end(ap);
    return r;
}

long long ulib_syscall_q(int number, ...) {
    va_list ap;
    va_start(ap, number);
    long long r = -1;
    if (number == M_pipe) {
        int fds[2];
        if (pipe(fds) < 0) fail();
        else r = static_cast<long long>(static_cast<uint32_t>(fds[0])) | static_cast<long long>(fds[1]) << 32;
    } else if (number == M_lseek) {
        int fd = va_arg(ap, int);
        (void)va_arg(ap, int);
        long long off = va_arg(ap, long long);
        int whence = va_arg(ap, int);
        off_t o = lseek(fd, static_cast<off_t>(off), whence);
        if (o < 0) fail();
        else r = o;
    } else {
        ulib_errno = 78;
    }
    va_end(ap);
    return r;
}
}
