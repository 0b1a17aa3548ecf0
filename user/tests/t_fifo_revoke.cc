// FIFOs revoked under their users. A reader or a writer asleep on a FIFO that it alone has
// open, whose owner (uid 1000) stops it, revokes the FIFO, lets root make sockets of its own
// and put its data through them, and continues it: the sleeper wakes to end of file or an
// error, never to root's bytes, and root's sockets carry exactly what root sent. Then a FIFO
// open twice is revoked fifty times; with the argument "counted" that run sits between two
// marks ("FIFO COUNT BEFORE", "FIFO COUNT AFTER"), each followed by a line read from the
// program's input, so that the boot test can compare the kernel's socket count at both.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "as_uid.h"
#include "report.h"

namespace {

constexpr char secret[] = "ROOT-SECRET-0123456789";
constexpr size_t secret_len = sizeof secret - 1;
constexpr int root_pairs = 8;

// Sleeper exit statuses.
enum : int { got_eof_or_error = 0, got_root_bytes = 3, got_other_bytes = 4, write_went_through = 5 };

int revoke_path(const char* path) { return static_cast<int>(ulib_syscall(SYS_revoke, path)); }

void pause_ms(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

// Root's sockets, made while the sleeper is stopped after the revoke, each with the secret
// in flight.
struct root_sockets {
    int fds[root_pairs][2];
    int made = 0;
    void make() {
        for (; made < root_pairs; ++made) {
            if (socketpair(AF_LOCAL, SOCK_STREAM, 0, fds[made]) != 0) break;
            if (write(fds[made][0], secret, secret_len) != static_cast<ssize_t>(secret_len)) break;
        }
    }
    // Whether every pair gives back exactly the secret, nothing missing and nothing added.
    bool intact() {
        bool ok = made == root_pairs;
        for (int i = 0; i < made; ++i) {
            char buf[256];
            pollfd pf{fds[i][1], POLLIN, 0};
            ssize_t n = poll(&pf, 1, 2000) == 1 ? read(fds[i][1], buf, sizeof buf) : -1;
            ok = ok && n == static_cast<ssize_t>(secret_len) && memcmp(buf, secret, secret_len) == 0;
            pf.revents = 0;
            ok = ok && poll(&pf, 1, 0) == 0;   // nothing after it
            close(fds[i][0]);
            close(fds[i][1]);
        }
        made = 0;
        return ok;
    }
};

// The sleeper: reads from, or writes into, the FIFO it alone has open.
[[noreturn]] void sleeper(int fd, bool writer, int ready) {
    signal(SIGPIPE, SIG_IGN);
    (void)write(ready, "s", 1);
    static char buf[65536];
    if (!writer) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) _exit(got_eof_or_error);
        buf[n < static_cast<ssize_t>(sizeof buf) ? n : n - 1] = '\0';
        _exit(strstr(buf, "ROOT-SECRET") != nullptr ? got_root_bytes : got_other_bytes);
    }
    memset(buf, 'w', sizeof buf);
    ssize_t n = write(fd, buf, sizeof buf);
    // A short count or a broken pipe (or 5): the revoke ended the write.
    if (n < static_cast<ssize_t>(sizeof buf) && (n >= 0 || errno == EPIPE || errno == EIO)) _exit(got_eof_or_error);
    _exit(write_went_through);
}

// One round with a reader or a writer asleep; true when the sleeper saw the revoke and root's
// sockets kept their data.
bool revoked_sleeper(bool writer, char* why, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/tmp/t_fifo_revoke.%d", static_cast<int>(getpid()));
    int to_root[2], from_root[2];
    if (pipe(to_root) != 0 || pipe(from_root) != 0) {
        snprintf(why, size, "no pipes");
        return false;
    }
    pid_t owner = spawn_as(test_user, [&] {
        close(to_root[0]);
        close(from_root[1]);
        unlink(path);
        if (mkfifo(path, 0600) != 0) return 10;
        int fd = open(path, O_RDWR);
        int ready[2];
        if (fd < 0 || pipe(ready) != 0) return 11;
        pid_t s = fork();
        if (s == 0) sleeper(fd, writer, ready[1]);
        close(ready[1]);
        if (s < 0 || read_byte(ready[0], 5000) != 's') return 12;
        pause_ms(300);                     // into its sleep
        kill(s, SIGSTOP);
        close(fd);                         // the sleeper alone has it open now
        int revoked = revoke_path(path);
        (void)write(to_root[1], "r", 1);
        int made = read_byte(from_root[0], 20000);
        kill(s, SIGCONT);
        int st = wait_bounded(s, 20);
        unlink(path);
        if (revoked != 0) return 13;
        if (made != 'm') return 14;
        if (st == -1) return 15;           // still asleep
        return WIFEXITED(st) ? WEXITSTATUS(st) : 16;
    });
    close(to_root[1]);
    close(from_root[0]);
    root_sockets mine;
    if (read_byte(to_root[0], 20000) == 'r') mine.make();
    (void)write(from_root[1], "m", 1);
    int st = wait_bounded(owner, 40);
    close(to_root[0]);
    close(from_root[1]);
    const bool intact = mine.intact();
    const int code = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    snprintf(why, size, "sleeper's round ended %d, root's sockets %s", code, intact ? "intact" : "changed");
    return code == got_eof_or_error && intact;
}

// Fifty times as uid 1000: a FIFO opened for reading and for writing, revoked, closed. The
// closes after the revoke reach the dead vnode; both ends then answer as revoked.
bool revoke_fifty() {
    int st = wait_bounded(spawn_as(test_user, [] {
        char path[64];
        snprintf(path, sizeof path, "/tmp/t_fifo_revoke.n%d", static_cast<int>(getpid()));
        for (int i = 0; i < 50; ++i) {
            unlink(path);
            if (mkfifo(path, 0600) != 0) return 20;
            int r = open(path, O_RDONLY | O_NONBLOCK);
            int w = open(path, O_WRONLY);
            if (r < 0 || w < 0 || write(w, "data", 4) != 4) return 21;
            if (revoke_path(path) != 0) return 22;
            char c;
            if (read(r, &c, 1) > 0 || write(w, "x", 1) > 0) return 23;
            close(r);
            close(w);
        }
        unlink(path);
        return 0;
    }), 60);
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A mark for the boot test, then a line from the input: the test reads the count meanwhile.
void mark(const char* text) {
    dprintf(1, "%s\n", text);
    char line[16];
    (void)read(0, line, sizeof line);
}

}  // namespace

int main(int argc, char** argv, char**) {
    test_report r{"fifo_revoke", 0};
    const bool counted = argc > 1 && strcmp(argv[1], "counted") == 0;
    char why[160];
    bool ok = revoked_sleeper(false, why, sizeof why);
    test_check(r, "revoked_reader_sees_end_of_file_not_roots_bytes", ok, "%s", why);
    ok = revoked_sleeper(true, why, sizeof why);
    test_check(r, "revoked_writer_sees_an_error_and_roots_stream_is_untouched", ok, "%s", why);
    if (counted) mark("FIFO COUNT BEFORE");
    ok = revoke_fifty();
    if (counted) mark("FIFO COUNT AFTER");
    test_check(r, "fifty_revokes_of_a_fifo_open_twice", ok);
    return test_done(r);
}
