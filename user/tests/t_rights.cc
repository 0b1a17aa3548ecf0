// Descriptor passing as uid 1000, at the edges where the kernel's own references showed:
// listeners passed into their own never-accepted connections are collected (and /tmp and
// the file table stay usable), a stream read waiting for all it asked for stops where a
// record with rights begins, a peek hands out no kernel address, and descriptors a
// receive could not report (too small a control buffer) are closed, not left behind.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "as_uid.h"
#include "report.h"

namespace {

union control {
    cmsghdr h;
    char space[CMSG_SPACE(4 * sizeof(int))];
};

// sendmsg of one byte `b` with rights naming fds[0..n).
ssize_t send_rights(int s, char b, const int* fds, int n) {
    iovec iov = {&b, 1};
    control c;
    memset(&c, 0, sizeof c);
    c.h.cmsg_len = CMSG_LEN(n * sizeof(int));
    c.h.cmsg_level = SOL_SOCKET;
    c.h.cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(&c.h), fds, n * sizeof(int));
    msghdr m = {nullptr, 0, &iov, 1, &c, static_cast<socklen_t>(CMSG_LEN(n * sizeof(int))), 0};
    return sendmsg(s, &m, 0);
}

// Whether any 32-bit word of the bytes looks like a kernel address.
bool holds_kernel_address(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i + 4 <= n; ++i) {
        uint32_t w;
        memcpy(&w, b + i, 4);
        if (w >= 0xc0000000u && w != 0xffffffffu && w != 0xeeeeeeeeu) return true;
    }
    return false;
}

// Whether the pipe's read end sees end of file within a second (no write end left open).
bool sees_end_of_file(int r) {
    pollfd pf{r, POLLIN, 0};
    char c;
    return poll(&pf, 1, 1000) == 1 && read(r, &c, 1) == 0;
}

socklen_t local_address(sockaddr_un* a, const char* path) {
    memset(a, 0, sizeof *a);
    a->sun_family = AF_LOCAL;
    strncpy(a->sun_path, path, sizeof a->sun_path - 1);
    socklen_t len = static_cast<socklen_t>(2 + strlen(path) + 1);
    a->sun_len = static_cast<uint8_t>(len);
    return len;
}

// 200 listeners, each passed into its own never-accepted connection and forgotten; then a
// file and a socket can still be made in /tmp.
int listeners_collected() {
    char path[64];
    struct statfs before, after;
    if (statfs("/tmp", &before) != 0) return 8;
    for (int i = 0; i < 200; ++i) {
        snprintf(path, sizeof path, "/tmp/t_rights.l%d.%d", static_cast<int>(getpid()), i);
        sockaddr_un a;
        socklen_t len = local_address(&a, path);
        int l = socket(AF_LOCAL, SOCK_STREAM, 0);
        if (l < 0) return 1;
        if (bind(l, reinterpret_cast<sockaddr*>(&a), len) != 0) return 2;
        if (listen(l, 1) != 0) return 3;
        int c = socket(AF_LOCAL, SOCK_STREAM, 0);
        if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&a), len) != 0) return 4;
        if (send_rights(c, 'l', &l, 1) != 1) return 5;
        close(l);
        close(c);
        unlink(path);
    }
    snprintf(path, sizeof path, "/tmp/t_rights.f%d", static_cast<int>(getpid()));
    int f = open(path, O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (f < 0) return 6;
    close(f);
    unlink(path);
    sockaddr_un a;
    socklen_t len = local_address(&a, path);
    int s = socket(AF_LOCAL, SOCK_STREAM, 0);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0) return 7;
    close(s);
    unlink(path);
    // Every socket's node was removed and its socket collected: its inode is free again.
    if (statfs("/tmp", &after) != 0) return 9;
    return after.f_ffree == before.f_ffree ? 0 : 10;
}

// A child's recv(MSG_WAITALL) of 16 KB gets "abc", then the peer sends a byte with the
// pipe's write end: the recv returns the 3 bytes alone, the next receive the descriptor,
// and once that is closed the pipe ends.
int waitall_stops_at_rights() {
    int s[2], p[2], ready[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, s) != 0 || pipe(p) != 0 || pipe(ready) != 0) return 1;
    pid_t child = fork();
    if (child == 0) {
        close(s[0]);
        close(p[0]);
        close(p[1]);
        (void)write(ready[1], "r", 1);
        // More than the socket's buffer holds: the read takes what is there and waits in
        // its data loop for the rest.
        static unsigned char buf[16384];
        memset(buf, 0xee, sizeof buf);
        ssize_t n = recv(s[1], buf, sizeof buf, MSG_WAITALL);
        if (n != 3 || memcmp(buf, "abc", 3) != 0) _exit(10);
        for (size_t i = 3; i < sizeof buf; ++i)
            if (buf[i] != 0xee) _exit(11);   // nothing (a header, an address) after the data
        char b = 0;
        iovec iov = {&b, 1};
        control c;
        memset(&c, 0, sizeof c);
        msghdr m = {nullptr, 0, &iov, 1, &c, sizeof c, 0};
        if (recvmsg(s[1], &m, 0) != 1 || b != 'x' || c.h.cmsg_type != SCM_RIGHTS) _exit(12);
        int fd;
        memcpy(&fd, CMSG_DATA(&c.h), sizeof fd);
        if (fcntl(fd, F_GETFD) < 0) _exit(13);
        close(fd);
        _exit(0);
    }
    close(s[1]);
    close(ready[1]);
    if (child < 0 || read_byte(ready[0], 5000) != 'r') return 2;
    if (write(s[0], "abc", 3) != 3) return 3;
    timespec t{0, 300 * 1000 * 1000};
    nanosleep(&t, nullptr);                // the child waits for the rest
    if (send_rights(s[0], 'x', &p[1], 1) != 1) return 4;
    close(p[1]);
    int st = wait_bounded(child, 10);
    close(s[0]);
    int code = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : 99;
    if (code != 0) return code;
    bool ended = sees_end_of_file(p[0]);
    close(p[0]);
    return ended ? 0 : 20;
}

// A peek of a message with rights shows the data and no kernel address; the receive after it
// gets a working descriptor.
int peek_gives_no_kernel_address() {
    int s[2], p[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, s) != 0 || pipe(p) != 0) return 1;
    if (send_rights(s[0], 'x', &p[1], 1) != 1) return 2;
    close(p[1]);
    char b = 0;
    iovec iov = {&b, 1};
    control c;
    memset(&c, 0xee, sizeof c);
    msghdr m = {nullptr, 0, &iov, 1, &c, sizeof c, 0};
    if (recvmsg(s[1], &m, MSG_PEEK) != 1 || b != 'x') return 3;
    if (holds_kernel_address(&c, sizeof c)) return 4;
    if (m.msg_controllen != 0 && c.h.cmsg_type == SCM_RIGHTS) {
        // Descriptor numbers, if any are reported, must be descriptors.
        int fd;
        memcpy(&fd, CMSG_DATA(&c.h), sizeof fd);
        if (fcntl(fd, F_GETFD) < 0) return 5;
    }
    memset(&c, 0, sizeof c);
    m = {nullptr, 0, &iov, 1, &c, sizeof c, 0};
    if (recvmsg(s[1], &m, 0) != 1 || c.h.cmsg_type != SCM_RIGHTS) return 6;
    int fd;
    memcpy(&fd, CMSG_DATA(&c.h), sizeof fd);
    bool works = write(fd, "ok", 2) == 2;
    char got[2];
    works = works && read(p[0], got, 2) == 2 && memcmp(got, "ok", 2) == 0;
    close(fd);
    bool ended = sees_end_of_file(p[0]);
    close(p[0]);
    close(s[0]);
    close(s[1]);
    return !works ? 7 : !ended ? 8 : 0;
}

// Two copies of the pipe's write end received into room for one: the one reported is
// closed by the program, the other by the kernel, so the pipe ends.
int unreported_descriptors_closed() {
    int s[2], p[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, s) != 0 || pipe(p) != 0) return 1;
    int both[2] = {p[1], p[1]};
    if (send_rights(s[0], 'x', both, 2) != 1) return 2;
    close(p[1]);
    char b = 0;
    iovec iov = {&b, 1};
    control c;
    memset(&c, 0, sizeof c);
    msghdr m = {nullptr, 0, &iov, 1, &c, static_cast<socklen_t>(CMSG_LEN(sizeof(int))), 0};
    if (recvmsg(s[1], &m, 0) != 1 || !(m.msg_flags & MSG_CTRUNC)) return 3;
    int fd;
    memcpy(&fd, CMSG_DATA(&c.h), sizeof fd);
    if (fcntl(fd, F_GETFD) < 0) return 4;
    close(fd);
    bool ended = sees_end_of_file(p[0]);
    close(p[0]);
    close(s[0]);
    close(s[1]);
    return ended ? 0 : 5;
}

}  // namespace

int main(int, char**, char**) {
    test_report r{"rights", 0};
    struct { const char* name; int (*fn)(); } checks[] = {
        {"self_passed_listeners_are_collected", listeners_collected},
        {"waitall_gives_no_control_bytes_as_data", waitall_stops_at_rights},
        {"peek_gives_no_kernel_address", peek_gives_no_kernel_address},
        {"unreported_descriptors_are_closed", unreported_descriptors_closed},
    };
    for (auto& c : checks) {
        int code = run_as_user(c.fn, 60);
        test_check(r, c.name, code == 0, "step %d", code);
    }
    return test_done(r);
}
