// One user against another's pseudo-terminal. User 1001 takes pair 0, keeps its slave open and
// frees the pair; user 1000 takes it and types "hunter2" on it. The slave's node belongs to
// whoever took the pair (owner, mode 0620) and to root (0600) while it is free; the other user
// can neither open the slave, nor read the password through the descriptor it kept, nor set
// exclusive use with it; the owner reads its line and reopens its own terminal. The two users
// take turns over pipes, every wait bounded.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "as_user.h"
#include "report.h"

namespace {

constexpr const char* MASTER = "/dev/ptyp0";
constexpr const char* SLAVE = "/dev/ttyp0";
constexpr uid_t OWNER = test_user, OTHER = test_user + 1;

// Sends one turn byte to the other user; waits up to 10 s for the expected one from it.
void pass(int fd, char turn) { (void)write(fd, &turn, 1); }
bool wait_turn(int fd, char turn) {
    pollfd pf{fd, POLLIN, 0};
    char got = 0;
    return poll(&pf, 1, 10000) == 1 && read(fd, &got, 1) == 1 && got == turn;
}

// Checks the slave node's owner and permission bits.
void check_node(test_report& r, const char* name, uid_t uid, uint32_t mode) {
    struct stat st = {};
    bool ok = stat(SLAVE, &st) == 0 && st.st_uid == uid && (st.st_mode & 07777) == mode;
    test_check(r, name, ok, "uid %u mode %#o", static_cast<unsigned>(st.st_uid),
               static_cast<unsigned>(st.st_mode & 07777));
}

// Whatever arrives on fd within `ms` (nothing, end of file or an error give "").
void read_some(int fd, char* got, size_t cap, int ms) {
    got[0] = '\0';
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, ms) != 1) return;
    ssize_t n = read(fd, got, cap - 1);
    got[n > 0 ? n : 0] = '\0';
}

// Takes the pair as the current user (`uid`): its master, then its slave; checks both opened
// (check `took`) and that the slave node became the taker's (check `given`).
bool take_pair(test_report& r, const char* took, const char* given, uid_t uid, int* m, int* s) {
    *m = open(MASTER, O_RDWR);
    *s = *m >= 0 ? open(SLAVE, O_RDWR) : -1;
    test_check(r, took, *m >= 0 && *s >= 0, "master %d, slave %d", *m, *s);
    check_node(r, given, uid, 0620);
    return *m >= 0 && *s >= 0;
}

// The other user (1001): the pair's last user, then the one who tries to listen in.
int other(int from_owner, int to_owner) {
    test_report r{"pty_owner", 0};
    int m, kept;
    (void)take_pair(r, "any_user_takes_a_free_pair", "slave_node_given_to_the_taker", OTHER, &m, &kept);
    if (m >= 0) close(m);                  // the pair is free; `kept` stays open
    check_node(r, "slave_node_back_to_root_when_freed", 0, 0600);
    errno = 0;
    int fd = open(SLAVE, O_RDWR | O_NONBLOCK);
    test_check(r, "free_slave_refused_to_users", fd < 0 && errno == EACCES, "open gave %d", fd);
    if (fd >= 0) close(fd);

    pass(to_owner, 'g');
    if (!wait_turn(from_owner, 't')) {
        test_check(r, "owner_took_the_pair", false);
        return r.failures;
    }
    static constexpr int modes[] = {O_RDWR, O_RDONLY, O_WRONLY};
    bool refused = true;
    for (int mode : modes) {
        errno = 0;
        fd = open(SLAVE, mode | O_NONBLOCK);
        if (fd >= 0) close(fd);
        refused = refused && fd < 0 && errno == EACCES;
    }
    test_check(r, "other_user_cannot_open_the_slave", refused);
    errno = 0;
    fd = open(MASTER, O_RDWR);
    test_check(r, "other_user_cannot_take_a_taken_pair", fd < 0 && errno == EIO, "open gave %d", fd);
    if (fd >= 0) close(fd);

    pass(to_owner, 'r');
    bool typed = wait_turn(from_owner, 'p');
    char got[64];
    read_some(kept, got, sizeof got, 1000);
    test_check(r, "other_user_cannot_read_what_is_typed", typed && strstr(got, "hunter2") == nullptr,
               "read \"%s\" through the slave kept open", got);
    test_check(r, "other_user_cannot_set_exclusive_use", ioctl(kept, TTY_SET_EXCLUSIVE) != 0);
    pass(to_owner, 'e');
    (void)wait_turn(from_owner, 'd');      // the owner reopens while `kept` is still open
    close(kept);
    return r.failures;
}

// The owner (1000): takes the pair, types a password, reads it, reopens its terminal.
int owner(int from_other, int to_other) {
    test_report r{"pty_owner", 0};
    if (!wait_turn(from_other, 'g')) {
        test_check(r, "the_other_user_went_first", false);
        return 1;
    }
    int m, s;
    bool took = take_pair(r, "owner_takes_the_pair", "slave_node_is_the_owners", OWNER, &m, &s);
    pass(to_other, 't');
    if (!took || !wait_turn(from_other, 'r')) return r.failures + 1;

    bool wrote = write(m, "hunter2\n", 8) == 8;
    pass(to_other, 'p');
    bool done = wait_turn(from_other, 'e');
    char got[64];
    read_some(s, got, sizeof got, 5000);
    test_check(r, "owner_reads_what_is_typed", wrote && done && strcmp(got, "hunter2\n") == 0, "got \"%s\"", got);
    read_some(m, got, sizeof got, 5000);   // the echo: a slave's close waits for its output to drain
    int again = open(SLAVE, O_RDWR);
    test_check(r, "owner_reopens_its_terminal", again >= 0, "open gave %d", again);
    pass(to_other, 'd');
    if (again >= 0) close(again);
    close(s);
    close(m);
    return r.failures;
}

// The failures a user's child reported; a child that did not end well counts as one more.
int child_failures(test_report& r, const char* name, pid_t pid) {
    int status = wait_bounded(pid, 60);
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) != not_user_status) return WEXITSTATUS(status);
    char why[48];
    test_check(r, name, false, "%s", status_words(status, why, sizeof why));
    return 0;
}

}  // namespace

int main(int, char**, char**) {
    test_report r{"pty_owner", 0};
    check_node(r, "free_slave_node_is_root_only", 0, 0600);
    int to_owner[2], to_other[2];
    if (pipe(to_owner) != 0 || pipe(to_other) != 0) {
        test_check(r, "pipes", false);
        return test_done(r);
    }
    pid_t x = spawn_as(OTHER, [&] { return other(to_other[0], to_owner[1]); });
    pid_t o = spawn_as(OWNER, [&] { return owner(to_owner[0], to_other[1]); });
    r.failures += child_failures(r, "other_user_ran", x);
    r.failures += child_failures(r, "owner_ran", o);
    check_node(r, "slave_node_root_only_after_the_owner", 0, 0600);
    return test_done(r);
}
