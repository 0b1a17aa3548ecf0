// A pseudo-terminal pair carries a line both ways: what the master writes arrives at the
// slave as one canonical line and is echoed back to the master with the newline turned
// into carriage return and newline; what the slave writes reaches the master the same way.
// Every read is preceded by a bounded poll, so a lost wake-up fails instead of hanging.
#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "report.h"

namespace {

// Reads from fd until `want` has arrived whole or 5 s pass without input; true when what
// arrived is exactly `want`.
bool read_exactly(int fd, const char* want, char* got, size_t cap) {
    size_t len = strlen(want), have = 0;
    got[0] = '\0';
    while (have < len && have + 1 < cap) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 5000) != 1) break;
        ssize_t n = read(fd, got + have, cap - 1 - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        got[have] = '\0';
    }
    return have == len && memcmp(got, want, len) == 0;
}

}  // namespace

int main(int, char**, char**) {
    test_report r{"pty", 0};
    int master = open("/dev/ptyp1", O_RDWR);
    int slave = master >= 0 ? open("/dev/ttyp1", O_RDWR) : -1;
    test_check(r, "pair_opens", master >= 0 && slave >= 0, "master %d, slave %d", master, slave);
    if (master < 0 || slave < 0) return test_done(r);

    termios t;
    bool canonical = tcgetattr(slave, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO) &&
                     (t.c_oflag & OPOST) && (t.c_oflag & ONLCR);
    test_check(r, "slave_starts_canonical_with_echo", canonical, "lflag %#x oflag %#x",
               static_cast<unsigned>(t.c_lflag), static_cast<unsigned>(t.c_oflag));

    char got[64];
    ssize_t w = write(master, "ping line\n", 10);
    bool line = w == 10 && read_exactly(slave, "ping line\n", got, sizeof(got));
    test_check(r, "master_to_slave_line", line, "got \"%s\"", got);
    bool echo = read_exactly(master, "ping line\r\n", got, sizeof(got));
    test_check(r, "echo_reaches_the_master", echo, "got \"%s\"", got);
    w = write(slave, "pong\n", 5);
    bool back = w == 5 && read_exactly(master, "pong\r\n", got, sizeof(got));
    test_check(r, "slave_to_master_line", back, "got \"%s\"", got);

    close(slave);
    close(master);
    return test_done(r);
}
