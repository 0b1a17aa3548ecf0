// The shell: reads commands from the terminal, a script or -c, parses each complete command
// and runs it. Simple commands run built-ins in the shell or fork and execute programs found
// on PATH; pipelines run every stage in its own child; compound commands run in the shell
// (subshells in a child). The exit status of the last command is $? and the shell's own.
//
// An interrupt (SIGINT, Ctrl-C at the terminal) reaches the shell and its foreground children
// together. The shell's handler only sets sh_interrupt; every command, loop turn and list step
// looks at it before it starts. The terminal's own shell then drops the rest of the command
// and prompts again with status 130; any other shell ends, killed by the signal. A foreground
// child that ends other than by the signal has dealt with the interrupt itself (a tool that
// catches it to stop cleanly and report): the shell forgets it and goes on.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "rescue.h"
#include "sh.h"

sh_state sh;
volatile sig_atomic_t sh_interrupt;

namespace {

constexpr int saved_fd_base = 10;          // descriptors kept while a built-in's are redirected

int wait_status_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        if (sig != SIGINT && sig != SIGPIPE)
            fprintf(stderr, "%s%s\n", strsignal(sig), WCOREDUMP(status) ? " (core dumped)" : "");
        return 128 + sig;
    }
    return 128 + WSTOPSIG(status);
}

// Waits for a child: its wait status, or -1 when there is none to wait for.
int reap(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t w = waitpid(pid, &status, 0);
        if (w == pid) return status;
        if (w < 0 && errno != EINTR) return -1;
    }
}

bool killed_by_interrupt(int status) {
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT;
}

// Waits for a foreground child: its exit status for $?.
int wait_child(pid_t pid) {
    int status = reap(pid);
    if (!killed_by_interrupt(status)) sh_interrupt = 0;
    return status == -1 ? 127 : wait_status_code(status);
}

}  // namespace

bool sh_interrupted() {
    if (!sh_interrupt) return false;
    if (sh.at_prompt) return true;
    fflush(stdout);
    fflush(stderr);
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
    _exit(128 + SIGINT);                   // (not reached while SIGINT can be delivered)
}

pid_t sh_fork() {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) fprintf(stderr, "sh: fork: %s\n", strerror(errno));
    // A child that goes on as a shell is no longer the terminal's own.
    if (pid == 0) sh.at_prompt = false;
    return pid;
}

namespace {

// Runs a condition: a failure there is an answer, not an error that ends a "set -e" shell.
int run_condition(const sh_node* n) {
    ++sh.condition_depth;
    int s = sh_run(n);
    --sh.condition_depth;
    return s;
}

// What a child that runs a program does first: the terminal's signals act on it again
// (those a background job ignores stay ignored).
void child_signals() {
    if (!sh.ignores_interrupts) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
    }
    signal(SIGTSTP, SIG_DFL);
    signal(SIGTTOU, SIG_DFL);
    signal(SIGTTIN, SIG_DFL);
    // An interrupt that reached the shell just before the fork was meant for this command.
    if (sh_interrupt && !sh.ignores_interrupts) raise(SIGINT);
}

// A descriptor to read a here-document's text from: a pipe holding it when it fits the
// pipe at once, else an unlinked file in /tmp. -1 with errno on failure.
int heredoc_fd(const char* text) {
    size_t n = strlen(text);
    if (n <= 512) {
        int fds[2];
        if (pipe(fds) < 0) return -1;
        if (write(fds[1], text, n) != static_cast<ssize_t>(n)) {
            close(fds[0]);
            close(fds[1]);
            return -1;
        }
        close(fds[1]);
        return fds[0];
    }
    static int serial;
    char path[64];
    snprintf(path, sizeof(path), "/tmp/sh-doc-%d-%d", getpid(), ++serial);
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return -1;
    unlink(path);
    for (size_t done = 0; done < n;) {
        ssize_t w = write(fd, text + done, n - done);
        if (w <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(w);
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

struct saved_fd {
    int fd, copy;                          // copy -1: fd was closed before
};

// Applies the redirections; with saved, remembers the previous descriptors so that
// restore_redirs can put them back (built-ins and compound commands in the shell).
bool apply_redirs(const sh_redir* r, saved_fd* saved, int* nsaved, int max_saved) {
    for (; r != nullptr; r = r->next) {
        char* target = r->kind == SH_R_HEREDOC
                           ? (r->expand ? sh_expand_heredoc(r->word) : strdup(r->word))
                           : sh_expand_string(r->word);
        if (target == nullptr) return false;
        int fd = -1;
        bool close_it = false;
        switch (r->kind) {
        case SH_R_HEREDOC: fd = heredoc_fd(target); break;
        case SH_R_IN: fd = open(target, O_RDONLY); break;
        case SH_R_OUT: fd = open(target, O_WRONLY | O_CREAT | O_TRUNC, 0666); break;
        case SH_R_APPEND: fd = open(target, O_WRONLY | O_CREAT | O_APPEND, 0666); break;
        case SH_R_RDWR: fd = open(target, O_RDWR | O_CREAT, 0666); break;
        case SH_R_DUPIN:
        case SH_R_DUPOUT:
            if (strcmp(target, "-") == 0) {
                close_it = true;
            } else {
                char* end;
                long n = strtol(target, &end, 10);
                if (*end != '\0' || end == target || n < 0 || n > 255) {
                    fprintf(stderr, "sh: %s: bad descriptor\n", target);
                    free(target);
                    return false;
                }
                fd = static_cast<int>(n);
                if (fcntl(fd, F_GETFD, 0) < 0) {
                    fprintf(stderr, "sh: %d: %s\n", fd, strerror(errno));
                    free(target);
                    return false;
                }
            }
            break;
        }
        if (fd < 0 && !close_it) {
            fprintf(stderr, "sh: %s: %s\n", r->kind == SH_R_HEREDOC ? "here-document" : target,
                    strerror(errno));
            free(target);
            return false;
        }
        free(target);
        if (saved != nullptr && *nsaved < max_saved) {
            int copy = fcntl(r->fd, F_DUPFD, saved_fd_base);
            if (copy >= 0) fcntl(copy, F_SETFD, FD_CLOEXEC);
            saved[(*nsaved)++] = {r->fd, copy};
        }
        if (close_it) {
            close(r->fd);
        } else if (fd != r->fd) {
            dup2(fd, r->fd);
            if (r->kind != SH_R_DUPIN && r->kind != SH_R_DUPOUT) close(fd);
        }
    }
    return true;
}

void restore_redirs(saved_fd* saved, int nsaved) {
    fflush(stdout);
    fflush(stderr);
    for (int i = nsaved - 1; i >= 0; --i) {
        if (saved[i].copy >= 0) {
            dup2(saved[i].copy, saved[i].fd);
            close(saved[i].copy);
        } else {
            close(saved[i].fd);
        }
    }
}

constexpr int max_saved = 16;

// Runs a file that is no executable image (a script without "#!") with the shell.
void exec_as_script(const char* path, char** argv, char** env) {
    int n = 0;
    while (argv[n] != nullptr) ++n;
    auto** v = static_cast<char**>(malloc(sizeof(char*) * static_cast<size_t>(n + 2)));
    if (v == nullptr) return;
    v[0] = const_cast<char*>("sh");
    v[1] = const_cast<char*>(path);
    for (int i = 1; i <= n; ++i) v[i + 1] = argv[i];
    execve("/bin/sh", v, env);
    free(v);
    errno = ENOEXEC;
}

[[noreturn]] void exec_command(char** argv) {
    char** env = sh_environment();
    const char* name = argv[0];
    if (strchr(name, '/') != nullptr) {
        execve(name, argv, env);
        if (errno == ENOEXEC) exec_as_script(name, argv, env);
    } else {
        const char* path = sh_getvar("PATH");
        if (path == nullptr) path = "/bin:/sbin";
        int saved = ENOENT;
        for (;;) {
            const char* colon = strchr(path, ':');
            size_t dlen = colon != nullptr ? static_cast<size_t>(colon - path) : strlen(path);
            char buf[1024];
            int n = snprintf(buf, sizeof(buf), "%.*s/%s", static_cast<int>(dlen ? dlen : 1),
                             dlen ? path : ".", name);
            if (n > 0 && static_cast<size_t>(n) < sizeof(buf)) {
                execve(buf, argv, env);
                if (errno == ENOEXEC) exec_as_script(buf, argv, env);
                if (errno != ENOENT && errno != ENOTDIR) saved = errno;
            }
            if (colon == nullptr) break;
            path = colon + 1;
        }
        errno = saved;
    }
    int e = errno;
    if (e == ENOENT) fprintf(stderr, "sh: %s: not found\n", name);
    else fprintf(stderr, "sh: %s: %s\n", name, strerror(e));
    _exit(e == ENOENT ? 127 : 126);
}

int run_simple(const sh_node* n) {
    sh_strvec args{};
    for (int i = 0; i < n->nwords; ++i)
        if (!sh_expand_word(n->words[i], &args, true)) {
            sh_strvec_free(&args);
            return 1;
        }
    // Assignments: alone (or before a built-in) they set shell variables; before a program
    // they go to its environment only, set in the child.
    sh_strvec values{};
    for (int i = 0; i < n->nassigns; ++i) {
        char* v = sh_expand_string(strchr(n->assigns[i], '=') + 1);
        if (v == nullptr) {
            sh_strvec_free(&args);
            sh_strvec_free(&values);
            return 1;
        }
        sh_strvec_push(&values, v);
    }
    auto assign = [&](bool exported) {
        for (int i = 0; i < n->nassigns && i < values.n; ++i) {
            const char* a = n->assigns[i];
            size_t len = static_cast<size_t>(strchr(a, '=') - a);
            char name[128];
            if (len >= sizeof(name)) continue;
            memcpy(name, a, len);
            name[len] = '\0';
            sh_setvar(name, values.v[i], exported);
        }
    };
    if (sh.xtrace && (args.n > 0 || values.n > 0)) {
        fputs("+", stderr);
        for (int i = 0; i < n->nassigns; ++i) fprintf(stderr, " %s", n->assigns[i]);
        for (int i = 0; i < args.n; ++i) fprintf(stderr, " %s", args.v[i]);
        fputs("\n", stderr);
    }
    bool external = args.n > 0 && !sh_is_builtin(args.v[0]);
    if (!external) assign(false);
    if (args.n == 0) {
        // Redirections alone are performed (creating files) and undone.
        saved_fd saved[max_saved];
        int nsaved = 0;
        bool ok = apply_redirs(n->redirs, saved, &nsaved, max_saved);
        restore_redirs(saved, nsaved);
        sh_strvec_free(&args);
        sh_strvec_free(&values);
        return ok ? sh.status : 1;
    }
    int status;
    if (args.n == 1 && strcmp(args.v[0], "exec") == 0) {
        // exec with redirections only: they stay in force for the rest of the shell.
        status = apply_redirs(n->redirs, nullptr, nullptr, 0) ? 0 : 1;
    } else if (sh_is_builtin(args.v[0])) {
        saved_fd saved[max_saved];
        int nsaved = 0;
        if (apply_redirs(n->redirs, saved, &nsaved, max_saved)) status = sh_builtin(args.n, args.v);
        else status = 1;
        restore_redirs(saved, nsaved);
    } else {
        pid_t pid = sh.exec_in_place ? 0 : sh_fork();
        if (pid < 0) {
            status = 2;
        } else if (pid == 0) {
            child_signals();
            assign(true);
            if (!apply_redirs(n->redirs, nullptr, nullptr, 0)) _exit(1);
            exec_command(args.v);
        } else {
            status = wait_child(pid);
        }
    }
    sh_strvec_free(&args);
    sh_strvec_free(&values);
    return status;
}

// The stages of a left-leaning pipe tree, first to last.
int collect_stages(const sh_node* n, const sh_node** out, int max) {
    if (n->kind != SH_PIPE) {
        if (max < 1) return 0;
        out[0] = n;
        return 1;
    }
    int k = collect_stages(n->a, out, max);
    if (k < max) out[k++] = n->b;
    return k;
}

int run_pipeline(const sh_node* n) {
    const sh_node* stages[64];
    int count = collect_stages(n, stages, 64);
    pid_t pids[64];
    int in = -1;
    fflush(stdout);
    fflush(stderr);
    int started = 0;
    for (int i = 0; i < count; ++i) {
        int fds[2] = {-1, -1};
        if (i + 1 < count && pipe(fds) < 0) {
            fprintf(stderr, "sh: pipe: %s\n", strerror(errno));
            break;
        }
        pid_t pid = sh_fork();
        if (pid < 0) {
            if (fds[0] >= 0) { close(fds[0]); close(fds[1]); }
            break;
        }
        if (pid == 0) {
            child_signals();
            if (in >= 0) {
                dup2(in, 0);
                close(in);
            }
            if (fds[1] >= 0) {
                close(fds[0]);
                dup2(fds[1], 1);
                close(fds[1]);
            }
            sh.interactive = false;
            sh.exec_in_place = stages[i]->kind == SH_SIMPLE;
            int status = sh_run(stages[i]);
            (void)sh_interrupted();        // an interrupt ends the stage by the signal
            fflush(stdout);
            _exit(status);
        }
        pids[started++] = pid;
        if (in >= 0) close(in);
        if (fds[1] >= 0) close(fds[1]);
        in = fds[0];
    }
    if (in >= 0) close(in);
    int status = 1;
    bool interrupted = false;
    for (int i = 0; i < started; ++i) {
        int s = reap(pids[i]);
        interrupted = interrupted || killed_by_interrupt(s);
        if (i == count - 1) status = s == -1 ? 127 : wait_status_code(s);
    }
    if (!interrupted) sh_interrupt = 0;
    return status;
}

int run_for(const sh_node* n) {
    sh_strvec items{};
    if (n->for_has_in) {
        for (int i = 0; i < n->nwords; ++i)
            if (!sh_expand_word(n->words[i], &items, true)) {
                sh_strvec_free(&items);
                return 1;
            }
    } else {
        for (int i = 0; i < sh.nparams; ++i) sh_strvec_push(&items, strdup(sh.params[i]));
    }
    int status = 0;
    ++sh.loop_depth;
    for (int i = 0; i < items.n && !sh.exit_requested && !sh_interrupted(); ++i) {
        sh_setvar(n->name, items.v[i], false);
        status = sh_run(n->a);
        if (sh.break_count > 0) { --sh.break_count; break; }
        if (sh.continue_count > 0) { if (--sh.continue_count > 0) break; }
    }
    --sh.loop_depth;
    sh_strvec_free(&items);
    return status;
}

int run_loop(const sh_node* n, bool until) {
    int status = 0;
    ++sh.loop_depth;
    while (!sh.exit_requested && !sh_interrupted()) {
        int c = run_condition(n->a);
        if (sh.break_count > 0 || sh.exit_requested) { if (sh.break_count) --sh.break_count; break; }
        if (sh_interrupted()) break;
        if ((c == 0) == until) break;
        status = sh_run(n->b);
        if (sh.break_count > 0) { --sh.break_count; break; }
        if (sh.continue_count > 0) { if (--sh.continue_count > 0) break; }
    }
    --sh.loop_depth;
    return status;
}

int run_node(const sh_node* n) {
    switch (n->kind) {
    case SH_SIMPLE: return run_simple(n);
    case SH_PIPE: return run_pipeline(n);
    case SH_AND: {
        int s = run_condition(n->a);
        return s == 0 && !sh.exit_requested ? sh_run(n->b) : s;
    }
    case SH_OR: {
        int s = run_condition(n->a);
        return s != 0 && !sh.exit_requested ? sh_run(n->b) : s;
    }
    case SH_SEQ: {
        sh_run(n->a);
        if (sh.exit_requested || sh.break_count || sh.continue_count) return sh.status;
        return sh_run(n->b);
    }
    case SH_NOT: return run_condition(n->a) == 0 ? 1 : 0;
    case SH_BACKGROUND: {
        pid_t pid = sh_fork();
        if (pid < 0) return 2;
        if (pid == 0) {
            // A background job does not read the terminal, nor take its interrupts.
            signal(SIGINT, SIG_IGN);
            signal(SIGQUIT, SIG_IGN);
            sh.ignores_interrupts = true;
            sh_interrupt = 0;
            if (sh.interactive) {
                int null = open("/dev/null", O_RDONLY);
                if (null >= 0 && null != 0) { dup2(null, 0); close(null); }
            }
            sh.interactive = false;
            sh.exec_in_place = false;
            int s = sh_run(n->a);
            fflush(stdout);
            _exit(s);
        }
        sh.last_bg = pid;
        if (sh.interactive) fprintf(stderr, "[%d]\n", pid);
        return 0;
    }
    case SH_IF: {
        int c = run_condition(n->a);
        if (sh.exit_requested) return c;
        if (c == 0) return sh_run(n->b);
        return n->c != nullptr ? sh_run(n->c) : 0;
    }
    case SH_WHILE: return run_loop(n, false);
    case SH_UNTIL: return run_loop(n, true);
    case SH_FOR: return run_for(n);
    case SH_BRACE: return sh_run(n->a);
    case SH_CASE: {
        char* word = sh_expand_string(n->name);
        if (word == nullptr) return 1;
        int status = 0;
        bool matched = false;
        for (const sh_case_item* it = n->items; it != nullptr && !matched; it = it->next)
            for (char** p = it->patterns; *p != nullptr && !matched; ++p) {
                char* pat = sh_expand_pattern(*p);
                matched = pat != nullptr && sh_pattern_match(pat, word);
                free(pat);
                if (matched) status = it->body != nullptr ? sh_run(it->body) : 0;
            }
        free(word);
        return status;
    }
    case SH_SUBSHELL: {
        pid_t pid = sh_fork();
        if (pid < 0) return 2;
        if (pid == 0) {
            sh.interactive = false;
            sh.exec_in_place = false;
            int s = sh_run(n->a);
            (void)sh_interrupted();
            fflush(stdout);
            _exit(sh.exit_requested ? sh.exit_status : s);
        }
        return wait_child(pid);
    }
    }
    return 0;
}

}  // namespace

int sh_run(const sh_node* n) {
    if (n == nullptr) return sh.status;
    if (sh_interrupted()) return sh.status = 128 + SIGINT;
    int status;
    if (n->kind != SH_SIMPLE && n->redirs != nullptr) {
        saved_fd saved[max_saved];
        int nsaved = 0;
        if (apply_redirs(n->redirs, saved, &nsaved, max_saved)) status = run_node(n);
        else status = 1;
        restore_redirs(saved, nsaved);
    } else {
        status = run_node(n);
    }
    sh.status = status;
    if (status != 0 && sh.errexit && sh.condition_depth == 0 && !sh.exit_requested && !sh_interrupt &&
        (n->kind == SH_SIMPLE || n->kind == SH_PIPE || n->kind == SH_SUBSHELL)) {
        sh.exit_requested = true;
        sh.exit_status = status;
    }
    return status;
}

int sh_run_text(const char* text, const char* where) {
    sh_arena arena{};
    sh_parse_result r = sh_parse(text, &arena);
    int status = sh.status;
    if (r.status == SH_PARSE_OK) status = sh_run(r.tree);
    else if (r.status == SH_PARSE_ERROR || r.status == SH_PARSE_INCOMPLETE) {
        fprintf(stderr, "sh: %s: %s\n", where,
                r.status == SH_PARSE_ERROR ? r.message : "unexpected end of text");
        status = 2;
    }
    sh_arena_free(&arena);
    if (sh.exit_requested) status = sh.exit_status;
    return status;
}

namespace {

// Input: a terminal or pipe read a byte at a time (so that commands the shell runs see the
// rest of the input), or a file read whole.
struct sh_input {
    int fd;
    const char* text;                      // whole-text input (-c or a script), or none
    size_t pos;
};

// Reads one line (with its newline) into buf; false at the end of the input. *interrupted
// tells that an interrupt ended the line being typed (nothing is kept of it).
bool read_line(sh_input& in, char** buf, size_t* len, size_t* cap, bool* interrupted) {
    *len = 0;
    *interrupted = false;
    bool any = false;
    for (;;) {
        char c;
        if (in.text != nullptr) {
            if (in.text[in.pos] == '\0') break;
            c = in.text[in.pos++];
        } else {
            ssize_t n = read(in.fd, &c, 1);
            if (n < 0 && errno == EINTR) {
                if (sh.interactive) {          // an interrupt drops the line being typed
                    *len = 0;
                    *interrupted = true;
                    return true;
                }
                (void)sh_interrupted();
                continue;
            }
            if (n <= 0) break;
        }
        any = true;
        if (*len + 2 > *cap) {
            size_t ncap = *cap ? *cap * 2 : 256;
            auto* p = static_cast<char*>(realloc(*buf, ncap));
            if (p == nullptr) break;
            *buf = p;
            *cap = ncap;
        }
        (*buf)[(*len)++] = c;
        if (c == '\n') break;
    }
    if (*buf != nullptr) (*buf)[*len] = '\0';
    return any;
}

void prompt(bool continuation) {
    if (!sh.interactive) return;
    // Between commands no foreground child is left: reap the background jobs that ended.
    int status;
    pid_t done;
    while ((done = waitpid(-1, &status, WNOHANG)) > 0)
        fprintf(stderr, "[%d] done, status %d\n", done, wait_status_code(status));
    const char* p = continuation ? sh_getvar("PS2") : sh_getvar("PS1");
    if (p == nullptr) p = continuation ? "> " : (geteuid() == 0 ? "# " : "$ ");
    fputs(p, stderr);
    fflush(stderr);
}

void on_interrupt(int) { sh_interrupt = 1; }

// Catches SIGINT unless it was ignored when the shell started (a background job's shell).
// The handler does not restart calls: an interrupt ends a wait for input.
void catch_interrupts() {
    struct sigaction old{};
    sigaction(SIGINT, nullptr, &old);
    sh.ignores_interrupts = old.sa_handler == SIG_IGN;
    if (sh.ignores_interrupts) return;
    struct sigaction sa{};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
}

// $PWD names the working directory from the start: the inherited value while it still names
// it, else the kernel's path for it.
void set_pwd() {
    const char* pwd = sh_getvar("PWD");
    struct stat named, here;
    if (pwd != nullptr && pwd[0] == '/' && stat(pwd, &named) == 0 && stat(".", &here) == 0 &&
        named.st_dev == here.st_dev && named.st_ino == here.st_ino)
        return;
    char buf[1024];
    if (getcwd(buf, sizeof(buf)) != nullptr) sh_setvar("PWD", buf, false);
}

// Reads, parses and runs commands until the end of the input or exit.
int run_input(sh_input& in, const char* where) {
    char* line = nullptr;
    size_t len = 0, cap = 0;
    char* text = nullptr;                  // the command being collected over lines
    size_t tlen = 0;
    int lineno = 0;
    prompt(false);
    bool interrupted;
    // (A file run with "." by the terminal's shell stops at an interrupt; the terminal's
    // shell itself reads on.)
    while (!sh.exit_requested && !(sh_interrupt && !sh.interactive) &&
           read_line(in, &line, &len, &cap, &interrupted)) {
        ++lineno;
        if (interrupted) {
            // Whatever was collected of an unfinished command is dropped with the line.
            fputs("\n", stderr);
            sh_interrupt = 0;
            tlen = 0;
            if (text != nullptr) text[0] = '\0';
            prompt(false);
            continue;
        }
        // An interrupt typed before this line was asked for is no part of it.
        if (sh.interactive) sh_interrupt = 0;
        auto* grown = static_cast<char*>(realloc(text, tlen + len + 1));
        if (grown == nullptr) break;
        text = grown;
        memcpy(text + tlen, line, len + 1);
        tlen += len;
        sh_arena arena{};
        sh_parse_result r = sh_parse(text, &arena);
        if (r.status == SH_PARSE_INCOMPLETE) {
            sh_arena_free(&arena);
            prompt(true);
            continue;
        }
        if (r.status == SH_PARSE_ERROR) {
            if (sh.interactive) fprintf(stderr, "sh: %s\n", r.message);
            else fprintf(stderr, "sh: %s: line %d: %s\n", where, lineno, r.message);
            sh.status = 2;
        } else if (r.status == SH_PARSE_OK) {
            sh_run(r.tree);
        }
        if (sh.interactive && sh_interrupt) {
            // Cut short by an interrupt: the prompt goes on a line of its own.
            fputs("\n", stderr);
            sh.status = 128 + SIGINT;
            sh_interrupt = 0;
        }
        sh_arena_free(&arena);
        tlen = 0;
        text[0] = '\0';
        fflush(stdout);
        if (!sh.exit_requested) prompt(false);
    }
    if (tlen > 0 && !sh.exit_requested) {
        fprintf(stderr, "sh: %s: unexpected end of file\n", where);
        sh.status = 2;
    }
    free(text);
    free(line);
    if (sh.interactive && !sh.exit_requested) fputs("\n", stderr);
    return sh.exit_requested ? sh.exit_status : sh.status;
}

char* read_file(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return nullptr;
    size_t cap = 4096, len = 0;
    auto* buf = static_cast<char*>(malloc(cap));
    while (buf != nullptr) {
        if (len + 1 >= cap) {
            auto* p = static_cast<char*>(realloc(buf, cap * 2));
            if (p == nullptr) { free(buf); buf = nullptr; break; }
            buf = p;
            cap *= 2;
        }
        ssize_t n = read(fd, buf + len, cap - len - 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { free(buf); buf = nullptr; break; }
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    close(fd);
    if (buf != nullptr) buf[len] = '\0';
    return buf;
}

}  // namespace

int sh_source(const char* path) {
    char* text = read_file(path);
    if (text == nullptr) {
        fprintf(stderr, "sh: %s: %s\n", path, strerror(errno));
        return 1;
    }
    sh_input in{-1, text, 0};
    bool was = sh.interactive;
    sh.interactive = false;
    int status = run_input(in, path);
    sh.interactive = was;
    free(text);
    return status;
}

int sh_main(int argc, char** argv) {
    sh_import_environment(environ);
    set_pwd();
    catch_interrupts();
    sh.arg0 = argv[0];
    bool login = argv[0][0] == '-';
    const char* command = nullptr;
    bool force_interactive = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        if (strcmp(argv[i], "--") == 0) { ++i; break; }
        if (strcmp(argv[i], "-c") == 0 && i + 1 < argc) command = argv[++i];
        else if (strcmp(argv[i], "-i") == 0) force_interactive = true;
        else {
            fprintf(stderr, "usage: sh [-i] [-c command] [file [argument ...]]\n");
            return 2;
        }
    }
    if (command != nullptr) {
        if (i < argc) sh.arg0 = argv[i++];
        sh.params = argv + i;
        sh.nparams = argc - i;
        int status = sh_run_text(command, "-c");
        (void)sh_interrupted();            // an interrupt ends it by the signal
        return status;
    }
    if (i < argc) {
        sh.arg0 = argv[i];
        sh.params = argv + i + 1;
        sh.nparams = argc - i - 1;
        char* text = read_file(argv[i]);
        if (text == nullptr) {
            fprintf(stderr, "sh: %s: %s\n", argv[i], strerror(errno));
            return 127;
        }
        sh_input in{-1, text, 0};
        int status = run_input(in, argv[i]);
        free(text);
        (void)sh_interrupted();
        return status;
    }
    sh.interactive = force_interactive || isatty(0);
    sh.at_prompt = sh.interactive;
    if (sh.interactive) {
        signal(SIGQUIT, SIG_IGN);
        signal(SIGTSTP, SIG_IGN);
        signal(SIGTTOU, SIG_IGN);
        signal(SIGTTIN, SIG_IGN);
    }
    if (login && access("/etc/profile", R_OK) == 0) sh_source("/etc/profile");
    sh_input in{0, nullptr, 0};
    return run_input(in, "stdin");
}
