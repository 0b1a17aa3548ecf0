// Sockets and pipes from a program's side: a pipe and a local socket pair each carry 8 MiB
// with the same checksum at both ends; local sockets meet through a socket file in /tmp,
// and a second bind of the path fails with EADDRINUSE; connecting to a regular file fails
// with ENOTSOCK; negative lengths fail with EINVAL; a descriptor passed over a socket pair
// writes into the same pipe. As an ordinary user (uid 1000): calls that once stopped the
// kernel, whoever made them, return their answers (shutting down the reading side of a
// socket with unread data; control data alone on a socket that never connected).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report.h"
#include "stream.h"
#include "user/lib/ulib.h"

namespace {

const char sock_path[] = "/tmp/t_socket.sock";
const char file_path[] = "/tmp/t_socket.file";

// 8 MiB through a pipe: the writer child reports its checksum through a second pipe.
void pipe_carries_8_mib(test_report& r) {
    int data[2], back[2];
    if (pipe(data) != 0 || pipe(back) != 0) {
        test_check(r, "pipe_carries_8_mib", false, "pipe failed");
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(data[0]);
        close(back[0]);
        int e;
        uint32_t sum = send_stream(data[1], &e);
        close(data[1]);
        write(back[1], &sum, sizeof(sum));
        _exit(e == 0 ? 0 : 1);
    }
    close(data[1]);
    close(back[1]);
    uint32_t bytes, sum, theirs = 0;
    receive_stream(data[0], &bytes, &sum);
    bool got = read_word(back[0], &theirs);
    close(data[0]);
    close(back[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    test_check(r, "pipe_carries_8_mib", pid > 0 && got && bytes == stream_bytes && sum == theirs && status == 0,
               "%u bytes, sum %#x, writer's %#x, writer status %#x", bytes, sum, theirs, status);
}

// 8 MiB through a stream socket pair; the reader returns its checksum over the same pair,
// and the writer compares it with its own.
void socketpair_carries_8_mib(test_report& r) {
    int s[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, s) != 0) {
        test_check(r, "socketpair_carries_8_mib", false, "socketpair failed");
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(s[0]);
        int e;
        uint32_t sum = send_stream(s[1], &e);
        shutdown(s[1], SHUT_WR);
        uint32_t theirs = 0;
        bool got = read_word(s[1], &theirs);
        _exit(e == 0 && got && theirs == sum ? 0 : 1);
    }
    close(s[1]);
    uint32_t bytes, sum;
    receive_stream(s[0], &bytes, &sum);
    write(s[0], &sum, sizeof(sum));
    close(s[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    test_check(r, "socketpair_carries_8_mib", pid > 0 && bytes == stream_bytes && status == 0,
               "%u bytes, sum %#x, writer status %#x", bytes, sum, status);
}

socklen_t local_address(sockaddr_un* a, const char* path) {
    memset(a, 0, sizeof(*a));
    a->sun_family = AF_LOCAL;
    strcpy(a->sun_path, path);
    a->sun_len = static_cast<uint8_t>(2 + strlen(path) + 1);
    return a->sun_len;
}

void socket_files(test_report& r) {
    unlink(sock_path);
    sockaddr_un a;
    socklen_t alen = local_address(&a, sock_path);
    int l = socket(AF_LOCAL, SOCK_STREAM, 0);
    test_check(r, "bind_path", l >= 0 && bind(l, reinterpret_cast<sockaddr*>(&a), alen) == 0,
               "bind %s", sock_path);
    struct stat st;
    test_check(r, "bound_path_is_a_socket", stat(sock_path, &st) == 0 && S_ISSOCK(st.st_mode),
               "mode %#x", st.st_mode);
    int again = socket(AF_LOCAL, SOCK_STREAM, 0);
    errno = 0;
    int rc = bind(again, reinterpret_cast<sockaddr*>(&a), alen);
    test_check(r, "bind_twice_is_eaddrinuse", rc == -1 && errno == EADDRINUSE, "bind returned %d", rc);
    close(again);

    // A connection through the file, accepted and carrying a few bytes.
    listen(l, 5);
    int c = socket(AF_LOCAL, SOCK_STREAM, 0);
    rc = connect(c, reinterpret_cast<sockaddr*>(&a), alen);
    int s = rc == 0 ? accept(l, nullptr, nullptr) : -1;
    char buf[8] = {};
    bool moved = s >= 0 && write(c, "ping", 4) == 4 && read(s, buf, sizeof(buf)) == 4 &&
                 memcmp(buf, "ping", 4) == 0;
    test_check(r, "connect_and_accept_by_path", moved, "connect %d, accept %d", rc, s);
    close(s);
    close(c);
    close(l);
    unlink(sock_path);

    int f = open(file_path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    close(f);
    sockaddr_un fa;
    socklen_t falen = local_address(&fa, file_path);
    c = socket(AF_LOCAL, SOCK_STREAM, 0);
    errno = 0;
    rc = connect(c, reinterpret_cast<sockaddr*>(&fa), falen);
    test_check(r, "connect_to_regular_file_is_enotsock", rc == -1 && errno == ENOTSOCK,
               "connect returned %d", rc);
    close(c);
    unlink(file_path);
}

void negative_lengths(test_report& r) {
    int s[2];
    if (socketpair(AF_LOCAL, SOCK_DGRAM, 0, s) != 0) {
        test_check(r, "negative_lengths_are_einval", false, "socketpair failed");
        return;
    }
    char buf[16] = {};
    const size_t minus_one = static_cast<size_t>(-1);
    struct row { const char* what; int rc; int err; };
    row rows[6];
    int n = 0;
    auto attempt = [&](const char* what, long rc) { rows[n++] = {what, static_cast<int>(rc), errno}; errno = 0; };
    errno = 0;
    attempt("send", send(s[0], buf, minus_one, 0));
    attempt("recv", recv(s[1], buf, minus_one, MSG_DONTWAIT));
    sockaddr_un a;
    local_address(&a, sock_path);
    attempt("bind", bind(s[0], reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(-1)));
    int one = 1;
    attempt("setsockopt", setsockopt(s[0], SOL_SOCKET, SO_KEEPALIVE, &one, static_cast<socklen_t>(-1)));
    socklen_t len = static_cast<socklen_t>(-1);
    attempt("getsockname", getsockname(s[0], reinterpret_cast<sockaddr*>(&a), &len));
    iovec iov = {buf, minus_one};
    msghdr m = {nullptr, 0, &iov, 1, nullptr, 0, 0};
    attempt("sendmsg", sendmsg(s[0], &m, 0));
    bool ok = true;
    for (int i = 0; i < n; ++i)
        if (rows[i].rc != -1 || rows[i].err != EINVAL) {
            ok = false;
            dprintf(1, "TEST socket: %s with a negative length: %d, errno %d\n", rows[i].what,
                    rows[i].rc, rows[i].err);
        }
    test_check(r, "negative_lengths_are_einval", ok);
    close(s[0]);
    close(s[1]);
}

// A pipe's write end passed over a socket pair writes into the same pipe.
void passes_a_descriptor(test_report& r) {
    int s[2], p[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, s) != 0 || pipe(p) != 0) {
        test_check(r, "passes_a_descriptor", false, "socketpair or pipe failed");
        return;
    }
    char byte = 'x';
    iovec iov = {&byte, 1};
    union {
        cmsghdr h;
        char space[CMSG_SPACE(sizeof(int))];
    } out, in;
    memset(&out, 0, sizeof(out));
    out.h.cmsg_len = CMSG_LEN(sizeof(int));
    out.h.cmsg_level = SOL_SOCKET;
    out.h.cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(&out.h), &p[1], sizeof(int));
    msghdr m = {nullptr, 0, &iov, 1, &out, CMSG_LEN(sizeof(int)), 0};
    ssize_t sent = sendmsg(s[0], &m, 0);
    close(p[1]);
    memset(&in, 0, sizeof(in));
    msghdr rm = {nullptr, 0, &iov, 1, &in, sizeof(in), 0};
    ssize_t got = recvmsg(s[1], &rm, 0);
    int fd = -1;
    if (got == 1 && in.h.cmsg_type == SCM_RIGHTS) memcpy(&fd, CMSG_DATA(&in.h), sizeof(int));
    char buf[4] = {};
    bool ok = sent == 1 && fd >= 0 && write(fd, "abc", 3) == 3 && read(p[0], buf, 3) == 3 &&
              memcmp(buf, "abc", 3) == 0;
    test_check(r, "passes_a_descriptor", ok, "sent %d, received %d, descriptor %d",
               static_cast<int>(sent), static_cast<int>(got), fd);
    if (fd >= 0) close(fd);
    close(p[0]);
    close(s[0]);
    close(s[1]);
}

// A connected TCP pair over the loopback interface: *client and the accepted *server.
bool tcp_pair(int* client, int* server) {
    *client = *server = -1;
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_len = sizeof(a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000001);
    socklen_t len = sizeof(a);
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (l >= 0) close(l);
        return false;
    }
    *client = socket(AF_INET, SOCK_STREAM, 0);
    if (*client >= 0 && connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
        *server = accept(l, nullptr, nullptr);
    close(l);
    return *server >= 0;
}

// shutdown(SHUT_RD) on a socket with unread data released the data below the protocol
// level (the test kernel's level check stopped the machine).
void shutdown_rd_with_unread_data(test_report& r) {
    static char buf[3000];
    memset(buf, 'u', sizeof(buf));
    int s[2];
    bool ok = socketpair(AF_LOCAL, SOCK_STREAM, 0, s) == 0 && write(s[1], buf, sizeof(buf)) == sizeof(buf);
    int rc = ok ? shutdown(s[0], SHUT_RD) : -2;
    test_check(r, "shutdown_rd_with_unread_data_local", rc == 0 && read(s[0], buf, 1) == 0,
               "shutdown returned %d", rc);
    if (ok) {
        close(s[0]);
        close(s[1]);
    }
    int c, sv;
    ok = tcp_pair(&c, &sv) && write(c, buf, sizeof(buf)) == sizeof(buf) && read(sv, buf, 1) == 1;
    rc = ok ? shutdown(sv, SHUT_RD) : -2;
    test_check(r, "shutdown_rd_with_unread_data_tcp", rc == 0 && read(sv, buf, 1) == 0, "shutdown returned %d", rc);
    if (c >= 0) close(c);
    if (sv >= 0) close(sv);
}

// Control data alone passed the socket layer's not-connected check on a socket that never
// connected: TCP reached output without a header template (panic "tcp_output", with
// MSG_OOB), a local stream socket its protocol without a peer.
void control_alone_on_unconnected_sockets(test_report& r) {
    int p[2];
    if (pipe(p) != 0) {
        test_check(r, "control_alone_on_unconnected_sockets", false, "pipe failed");
        return;
    }
    union {
        cmsghdr h;
        char space[CMSG_SPACE(sizeof(int))];
    } ctl;
    memset(&ctl, 0, sizeof(ctl));
    ctl.h.cmsg_len = CMSG_LEN(sizeof(int));
    ctl.h.cmsg_level = SOL_SOCKET;
    ctl.h.cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(&ctl.h), &p[1], sizeof(int));
    struct kind {
        const char* name;
        int domain;
        bool listening;
    };
    const kind kinds[] = {
        {"control_alone_on_fresh_tcp", AF_INET, false},
        {"control_alone_on_listening_tcp", AF_INET, true},
        {"control_alone_on_fresh_local_stream", AF_LOCAL, false},
    };
    for (const kind& k : kinds) {
        const int s = socket(k.domain, SOCK_STREAM, 0);
        if (k.listening) {
            sockaddr_in a{};
            a.sin_len = sizeof(a);
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(0x7f000001);
            if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(s, 1) != 0) {
                test_check(r, k.name, false, "listen failed");
                close(s);
                continue;
            }
        }
        bool ok = s >= 0;
        int e0 = 0, eoob = 0;
        static const int sends[] = {0, MSG_OOB};
        for (int flags : sends) {
            msghdr m = {nullptr, 0, nullptr, 0, &ctl, CMSG_LEN(sizeof(int)), 0};
            errno = 0;
            const ssize_t n = sendmsg(s, &m, flags);
            (flags ? eoob : e0) = errno;
            ok = ok && n == -1 && errno == ENOTCONN;
        }
        test_check(r, k.name, ok, "errors %d and %d with MSG_OOB", e0, eoob);
        if (s >= 0) close(s);
    }
    close(p[0]);
    close(p[1]);
}

// The checks any user can make, run as uid 1000 in a child; its failures count here.
void as_ordinary_user(test_report& r) {
    pid_t pid = fork();
    if (pid == 0) {
        test_report u{"socket", 0};
        if (ulib_syscall(SYS_setgid, 1000) != 0 || ulib_syscall(SYS_setuid, 1000) != 0 || getuid() != 1000) {
            test_check(u, "become_uid_1000", false, "setuid failed");
            _exit(1);
        }
        shutdown_rd_with_unread_data(u);
        control_alone_on_unconnected_sockets(u);
        _exit(u.failures == 0 ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    if (pid < 0 || status != 0) ++r.failures;
}

}  // namespace

int main(int, char**, char**) {
    test_report r{"socket", 0};
    signal(SIGPIPE, SIG_IGN);
    pipe_carries_8_mib(r);
    socketpair_carries_8_mib(r);
    socket_files(r);
    negative_lengths(r);
    passes_a_descriptor(r);
    as_ordinary_user(r);
    return test_done(r);
}
