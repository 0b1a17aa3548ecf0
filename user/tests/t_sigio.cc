// Owners of the asynchronous-I/O signal named by an ordinary user (uid 1000), with root as
// the other party. What it protects:
// - the owner is checked when it is set: another user's process, or a group with none of the
//   user's processes in it, is refused (fcntl F_SETOWN), and so it is through the capture
//   and log devices' own owner ioctl;
// - a process-group owner signals only the members the user may signal: a root process in
//   the same group gets nothing while the user's own member gets the signal;
// - a process owner that has gone does not signal the root process that later takes its pid.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "as_uid.h"
#include "report.h"
#include "sys/ioctl.h"

namespace {


volatile int sigio_count;
void on_sigio(int) { sigio_count = sigio_count + 1; }
void catch_sigio() {
    struct sigaction sa{};
    sa.sa_handler = on_sigio;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGIO, &sa, nullptr);
    sigio_count = 0;
}

// A root process that counts the SIGIOs it gets: it says it is ready, then waits for the
// word to report the count.
struct victim {
    int go[2], said[2];
    pid_t pid = -1;
    bool open() { return pipe(go) == 0 && pipe(said) == 0; }
    [[noreturn]] void body(bool own_group) {
        if (own_group) setpgid(0, 0);
        catch_sigio();
        char c = 'r';
        (void)write(said[1], &c, 1);
        (void)read_byte(go[0]);
        c = static_cast<char>(sigio_count);
        (void)write(said[1], &c, 1);
        _exit(0);
    }
    bool ready() { return read_byte(said[0]) == 'r'; }
    // The count, or -1 when the victim did not answer.
    int count() {
        char c = 'g';
        (void)write(go[1], &c, 1);
        int n = read_byte(said[0]);
        int status;
        (void)waitpid(pid, &status, 0);
        close(go[0]);
        close(go[1]);
        close(said[0]);
        close(said[1]);
        return n;
    }
};

// Forks (and reaps) children until one gets a pid of at least `floor`; false when none did.
bool push_pids_past(pid_t floor) {
    for (int i = 0; i < 2000; ++i) {
        pid_t pid = fork();
        if (pid == 0) _exit(0);
        if (pid < 0) return false;
        (void)waitpid(pid, nullptr, 0);
        if (pid >= floor) return true;
    }
    return false;
}

// The user sets a socket's owner to a group it shares with a root process.
int user_names_a_shared_group(pid_t group, pid_t root_member) {
    if (setpgid(0, group) != 0) return 10;
    int s[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, s) != 0) return 11;
    // Still refused at once: the root process itself, as kill would refuse it.
    if (fcntl(s[0], F_SETOWN, root_member) != -1 || errno != EPERM) return 12;
    if (fcntl(s[0], F_SETOWN, -group) != 0) return 13;
    catch_sigio();
    if (fcntl(s[0], F_SETFL, O_ASYNC) != 0 || write(s[1], "x", 1) != 1) return 14;
    return sigio_count == 1 ? 0 : 15;                 // the user's own member was signalled
}

void group_owner(test_report& r, victim& v) {
    int status = run_as_user([&] { return user_names_a_shared_group(v.pid, v.pid); });
    test_check(r, "group_owner_accepted_for_own_member", status == 0, "user status %d", status);
}

// The capture and log devices take an owner through their own ioctl: another user's
// process or group is refused there too, the user's own accepted.
void device_owners(test_report& r, const victim& v) {
    int bpf = open("/dev/bpf0", O_RDWR);
    int klog = open("/dev/klog", O_RDONLY);
    test_check(r, "devices_open", bpf >= 0 && klog >= 0, "bpf %d, klog %d", bpf, klog);
    if (bpf < 0 || klog < 0) return;
    // A positive capture owner names a group, a negative one a process.
    int status = run_as_user([&] {
        int other = v.pid, mine = -getpid();
        if (ioctl(bpf, TIOCSPGRP, &other) != -1 || errno != EPERM) return 1;
        if (ioctl(bpf, TIOCSPGRP, &mine) != 0) return 2;
        return 0;
    });
    test_check(r, "bpf_owner_checked", status == 0, "user status %d", status);
    // A positive log owner names a process.
    status = run_as_user([&] {
        int other = v.pid, mine = getpid();
        if (ioctl(klog, TIOCSPGRP, &other) != -1 || errno != EPERM) return 1;
        if (ioctl(klog, TIOCSPGRP, &mine) != 0) return 2;
        return 0;
    });
    test_check(r, "log_owner_checked", status == 0, "user status %d", status);
    close(bpf);
    close(klog);
}

// The user names its own child as a socket's owner; the child goes, and root's process
// takes its pid after the pids wrap. Root's data on the socket must not signal it.
void reused_pid(test_report& r) {
    int s[2];
    if (!push_pids_past(600) || socketpair(AF_LOCAL, SOCK_STREAM, 0, s) != 0) {
        test_check(r, "reused_pid_setup", false);
        return;
    }
    int status = run_as_user([&] {
        int hold[2];
        if (pipe(hold) != 0) return 1;
        pid_t child = fork();
        if (child == 0) {
            close(hold[1]);
            (void)read_byte(hold[0]);
            _exit(0);
        }
        close(hold[0]);
        if (child < 0 || fcntl(s[0], F_SETOWN, child) != 0 || fcntl(s[0], F_SETFL, O_ASYNC) != 0) return 2;
        close(hold[1]);                                // the child ends and is reaped
        return waitpid(child, nullptr, 0) == child ? 0 : 3;
    });
    const pid_t gone = fcntl(s[0], F_GETOWN);
    test_check(r, "reused_pid_owner_set", status == 0 && gone > 0, "user status %d, owner %d", status, gone);
    if (status != 0 || gone <= 0) return;

    victim v;
    bool found = v.open();
    for (int i = 0; found && i < 40000; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            if (getpid() == gone) v.body(false);
            _exit(0);
        }
        if (pid < 0) break;
        if (pid == gone) {
            v.pid = pid;
            break;
        }
        (void)waitpid(pid, nullptr, 0);
    }
    test_check(r, "reused_pid_taken_by_root", v.pid == gone && v.ready(), "pid %d never came back", gone);
    if (v.pid != gone) return;
    (void)write(s[1], "x", 1);
    int n = v.count();
    test_check(r, "reused_pid_not_signalled", n == 0, "root's process got %d SIGIO", n);
    close(s[0]);
    close(s[1]);
}

}  // namespace

int main(int, char**, char**) {
    test_report r{"sigio", 0};
    signal(SIGIO, SIG_IGN);

    // A root process leading a group of its own.
    victim v;
    bool made = v.open() && (v.pid = fork()) >= 0;
    if (made && v.pid == 0) v.body(true);
    made = made && v.ready();
    test_check(r, "root_group_made", made);
    if (made) {
        device_owners(r, v);
        group_owner(r, v);
        int n = v.count();
        test_check(r, "group_owner_skips_root_member", n == 0, "root's member got %d SIGIO", n);
    }
    reused_pid(r);
    return test_done(r);
}
