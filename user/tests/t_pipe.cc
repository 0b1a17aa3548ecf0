// Data through a pipe and a local socket pair: 256 KB in uneven pieces arrives whole and in
// order (checked by a checksum computed on both sides), the reader sees the end when the
// writer closes, and writing to a pipe without readers fails with EPIPE (SIGPIPE ignored).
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

constexpr uint32_t total = 256 * 1024;

// Runs the writer in a child on fds[1] and reads fds[0] here.
void carry(test_report& r, const char* name, int rfd, int wfd, uint32_t want) {
    pid_t pid = fork();
    if (pid == 0) {
        close(rfd);
        int e;
        send_stream_bytes(wfd, total, &e);
        close(wfd);
        _exit(e == 0 ? 0 : 1);
    }
    close(wfd);
    uint32_t bytes, sum;
    receive_stream(rfd, &bytes, &sum);
    close(rfd);
    int status = -1;
    waitpid(pid, &status, 0);
    test_check(r, name, pid > 0 && bytes == total && sum == want && status == 0,
               "%u bytes, sum %#x want %#x, writer status %#x", bytes, sum, want, status);
}

}  // namespace

int main(int, char**, char**) {
    test_report r{"pipe", 0};
    uint32_t want = stream_sum(total);

    int p[2];
    test_check(r, "pipe_created", pipe(p) == 0);
    carry(r, "pipe_carries_data", p[0], p[1], want);

    int s[2];
    test_check(r, "socketpair_created", socketpair(AF_LOCAL, SOCK_STREAM, 0, s) == 0);
    carry(r, "socketpair_carries_data", s[0], s[1], want);

    // A socket pair carries data both ways.
    int t[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, t) == 0) {
        pid_t pid = fork();
        if (pid == 0) {
            close(t[0]);
            char buf[16];
            ssize_t n = read(t[1], buf, sizeof(buf));
            for (ssize_t i = 0; i < n; ++i) buf[i] = static_cast<char>(buf[i] ^ 0x20);
            write(t[1], buf, static_cast<size_t>(n > 0 ? n : 0));
            _exit(0);
        }
        close(t[1]);
        write(t[0], "hello", 5);
        char back[16] = {};
        ssize_t n = read(t[0], back, sizeof(back));
        test_check(r, "socketpair_both_ways", n == 5 && memcmp(back, "HELLO", 5) == 0, "got %d bytes",
                   static_cast<int>(n));
        close(t[0]);
        waitpid(pid, nullptr, 0);
    }

    signal(SIGPIPE, SIG_IGN);
    int q[2];
    if (pipe(q) == 0) {
        close(q[0]);
        errno = 0;
        ssize_t n = write(q[1], "x", 1);
        test_check(r, "write_without_reader_is_epipe", n == -1 && errno == EPIPE, "write returned %d",
                   static_cast<int>(n));
        close(q[1]);
    }
    return test_done(r);
}
