// init, the first program. The system runs single-user: init puts its descriptors on the
// console, prints its arguments when it has any ("-s" is the kernel's single-user flag),
// runs /etc/rc, then keeps a shell on the console, starting a new one whenever the last one
// ends. It reaps every orphan that is handed to it. /etc/rc runs with the console as its
// controlling terminal, so that an interrupt typed there can end a script that hangs.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "rescue.h"

namespace {

constexpr const char* console = "/dev/console";
constexpr const char* shell = "/bin/sh";
constexpr const char* rc = "/etc/rc";

// Opens the console afresh as descriptors 0, 1 and 2. When a session that had the console
// as its terminal ends, the kernel revokes every access to it, init's own descriptors
// included: init opens it again after every session and for every new one.
void open_console() {
    for (int fd = 0; fd < 3; ++fd) close(fd);
    int c = open(console, O_RDWR);
    if (c < 0) return;
    if (c != 0) {
        dup2(c, 0);
        close(c);
    }
    dup2(0, 1);
    dup2(0, 2);
}

// Runs argv[0] with the given arguments in a new session; with take_console the child makes
// the console its controlling terminal and its own group the foreground group (so that the
// terminal's signals reach it and not init).
pid_t start(char* const argv[], const char* path, bool take_console) {
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "init: fork: %s\n", strerror(errno));
        return -1;
    }
    if (pid == 0) {
        setsid();
        open_console();
        if (take_console) {
            ioctl(0, TTY_SET_CONTROLLING, 0);
            tcsetpgrp(0, getpid());
        }
        constexpr int reset[] = {SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU};
        for (int sig : reset) signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(path, argv);
        fprintf(stderr, "init: %s: %s\n", path, strerror(errno));
        _exit(127);
    }
    return pid;
}

// Waits for pid, reaping any other child on the way; its status, or -1.
int wait_for(pid_t pid) {
    for (;;) {
        int status;
        pid_t w = wait(&status);
        if (w == pid) return status;
        if (w < 0 && errno != EINTR) return -1;
    }
}

void pause_a_second() {
    timespec one{1, 0};
    nanosleep(&one, nullptr);
}

}  // namespace

int init_main(int argc, char** argv) {
    open_console();
    setsid();
    bool single = false;
    if (argc > 1) {
        printf("init: arguments:");
        for (int i = 1; i < argc; ++i) {
            printf(" %s", argv[i]);
            if (strcmp(argv[i], "-s") == 0) single = true;
        }
        printf("\n");
    }
    fflush(stdout);
    setenv("PATH", "/bin:/sbin", 1);
    setenv("HOME", "/", 1);
    setenv("TERM", "vt100", 0);
    // Terminal signals go to the foreground group, never to init; nothing else may end it.
    signal(SIGHUP, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);

    if (single) printf("init: single user\n");
    if (access(rc, R_OK) == 0) {
        char* rc_argv[] = {const_cast<char*>("sh"), const_cast<char*>(rc), nullptr};
        pid_t pid = start(rc_argv, shell, true);
        if (pid > 0) {
            int status = wait_for(pid);
            open_console();
            if (status != 0) printf("init: %s failed (status %d)\n", rc, status);
        }
    }
    fflush(stdout);

    for (;;) {
        char* sh_argv[] = {const_cast<char*>("-sh"), nullptr};
        pid_t pid = start(sh_argv, shell, true);
        if (pid < 0) {
            pause_a_second();
            continue;
        }
        int status = wait_for(pid);
        open_console();
        printf("init: shell ended (status %d), starting a new one\n", status);
        fflush(stdout);
        // A shell that cannot start at all is not restarted in a tight loop.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) pause_a_second();
    }
}
