// The shell's variables and word expansion: quotes, backslashes, parameters ($name,
// ${name}, ${name:-word} and kin, $? $$ $! $# $0..$9 $@ $*), command substitution ($(...)
// and `...`), field splitting of unquoted results on blanks, and file-name patterns (* ? [])
// in the last component of a word.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sh.h"

// Keeps the shell's variables in one linked list and turns a raw word into the fields a command
// receives. sh_expand_word sets up an expander; expand_into walks the word and feeds it through
// quoted, plain and expand_param; finish pushes each completed field, or the file names it
// matches. The expander builds the text and a pattern form side by side, and other entry points
// take one of the two. Expansion recurses through sh_expand_string for the word in ${name:-word},
// and sh_command_output runs text in a forked child. A pushed string belongs to the vector, or is
// freed if the vector cannot grow.
void sh_strvec_push(sh_strvec* s, char* str) {
    // Room is needed for the new string and the null after it: with cap 8, the push at n = 7
    // already grows the array to 16.
    if (s->n + 2 > s->cap) {
        int cap = s->cap ? s->cap * 2 : 8;
        auto** v = static_cast<char**>(realloc(s->v, sizeof(char*) * static_cast<size_t>(cap)));
        if (v == nullptr) {
            free(str);
            return;
        }
        s->v = v;
        s->cap = cap;
    }
    s->v[s->n++] = str;
    s->v[s->n] = nullptr;
}

// Frees the strings along with the array and clears the struct, so the vector can be filled again.
void sh_strvec_free(sh_strvec* s) {
    for (int i = 0; i < s->n; ++i) free(s->v[i]);
    free(s->v);
    *s = {};
}

// ---- Variables.

namespace {

// name and value are heap copies owned by the entry. New entries go to the front, so listings show
// the newest variable first.
struct sh_var {
    sh_var* next;
    char* name;
    char* value;
    bool exported;
};
sh_var* vars;

sh_var* find_var(const char* name, size_t n) {
    for (sh_var* v = vars; v != nullptr; v = v->next)
        if (strlen(v->name) == n && strncmp(v->name, name, n) == 0) return v;
    return nullptr;
}

}  // namespace

// Takes a length, so the name may be followed by other text such as "=value" and need not be
// terminated.
bool sh_valid_name(const char* s, size_t n) {
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        bool alpha = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

// The pointer leads into the list and dies with the next sh_setvar or sh_unsetvar of that name.
// Null means unset; a variable set to nothing gives an empty string.
const char* sh_getvar(const char* name) {
    sh_var* v = find_var(name, strlen(name));
    return v != nullptr ? v->value : nullptr;
}

void sh_setvar(const char* name, const char* value, bool exported) {
    sh_var* v = find_var(name, strlen(name));
    // Copied before the old value is freed, because value may point at that old value.
    char* copy = strdup(value);
    if (copy == nullptr) return;
    if (v == nullptr) {
        v = static_cast<sh_var*>(malloc(sizeof(sh_var)));
        if (v == nullptr || (v->name = strdup(name)) == nullptr) {
            free(v);
            free(copy);
            return;
        }
        v->value = nullptr;
        v->exported = false;
        v->next = vars;
        vars = v;
    }
    free(v->value);
    v->value = copy;
    // The export mark is sticky: passing false leaves it alone, so a plain assignment to an
    // exported PATH keeps it in the environment.
    v->exported = v->exported || exported;
}

void sh_unsetvar(const char* name) {
    // pp is the address of the link that leads to the entry, so removing the first entry needs no
    // special case.
    for (sh_var** pp = &vars; *pp != nullptr; pp = &(*pp)->next) {
        if (strcmp((*pp)->name, name) != 0) continue;
        sh_var* v = *pp;
        *pp = v->next;
        free(v->name);
        free(v->value);
        free(v);
        return;
    }
}

void sh_export(const char* name) {
    sh_var* v = find_var(name, strlen(name));
    if (v != nullptr) v->exported = true;
    else sh_setvar(name, "", true);
}

char** sh_environment() {
    sh_strvec env{};
    for (sh_var* v = vars; v != nullptr; v = v->next) {
        if (!v->exported) continue;
        // The 2 covers "=" and the terminator: A=bc needs 1 + 2 + 2 = 5 bytes.
        size_t n = strlen(v->name) + strlen(v->value) + 2;
        auto* s = static_cast<char*>(malloc(n));
        if (s == nullptr) continue;
        snprintf(s, n, "%s=%s", v->name, v->value);
        sh_strvec_push(&env, s);
    }
    // With nothing exported the array was never allocated. This entry gives the caller a proper
    // null-terminated list instead of a null pointer.
    if (env.v == nullptr) sh_strvec_push(&env, strdup("PATH=/bin:/sbin"));
    return env.v;
}

void sh_free_environment(char** env) {
    if (env == nullptr) return;
    for (char** e = env; *e != nullptr; ++e) free(*e);
    free(env);
}

void sh_import_environment(char** envp) {
    for (; envp != nullptr && *envp != nullptr; ++envp) {
        const char* eq = strchr(*envp, '=');
        if (eq == nullptr || !sh_valid_name(*envp, static_cast<size_t>(eq - *envp))) continue;
        char name[128];
        size_t n = static_cast<size_t>(eq - *envp);
        // A name needs room for its terminator, so 127 characters is the longest that is imported.
        if (n >= sizeof(name)) continue;
        memcpy(name, *envp, n);
        name[n] = '\0';
        sh_setvar(name, eq + 1, true);
    }
}

void sh_list_vars(bool exported_only) {
    for (sh_var* v = vars; v != nullptr; v = v->next)
        if (!exported_only || v->exported)
            printf("%s%s=%s\n", exported_only ? "export " : "", v->name, v->value);
}

// ---- Expansion.

namespace {

struct strbuf {
    char* s;
    size_t n, cap;
    bool add(char c) {
        // Room for the character and the terminator, so s is a valid string after each add. When
        // memory runs out the text so far stays intact and the character is dropped.
        if (n + 2 > cap) {
            size_t ncap = cap ? cap * 2 : 32;
            auto* p = static_cast<char*>(realloc(s, ncap));
            if (p == nullptr) return false;
            s = p;
            cap = ncap;
        }
        s[n++] = c;
        s[n] = '\0';
        return true;
    }
    void add_str(const char* t) {
        for (; *t != '\0'; ++t) add(*t);
    }
    // Hands the buffer to the caller, who frees it, and resets this object for the next field. An
    // untouched buffer gives an allocated empty string, so the result can be freed in the same
    // way.
    char* take() {
        char* r = s != nullptr ? s : strdup("");
        *this = {};
        return r;
    }
};

bool glob_char(char c) { return c == '*' || c == '?' || c == '['; }

// cur is the field as the command will see it; pat is the same text with a backslash before quoted
// pattern characters. The word "*".c, with its quotes, gives cur *.c and pat \*.c. have_field
// tells an empty quoted field from no field at all, and has_glob notes an unquoted wildcard,
// without which no directory is read.
struct expander {
    sh_strvec* out;
    bool split;
    strbuf cur, pat;
    bool have_field, has_glob;
    bool failed;

    // A character that came from quoting or from a literal: never a pattern character.
    void quoted(char c) {
        cur.add(c);
        if (glob_char(c) || c == '\\') pat.add('\\');
        pat.add(c);
        have_field = true;
    }
    void plain(char c) {
        cur.add(c);
        pat.add(c);
        if (glob_char(c)) has_glob = true;
        have_field = true;
    }
    void finish();
    void value(const char* v, bool in_dq) {
        // A null value, as from an unset variable, adds nothing and does not mark a field.
        if (v == nullptr) return;
        if (in_dq || !split) {
            for (; *v != '\0'; ++v) quoted(*v);
            return;
        }
        // Blanks end the current field. With x set to "a b", the word p$x pushes pa and leaves b
        // open, so that text after $x in the word is joined to b.
        for (; *v != '\0'; ++v) {
            if (*v == ' ' || *v == '\t' || *v == '\n') {
                if (cur.n > 0) finish();
            } else {
                plain(*v);
            }
        }
    }
};

// Matches name against pattern (backslash quotes the next character).
bool pattern_match(const char* p, const char* s) {
    for (; *p != '\0'; ++p, ++s) {
        if (*p == '*') {
            while (p[1] == '*') ++p;
            // Tries the rest of the pattern against each tail of s, the empty one included. One of
            // the two returns ends this loop, so control does not reach the tests below from here.
            for (const char* t = s;; ++t) {
                if (pattern_match(p + 1, t)) return true;
                if (*t == '\0') return false;
            }
        }
        if (*s == '\0') return false;
        if (*p == '?') continue;
        if (*p == '[') {
            const char* q = p + 1;
            bool negate = *q == '!' || *q == '^';
            if (negate) ++q;
            bool match = false;
            const char* start = q;
            // A "]" in first place is an ordinary member. For [!a-c] against d, the range does not
            // match, q ends on the closing bracket, and match (false) differs from negate (true),
            // so d is accepted.
            for (; *q != '\0' && (*q != ']' || q == start); ++q) {
                if (q[1] == '-' && q[2] != ']' && q[2] != '\0') {
                    if (*s >= q[0] && *s <= q[2]) match = true;
                    q += 2;
                } else if (*q == *s) {
                    match = true;
                }
            }
            if (*q != ']') {                       // no closing bracket: a plain '['
                if (*s != '[') return false;
                continue;
            }
            if (match == negate) return false;
            // Leaves p on the "]", which the loop's own ++p then passes.
            p = q;
            continue;
        }
        if (*p == '\\' && p[1] != '\0') ++p;
        if (*p != *s) return false;
    }
    return *s == '\0';
}

// qsort passes the addresses of the array's elements, hence the extra level of pointer.
int by_name(const void* a, const void* b) {
    return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

// Expands a pattern whose wildcards are in its last component; false when nothing matched.
bool glob_expand(const char* pattern, sh_strvec* out) {
    const char* slash = strrchr(pattern, '/');
    char dir[1024];
    const char* base = pattern;
    if (slash != nullptr) {
        size_t n = static_cast<size_t>(slash - pattern);
        if (n >= sizeof(dir)) return false;
        // The directory part must be literal: drop its backslashes.
        size_t k = 0;
        for (size_t i = 0; i < n; ++i) {
            // Tested before the backslash step, so an escaped \[ gets through as a literal while a
            // bare wildcard in the directory part gives up.
            if (glob_char(pattern[i])) return false;
            if (pattern[i] == '\\' && i + 1 < n) ++i;
            dir[k++] = pattern[i];
        }
        dir[k] = '\0';
        base = slash + 1;
    }
    // For /x* the directory part is empty and stands for the root; the "%s/%s" below then yields
    // /name.
    DIR* d = opendir(slash == nullptr ? "." : (dir[0] != '\0' ? dir : "/"));
    if (d == nullptr) return false;
    sh_strvec found{};
    struct dirent* e;
    while ((e = readdir(d)) != nullptr) {
        // Names starting with a dot, "." and ".." among them, are offered just to patterns that
        // start with a dot.
        if (e->d_name[0] == '.' && base[0] != '.') continue;
        if (!pattern_match(base, e->d_name)) continue;
        size_t n = (slash != nullptr ? strlen(dir) + 1 : 0) + strlen(e->d_name) + 1;
        auto* path = static_cast<char*>(malloc(n));
        if (path == nullptr) continue;
        if (slash != nullptr) snprintf(path, n, "%s/%s", dir, e->d_name);
        else snprintf(path, n, "%s", e->d_name);
        sh_strvec_push(&found, path);
    }
    closedir(d);
    if (found.n == 0) {
        sh_strvec_free(&found);
        return false;
    }
    qsort(found.v, static_cast<size_t>(found.n), sizeof(char*), by_name);
    // The strings change owner to out, so the array alone is freed afterwards.
    for (int i = 0; i < found.n; ++i) sh_strvec_push(out, found.v[i]);
    free(found.v);
    return true;
}

void expander::finish() {
    // A word such as $x with x unset ends here and yields no field, whereas "" has have_field set
    // and yields an empty one.
    if (!have_field && cur.n == 0) return;
    // If no file matches, the field is cur, the word without the escapes that pat carries.
    if (has_glob && split && pat.s != nullptr && glob_expand(pat.s, out)) {
        free(cur.take());
    } else {
        sh_strvec_push(out, cur.take());
    }
    free(pat.take());
    have_field = has_glob = false;
}

char* positional_joined() {
    strbuf b{};
    for (int i = 0; i < sh.nparams; ++i) {
        if (i > 0) b.add(' ');
        b.add_str(sh.params[i]);
    }
    return b.take();
}

// Expands the parameter at s (just after '$'); returns the characters consumed, and feeds
// the value to e.
size_t expand_param(expander& e, const char* s, bool in_dq) {
    char num[16];
    if (*s == '(') {                               // $(...)
        int depth = 1;
        size_t i = 1;
        // The loop stops one past the closing parenthesis. For "(ls)x" that is i = 4: the command
        // is the i - 2 = 2 characters "ls", and 4 characters are consumed.
        for (; s[i] != '\0' && depth > 0; ++i) {
            if (s[i] == '(') ++depth;
            else if (s[i] == ')') --depth;
        }
        char* text = strndup(s + 1, i - 2);
        char* v = text != nullptr ? sh_command_output(text) : nullptr;
        e.value(v, in_dq);
        free(v);
        free(text);
        return i;
    }
    if (*s == '{') {
        const char* end = strchr(s, '}');
        if (end == nullptr) {
            fprintf(stderr, "sh: bad substitution\n");
            e.failed = true;
            return strlen(s);
        }
        size_t n = 1;
        while (s + n < end && (s[n] == '_' || (s[n] >= 'a' && s[n] <= 'z') || (s[n] >= 'A' && s[n] <= 'Z') ||
                               (s[n] >= '0' && s[n] <= '9')))
            ++n;
        if (n == 1 && s + n < end && strchr("?$!#@*", s[n]) != nullptr) ++n;
        char name[128];
        size_t len = n - 1;
        if (len == 0 || len >= sizeof(name)) {
            fprintf(stderr, "sh: bad substitution\n");
            e.failed = true;
            return static_cast<size_t>(end - s) + 1;
        }
        memcpy(name, s + 1, len);
        name[len] = '\0';
        // The value through a one-name expansion of "$name".
        sh_strvec one{};
        // The longest name is 127 characters; with two quotes, "$" and the terminator that makes
        // 131.
        char ref[132];
        snprintf(ref, sizeof(ref), "\"$%s\"", name);
        char* v = nullptr;
        // Going through "$name" lets digits and special parameters share the code for ordinary
        // names. The quotes keep the value in one piece; splitting is left to e.value at the end.
        if (sh_expand_word(ref, &one, false) && one.n > 0) v = strdup(one.v[0]);
        sh_strvec_free(&one);
        const char* op = s + n;
        bool colon = *op == ':';
        if (colon) ++op;
        if (op < end && strchr("-=+?", *op) != nullptr) {
            bool is_set = sh_valid_name(name, len) ? sh_getvar(name) != nullptr
                                                   : (v != nullptr && v[0] != '\0');
            // With a colon an empty value counts as unset. For x set to nothing, ${x-a} stays
            // empty and ${x:-a} gives a.
            bool set = is_set && (!colon || (v != nullptr && v[0] != '\0'));
            char* word = strndup(op + 1, static_cast<size_t>(end - op - 1));
            if (*op == '-' && !set) {
                free(v);
                v = sh_expand_string(word);
            } else if (*op == '=' && !set) {
                free(v);
                v = sh_expand_string(word);
                // The word becomes the value in either case, but a parameter such as 1 or ? is not
                // a variable name and is not assigned.
                if (v != nullptr && sh_valid_name(name, strlen(name))) sh_setvar(name, v, false);
            } else if (*op == '+') {
                free(v);
                v = set ? sh_expand_string(word) : nullptr;
            } else if (*op == '?' && !set) {
                char* msg = sh_expand_string(word);
                fprintf(stderr, "sh: %s: %s\n", name, msg != nullptr && msg[0] ? msg : "parameter not set");
                free(msg);
                e.failed = true;
            }
            free(word);
        } else if (op != end) {
            fprintf(stderr, "sh: bad substitution\n");
            e.failed = true;
        }
        e.value(v, in_dq);
        free(v);
        return static_cast<size_t>(end - s) + 1;
    }
    char c = *s;
    if (c == '@' || c == '*') {
        // With parameters x and y, "a$@b" gives the fields ax and yb: finish() runs between
        // parameters, so the text around them joins the first and the last.
        if (c == '@' && in_dq) {
            // "$@": one field per parameter.
            for (int i = 0; i < sh.nparams; ++i) {
                if (i > 0) e.finish();
                e.value(sh.params[i], true);
                e.have_field = true;
            }
            // Without parameters the opening quote alone has marked a field; this takes the mark
            // back.
            if (sh.nparams == 0 && e.cur.n == 0) e.have_field = false;
        } else {
            // Quoted, the joined text stays one field. Unquoted and with splitting on, value()
            // cuts it at blanks again, so empty parameters vanish.
            char* j = positional_joined();
            e.value(j, in_dq);
            free(j);
        }
        return 1;
    }
    if (c == '?' || c == '$' || c == '!' || c == '#') {
        int v = c == '?' ? sh.status : c == '$' ? getpid() : c == '!' ? sh.last_bg : sh.nparams;
        snprintf(num, sizeof(num), "%d", v);
        e.value(num, in_dq);
        return 1;
    }
    if (c >= '0' && c <= '9') {
        // A single digit is taken, so $12 is $1 followed by a 2.
        int i = c - '0';
        e.value(i == 0 ? sh.arg0 : (i <= sh.nparams ? sh.params[i - 1] : nullptr), in_dq);
        return 1;
    }
    size_t n = 0;
    while (s[n] == '_' || (s[n] >= 'a' && s[n] <= 'z') || (s[n] >= 'A' && s[n] <= 'Z') ||
           (n > 0 && s[n] >= '0' && s[n] <= '9'))
        ++n;
    if (n == 0) {
        // No name follows, so the dollar sign is literal. Returning 0 leaves the next character to
        // the caller.
        e.quoted('$');
        return 0;
    }
    char name[128];
    if (n >= sizeof(name)) n = sizeof(name) - 1;
    memcpy(name, s, n);
    name[n] = '\0';
    e.value(sh_getvar(name), in_dq);
    return n;
}

// Expands w into e; the fields so far stay in e (finish() completes the last one). A
// here-document's text is expanded as if in double quotes, its quote characters literal.
void expand_into(expander& e, const char* w, bool heredoc = false) {
    bool in_dq = heredoc;
    for (size_t i = 0; w[i] != '\0' && !e.failed;) {
        char c = w[i];
        if (c == '\'' && !in_dq) {
            e.have_field = true;
            for (++i; w[i] != '\0' && w[i] != '\''; ++i) e.quoted(w[i]);
            if (w[i] == '\'') ++i;
        } else if (c == '"' && !heredoc) {
            in_dq = !in_dq;
            e.have_field = true;
            ++i;
        } else if (c == '\\') {
            // Inside double quotes a backslash escapes the four characters tested below and
            // vanishes together with a newline; before another character it stays in the text.
            char n = w[i + 1];
            if (n == '\0') {
                e.quoted('\\');
                ++i;
            } else if (!in_dq || n == '$' || n == '`' || n == '"' || n == '\\') {
                e.quoted(n);
                i += 2;
            } else if (n == '\n') {
                i += 2;
            } else {
                e.quoted('\\');
                ++i;
            }
        } else if (c == '$') {
            // The 1 is for "$" itself, the rest is what expand_param consumed.
            i += 1 + expand_param(e, w + i + 1, in_dq);
        } else if (c == '`') {
            strbuf text{};
            size_t j = i + 1;
            for (; w[j] != '\0' && w[j] != '`'; ++j) {
                // One level of backslashes is removed here, so an escaped inner backquote reaches
                // the child's parser as a plain one and nests.
                if (w[j] == '\\' && (w[j + 1] == '`' || w[j + 1] == '\\' || w[j + 1] == '$')) ++j;
                text.add(w[j]);
            }
            char* t = text.take();
            char* v = sh_command_output(t);
            e.value(v, in_dq);
            free(v);
            free(t);
            i = w[j] == '`' ? j + 1 : j;
        } else if (in_dq) {
            e.quoted(c);
            ++i;
        } else {
            e.plain(c);
            ++i;
        }
    }
}

}  // namespace

bool sh_expand_word(const char* w, sh_strvec* out, bool split) {
    if (strcmp(w, "\"$@\"") == 0) {
        // One field per positional parameter, none at all without parameters.
        for (int i = 0; i < sh.nparams; ++i) sh_strvec_push(out, strdup(sh.params[i]));
        return true;
    }
    expander e{};
    e.out = out;
    e.split = split;
    expand_into(e, w);
    // Fields finished before the failure stay in out, which the caller still has to free.
    if (e.failed) {
        free(e.cur.take());
        free(e.pat.take());
        return false;
    }
    e.finish();
    free(e.cur.take());
    free(e.pat.take());
    return true;
}

bool sh_pattern_match(const char* pattern, const char* name) { return pattern_match(pattern, name); }

char* sh_expand_pattern(const char* word) {
    // The expander keeps the pattern form beside the value: run it without splitting and
    // take that form.
    sh_strvec v{};
    expander e{};
    e.out = &v;
    e.split = false;
    expand_into(e, word);
    // finish() has not been called, so pat still holds the word: "*"x comes back as \*x. The
    // caller frees the result; null means the expansion failed.
    char* r = e.failed ? nullptr : (e.pat.s != nullptr ? e.pat.take() : strdup(""));
    free(e.cur.take());
    free(e.pat.take());
    sh_strvec_free(&v);
    return r;
}

char* sh_expand_heredoc(const char* text) {
    sh_strvec v{};
    expander e{};
    e.out = &v;
    expand_into(e, text, true);
    // take() leaves cur empty, so the free below gets a new empty string and not the result.
    char* r = e.failed ? nullptr : e.cur.take();
    free(e.cur.take());
    free(e.pat.take());
    sh_strvec_free(&v);
    return r;
}

char* sh_expand_string(const char* word) {
    sh_strvec v{};
    if (!sh_expand_word(word, &v, false)) return nullptr;
    // The first field goes to the caller and must not be freed here. A word that yields no field
    // gives an allocated empty string.
    char* r = v.n > 0 ? v.v[0] : strdup("");
    // Without splitting there is at most one field, except for "$@".
    for (int i = 1; i < v.n; ++i) free(v.v[i]);
    free(v.v);
    return r;
}

char* sh_command_output(const char* text) {
    int fds[2];
    if (pipe(fds) < 0) {
        fprintf(stderr, "sh: pipe: %s\n", strerror(errno));
        return strdup("");
    }
    pid_t pid = sh_fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return strdup("");
    }
    if (pid == 0) {
        close(fds[0]);
        // If the write end already is descriptor 1, closing it would throw the output away.
        if (fds[1] != 1) {
            dup2(fds[1], 1);
            close(fds[1]);
        }
        sh.interactive = false;
        sh.exec_in_place = false;
        int status = sh_run_text(text, "command substitution");
        (void)sh_interrupted();
        // _exit skips the stdio cleanup, so buffered output has to be written by hand.
        fflush(stdout);
        _exit(status);
    }
    // While the parent holds a copy of the write end, read would not report the end of the data.
    close(fds[1]);
    strbuf out{};
    char buf[512];
    for (;;) {
        // The pipe is drained before the wait below. A child blocks once the pipe is full, and
        // waiting first would hang both processes.
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) out.add(buf[i]);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Makes the command's exit status visible as $?.
    sh.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    char* r = out.take();
    // Newlines at the end are cut and inner ones kept, so output of two lines comes back with the
    // single newline between them.
    size_t n = strlen(r);
    while (n > 0 && r[n - 1] == '\n') r[--n] = '\0';
    return r;
}
