// tcp_fetch ADDRESS PORT: fetches a file over one TCP connection and sends it back, for the
// boot tests and the benchmark that pair it with a server on the emulator's host. The server
// sends the length (4 bytes, network order) and the bytes; this program keeps them in memory,
// sends them back on the same connection, half-closes it and waits for the server to close.
// It prints the byte counts and rates of both directions and "tcp_fetch: done" on success;
// every failure prints "tcp_fetch: FAIL: ..." and exits 1. A stall of 60 seconds in either
// direction (the sockets' time limits) is a failure, not a hang.
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr uint32_t max_size = 96u << 20;
constexpr uint32_t piece = 64u << 10;

[[noreturn]] void fail(const char* what) {
    printf("tcp_fetch: FAIL: %s: %s\n", what, errno != 0 ? strerror(errno) : "unexpected end");
    exit(1);
}

long long now_ms() {
    struct timespec t {};
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) return 0;
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// "N bytes in T ms, R.RR MiB/s", without floating point.
void report(const char* how, uint32_t bytes, long long ms) {
    if (ms <= 0) ms = 1;
    const long long centi = static_cast<long long>(bytes) * 100 * 1000 / ms / (1 << 20);
    printf("tcp_fetch: %s %u bytes in %lld ms, %lld.%02lld MiB/s\n", how, bytes, ms, centi / 100, centi % 100);
}

void read_fully(int s, uint8_t* buf, uint32_t n, const char* what) {
    for (uint32_t got = 0; got < n;) {
        errno = 0;
        const ssize_t r = read(s, buf + got, n - got > piece ? piece : n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) fail(what);
        got += static_cast<uint32_t>(r);
    }
}

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc != 3) {
        fprintf(stderr, "usage: tcp_fetch address port\n");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    struct sockaddr_in to {};
    to.sin_len = sizeof(to);
    to.sin_family = AF_INET;
    const long port = strtol(argv[2], nullptr, 10);
    if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1 || port <= 0 || port > 65535) {
        fprintf(stderr, "tcp_fetch: bad address or port\n");
        return 1;
    }
    to.sin_port = htons(static_cast<uint16_t>(port));

    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) fail("socket");
    // Bounded waits: a lost connection ends the program instead of hanging it.
    struct timeval limit {60, 0};
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0)
        fail("setsockopt");
    if (connect(s, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)) != 0) fail("connect");

    uint32_t size_be = 0;
    read_fully(s, reinterpret_cast<uint8_t*>(&size_be), sizeof(size_be), "length");
    const uint32_t size = ntohl(size_be);
    if (size == 0 || size > max_size) {
        printf("tcp_fetch: FAIL: length %u out of range\n", size);
        return 1;
    }
    auto* buf = static_cast<uint8_t*>(malloc(size));
    if (buf == nullptr) fail("malloc");

    long long start = now_ms();
    read_fully(s, buf, size, "receive");
    report("received", size, now_ms() - start);
    fflush(stdout);

    start = now_ms();
    for (uint32_t sent = 0; sent < size;) {
        errno = 0;
        const ssize_t w = write(s, buf + sent, size - sent > piece ? piece : size - sent);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) fail("send");
        sent += static_cast<uint32_t>(w);
    }
    if (shutdown(s, SHUT_WR) != 0) fail("shutdown");
    // The server closes once it has every byte: the end of the stream confirms delivery.
    uint8_t rest[16];
    for (;;) {
        errno = 0;
        const ssize_t r = read(s, rest, sizeof(rest));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) fail("waiting for the server to close");
        if (r == 0) break;
    }
    report("sent", size, now_ms() - start);
    close(s);
    free(buf);
    printf("tcp_fetch: done\n");
    return 0;
}
