// The shell's built-in commands: those that must change the shell itself (cd, exit, export,
// unset, set, shift, read, ".", exec, wait, break, continue) and a few that are cheaper
// without a new process (echo, test, [, true, false, :, pwd).
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rescue.h"
#include "sh.h"

namespace {

// Runs a built-in inside the shell process: sh_builtin looks argv[0] up in a constant table, calls
// the handler found there and passes its return value on as the command's status. The handlers
// work on the global sh and on the variable list behind sh_setvar and its companions. Those that
// alter control flow just leave a request in sh, such as exit_requested or break_count, and return
// normally, so the code that runs commands has to look at those fields afterwards.
int b_cd(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : sh_getvar("HOME");
    if (dir == nullptr) dir = "/";
    if (chdir(dir) < 0) {
        fprintf(stderr, "cd: %s: %s\n", dir, strerror(errno));
        return 1;
    }
    // PWD follows the path given, with "." and ".." taken out (getcwd may not be available).
    char joined[1024], clean[1024];
    const char* old = sh_getvar("PWD");
    if (dir[0] == '/') snprintf(joined, sizeof(joined), "%s", dir);
    else snprintf(joined, sizeof(joined), "%s/%s", old != nullptr ? old : "", dir);
    size_t n = 0;
    char* save = nullptr;
    for (char* c = strtok_r(joined, "/", &save); c != nullptr; c = strtok_r(nullptr, "/", &save)) {
        if (strcmp(c, ".") == 0) continue;
        // n is the length of clean so far. For /usr/lib/../bin, clean holds /usr/lib when ".."
        // comes; the cut goes back past the last slash to /usr, and bin then makes it /usr/bin. At
        // the root n is 0 and stays 0.
        if (strcmp(c, "..") == 0) {
            while (n > 0 && clean[n - 1] != '/') --n;
            if (n > 0) --n;
            continue;
        }
        size_t len = strlen(c);
        if (n + len + 2 > sizeof(clean)) break;
        clean[n++] = '/';
        memcpy(clean + n, c, len);
        n += len;
    }
    if (n == 0) clean[n++] = '/';
    clean[n] = '\0';
    sh_setvar("PWD", clean, false);
    return 0;
}

// Asks the system first and falls back to the PWD that b_cd maintains, then to "/", so the status
// is 0 on both paths.
int b_pwd(int, char**) {
    char buf[1024];
    if (getcwd(buf, sizeof(buf)) != nullptr) {
        puts(buf);
        return 0;
    }
    const char* pwd = sh_getvar("PWD");
    puts(pwd != nullptr ? pwd : "/");
    return 0;
}

int b_exit(int argc, char** argv) {
    sh.exit_requested = true;
    // The low eight bits are kept, so "exit 256" gives 0 and "exit -1" gives 255. Without an
    // argument the status of the last command is used.
    sh.exit_status = argc > 1 ? atoi(argv[1]) & 0xff : sh.status;
    return sh.exit_status;
}

int b_export(int argc, char** argv) {
    if (argc == 1) {
        sh_list_vars(true);
        return 0;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        char* eq = strchr(argv[i], '=');
        size_t n = eq != nullptr ? static_cast<size_t>(eq - argv[i]) : strlen(argv[i]);
        if (!sh_valid_name(argv[i], n)) {
            fprintf(stderr, "export: %s: bad variable name\n", argv[i]);
            // A bad name does not end the loop: later arguments are still handled, and the status
            // stays 1.
            status = 1;
            continue;
        }
        // The argument is cut at "=" for the call and mended afterwards, so argv reads as before.
        if (eq != nullptr) {
            *eq = '\0';
            sh_setvar(argv[i], eq + 1, true);
            *eq = '=';
        } else {
            sh_export(argv[i]);
        }
    }
    return status;
}

int b_unset(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) sh_unsetvar(argv[i]);
    return 0;
}

// set -e / +e (end at a failing command), -x / +x (trace commands), then positional
// parameters (after "--", or the first word that is no option); alone it lists the variables.
int b_set(int argc, char** argv) {
    if (argc == 1) {
        sh_list_vars(false);
        return 0;
    }
    int first = 1;
    for (; first < argc; ++first) {
        const char* a = argv[first];
        if (strcmp(a, "--") == 0) {
            ++first;
            break;
        }
        if ((a[0] != '-' && a[0] != '+') || a[1] == '\0') break;
        bool on = a[0] == '-';
        for (const char* o = a + 1; *o != '\0'; ++o) {
            if (*o == 'e') sh.errexit = on;
            else if (*o == 'x') sh.xtrace = on;
            else {
                fprintf(stderr, "set: %c%c: unknown option\n", a[0], *o);
                return 2;
            }
        }
    }
    // A final "--" with nothing after it goes on with zero words, which is how "set --" clears the
    // parameters.
    if (first >= argc && strcmp(argv[argc - 1], "--") != 0) return 0;   // options only
    // These keep the start and full count of the array, because b_shift moves sh.params forward
    // and that pointer could not be given to free. The old array goes after the new copies are
    // made.
    static char** owned;
    static int owned_n;
    auto** v = static_cast<char**>(malloc(sizeof(char*) * static_cast<size_t>(argc - first + 1)));
    if (v == nullptr) return 1;
    int n = 0;
    for (int i = first; i < argc; ++i) v[n++] = strdup(argv[i]);
    v[n] = nullptr;
    for (int i = 0; i < owned_n; ++i) free(owned[i]);
    free(owned);
    owned = v;
    owned_n = n;
    sh.params = v;
    sh.nparams = n;
    return 0;
}

int b_shift(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 1;
    if (n < 0 || n > sh.nparams) {
        fprintf(stderr, "shift: can't shift that many\n");
        return 1;
    }
    sh.params += n;
    sh.nparams -= n;
    return 0;
}

// read NAME...: one line from stdin, split on blanks; the last name takes the rest.
int b_read(int argc, char** argv) {
    char line[1024];
    size_t len = 0;
    bool got = false;
    for (;;) {
        // One byte per read, so that nothing past the newline is taken from stdin and a command
        // run next can still have it.
        char c;
        ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR) {
            if (sh_interrupted()) return 128 + SIGINT;
            continue;
        }
        if (n <= 0) break;
        got = true;
        if (c == '\n') break;
        // Bytes beyond the first 1023 are read but dropped, so the next call still starts at a new
        // line.
        if (len + 1 < sizeof(line)) line[len++] = c;
    }
    line[len] = '\0';
    char* p = line;
    // For the line "a b  c" and the names x y, x gets "a" and y gets "b  c". Names left without a
    // field are set to an empty string.
    for (int i = 1; i < argc; ++i) {
        while (*p == ' ' || *p == '\t') ++p;
        char* start = p;
        if (i + 1 < argc) {
            while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
            if (*p != '\0') *p++ = '\0';
        } else {
            size_t n = strlen(start);
            while (n > 0 && (start[n - 1] == ' ' || start[n - 1] == '\t')) start[--n] = '\0';
        }
        sh_setvar(argv[i], start, false);
    }
    // A last line without its newline still counts as read; 1 means that no byte came at all.
    return got ? 0 : 1;
}

int b_dot(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, ".: file name required\n");
        return 2;
    }
    return sh_source(argv[1]);
}

int b_exec(int argc, char** argv) {
    if (argc < 2) return 0;
    // A successful execvp discards the stdio buffers with the old process image, so pending output
    // must go out first.
    fflush(stdout);
    char** env = sh_environment();
    environ = env;
    execvp(argv[1], argv + 1);
    fprintf(stderr, "exec: %s: %s\n", argv[1], strerror(errno));
    // Reached when execvp has failed: a script ends with 127, an interactive shell carries on.
    sh.exit_requested = !sh.interactive;
    sh.exit_status = 127;
    return 127;
}

int b_wait(int argc, char** argv) {
    int status = 0;
    if (argc > 1) {
        pid_t pid = atoi(argv[1]);
        int s;
        if (waitpid(pid, &s, 0) < 0) return 127;
        // A child killed by signal 9 is reported as 137.
        return WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
    }
    int s;
    while (wait(&s) > 0) status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
    return status;
}

int b_break(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 1;
    if (sh.loop_depth == 0 || n < 1) return 0;
    // A count above the nesting is cut to it, so "break 5" inside two loops stores 2.
    sh.break_count = n > sh.loop_depth ? sh.loop_depth : n;
    return 0;
}

int b_continue(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 1;
    if (sh.loop_depth == 0 || n < 1) return 0;
    // Leave n - 1 loops, then continue the next one out.
    if (n > sh.loop_depth) n = sh.loop_depth;
    sh.continue_count = n;
    return 0;
}

int b_colon(int, char**) { return 0; }

struct builtin {
    const char* name;
    int (*fn)(int, char**);
    bool special;                          // changes the shell: never run in a child
};
constexpr builtin builtins[] = {
    {"cd", b_cd, true}, {"exit", b_exit, true}, {"export", b_export, true},
    {"unset", b_unset, true}, {"set", b_set, true}, {"shift", b_shift, true},
    {"read", b_read, true}, {".", b_dot, true}, {"exec", b_exec, true}, {"wait", b_wait, true},
    {"break", b_break, true}, {"continue", b_continue, true}, {":", b_colon, false},
    {"pwd", b_pwd, false}, {"echo", echo_main, false}, {"test", test_main, false},
    {"[", test_main, false}, {"true", true_main, false}, {"false", false_main, false},
};

const builtin* find(const char* name) {
    for (const builtin& b : builtins)
        if (strcmp(b.name, name) == 0) return &b;
    return nullptr;
}

}  // namespace

bool sh_is_builtin(const char* name) { return find(name) != nullptr; }
bool sh_is_special_builtin(const char* name) {
    const builtin* b = find(name);
    return b != nullptr && b->special;
}

int sh_builtin(int argc, char** argv) {
    const builtin* b = find(argv[0]);
    if (b == nullptr) return 127;
    int status = b->fn(argc, argv);
    // Flush while descriptor 1 still points where this command's output belongs. Text left in the
    // buffer would come out after a later command's, or twice if a fork copied it.
    fflush(stdout);
    return status;
}
