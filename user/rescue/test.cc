// test and [: file tests (-e -f -d -c -b -p -L -h -S -r -w -x -s), string tests (-z -n = !=),
// integer comparisons (-eq -ne -lt -le -gt -ge), ! and the -a / -o connectives (-a binds
// tighter), and parentheses. Exit status 0 true, 1 false, 2 for a malformed expression.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rescue.h"

namespace {

// Cursor shared by the recursive parser functions. pos is the next unread argument, and each
// function leaves it just past what it consumed. error is set but never cleared, so a result
// counts only if error is still false at the end.
struct test_state {
    char** argv;
    int argc, pos;
    bool error;
};

const char* peek(test_state& t) { return t.pos < t.argc ? t.argv[t.pos] : nullptr; }

bool to_int(test_state& t, const char* s, long* out) {
    char* end;
    *out = strtol(s, &end, 10);
    // strtol must consume something and stop at the terminator: "" and "abc" fail with end == s,
    // "12x" because end rests on the x.
    if (end == s || *end != '\0') {
        fprintf(stderr, "test: %s: bad number\n", s);
        t.error = true;
        return false;
    }
    return true;
}

bool file_test(char op, const char* path) {
    struct stat st;
    // lstat examines the link itself. The stat below follows links, so a dangling link is true for
    // -L but false for -e.
    if (op == 'L' || op == 'h') return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
    if (op == 'r') return access(path, R_OK) == 0;
    if (op == 'w') return access(path, W_OK) == 0;
    if (op == 'x') return access(path, X_OK) == 0;
    if (stat(path, &st) < 0) return false;
    switch (op) {
    case 'e': return true;
    case 'f': return S_ISREG(st.st_mode);
    case 'd': return S_ISDIR(st.st_mode);
    case 'c': return S_ISCHR(st.st_mode);
    case 'b': return S_ISBLK(st.st_mode);
    case 'p': return S_ISFIFO(st.st_mode);
    case 'S': return S_ISSOCK(st.st_mode);
    case 's': return st.st_size > 0;
    default: return false;
    }
}

bool is_binary_op(const char* s) {
    static const char* const ops[] = {"=", "!=", "-eq", "-ne", "-lt", "-le", "-gt", "-ge"};
    for (const char* o : ops)
        if (s != nullptr && strcmp(s, o) == 0) return true;
    return false;
}

bool expr_or(test_state& t);

bool primary(test_state& t) {
    const char* a = peek(t);
    if (a == nullptr) {
        t.error = true;
        return false;
    }
    // A "!" with nothing after it falls through and is an ordinary non-empty string. The recursion
    // takes one primary, so "! a -a b" negates only a.
    if (strcmp(a, "!") == 0 && t.pos + 1 < t.argc) {
        ++t.pos;
        return !primary(t);
    }
    // "(" followed by a binary operator is an operand, so "( = (" compares two strings.
    if (strcmp(a, "(") == 0 && t.pos + 1 < t.argc && !is_binary_op(t.argv[t.pos + 1])) {
        ++t.pos;
        bool v = expr_or(t);
        if (peek(t) == nullptr || strcmp(peek(t), ")") != 0) t.error = true;
        else ++t.pos;
        return v;
    }
    // A binary operator after the operand takes precedence over a unary reading.
    if (t.pos + 2 < t.argc && is_binary_op(t.argv[t.pos + 1])) {
        const char* op = t.argv[t.pos + 1];
        const char* b = t.argv[t.pos + 2];
        t.pos += 3;
        if (strcmp(op, "=") == 0) return strcmp(a, b) == 0;
        if (strcmp(op, "!=") == 0) return strcmp(a, b) != 0;
        long x, y;
        if (!to_int(t, a, &x) || !to_int(t, b, &y)) return false;
        if (strcmp(op, "-eq") == 0) return x == y;
        if (strcmp(op, "-ne") == 0) return x != y;
        if (strcmp(op, "-lt") == 0) return x < y;
        if (strcmp(op, "-le") == 0) return x <= y;
        if (strcmp(op, "-gt") == 0) return x > y;
        return x >= y;
    }
    // Without an operand after it, "-f" is just a non-empty string, hence true. Testing a[1]
    // against '\0' also matters to strchr below, which would match its own terminator.
    if (a[0] == '-' && a[1] != '\0' && a[2] == '\0' && t.pos + 1 < t.argc) {
        const char* arg = t.argv[t.pos + 1];
        if (a[1] == 'z') { t.pos += 2; return arg[0] == '\0'; }
        if (a[1] == 'n') { t.pos += 2; return arg[0] != '\0'; }
        if (strchr("efdcbpLhSrwxs", a[1]) != nullptr) {
            t.pos += 2;
            return file_test(a[1], arg);
        }
    }
    ++t.pos;
    return a[0] != '\0';
}

bool expr_and(test_state& t) {
    bool v = primary(t);
    while (!t.error && peek(t) != nullptr && strcmp(peek(t), "-a") == 0) {
        ++t.pos;
        // Parsed even when v is already false: pos has to move past the right side, and errors in
        // it must still be noticed.
        bool w = primary(t);
        v = v && w;
    }
    return v;
}

// Each side is a whole -a chain, so "x -o y -a z" groups as x -o (y -a z).
bool expr_or(test_state& t) {
    bool v = expr_and(t);
    while (!t.error && peek(t) != nullptr && strcmp(peek(t), "-o") == 0) {
        ++t.pos;
        bool w = expr_and(t);
        v = v || w;
    }
    return v;
}

}  // namespace

int test_main(int argc, char** argv) {
    if (strcmp(rescue_basename(argv[0]), "[") == 0) {
        if (argc < 2 || strcmp(argv[argc - 1], "]") != 0) {
            fprintf(stderr, "[: missing ]\n");
            return 2;
        }
        // Hides the closing "]" from the parser, which stops at argc.
        --argc;
    }
    if (argc < 2) return 1;
    test_state t{argv, argc, 1, false};
    bool v = expr_or(t);
    // Leftover arguments are malformed too: "test a b" stops at pos 2 with argc 3, giving status
    // 2.
    if (t.error || t.pos != t.argc) {
        if (!t.error) fprintf(stderr, "test: syntax error\n");
        return 2;
    }
    return v ? 0 : 1;
}
