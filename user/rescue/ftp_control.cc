// The FTP control connection: connecting, sending commands and reading replies.
//
// A reply is one line "ddd text", or a first line "ddd-text", any lines, and a last line
// "ddd text" with the same code. Lines end in CR LF (a bare LF is taken too). The reader keeps
// no more than ftp_line_max bytes of a line and ftp_reply_lines_max lines of a reply: a server
// that sends more, sends something that is not a reply, goes silent for ftp_timeout_seconds or
// closes the connection mid-reply loses the connection with a message saying which.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "ftp.h"

int ftp_fail(const char* what) {
    // A call cut short by an interrupt is no error of its own: the interrupt is reported once.
    if (errno != EINTR || !ftp_interrupted) fprintf(stderr, "ftp: %s: %s\n", what, strerror(errno));
    return -1;
}

void ftp_init(ftp_session* s) {
    memset(s, 0, sizeof(*s));
    s->ctl = -1;
    s->passive = true;
    s->room = -1;
    s->expect = -1;
}

void ftp_socket_timeouts(int fd) {
    timeval tv = {ftp_timeout_seconds, 0};
    // Without them a wait is merely unbounded; the transfer itself still works.
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void ftp_drop(ftp_session* s) {
    if (s->ctl >= 0) close(s->ctl);
    s->ctl = -1;
    s->in_pos = s->in_len = 0;
}

namespace {

// Ends the connection after a reply that cannot be followed; returns -1.
int lost(ftp_session* s, const char* why) {
    fprintf(stderr, "ftp: %s\n", why);
    ftp_drop(s);
    return -1;
}

// Reads one line of the control connection into line (ftp_line_max + 1 bytes), its end of
// line removed: 0, or -1 after the connection was dropped.
int read_line(ftp_session* s, char* line) {
    int len = 0;
    for (;;) {
        if (s->in_pos == s->in_len) {
            ssize_t n = read(s->ctl, s->in, sizeof(s->in));
            if (n == 0) return lost(s, "connection closed by the server");
            if (n < 0) {
                if (errno == EAGAIN) return lost(s, "no reply from the server: timed out");
                ftp_fail("control connection");
                ftp_drop(s);
                return -1;
            }
            s->in_pos = 0;
            s->in_len = static_cast<int>(n);
        }
        char c = s->in[s->in_pos++];
        if (c == '\n') break;
        // One byte beyond ftp_line_max is room for the carriage return before the LF.
        if (len == ftp_line_max + 1) {
            fprintf(stderr, "ftp: reply line longer than %d bytes\n", ftp_line_max);
            ftp_drop(s);
            return -1;
        }
        line[len++] = c == '\0' ? '?' : c;
    }
    if (len > 0 && line[len - 1] == '\r') --len;
    if (len > ftp_line_max) {
        fprintf(stderr, "ftp: reply line longer than %d bytes\n", ftp_line_max);
        ftp_drop(s);
        return -1;
    }
    line[len] = '\0';
    return 0;
}

// The code at the start of a line ("ddd" followed by a space, a dash or the end), or 0.
int line_code(const char* line) {
    if (line[0] < '1' || line[0] > '5' || line[1] < '0' || line[1] > '9' || line[2] < '0' ||
        line[2] > '9')
        return 0;
    if (line[3] != ' ' && line[3] != '-' && line[3] != '\0') return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

}  // namespace

int ftp_reply(ftp_session* s) {
    if (s->ctl < 0) {
        fprintf(stderr, "ftp: not connected\n");
        return -1;
    }
    char line[ftp_line_max + 2];
    if (read_line(s, line) < 0) return -1;
    int code = line_code(line);
    if (code == 0) {
        fprintf(stderr, "ftp: not a reply from an FTP server: \"%.80s\"\n", line);
        ftp_drop(s);
        return -1;
    }
    if (s->verbose) fprintf(stderr, "%s\n", line);
    if (line[3] == '-') {
        for (int lines = 1;; ++lines) {
            if (lines == ftp_reply_lines_max) {
                fprintf(stderr, "ftp: reply longer than %d lines\n", ftp_reply_lines_max);
                ftp_drop(s);
                return -1;
            }
            if (read_line(s, line) < 0) return -1;
            if (s->verbose) fprintf(stderr, "%s\n", line);
            if (line_code(line) == code && line[3] != '-') break;
        }
    }
    s->code = code;
    strlcpy(s->text, line, sizeof(s->text));
    // 421: the server is closing the connection; nothing more will come.
    if (code == 421) {
        fprintf(stderr, "ftp: server closed the connection: %s\n", s->text);
        ftp_drop(s);
        return -1;
    }
    return code;
}

int ftp_command(ftp_session* s, const char* verb, const char* arg) {
    if (s->ctl < 0) {
        fprintf(stderr, "ftp: not connected\n");
        return -1;
    }
    char cmd[ftp_name_max + 16];
    if (arg != nullptr && strpbrk(arg, "\r\n") != nullptr) {
        fprintf(stderr, "ftp: %s: an end of line in the argument\n", verb);
        return -1;
    }
    int n = arg != nullptr ? snprintf(cmd, sizeof(cmd), "%s %s\r\n", verb, arg)
                           : snprintf(cmd, sizeof(cmd), "%s\r\n", verb);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(cmd)) {
        fprintf(stderr, "ftp: %s: argument too long\n", verb);
        return -1;
    }
    if (s->verbose) {
        if (strcmp(verb, "PASS") == 0) fprintf(stderr, "---> PASS ****\n");
        else fprintf(stderr, "---> %.*s\n", n - 2, cmd);
    }
    if (write(s->ctl, cmd, static_cast<size_t>(n)) != n) {
        ftp_fail("control connection");
        ftp_drop(s);
        return -1;
    }
    return 0;
}

int ftp_run(ftp_session* s, const char* verb, const char* arg) {
    if (ftp_command(s, verb, arg) < 0) return -1;
    return ftp_reply(s);
}

int ftp_refused(const ftp_session* s, const char* what) {
    fprintf(stderr, "ftp: %s: %s\n", what, s->text);
    return -1;
}

int ftp_open(ftp_session* s, const sockaddr_in* to) {
    ftp_drop(s);
    char name[INET_ADDRSTRLEN + 8];
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&to->sin_addr);
    snprintf(name, sizeof(name), "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], ntohs(to->sin_port));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return ftp_fail("socket");
    if (connect(fd, reinterpret_cast<const sockaddr*>(to), sizeof(*to)) < 0) {
        ftp_fail(name);
        close(fd);
        return -1;
    }
    ftp_socket_timeouts(fd);
    s->ctl = fd;
    s->peer = *to;
    socklen_t len = sizeof(s->self);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&s->self), &len) < 0) {
        ftp_fail("getsockname");
        ftp_drop(s);
        return -1;
    }
    s->no_epsv = s->no_eprt = false;
    int code = ftp_reply(s);
    // 120: ready in a while; the greeting proper follows.
    if (code == 120) code = ftp_reply(s);
    if (code < 0) return -1;
    if (code != 220) {
        ftp_refused(s, name);
        ftp_drop(s);
        return -1;
    }
    if (s->verbose) fprintf(stderr, "Connected to %s.\n", name);
    return 0;
}

int ftp_login(ftp_session* s, const char* user, const char* pass) {
    int code = ftp_run(s, "USER", user);
    if (code == 331) {
        if (pass == nullptr) {
            fprintf(stderr, "ftp: login: the server wants a password\n");
            return -1;
        }
        code = ftp_run(s, "PASS", pass);
    }
    return ftp_logged_in(s, code);
}

int ftp_logged_in(ftp_session* s, int code) {
    if (code < 0) return -1;
    if (code != 230 && code != 202) return ftp_refused(s, "login refused");
    // Binary transfers: a disk image must arrive byte for byte.
    code = ftp_run(s, "TYPE", "I");
    if (code < 0) return -1;
    if (code / 100 != 2) return ftp_refused(s, "TYPE I");
    return 0;
}

void ftp_quit(ftp_session* s) {
    if (s->ctl >= 0 && ftp_command(s, "QUIT", nullptr) == 0) (void)ftp_reply(s);
    ftp_drop(s);
}
