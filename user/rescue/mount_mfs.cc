// mount -t mfs: a memory file system. The image is made (empty, root directory mode 1777,
// so that it serves as /tmp) in anonymous memory of a process of its own, which then mounts
// it and stays inside the mount call, serving its transfers, until it is unmounted. The tool
// itself returns once the file system is mounted.
//
// Sizing: unless given, one eighth of the machine's memory, at least 1 MiB and at most
// 16 MiB. Pages are taken only as files are written, but what is written stays in memory
// until it is removed: the bound keeps what one user can leave in /tmp well below what the
// rest of the system needs, and the image is still large enough for the scratch files the
// tools make (labels, captures, here-documents). Inodes: one for every 8 KiB, against the
// root image's few dozen free ones.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "rescue.h"
#include "user/lib/ulib.h"

namespace {

constexpr long long min_size = 1 << 20, max_size = 16 << 20;
constexpr int poll_ms = 10, poll_tries = 1000;     // up to 10 s for the mount to appear

long long default_size() {
    const int mib[2] = {CTL_HW, 5};                // hw.physmem, bytes
    uint32_t physmem = 0;
    size_t len = sizeof physmem;
    if (sysctl(mib, 2, &physmem, &len, nullptr, 0) < 0) physmem = 0;
    long long size = physmem / 8;
    return size < min_size ? min_size : size > max_size ? max_size : size;
}

// Zero-filled private memory of `size` bytes that no allocator shares; null on failure.
uint8_t* anonymous_memory(uint32_t size) {
    enum : int { PROT_READ = 0x1, PROT_WRITE = 0x2, MAP_PRIVATE = 0x2, MAP_ANON = 0x1000 };
    int r = ulib_syscall(SYS_mmap, nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0, 0, 0);
    return r == -1 ? nullptr : reinterpret_cast<uint8_t*>(r);
}

bool mounted_on(const char* node) {
    struct statfs st;
    return statfs(node, &st) == 0 && strcmp(st.f_fstypename, "mfs") == 0 &&
           strncmp(st.f_mntonname, node, MNAMELEN) == 0;
}

// The server: out of the session of whoever started it, so that no terminal's signals end
// it; a signal that does reach it asks the kernel to unmount the idle file system.
[[noreturn]] void serve(const char* special, const char* node, int flags, uint8_t* image, uint32_t size) {
    (void)setsid();
    constexpr int terminal_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};
    for (int sig : terminal_signals) signal(sig, SIG_IGN);
    mfs_args args{};
    args.ufs.fspec = const_cast<char*>(special);
    args.base = image;
    args.size = size;
    if (mount("mfs", node, flags, &args) < 0) {
        rescue_fail("mount", node);
        _exit(1);
    }
    _exit(0);
}

}  // namespace

int mount_mfs(const char* special, const char* node, int flags, long long size) {
    if (size == 0) size = default_size();
    if (size < min_size || size > (1ll << 30)) {
        fprintf(stderr, "mount: %s: a memory file system of %lld bytes (1 MiB to 1 GiB)\n", node, size);
        return 1;
    }
    uint8_t* image = anonymous_memory(static_cast<uint32_t>(size));
    if (image == nullptr) return rescue_fail("mount", "memory for the file system");
    newfs_options o;
    o.root_mode = 01777;
    if (newfs_make(newfs_target{-1, image, static_cast<uint64_t>(size)}, node, size, o, nullptr) != 0) return 1;
    pid_t server = fork();
    if (server < 0) return rescue_fail("mount", "fork");
    if (server == 0) serve(special, node, flags, image, static_cast<uint32_t>(size));
    // The server has its own copy of the image now; wait until its mount is in place, or
    // until it gives up.
    for (int i = 0; i < poll_tries; ++i) {
        if (mounted_on(node)) return 0;
        int status;
        if (waitpid(server, &status, WNOHANG) == server) return 1;   // it said why
        timespec t{0, poll_ms * 1000000L};
        nanosleep(&t, nullptr);
    }
    fprintf(stderr, "mount: %s: the memory file system did not appear\n", node);
    kill(server, SIGTERM);
    return 1;
}
