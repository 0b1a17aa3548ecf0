// ftp: the FTP client. With a URL it does one transfer for a script:
//     ftp [-Apv] [-m room] [-o file] ftp://[user[:password]@]host[:port]/path
//         get (-o -: standard output); a file larger than room bytes is refused
//     ftp [-Apv] [-s size] -u ftp://[user[:password]@]host[:port]/path [file]
//         put (no file: standard input) of exactly size bytes, or to its end
// -p shows progress (bytes, percentage when the size is known, rate) on standard error.
// Without one it reads commands from standard input (open, user, pass, binary, passive, get,
// put, ls, cd, pwd, quit). The exit status is 0 when every step succeeded, else 1; 130 when
// an interrupt stopped a URL's transfer (the bytes written or sent are reported).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "ftp.h"
#include "rescue.h"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Copies [from, to) into out (size bytes) decoding %XX: false when too long, badly escaped,
// or holding a byte that cannot go into a command (NUL, CR, LF).
bool decode(const char* from, const char* to, char* out, size_t size) {
    size_t n = 0;
    for (const char* p = from; p < to; ++p) {
        char c = *p;
        if (c == '%') {
            if (to - p < 3 || hex_value(p[1]) < 0 || hex_value(p[2]) < 0) return false;
            c = static_cast<char>(hex_value(p[1]) * 16 + hex_value(p[2]));
            p += 2;
        }
        if (c == '\0' || c == '\r' || c == '\n' || n + 1 >= size) return false;
        out[n++] = c;
    }
    out[n] = '\0';
    return true;
}

bool parse_port(const char* p, uint16_t* port) {
    unsigned v = 0;
    if (*p == '\0') return false;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<unsigned>(*p - '0');
        if (v > 65535) return false;
    }
    if (v == 0) return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

bool parse_host(const char* host, uint16_t port, sockaddr_in* a) {
    memset(a, 0, sizeof(*a));
    a->sin_len = sizeof(*a);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    return inet_pton(AF_INET, host, &a->sin_addr) == 1;
}

}  // namespace

const char* ftp_parse_url(const char* text, ftp_url* u) {
    if (strncmp(text, "ftp://", 6) != 0) return "not an ftp:// URL";
    const char* auth = text + 6;
    const char* slash = strchr(auth, '/');
    const char* end = slash != nullptr ? slash : auth + strlen(auth);
    const char* at = nullptr;
    for (const char* p = auth; p < end; ++p)
        if (*p == '@') at = p;
    strlcpy(u->user, "anonymous", sizeof(u->user));
    strlcpy(u->pass, "anonymous@", sizeof(u->pass));
    const char* host = auth;
    if (at != nullptr) {
        const char* colon = static_cast<const char*>(memchr(auth, ':', static_cast<size_t>(at - auth)));
        if (!decode(auth, colon != nullptr ? colon : at, u->user, sizeof(u->user)) ||
            u->user[0] == '\0')
            return "bad user name";
        if (colon != nullptr && !decode(colon + 1, at, u->pass, sizeof(u->pass)))
            return "bad password";
        if (colon == nullptr) u->pass[0] = '\0';
        host = at + 1;
    }
    char hostport[32];
    if (end - host >= static_cast<long>(sizeof(hostport))) return "host must be an IPv4 address";
    memcpy(hostport, host, static_cast<size_t>(end - host));
    hostport[end - host] = '\0';
    uint16_t port = 21;
    char* colon = strchr(hostport, ':');
    if (colon != nullptr) {
        *colon = '\0';
        if (!parse_port(colon + 1, &port)) return "bad port";
    }
    if (!parse_host(hostport, port, &u->addr)) return "host must be an IPv4 address";
    u->path[0] = '\0';
    if (slash != nullptr && !decode(slash + 1, slash + strlen(slash), u->path, sizeof(u->path)))
        return "bad path";
    return nullptr;
}

void ftp_shown_url(const char* text, char* out, size_t size) {
    if (size == 0) return;
    const char* scheme = strstr(text, "://");
    const char* start = scheme != nullptr ? scheme + 3 : text;
    const char* slash = strchr(start, '/');
    const char* end = slash != nullptr ? slash : start + strlen(start);
    // The user part ends at the host's "@": the last one before the path; without one there,
    // the first anywhere after (a password holding a bare "/" has moved the path's start).
    const char* at = nullptr;
    for (const char* p = start; p < end; ++p)
        if (*p == '@') at = p;
    if (at == nullptr) at = strchr(start, '@');
    const char* colon = at != nullptr
                            ? static_cast<const char*>(memchr(start, ':', static_cast<size_t>(at - start)))
                            : nullptr;
    if (colon == nullptr) {
        strlcpy(out, text, size);
        return;
    }
    snprintf(out, size, "%.*s:***%s", static_cast<int>(colon - text), text, at);
}

volatile sig_atomic_t ftp_interrupted;

namespace {

void on_interrupt(int) { ftp_interrupted = 1; }

// A transfer of a URL stops cleanly at an interrupt (unless interrupts were ignored when the
// program started, as in a background job). The handler does not restart calls: a wait on
// the server ends at once.
void catch_interrupts() {
    struct sigaction old{};
    if (sigaction(SIGINT, nullptr, &old) < 0 || old.sa_handler == SIG_IGN) return;
    struct sigaction sa{};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
}

// The URL form: one transfer.
struct url_options {
    bool put, active, verbose, progress;
    long long room, expect;                // -1: not given
};

int url_main(const char* text, const char* file, const url_options& o) {
    bool put = o.put;
    ftp_url u;
    char shown[ftp_name_max + 8];
    ftp_shown_url(text, shown, sizeof(shown));
    if (const char* why = ftp_parse_url(text, &u)) {
        fprintf(stderr, "ftp: %s: %s\n", shown, why);
        return 1;
    }
    const char* base = rescue_basename(u.path);
    if (base[0] == '\0') {
        fprintf(stderr, "ftp: %s: no file name in the URL\n", shown);
        return 1;
    }
    if (file == nullptr) file = put ? "-" : base;
    bool standard = strcmp(file, "-") == 0;
    ftp_session s;
    ftp_init(&s);
    s.verbose = o.verbose;
    s.passive = !o.active;
    s.progress = o.progress;
    s.room = o.room;
    s.expect = o.expect;
    // The local file is opened once the server has let us in: a refused login or an
    // unreachable server leaves an existing file as it was.
    const char* local = standard ? (put ? "standard input" : "standard output") : file;
    int status = 1;
    if (ftp_open(&s, &u.addr) == 0 && ftp_login(&s, u.user, u.pass[0] ? u.pass : nullptr) == 0 &&
        !ftp_interrupted) {
        int fd = standard ? (put ? 0 : 1) : put ? open(file, O_RDONLY) : ftp_open_local(file);
        if (fd < 0) {
            rescue_fail("ftp", file);
        } else {
            status = ftp_transfer(&s, put ? ftp_dir::put : ftp_dir::get, u.path, fd, local) == 0 ? 0 : 1;
            if (!standard && close(fd) < 0) status = rescue_fail("ftp", file);
        }
    }
    ftp_quit(&s);
    if (ftp_interrupted) {
        if (put && s.confirmed) fprintf(stderr, "ftp: interrupted: %llu bytes sent to the server\n", s.moved);
        else if (put)
            fprintf(stderr, "ftp: interrupted: %llu bytes handed to the network; the server did not "
                            "say how many it holds\n", s.moved);
        else fprintf(stderr, "ftp: interrupted: %llu bytes written to %s\n", s.moved, local);
        return 130;
    }
    return status;
}

// Reads one line of standard input into line (size bytes) without its end of line: false at
// the end of the input. An overlong line is read to its end and refused.
bool read_input(char* line, int size, bool* overlong) {
    *overlong = false;
    if (fgets(line, size, stdin) == nullptr) return false;
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') {
        line[n - 1] = '\0';
        return true;
    }
    int c;
    while ((c = getchar()) != EOF && c != '\n') *overlong = true;
    return true;
}

// At a terminal: asks for a password without showing it. False when standard input is no
// terminal (a script gives it with "pass").
bool read_password(char* pass, int size) {
    termios saved;
    if (tcgetattr(0, &saved) < 0) return false;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<uint32_t>(ECHO);
    fputs("Password: ", stderr);
    (void)tcsetattr(0, TCSAFLUSH, &quiet);
    bool overlong;
    bool got = read_input(pass, size, &overlong) && !overlong;
    (void)tcsetattr(0, TCSAFLUSH, &saved);
    fputs("\n", stderr);
    return got;
}

const char* const help_text =
    "commands: open host [port], user name [password], pass password, binary,\n"
    "passive [on|off], get remote [local|-], put local [remote], ls [path], cd path, pwd,\n"
    "quit\n";

// One interactive command (its words in w, n of them): 0 or -1.
int run_command(ftp_session* s, char** w, int n) {
    const char* cmd = w[0];
    auto usage = [&](const char* how) {
        fprintf(stderr, "usage: %s\n", how);
        return -1;
    };
    if (strcmp(cmd, "open") == 0) {
        if (n < 2 || n > 3) return usage("open host [port]");
        uint16_t port = 21;
        sockaddr_in a;
        if (n == 3 && !parse_port(w[2], &port)) return usage("open host [port]");
        if (!parse_host(w[1], port, &a)) {
            fprintf(stderr, "ftp: %s: host must be an IPv4 address\n", w[1]);
            return -1;
        }
        if (s->ctl >= 0) ftp_quit(s);
        return ftp_open(s, &a);
    }
    if (strcmp(cmd, "user") == 0) {
        if (n < 2 || n > 3) return usage("user name [password]");
        int code = ftp_run(s, "USER", w[1]);
        if (code < 0) return -1;
        if (code == 331) {
            char pass[ftp_name_max];
            if (n == 3) {
                code = ftp_run(s, "PASS", w[2]);
            } else if (read_password(pass, sizeof(pass))) {
                code = ftp_run(s, "PASS", pass);
                memset(pass, 0, sizeof(pass));
            } else {
                fprintf(stderr, "Password required: pass password\n");
                return 0;
            }
        }
        return ftp_logged_in(s, code);
    }
    if (strcmp(cmd, "pass") == 0) {
        if (n != 2) return usage("pass password");
        return ftp_logged_in(s, ftp_run(s, "PASS", w[1]));
    }
    if (strcmp(cmd, "binary") == 0) {
        int code = ftp_run(s, "TYPE", "I");
        return code < 0 ? -1 : code / 100 == 2 ? 0 : ftp_refused(s, "TYPE I");
    }
    if (strcmp(cmd, "passive") == 0) {
        if (n > 2 || (n == 2 && strcmp(w[1], "on") != 0 && strcmp(w[1], "off") != 0))
            return usage("passive [on|off]");
        s->passive = n == 2 ? strcmp(w[1], "on") == 0 : !s->passive;
        fprintf(stderr, "Passive mode %s.\n", s->passive ? "on" : "off");
        return 0;
    }
    if (strcmp(cmd, "get") == 0 || strcmp(cmd, "put") == 0) {
        bool put = cmd[0] == 'p';
        if (n < 2 || n > 3) return usage(put ? "put local [remote]" : "get remote [local|-]");
        const char* local = put ? w[1] : n == 3 ? w[2] : rescue_basename(w[1]);
        const char* remote = put ? (n == 3 ? w[2] : rescue_basename(w[1])) : w[1];
        if (strcmp(local, "-") == 0) {
            if (put) {
                fprintf(stderr, "ftp: put: standard input carries the commands\n");
                return -1;
            }
            fflush(stdout);
            return ftp_transfer(s, ftp_dir::get, remote, 1, "standard output");
        }
        int fd = put ? open(local, O_RDONLY) : ftp_open_local(local);
        if (fd < 0) return ftp_fail(local);
        int r = ftp_transfer(s, put ? ftp_dir::put : ftp_dir::get, remote, fd, local);
        if (close(fd) < 0 && r == 0) r = ftp_fail(local);
        return r;
    }
    if (strcmp(cmd, "ls") == 0) {
        if (n > 2) return usage("ls [path]");
        fflush(stdout);
        return ftp_transfer(s, ftp_dir::list, n == 2 ? w[1] : nullptr, 1, "standard output");
    }
    if (strcmp(cmd, "cd") == 0) {
        if (n != 2) return usage("cd path");
        int code = ftp_run(s, "CWD", w[1]);
        return code < 0 ? -1 : code / 100 == 2 ? 0 : ftp_refused(s, "cd");
    }
    if (strcmp(cmd, "pwd") == 0) {
        int code = ftp_run(s, "PWD", nullptr);
        if (code < 0) return -1;
        if (code != 257) return ftp_refused(s, "pwd");
        if (!s->verbose) fprintf(stderr, "%s\n", s->text);
        return 0;
    }
    if (strcmp(cmd, "help") == 0 || strcmp(cmd, "?") == 0) {
        fputs(help_text, stderr);
        return 0;
    }
    fprintf(stderr, "ftp: %s: unknown command\n", cmd);
    return -1;
}

int interactive_main(bool active) {
    ftp_session s;
    ftp_init(&s);
    s.passive = !active;
    s.verbose = true;
    bool prompt = isatty(0);
    int status = 0;
    char line[ftp_name_max * 2];
    for (;;) {
        if (prompt) fputs("ftp> ", stderr);
        bool overlong;
        if (!read_input(line, sizeof(line), &overlong)) break;
        if (overlong) {
            fprintf(stderr, "ftp: command line too long\n");
            status = 1;
            continue;
        }
        char* words[4];
        int n = 0;
        char* save = nullptr;
        for (char* t = strtok_r(line, " \t", &save); t != nullptr; t = strtok_r(nullptr, " \t", &save)) {
            if (n == 4) {
                n = 5;
                break;
            }
            words[n++] = t;
        }
        if (n == 0) continue;
        if (n == 5) {
            fprintf(stderr, "ftp: too many words\n");
            status = 1;
            continue;
        }
        if (strcmp(words[0], "quit") == 0 || strcmp(words[0], "bye") == 0) break;
        if (run_command(&s, words, n) < 0) status = 1;
    }
    ftp_quit(&s);
    return status;
}

}  // namespace

namespace {

constexpr const char* ftp_usage =
    "usage: ftp [-Apv] [-m room] [-o file] URL | ftp [-Apv] [-s size] -u URL [file] | ftp [-A]\n";

// A byte count for -m or -s: false unless it is a plain decimal number.
bool parse_count(const char* text, long long* out) {
    char* end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v > (1ULL << 62)) return false;
    *out = static_cast<long long>(v);
    return true;
}

}  // namespace

int ftp_main(int argc, char** argv) {
    url_options o = {.put = false, .active = false, .verbose = false, .progress = false,
                     .room = -1, .expect = -1};
    const char* out = nullptr;
    int ch;
    optind = 1;
    while ((ch = getopt(argc, argv, "Am:o:ps:uv")) != -1) {
        switch (ch) {
        case 'A': o.active = true; break;
        case 'm':
        case 's':
            if (!parse_count(optarg, ch == 'm' ? &o.room : &o.expect)) {
                fprintf(stderr, "ftp: -%c %s: not a byte count\n", ch, optarg);
                return 1;
            }
            break;
        case 'o': out = optarg; break;
        case 'p': o.progress = true; break;
        case 'u': o.put = true; break;
        case 'v': o.verbose = true; break;
        default:
            fputs(ftp_usage, stderr);
            return 1;
        }
    }
    bool active = o.active, put = o.put;
    // A write to a connection the server has closed must fail with an error number, not end
    // the program before it reports the bytes moved.
    signal(SIGPIPE, SIG_IGN);
    int rest = argc - optind;
    if (rest == 0 && !put && out == nullptr) return interactive_main(active);
    if (rest < 1 || rest > (put ? 2 : 1) || (put && (out != nullptr || o.room >= 0)) ||
        (!put && o.expect >= 0)) {
        fputs(ftp_usage, stderr);
        return 1;
    }
    catch_interrupts();
    return url_main(argv[optind], put ? (rest == 2 ? argv[optind + 1] : nullptr) : out, o);
}
