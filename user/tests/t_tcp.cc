// TCP over the loopback interface between two processes: 8 MiB from a child to its parent
// with the same checksum at both ends (the reader's checksum goes back over the same
// connection after the writer's half-close); the accepted connection names the child's
// address and port; a connection to a port nobody listens on is refused.
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report.h"
#include "stream.h"

namespace {

constexpr uint32_t loopback = 0x7f000001;  // 127.0.0.1, host order

struct sockaddr_in loopback_addr(uint16_t port) {
    struct sockaddr_in a {};
    a.sin_len = sizeof(a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(loopback);
    return a;
}

// A listening socket on 127.0.0.1 at a port the kernel chose; -1 on failure.
int listen_loopback(uint16_t* port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    struct sockaddr_in a = loopback_addr(0);
    socklen_t len = sizeof(a);
    if (bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) {
        close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

int connect_loopback(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    struct sockaddr_in a = loopback_addr(port);
    if (connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) != 0) {
        const int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

void loopback_carries_8_mib(test_report& r) {
    uint16_t port = 0;
    const int ls = listen_loopback(&port);
    if (ls < 0) {
        test_check(r, "loopback_carries_8_mib", false, "no listening socket");
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(ls);
        const int s = connect_loopback(port);
        if (s < 0) _exit(2);
        // The child's own address, for the parent to compare with the accepted peer.
        struct sockaddr_in me {};
        socklen_t len = sizeof(me);
        if (getsockname(s, reinterpret_cast<struct sockaddr*>(&me), &len) != 0) _exit(3);
        const uint32_t my_port = ntohs(me.sin_port);
        if (write(s, &my_port, sizeof(my_port)) != ssize_t(sizeof(my_port))) _exit(4);
        int e;
        const uint32_t sum = send_stream(s, &e);
        shutdown(s, SHUT_WR);
        uint32_t theirs = 0;
        const bool got = read_word(s, &theirs);
        _exit(e == 0 && got && theirs == sum ? 0 : 1);
    }
    struct sockaddr_in peer {};
    socklen_t plen = sizeof(peer);
    const int s = accept(ls, reinterpret_cast<struct sockaddr*>(&peer), &plen);
    close(ls);
    uint32_t child_port = 0, bytes = 0, sum = 0;
    const bool got_port = s >= 0 && read_word(s, &child_port);
    if (got_port) {
        receive_stream(s, &bytes, &sum);
        write(s, &sum, sizeof(sum));
    }
    if (s >= 0) close(s);
    int status = -1;
    waitpid(pid, &status, 0);
    test_check(r, "loopback_carries_8_mib", pid > 0 && got_port && bytes == stream_bytes && status == 0,
               "%u bytes, sum %#x, writer status %#x", bytes, sum, status);
    test_check(r, "accepted_peer_is_the_child",
               got_port && peer.sin_family == AF_INET && ntohl(peer.sin_addr.s_addr) == loopback &&
                   ntohs(peer.sin_port) == child_port,
               "peer %#x port %u, child's port %u", unsigned(ntohl(peer.sin_addr.s_addr)),
               unsigned(ntohs(peer.sin_port)), unsigned(child_port));
}

void closed_port_refuses(test_report& r) {
    // A port that was listening a moment ago and is closed now.
    uint16_t port = 0;
    const int ls = listen_loopback(&port);
    if (ls >= 0) close(ls);
    errno = 0;
    const int s = ls < 0 ? -1 : connect_loopback(port);
    test_check(r, "closed_port_refuses", ls >= 0 && s < 0 && errno == ECONNREFUSED, "connect gave %d", s);
    if (s >= 0) close(s);
}

}  // namespace

int main(int, char**, char**) {
    test_report r{"tcp", 0};
    signal(SIGPIPE, SIG_IGN);
    loopback_carries_8_mib(r);
    closed_port_refuses(r);
    return test_done(r);
}
