// Losing the master hangs a pseudo-terminal's slave up whatever its modes: as uid 1000, a
// child asleep on the slave (a canonical read with nothing typed, an 8 KB write nobody
// drains, a poll for input; with and without CLOCAL; in canonical and remote mode) returns
// within a second of the master's close, the reader with end of file, the writer with 5, the
// poller with an event.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "as_uid.h"
#include "report.h"

namespace {

enum class op { read, write, poll };

struct hangup_case {
    const char* name;
    op what;
    bool clocal;
    bool remote;
};

constexpr hangup_case cases[] = {
    {"canonical_reader_gets_end_of_file", op::read, false, false},
    {"canonical_reader_with_clocal_gets_end_of_file", op::read, true, false},
    {"remote_mode_reader_gets_end_of_file", op::read, false, true},
    {"remote_mode_reader_with_clocal_gets_end_of_file", op::read, true, true},
    {"writer_gets_eio", op::write, false, false},
    {"writer_with_clocal_gets_eio", op::write, true, false},
    {"remote_mode_writer_gets_eio", op::write, false, true},
    {"remote_mode_writer_with_clocal_gets_eio", op::write, true, true},
    {"poll_sleeper_returns", op::poll, false, false},
    {"poll_sleeper_with_clocal_returns", op::poll, true, false},
};

long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

struct outcome {
    long result;                           // of the call
    int error;                             // errno after it
    long at_ms;                            // when it returned
};

// A free pair's master (its slave's name in `slave`), or -1.
int take_pair(char (&slave)[16]) {
    for (const char* u = "01"; *u != '\0'; ++u) {
        char master[16];
        snprintf(master, sizeof master, "/dev/ptyp%c", *u);
        int fd = open(master, O_RDWR);
        if (fd < 0) continue;
        snprintf(slave, sizeof slave, "/dev/ttyp%c", *u);
        return fd;
    }
    return -1;
}

// The sleeper: opens the slave in the case's modes, tells the parent, makes its call and
// reports how it ended.
[[noreturn]] void sleeper(const hangup_case& c, const char* slave, int master, int ready, int report) {
    close(master);
    int fd = open(slave, O_RDWR);
    termios t;
    if (fd < 0 || tcgetattr(fd, &t) != 0) _exit(2);
    if (c.clocal)
        t.c_cflag |= CLOCAL;
    else
        t.c_cflag &= ~CLOCAL;
    if (tcsetattr(fd, TCSANOW, &t) != 0) _exit(3);
    (void)write(ready, "r", 1);
    static char buf[8192];
    outcome o{};
    switch (c.what) {
    case op::read: o.result = read(fd, buf, 64); break;
    case op::write:
        memset(buf, 'w', sizeof buf);
        o.result = write(fd, buf, sizeof buf);
        break;
    case op::poll: {
        pollfd pf{fd, POLLIN, 0};
        o.result = poll(&pf, 1, 10000);
        break;
    }
    }
    o.error = errno;
    o.at_ms = now_ms();
    (void)write(report, &o, sizeof o);
    _exit(0);
}

// One case as the test user: 0 when the sleeper returned as it should within a second of the
// master's close, else the step that failed.
int run_case(const hangup_case& c) {
    char slave[16];
    int master = take_pair(slave);
    int ready[2], report[2];
    if (master < 0 || pipe(ready) != 0 || pipe(report) != 0) return 10;
    if (c.remote) {
        int on = 1;
        if (ioctl(master, PTY_SET_REMOTE, &on) != 0) return 11;
    }
    pid_t child = fork();
    if (child == 0) sleeper(c, slave, master, ready[1], report[1]);
    close(ready[1]);
    close(report[1]);
    if (child < 0 || read_byte(ready[0], 5000) != 'r') return 12;
    timespec t{0, 300 * 1000 * 1000};
    nanosleep(&t, nullptr);                // into its sleep
    pollfd early{report[0], POLLIN, 0};
    if (poll(&early, 1, 0) != 0) return 13;   // it did not sleep at all
    const long closed_at = now_ms();
    close(master);
    pollfd pf{report[0], POLLIN, 0};
    outcome o{};
    bool came = poll(&pf, 1, 5000) == 1 && read(report[0], &o, sizeof o) == sizeof o;
    int st = wait_bounded(child, 5);
    if (!came || st == -1) return 14;      // still asleep
    if (o.at_ms - closed_at > 1000) return 15;
    switch (c.what) {
    case op::read: return o.result == 0 ? 0 : 16;
    case op::write: return o.result == -1 && o.error == EIO ? 0 : 17;
    case op::poll: return o.result >= 1 ? 0 : 18;
    }
    return 19;
}

}  // namespace

int main(int, char**, char**) {
    test_report r{"pty_hangup", 0};
    for (const hangup_case& c : cases) {
        int code = run_as_user([&] { return run_case(c); }, 30);
        test_check(r, c.name, code == 0, "step %d", code);
    }
    return test_done(r);
}
