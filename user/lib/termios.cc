// Terminal control over the terminal ioctls.
#include <errno.h>
#include <termios.h>
#include <unistd.h>

// Each call maps to one terminal ioctl on the descriptor. isatty is built on tcgetattr: a
// descriptor counts as a terminal exactly when its modes can be read.
int tcgetattr(int fd, termios* t) { return ioctl(fd, TTY_GET_MODES, t); }

int tcsetattr(int fd, int when, const termios* t) {
    switch (when) {
    case TCSANOW: return ioctl(fd, TTY_SET_MODES, t);
    case TCSADRAIN: return ioctl(fd, TTY_SET_MODES_DRAIN, t);
    case TCSAFLUSH: return ioctl(fd, TTY_SET_MODES_FLUSH, t);
    // An unknown action fails here, before any request reaches the terminal.
    default: errno = EINVAL; return -1;
    }
}

int isatty(int fd) {
    termios t;
    return tcgetattr(fd, &t) == 0;
}

pid_t tcgetpgrp(int fd) {
    int pgrp;
    return ioctl(fd, TTY_GET_FOREGROUND, &pgrp) < 0 ? -1 : pgrp;
}

int tcsetpgrp(int fd, pid_t pgrp) {
    int v = pgrp;
    return ioctl(fd, TTY_SET_FOREGROUND, &v);
}
