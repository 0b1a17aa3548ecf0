// FIFOs made with mkfifo on /tmp: a writer and a reader carry 1 MiB with equal checksums and
// the reader sees end of file once the last writer has closed (a non-blocking read then
// keeps seeing it); opening for writing without
// a reader fails at once with ENXIO when non-blocking; writing after the reader has gone
// posts SIGPIPE and fails with EPIPE; a FIFO cannot seek.
#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report.h"
#include "stream.h"

namespace {

constexpr const char* fifo_path = "/tmp/t_fifo.fifo";
constexpr uint32_t total = 1024 * 1024;

volatile int sigpipes;
void on_sigpipe(int) { sigpipes = sigpipes + 1; }

// The writer opens in the child (blocking until this side opens for reading), sends the
// stream and closes; this side reads to the end of file.
void carry_one_mebibyte(test_report& r) {
    uint32_t want = stream_sum(total);
    pid_t pid = fork();
    if (pid == 0) {
        int w = open(fifo_path, O_WRONLY);
        if (w < 0) _exit(2);
        int e;
        send_stream_bytes(w, total, &e);
        close(w);
        _exit(e == 0 ? 0 : 1);
    }
    int rfd = open(fifo_path, O_RDONLY);
    test_check(r, "open_for_reading_meets_the_writer", rfd >= 0, "open returned %d", rfd);
    if (rfd < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return;
    }
    uint32_t bytes = 0, sum = 0;
    receive_stream(rfd, &bytes, &sum);
    int status = -1;
    waitpid(pid, &status, 0);
    test_check(r, "carries_one_mebibyte", bytes == total && sum == want && status == 0,
               "%u bytes, sum %#x want %#x, writer status %#x", bytes, sum, want, status);
    // The reader saw the end once; with no writer left a non-blocking read still answers it
    // (a blocking one would wait for the next writer).
    char c;
    ssize_t n = fcntl(rfd, F_SETFL, O_NONBLOCK) == 0 ? read(rfd, &c, 1) : -2;
    test_check(r, "end_of_file_after_the_last_writer", bytes == total && n == 0, "read returned %d",
               static_cast<int>(n));
    close(rfd);
}

}  // namespace

int main(int, char**, char**) {
    test_report r{"fifo", 0};
    unlink(fifo_path);
    int made = mkfifo(fifo_path, 0600);
    struct stat st;
    test_check(r, "mkfifo_makes_a_fifo", made == 0 && stat(fifo_path, &st) == 0 && S_ISFIFO(st.st_mode),
               "mkfifo returned %d", made);

    carry_one_mebibyte(r);

    errno = 0;
    int fd = open(fifo_path, O_WRONLY | O_NONBLOCK);
    test_check(r, "nonblocking_write_open_without_reader_is_enxio", fd == -1 && errno == ENXIO,
               "open returned %d", fd);
    if (fd >= 0) close(fd);

    // A non-blocking reader lets the writer open; once it has gone, a write is refused.
    struct sigaction sa {};
    sa.sa_handler = on_sigpipe;
    sigaction(SIGPIPE, &sa, nullptr);
    int rfd = open(fifo_path, O_RDONLY | O_NONBLOCK);
    int wfd = open(fifo_path, O_WRONLY | O_NONBLOCK);
    test_check(r, "nonblocking_opens_with_both_ends", rfd >= 0 && wfd >= 0, "opens returned %d, %d", rfd, wfd);
    if (rfd >= 0) {
        char c;
        errno = 0;
        ssize_t n = read(rfd, &c, 1);
        test_check(r, "empty_nonblocking_read_with_a_writer_is_eagain", n == -1 && errno == EAGAIN,
                   "read returned %d", static_cast<int>(n));
        close(rfd);
    }
    if (wfd >= 0) {
        errno = 0;
        ssize_t n = write(wfd, "x", 1);
        test_check(r, "write_without_reader_is_epipe_and_sigpipe", n == -1 && errno == EPIPE && sigpipes == 1,
                   "write returned %d, %d SIGPIPE", static_cast<int>(n), sigpipes);
        errno = 0;
        off_t o = lseek(wfd, 0, SEEK_SET);
        test_check(r, "lseek_is_espipe", o == -1 && errno == ESPIPE, "lseek returned %d", static_cast<int>(o));
        close(wfd);
    }
    unlink(fifo_path);
    return test_done(r);
}
