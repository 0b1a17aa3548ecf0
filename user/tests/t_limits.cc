// One ordinary user (uid 1000) fills a table all users share, and root (this program) must
// still have its part. What it protects:
// - the process table: the user's fork bomb stops short of the table's end, root can still
//   start processes, and the user's process-count limit cannot be raised to the table;
// - the open-file table: the user's opens stop short of the table's end (23, table full)
//   and root's opens still succeed;
// - /tmp: a file system of its own, whose inodes the user can use up without touching the
//   root file system's, where root can still create a file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "as_uid.h"
#include "report.h"

namespace {

constexpr int root_wants = 4;              // what root must still be able to take

struct limit { int64_t cur, max; };
enum : int { RLIMIT_NPROC = 7, RLIMIT_NOFILE = 8 };
int get_limit(int which, limit* l) { return ulib_syscall(SYS_getrlimit, which, l); }
int set_limit(int which, const limit& l) { return ulib_syscall(SYS_setrlimit, which, &l); }

int kern_int(int which) {
    int name[2] = {CTL_KERN, which}, v = -1;
    size_t len = sizeof v;
    return sysctl(name, 2, &v, &len, nullptr, 0) == 0 ? v : -1;
}

// The user (a child) runs fill() until a table stops it and says how it ended ('f' when the
// table was full); root then runs root_side() with the table still full, and lets the user
// go, which runs release() and ends. Returns root_side's result, or -1 when the user did
// not fill the table (user_said holds what it said instead). Filling /tmp makes a few
// thousand files through the memory file system's server process, which takes seconds on a
// quiet emulator and minutes of guest time on a busy host (the emulator paces guest time by
// the host's clock): the waits are a bound on progress, ten minutes, never a measure.
constexpr int fill_wait_ms = 600000;

template <class Fill, class Release, class Root>
int while_user_fills(Fill fill, Release release, Root root_side, int* user_said) {
    int said[2], go[2];
    if (pipe(said) != 0 || pipe(go) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        close(said[0]);
        close(go[1]);
        char c = become_user(test_user) ? static_cast<char>(fill()) : 'u';
        (void)write(said[1], &c, 1);
        (void)read_byte(go[0], fill_wait_ms);
        release();
        _exit(0);
    }
    close(said[1]);
    close(go[0]);
    *user_said = read_byte(said[0], fill_wait_ms);
    int result = *user_said == 'f' ? root_side() : -1;
    close(go[1]);
    (void)waitpid(pid, nullptr, 0);
    close(said[0]);
    return result;
}

// What the user's last failed call said: 'f' for the table's own error, 'e' otherwise.
char ended(int made, int error, int full) { return made > 0 && error == full ? 'f' : 'e'; }

// Raises the user's current limit to its maximum.
bool limit_to_max(int which) {
    limit l;
    if (get_limit(which, &l) != 0) return false;
    l.cur = l.max;
    return set_limit(which, l) == 0;
}

// ---- Processes

int bomb_hold[2];                          // the user's children wait on it

// Forks up to `most` children that wait until the write end of hold is closed everywhere;
// how many it made (errno tells why it stopped short).
int fork_waiters(const int hold[2], int most) {
    int made = 0;
    for (; made < most; ++made) {
        pid_t pid = fork();
        if (pid == 0) {
            close(hold[1]);
            char c;
            (void)read(hold[0], &c, 1);
            _exit(0);
        }
        if (pid < 0) break;
    }
    return made;
}

// The user forks children that wait until it lets them go, until fork fails.
int fork_bomb() {
    if (!limit_to_max(RLIMIT_NPROC) || pipe(bomb_hold) != 0) return 'l';
    int made = fork_waiters(bomb_hold, 5000);
    return ended(made, errno, EAGAIN);
}

void bomb_release() {
    close(bomb_hold[1]);
    while (wait(nullptr) > 0) {
    }
}

// Root starts root_wants processes at once; how many it got.
int root_forks() {
    int hold[2];
    if (pipe(hold) != 0) return 0;
    int made = fork_waiters(hold, root_wants);
    close(hold[1]);
    close(hold[0]);
    for (int i = 0; i < made; ++i) (void)wait(nullptr);
    return made;
}

void process_table(test_report& r) {
    const int maxproc = kern_int(6);
    limit l{};
    int status = run_as_user([&] {
        if (get_limit(RLIMIT_NPROC, &l) != 0) return 1;
        // Without privilege the maximum cannot rise; a request for the whole table by root
        // would be lowered below it (the resource-limit tests show that).
        limit want{maxproc, maxproc};
        if (set_limit(RLIMIT_NPROC, want) != -1 || errno != EPERM) return 2;
        return 0;
    });
    test_check(r, "user_process_limit_below_the_table", status == 0 && maxproc > 0 && l.max < maxproc,
               "status %d, limit %lld of a table of %d", status, static_cast<long long>(l.max), maxproc);
    int user_said = 0;
    int made = while_user_fills(fork_bomb, bomb_release, root_forks, &user_said);
    test_check(r, "fork_bomb_stops_short_of_the_table", user_said == 'f', "the bomb ended with '%c'",
               user_said > 0 ? user_said : '?');
    test_check(r, "root_forks_after_a_fork_bomb", made == root_wants, "root made %d of %d processes", made,
               root_wants);
}

// ---- Open files

// The user opens /dev/null until an open fails; the files stay open until it ends.
int file_flood() {
    if (!limit_to_max(RLIMIT_NOFILE)) return 'l';
    int made = 0;
    while (made < 10000 && open("/dev/null", O_RDONLY) >= 0) ++made;
    return ended(made, errno, ENFILE);
}

// Root opens root_wants files at once; how many it got.
int root_opens() {
    int fds[root_wants], made = 0;
    for (; made < root_wants; ++made)
        if ((fds[made] = open("/dev/null", O_RDONLY)) < 0) break;
    for (int i = 0; i < made; ++i) close(fds[i]);
    return made;
}

void file_table(test_report& r) {
    int user_said = 0;
    int made = while_user_fills(file_flood, [] {}, root_opens, &user_said);
    test_check(r, "user_opens_stop_short_of_the_table", user_said == 'f', "the opens ended with '%c'",
               user_said > 0 ? user_said : '?');
    test_check(r, "root_opens_after_the_user_filled_the_table", made == root_wants,
               "root opened %d of %d files", made, root_wants);
}

// ---- /tmp

int tmp_made;
void tmp_name(char* buf, size_t size, int i) { snprintf(buf, size, "/tmp/t_limits.%d", i); }

// The user makes empty files in /tmp until it cannot.
int tmp_fill() {
    char name[40];
    for (tmp_made = 0; tmp_made < 50000; ++tmp_made) {
        tmp_name(name, sizeof name, tmp_made);
        int fd = open(name, O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) break;
        close(fd);
    }
    return ended(tmp_made, errno, ENOSPC);
}

void tmp_release() {
    char name[40];
    for (int i = 0; i < tmp_made; ++i) {
        tmp_name(name, sizeof name, i);
        unlink(name);
    }
}

// Root makes (and removes) a file on the root file system; 1 when it could.
int root_creates() {
    const char* path = "/t_limits.root";
    int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0) return 0;
    close(fd);
    unlink(path);
    return 1;
}

void tmp_file_system(test_report& r) {
    struct statfs root{}, tmp{};
    bool apart = statfs("/", &root) == 0 && statfs("/tmp", &tmp) == 0 &&
                 (root.f_fsid[0] != tmp.f_fsid[0] || root.f_fsid[1] != tmp.f_fsid[1]) &&
                 strcmp(tmp.f_mntonname, "/tmp") == 0;
    test_check(r, "tmp_is_a_file_system_of_its_own", apart, "/tmp on %.90s, type %.16s", tmp.f_mntonname,
               tmp.f_fstypename);
    int user_said = 0;
    int made = while_user_fills(tmp_fill, tmp_release, root_creates, &user_said);
    test_check(r, "user_fills_tmp", user_said == 'f', "the files ended with '%c'", user_said > 0 ? user_said : '?');
    test_check(r, "root_creates_on_root_after_tmp_filled", made == 1);
}

}  // namespace

int main(int, char**, char**) {
    test_report r{"limits", 0};
    process_table(r);
    file_table(r);
    tmp_file_system(r);
    return test_done(r);
}
