// The shell's tokenizer and recursive-descent parser (grammar in sh_parse.h).
#include "sh_parse.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Turns shell text into a tree of sh_node and can print that tree in parenthesised form. sh_parse
// sets up a parser whose one token of lookahead is filled by peek and dropped by consume. The
// descent goes from parse_list through parse_and_or and parse_pipeline to parse_command, which
// ends in parse_simple or returns to parse_list for a compound body. The first call of fail or
// incomplete fixes the status, and null results carry it upwards. Nodes and strings come from an
// arena made of these blocks, so they are released together by sh_arena_free.
struct sh_arena_block {
    sh_arena_block* next;
    size_t used, size;
    alignas(8) char data[];
};

void* sh_arena_alloc(sh_arena* a, size_t n) {
    // Rounds up to a multiple of 8, which keeps the next allocation aligned: 13 becomes 16.
    n = (n + 7) & ~size_t(7);
    sh_arena_block* b = a->blocks;
    // The newest block is the one tried. If n does not fit, the rest of that block stays unused
    // and a new one, larger than 4000 bytes for a big request, goes to the front.
    if (b == nullptr || b->size - b->used < n) {
        size_t size = n > 4000 ? n : 4000;
        b = static_cast<sh_arena_block*>(malloc(sizeof(sh_arena_block) + size));
        if (b == nullptr) return nullptr;
        b->next = a->blocks;
        b->used = 0;
        b->size = size;
        a->blocks = b;
    }
    void* p = b->data + b->used;
    b->used += n;
    // The parser depends on zeroed memory: child and next pointers start as null, and word vectors
    // get their final null from it.
    memset(p, 0, n);
    return p;
}

// Copies exactly n bytes, so s may point into the middle of the shell text.
char* sh_arena_strndup(sh_arena* a, const char* s, size_t n) {
    auto* d = static_cast<char*>(sh_arena_alloc(a, n + 1));
    if (d == nullptr) return nullptr;
    memcpy(d, s, n);
    d[n] = '\0';
    return d;
}

// Pointers handed out from this arena are invalid afterwards. The arena itself is left empty and
// can be used again.
void sh_arena_free(sh_arena* a) {
    while (a->blocks != nullptr) {
        sh_arena_block* b = a->blocks;
        a->blocks = b->next;
        free(b);
    }
}

namespace {

enum tok_kind {
    T_EOF, T_NEWLINE, T_SEMI, T_DSEMI, T_AMP, T_AND, T_PIPE, T_OR, T_LPAREN, T_RPAREN, T_REDIR, T_WORD,
};

// start points into the text being parsed and is not terminated; len gives its extent. Text that
// has to outlive the parse is copied into the arena.
struct token {
    tok_kind kind;
    const char* start;
    size_t len;
    bool quoted;                           // a word with any quoting (never a reserved word)
    int redir_fd;                          // T_REDIR: the explicit descriptor, or -1
    sh_redir_kind redir;
    bool strip_tabs;                       // T_REDIR: "<<-"
};

struct parser {
    const char* s;
    size_t pos;
    token tok;
    // True while tok holds a token that has been read but not consumed.
    bool have_tok;
    sh_arena* arena;
    sh_parse_status status;
    char* message;
    // Here-documents whose text starts after the next newline: the redirection, its
    // delimiter (unquoted), whether tabs are stripped.
    struct pending_doc {
        sh_redir* r;
        char* delim;
        bool strip_tabs;
    } docs[16];
    int ndocs;
};

// The terminator counts as a separator, so a scan that stops at these characters cannot run past
// the end of the text.
bool is_meta(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' ||
           c == '>' || c == '(' || c == ')' || c == '\0';
}

void fail(parser& p, const char* what) {
    // The first problem wins. Callers may therefore report a general message after an inner
    // function has failed without hiding the precise one, and an incomplete command is not turned
    // into an error.
    if (p.status != SH_PARSE_OK) return;
    p.status = SH_PARSE_ERROR;
    snprintf(p.message, 96, "%s", what);
}
void incomplete(parser& p) {
    if (p.status == SH_PARSE_OK) p.status = SH_PARSE_INCOMPLETE;
}

// Scans a word from p.pos: quotes, backslashes and $(...) / `...` are kept whole.
void scan_word(parser& p, token& t) {
    const char* s = p.s;
    size_t i = p.pos;
    t.kind = T_WORD;
    t.start = s + i;
    t.quoted = false;
    // The raw text is kept, quotes included; sh_expand.cc removes them later. So a"b c"$(d e) is
    // one word, although it contains blanks and parentheses.
    while (!is_meta(s[i])) {
        char c = s[i];
        if (c == '\\') {
            t.quoted = true;
            if (s[i + 1] == '\0') { incomplete(p); break; }
            i += 2;
        } else if (c == '\'') {
            t.quoted = true;
            const char* end = strchr(s + i + 1, '\'');
            // An open quote may be closed by further input, so this is incomplete rather than an
            // error. Moving to the end of the text makes the next token T_EOF.
            if (end == nullptr) { incomplete(p); i += strlen(s + i); break; }
            i = static_cast<size_t>(end - s) + 1;
        } else if (c == '"' || c == '`') {
            t.quoted = true;
            size_t j = i + 1;
            while (s[j] != '\0' && s[j] != c) j += (s[j] == '\\' && s[j + 1] != '\0') ? 2 : 1;
            if (s[j] == '\0') { incomplete(p); i = j; break; }
            i = j + 1;
        } else if (c == '$' && s[i + 1] == '(') {
            // Depth counts nested parentheses: for $(a (b)) it goes 1, 2, 1, 0 and the word ends
            // at the last one.
            int depth = 0;
            size_t j = i + 1;
            for (; s[j] != '\0'; ++j) {
                if (s[j] == '(') ++depth;
                else if (s[j] == ')' && --depth == 0) break;
            }
            if (s[j] == '\0') { incomplete(p); i = j; break; }
            i = j + 1;
        } else if (c == '$' && s[i + 1] == '{') {
            const char* end = strchr(s + i, '}');
            // Unlike an open quote, a missing "}" is an error at once.
            if (end == nullptr) { fail(p, "bad substitution"); i += strlen(s + i); break; }
            i = static_cast<size_t>(end - s) + 1;
        } else {
            ++i;
        }
    }
    t.len = static_cast<size_t>(s + i - t.start);
    p.pos = i;
}

// Takes the text of every pending here-document from the lines at p.pos. The end of the
// input before a delimiter line leaves the command incomplete.
void read_docs(parser& p) {
    for (int k = 0; k < p.ndocs; ++k) {
        parser::pending_doc& d = p.docs[k];
        size_t dlen = strlen(d.delim);
        size_t body_len = 0;
        // A body cannot be longer than the text that is left, so one allocation of that size
        // serves the whole loop.
        char* text = static_cast<char*>(sh_arena_alloc(p.arena, strlen(p.s + p.pos) + 1));
        if (text == nullptr) { fail(p, "out of memory"); return; }
        bool found = false;
        while (p.s[p.pos] != '\0') {
            const char* line = p.s + p.pos;
            const char* nl = strchr(line, '\n');
            size_t len = nl != nullptr ? static_cast<size_t>(nl - line) : strlen(line);
            p.pos += nl != nullptr ? len + 1 : len;
            size_t skip = 0;
            if (d.strip_tabs) while (skip < len && line[skip] == '\t') ++skip;
            // With tabs stripped, a line of one tab and EOF has len 4 and skip 1, and its
            // remaining 3 characters match the delimiter. The test comes before the check for a
            // newline, so the delimiter may be the last line without one.
            if (len - skip == dlen && strncmp(line + skip, d.delim, dlen) == 0) {
                found = true;
                break;
            }
            if (nl == nullptr) {                   // a last line that is not the delimiter:
                p.pos -= len;                      // more text may follow
                break;
            }
            memcpy(text + body_len, line + skip, len - skip);
            body_len += len - skip;
            text[body_len++] = '\n';
        }
        text[body_len] = '\0';
        if (!found) {
            incomplete(p);
            // Skips what is left, so that lines of an unfinished body are not parsed as commands.
            p.pos += strlen(p.s + p.pos);
            p.ndocs = 0;
            return;
        }
        // Fills in the word that parse_redir left null. Documents are read in the order in which
        // their redirections appeared.
        d.r->word = text;
    }
    p.ndocs = 0;
}

token next_token(parser& p) {
    const char* s = p.s;
    for (;;) {
        while (s[p.pos] == ' ' || s[p.pos] == '\t') ++p.pos;
        // A backslash before a newline joins the lines between tokens, so the loop goes round
        // again for blanks on the next line.
        if (s[p.pos] == '\\' && s[p.pos + 1] == '\n') { p.pos += 2; continue; }
        // A comment can start just where a token would; in a#b the "#" is taken by scan_word. The
        // newline is left in place, since it ends the command and starts pending here-documents.
        if (s[p.pos] == '#') {
            while (s[p.pos] != '\0' && s[p.pos] != '\n') ++p.pos;
        }
        break;
    }
    token t{};
    t.start = s + p.pos;
    t.redir_fd = -1;
    char c = s[p.pos];
    // Completes t, moves the position past the operator and returns a copy.
    auto op = [&](tok_kind k, size_t n) { t.kind = k; t.len = n; p.pos += n; return t; };
    switch (c) {
    case '\0': return op(T_EOF, 0);
    case '\n':
        op(T_NEWLINE, 1);
        // The bodies start right after this newline. Reading them here keeps them out of the token
        // stream, and the newline token comes back with their redirections already filled in.
        read_docs(p);
        return t;
    case ';': return s[p.pos + 1] == ';' ? op(T_DSEMI, 2) : op(T_SEMI, 1);
    case '&': return s[p.pos + 1] == '&' ? op(T_AND, 2) : op(T_AMP, 1);
    case '|': return s[p.pos + 1] == '|' ? op(T_OR, 2) : op(T_PIPE, 1);
    case '(': return op(T_LPAREN, 1);
    case ')': return op(T_RPAREN, 1);
    default: break;
    }
    // A redirection, possibly with a descriptor number written right before it.
    size_t i = p.pos, digits = 0;
    while (s[i + digits] >= '0' && s[i + digits] <= '9') ++digits;
    char r = s[i + digits];
    // Digits count as a descriptor if "<" or ">" follows at once and there are at most two. In
    // "2>f" the 2 is the descriptor; in "2 >f" and "123>f" the digits are an ordinary word.
    if ((r == '<' || r == '>') && (digits == 0 || digits <= 2)) {
        t.kind = T_REDIR;
        if (digits > 0) t.redir_fd = atoi(s + i);
        i += digits;
        char n = s[i + 1];
        if (r == '<' && n == '<') {
            t.redir = SH_R_HEREDOC;
            t.strip_tabs = s[i + 2] == '-';
            i += t.strip_tabs ? 3 : 2;
        } else if (r == '<') {
            t.redir = n == '&' ? SH_R_DUPIN : n == '>' ? SH_R_RDWR : SH_R_IN;
            i += (n == '&' || n == '>') ? 2 : 1;
        } else {
            t.redir = n == '&' ? SH_R_DUPOUT : n == '>' ? SH_R_APPEND : SH_R_OUT;
            i += (n == '&' || n == '>') ? 2 : 1;
        }
        // The target of the redirection is not part of this token; parse_redir reads it as the
        // next word.
        if (s[i] == '|' && t.redir == SH_R_OUT) ++i;          // >| is >
        t.len = i - p.pos;
        p.pos = i;
        return t;
    }
    scan_word(p, t);
    return t;
}

// The reference is to p.tok, which the first peek after a consume overwrites. Copy the token if it
// is needed longer than that, as parse_redir does.
token& peek(parser& p) {
    if (!p.have_tok) {
        p.tok = next_token(p);
        p.have_tok = true;
    }
    return p.tok;
}
// Clears the flag and nothing else, so a reference from peek still shows the old token until the
// next peek.
void consume(parser& p) { p.have_tok = false; }

// Quoting in any form rules a match out, so "if" in quotes or \if is an ordinary command name.
bool is_word(const token& t, const char* w) {
    return t.kind == T_WORD && !t.quoted && strlen(w) == t.len && strncmp(t.start, w, t.len) == 0;
}

// parse_command asks this about the first word of a command, and parse_for about its variable. As
// a later argument, as in "echo done", the same word is plain text.
bool is_reserved(const token& t) {
    static const char* const words[] = {"if", "then", "elif", "else", "fi", "while", "until",
                                        "do", "done", "for", "in", "{", "}", "!", "case", "esac"};
    for (const char* w : words)
        if (is_word(t, w)) return true;
    return false;
}

// The reserved words that end a list (the caller checks which one it wanted).
bool ends_list(const token& t) {
    return t.kind == T_EOF || t.kind == T_RPAREN || t.kind == T_DSEMI || is_word(t, "esac") ||
           is_word(t, "then") || is_word(t, "elif") ||
           is_word(t, "else") || is_word(t, "fi") || is_word(t, "do") || is_word(t, "done") ||
           is_word(t, "}");
}

void skip_newlines(parser& p) {
    while (peek(p).kind == T_NEWLINE) consume(p);
}

sh_node* new_node(parser& p, sh_kind k) {
    // The memory is zeroed, so children, redirections and counts that a caller does not set read
    // as null or 0.
    auto* n = static_cast<sh_node*>(sh_arena_alloc(p.arena, sizeof(sh_node)));
    if (n == nullptr) fail(p, "out of memory");
    else n->kind = k;
    return n;
}

sh_node* parse_list(parser& p);

// After a token that needs more input (|, &&, a reserved word), the end of the text means
// the command is not complete yet.
bool need_more(parser& p) {
    skip_newlines(p);
    // For "a |" and the end of the text this reports an unfinished command. Newlines after the
    // operator are allowed and have been skipped.
    if (peek(p).kind == T_EOF) {
        incomplete(p);
        return true;
    }
    return false;
}

bool expect_word(parser& p, const char* w) {
    skip_newlines(p);
    if (is_word(peek(p), w)) {
        consume(p);
        return true;
    }
    // The end of the text is no error here: "if a; then b" may still get its "fi".
    if (peek(p).kind == T_EOF) incomplete(p);
    else {
        char msg[64];
        snprintf(msg, sizeof(msg), "syntax error: expected \"%s\"", w);
        fail(p, msg);
    }
    return false;
}

// A list inside a compound command, which must not be empty.
sh_node* parse_body(parser& p) {
    skip_newlines(p);
    if (peek(p).kind == T_EOF) {
        incomplete(p);
        return nullptr;
    }
    sh_node* n = parse_list(p);
    // parse_list returns null with a good status when it meets a closing word at once, as in "if
    // then". That is accepted at top level but not inside a compound command.
    if (n == nullptr && p.status == SH_PARSE_OK) fail(p, "syntax error: empty command list");
    return n;
}

// tail points to the caller's pointer to the last link, so each redirection is appended and the
// source order is kept. That order carries meaning: ">f 2>&1" and "2>&1 >f" differ.
bool parse_redir(parser& p, sh_redir*** tail) {
    // Copied, because the peek for the target overwrites the parser's token.
    token t = peek(p);
    consume(p);
    token w = peek(p);
    if (w.kind != T_WORD) {
        if (w.kind == T_EOF) fail(p, "syntax error: missing redirection target");
        else fail(p, "syntax error: bad redirection target");
        return false;
    }
    consume(p);
    auto* r = static_cast<sh_redir*>(sh_arena_alloc(p.arena, sizeof(sh_redir)));
    if (r == nullptr) { fail(p, "out of memory"); return false; }
    r->kind = t.redir;
    // Without a number, the input kinds use descriptor 0 and the output kinds 1.
    r->fd = t.redir_fd >= 0 ? t.redir_fd
                            : (t.redir == SH_R_IN || t.redir == SH_R_RDWR || t.redir == SH_R_DUPIN ||
                               t.redir == SH_R_HEREDOC) ? 0 : 1;
    r->word = sh_arena_strndup(p.arena, w.start, w.len);
    if (t.redir == SH_R_HEREDOC) {
        if (p.ndocs == 16) { fail(p, "too many here-documents"); return false; }
        // The delimiter without its quotes; any quoting turns expansion off.
        char* delim = static_cast<char*>(sh_arena_alloc(p.arena, w.len + 1));
        if (delim == nullptr) { fail(p, "out of memory"); return false; }
        size_t n = 0;
        for (size_t i = 0; i < w.len; ++i)
            if (w.start[i] != '\'' && w.start[i] != '"' && w.start[i] != '\\') delim[n++] = w.start[i];
        delim[n] = '\0';
        // Any quoting in the delimiter, as in <<'E', keeps the body from being expanded.
        r->expand = !w.quoted;
        r->word = nullptr;                 // the text comes after the line's newline
        // Holds the redirection until next_token meets the newline. delim is in the arena, so it
        // is still there when read_docs compares lines with it.
        p.docs[p.ndocs++] = {r, delim, t.strip_tabs};
    }
    **tail = r;
    *tail = &r->next;
    return true;
}

bool name_char(char c, bool first) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (!first && c >= '0' && c <= '9');
}

// An empty token is no name, hence the test on the length after the loop.
bool valid_name(const token& t) {
    for (size_t i = 0; i < t.len; ++i)
        if (!name_char(t.start[i], i == 0)) return false;
    return t.len > 0;
}

// Looks at the raw text up to the first "=". a="b c" is an assignment, since quotes after the sign
// do not matter, while "a"=b and 1a=b are not.
bool is_assignment(const token& t) {
    if (t.kind != T_WORD) return false;
    size_t i = 0;
    while (i < t.len && name_char(t.start[i], i == 0)) ++i;
    return i > 0 && i < t.len && t.start[i] == '=';
}

char** word_vector(parser& p, const token* toks, int n) {
    // The extra slot stays zero and ends the vector, so even with n = 0 the result is a valid
    // list. format_node walks case patterns up to that null.
    auto** v = static_cast<char**>(sh_arena_alloc(p.arena, sizeof(char*) * static_cast<size_t>(n + 1)));
    if (v == nullptr) { fail(p, "out of memory"); return nullptr; }
    for (int i = 0; i < n; ++i) v[i] = sh_arena_strndup(p.arena, toks[i].start, toks[i].len);
    return v;
}

constexpr int max_words = 256;

sh_node* parse_simple(parser& p) {
    token words[max_words], assigns[max_words];
    int nw = 0, na = 0;
    sh_redir* redirs = nullptr;
    sh_redir** tail = &redirs;
    for (;;) {
        // t refers to the parser's own token, so it is copied into an array before consume and the
        // next peek.
        token& t = peek(p);
        if (t.kind == T_REDIR) {
            if (!parse_redir(p, &tail)) return nullptr;
        } else if (t.kind == T_WORD) {
            // Assignments count as such just before the first word: "A=1 cmd B=2" has one
            // assignment and the two words cmd and B=2. Redirections may stand anywhere among
            // them.
            if (nw == 0 && is_assignment(t)) {
                if (na == max_words) { fail(p, "too many assignments"); return nullptr; }
                assigns[na++] = t;
            } else {
                if (nw == max_words) { fail(p, "too many words"); return nullptr; }
                words[nw++] = t;
            }
            consume(p);
        } else {
            break;
        }
    }
    // Null with a good status means that no command starts here. The caller knows whether that is
    // an error.
    if (nw == 0 && na == 0 && redirs == nullptr) return nullptr;
    sh_node* n = new_node(p, SH_SIMPLE);
    if (n == nullptr) return nullptr;
    n->words = word_vector(p, words, nw);
    n->nwords = nw;
    n->assigns = word_vector(p, assigns, na);
    n->nassigns = na;
    // The list was built on the local head pointer, so it is attached once the node exists.
    n->redirs = redirs;
    return n;
}

// for NAME [in word...] do list done. Kept out of parse_command, so that the word array is
// on the stack only while a for loop is parsed (compound commands nest deeply).
[[gnu::noinline]] sh_node* parse_for(parser& p) {
    consume(p);
    sh_node* n = new_node(p, SH_FOR);
    if (n == nullptr || need_more(p)) return nullptr;
    token name = peek(p);
    if (name.kind != T_WORD || name.quoted || is_reserved(name) || !valid_name(name)) {
        fail(p, "syntax error: bad for loop variable");
        return nullptr;
    }
    consume(p);
    n->name = sh_arena_strndup(p.arena, name.start, name.len);
    token words[max_words];
    int nw = 0;
    if (peek(p).kind == T_NEWLINE) skip_newlines(p);
    if (is_word(peek(p), "in")) {
        consume(p);
        // Tells "for x in ;", which has an empty list, from "for x", which format_node shows as
        // running over "$@".
        n->for_has_in = true;
        // Reserved words are taken too, so in "for x in a b do" the "do" is a third list word.
        // That is why a semicolon or newline has to end the list.
        while (peek(p).kind == T_WORD) {
            if (nw == max_words) { fail(p, "too many words"); return nullptr; }
            words[nw++] = peek(p);
            consume(p);
        }
        if (peek(p).kind != T_SEMI && peek(p).kind != T_NEWLINE) {
            if (peek(p).kind == T_EOF) incomplete(p);
            else fail(p, "syntax error: expected \"do\"");
            return nullptr;
        }
        consume(p);
    } else if (peek(p).kind == T_SEMI) {
        consume(p);
    }
    n->words = word_vector(p, words, nw);
    n->nwords = nw;
    if (!expect_word(p, "do")) return nullptr;
    n->a = parse_body(p);
    // An error in the body must end the parse here, before expect_word looks at a token from a
    // broken position.
    if (p.status != SH_PARSE_OK || !expect_word(p, "done")) return nullptr;
    return n;
}

// case word in pattern|...) list ;; ... esac.
[[gnu::noinline]] sh_node* parse_case(parser& p) {
    consume(p);
    sh_node* n = new_node(p, SH_CASE);
    if (n == nullptr || need_more(p)) return nullptr;
    token w = peek(p);
    if (w.kind != T_WORD) {
        fail(p, "syntax error: bad case word");
        return nullptr;
    }
    consume(p);
    n->name = sh_arena_strndup(p.arena, w.start, w.len);
    if (!expect_word(p, "in")) return nullptr;
    // Items are linked through the address of the last next pointer, so they keep the order in
    // which their patterns are written.
    sh_case_item** tail = &n->items;
    for (;;) {
        skip_newlines(p);
        // Covers a case without items and the "esac" that follows a final ";;".
        if (is_word(peek(p), "esac")) {
            consume(p);
            break;
        }
        if (peek(p).kind == T_EOF) {
            incomplete(p);
            return nullptr;
        }
        // The opening parenthesis before a pattern is optional and leaves no trace in the tree.
        if (peek(p).kind == T_LPAREN) consume(p);
        token pats[max_words];
        int np = 0;
        for (;;) {
            token& pt = peek(p);
            if (pt.kind != T_WORD || np == max_words) {
                if (pt.kind == T_EOF) incomplete(p);
                else fail(p, "syntax error: bad case pattern");
                return nullptr;
            }
            // pt refers to the parser's token, so its copy has to be made before the next peek.
            pats[np++] = pt;
            consume(p);
            if (peek(p).kind == T_PIPE) { consume(p); continue; }
            if (peek(p).kind == T_RPAREN) { consume(p); break; }
            if (peek(p).kind == T_EOF) incomplete(p);
            else fail(p, "syntax error: expected \")\" after a case pattern");
            return nullptr;
        }
        auto* item = static_cast<sh_case_item*>(sh_arena_alloc(p.arena, sizeof(sh_case_item)));
        if (item == nullptr) { fail(p, "out of memory"); return nullptr; }
        item->patterns = word_vector(p, pats, np);
        // parse_list rather than parse_body, because an empty body is allowed: "a) ;;" leaves body
        // null. The status alone tells it from an error.
        item->body = parse_list(p);
        if (p.status != SH_PARSE_OK) return nullptr;
        *tail = item;
        tail = &item->next;
        skip_newlines(p);
        if (peek(p).kind == T_DSEMI) { consume(p); continue; }
        // The last item may leave out its ";;".
        if (is_word(peek(p), "esac")) { consume(p); break; }
        if (peek(p).kind == T_EOF) incomplete(p);
        else fail(p, "syntax error: expected \";;\" or \"esac\"");
        return nullptr;
    }
    return n;
}

sh_node* parse_command(parser& p) {
    token& t = peek(p);
    sh_node* n = nullptr;
    if (is_word(t, "if")) {
        consume(p);
        n = new_node(p, SH_IF);
        // n stays on the outermost node while cur moves down the chain. "if a; then b; elif c;
        // then d; else e; fi" becomes an if node whose c is a second if node, and e is the c of
        // that one. A single "fi" closes both.
        sh_node* cur = n;
        for (;;) {
            // Catches a failed allocation of the first node as well as of a node made for "elif".
            if (cur == nullptr) return nullptr;
            cur->a = parse_body(p);
            if (p.status != SH_PARSE_OK || !expect_word(p, "then")) return nullptr;
            cur->b = parse_body(p);
            if (p.status != SH_PARSE_OK) return nullptr;
            skip_newlines(p);
            if (is_word(peek(p), "elif")) {
                consume(p);
                cur->c = new_node(p, SH_IF);
                cur = cur->c;
                continue;
            }
            if (is_word(peek(p), "else")) {
                consume(p);
                cur->c = parse_body(p);
                if (p.status != SH_PARSE_OK) return nullptr;
            }
            if (!expect_word(p, "fi")) return nullptr;
            break;
        }
    } else if (is_word(t, "while") || is_word(t, "until")) {
        // The kind is chosen while t still shows the keyword; peeking at the condition replaces
        // it.
        n = new_node(p, is_word(t, "while") ? SH_WHILE : SH_UNTIL);
        consume(p);
        if (n == nullptr) return nullptr;
        n->a = parse_body(p);
        if (p.status != SH_PARSE_OK || !expect_word(p, "do")) return nullptr;
        n->b = parse_body(p);
        if (p.status != SH_PARSE_OK || !expect_word(p, "done")) return nullptr;
    } else if (is_word(t, "for")) {
        n = parse_for(p);
        if (n == nullptr) return nullptr;
    } else if (is_word(t, "case")) {
        n = parse_case(p);
        if (n == nullptr) return nullptr;
    } else if (is_word(t, "{")) {
        consume(p);
        n = new_node(p, SH_BRACE);
        if (n == nullptr) return nullptr;
        n->a = parse_body(p);
        if (p.status != SH_PARSE_OK || !expect_word(p, "}")) return nullptr;
    } else if (t.kind == T_LPAREN) {
        consume(p);
        n = new_node(p, SH_SUBSHELL);
        if (n == nullptr) return nullptr;
        n->a = parse_body(p);
        if (p.status != SH_PARSE_OK) return nullptr;
        skip_newlines(p);
        if (peek(p).kind != T_RPAREN) {
            if (peek(p).kind == T_EOF) incomplete(p);
            else fail(p, "syntax error: expected \")\"");
            return nullptr;
        }
        consume(p);
    } else if (t.kind == T_WORD && is_reserved(t) && !is_word(t, "!")) {
        char msg[64];
        snprintf(msg, sizeof(msg), "syntax error: unexpected \"%.*s\"", static_cast<int>(t.len), t.start);
        fail(p, msg);
        return nullptr;
    } else {
        // Returns directly, since parse_simple has already collected its own redirections.
        return parse_simple(p);
    }
    // Redirections after a compound command apply to all of it.
    sh_redir** tail = &n->redirs;
    while (peek(p).kind == T_REDIR)
        if (!parse_redir(p, &tail)) return nullptr;
    return n;
}

sh_node* parse_pipeline(parser& p) {
    // "!" covers the whole pipeline: "! a | b" becomes a not node above the pipe, not above a.
    bool negate = false;
    if (is_word(peek(p), "!")) {
        consume(p);
        negate = true;
    }
    sh_node* left = parse_command(p);
    if (left == nullptr) {
        // With a good status and no "!" or "|" in sight, the null goes up unreported, and
        // parse_list decides what it means.
        if (p.status == SH_PARSE_OK && (negate || peek(p).kind == T_PIPE)) {
            if (peek(p).kind == T_EOF) incomplete(p);
            else fail(p, "syntax error: missing command");
        }
        return nullptr;
    }
    while (p.status == SH_PARSE_OK && peek(p).kind == T_PIPE) {
        consume(p);
        if (need_more(p)) return nullptr;
        sh_node* right = parse_command(p);
        if (right == nullptr) {
            // Has an effect just when the right side was missing without a report of its own,
            // because fail keeps an earlier status.
            fail(p, "syntax error: missing command after \"|\"");
            return nullptr;
        }
        sh_node* n = new_node(p, SH_PIPE);
        if (n == nullptr) return nullptr;
        n->a = left;
        n->b = right;
        // The tree leans to the left: "a | b | c" is a pipe whose a is the pipe of a and b.
        left = n;
    }
    if (negate) {
        sh_node* n = new_node(p, SH_NOT);
        if (n == nullptr) return nullptr;
        n->a = left;
        left = n;
    }
    return left;
}

sh_node* parse_and_or(parser& p) {
    sh_node* left = parse_pipeline(p);
    if (left == nullptr) return nullptr;
    // "&&" and "||" have the same rank and group from the left, so "a || b && c" is an and node
    // over (a || b) and c.
    while (p.status == SH_PARSE_OK && (peek(p).kind == T_AND || peek(p).kind == T_OR)) {
        sh_kind k = peek(p).kind == T_AND ? SH_AND : SH_OR;
        consume(p);
        if (need_more(p)) return nullptr;
        sh_node* right = parse_pipeline(p);
        if (right == nullptr) {
            fail(p, "syntax error: missing command after \"&&\" or \"||\"");
            return nullptr;
        }
        sh_node* n = new_node(p, k);
        if (n == nullptr) return nullptr;
        n->a = left;
        n->b = right;
        left = n;
    }
    return left;
}

// Null on one side stands for an empty list, so the first command of a list needs no sequence
// node. If no node can be made, new_node has already set the status.
sh_node* join(parser& p, sh_node* left, sh_node* right) {
    if (left == nullptr) return right;
    if (right == nullptr) return left;
    sh_node* n = new_node(p, SH_SEQ);
    if (n == nullptr) return nullptr;
    n->a = left;
    n->b = right;
    return n;
}

sh_node* parse_list(parser& p) {
    sh_node* list = nullptr;
    for (;;) {
        skip_newlines(p);
        // The closing token is left for the caller, which checks that it is the one it wants:
        // parse_list itself accepts "fi" where "done" is needed.
        if (ends_list(peek(p))) break;
        sh_node* cmd = parse_and_or(p);
        if (p.status != SH_PARSE_OK) return nullptr;
        // No command and no closing word: the text starts with something like ";" or "&&", which
        // is named in the message.
        if (cmd == nullptr) {
            token& t = peek(p);
            if (ends_list(t)) break;
            char msg[64];
            snprintf(msg, sizeof(msg), "syntax error: unexpected \"%.*s\"",
                     static_cast<int>(t.len ? t.len : 1), t.start);
            fail(p, msg);
            return nullptr;
        }
        token& t = peek(p);
        // "&" applies to the whole and-or chain before it, so "a && b & c" runs a && b in the
        // background. It also serves as the separator before c.
        if (t.kind == T_AMP) {
            consume(p);
            sh_node* bg = new_node(p, SH_BACKGROUND);
            if (bg == nullptr) return nullptr;
            bg->a = cmd;
            cmd = bg;
        } else if (t.kind == T_SEMI || t.kind == T_NEWLINE) {
            consume(p);
        } else if (!ends_list(t)) {
            char msg[64];
            snprintf(msg, sizeof(msg), "syntax error: unexpected \"%.*s\"", static_cast<int>(t.len), t.start);
            fail(p, msg);
            return nullptr;
        }
        list = join(p, list, cmd);
    }
    return list;
}

// ---- Formatting.

struct out_buf {
    char* buf;
    size_t size, used;
    // used goes on counting after the buffer is full, so the caller learns how long the complete
    // text is. One byte is kept back for the terminator.
    void put(const char* s) {
        for (; *s != '\0'; ++s, ++used)
            if (used + 1 < size) buf[used] = *s;
    }
};

void format_node(const sh_node* n, out_buf& o);

void format_redirs(const sh_redir* r, out_buf& o) {
    // Indexed by the redirection's kind, so this order must follow sh_redir_kind.
    static const char* const ops[] = {"<", ">", ">>", "<>", "<&", ">&", "<<"};
    for (; r != nullptr; r = r->next) {
        char num[16];
        snprintf(num, sizeof(num), " %d", r->fd);
        o.put(num);
        o.put(ops[r->kind]);
        // A here-document prints as 0<<[text], with a quote before the bracket when its body is
        // not to be expanded.
        if (r->kind == SH_R_HEREDOC) o.put(r->expand ? "[" : "'[");
        o.put(r->word != nullptr ? r->word : "");
        if (r->kind == SH_R_HEREDOC) o.put("]");
    }
}

void format_node(const sh_node* n, out_buf& o) {
    // An empty case body is a null pointer in a valid tree, so it has to be printable.
    if (n == nullptr) {
        o.put("()");
        return;
    }
    // For the loops, a is the condition and b the body, so they share the two-child form with the
    // operators.
    auto binary = [&](const char* op) {
        o.put("(");
        o.put(op);
        o.put(" ");
        format_node(n->a, o);
        o.put(" ");
        format_node(n->b, o);
        o.put(")");
    };
    auto unary = [&](const char* op) {
        o.put("(");
        o.put(op);
        o.put(" ");
        format_node(n->a, o);
        o.put(")");
    };
    switch (n->kind) {
    case SH_SIMPLE:
        o.put("(cmd");
        for (int i = 0; i < n->nassigns; ++i) { o.put(" "); o.put(n->assigns[i]); }
        for (int i = 0; i < n->nwords; ++i) { o.put(" "); o.put(n->words[i]); }
        format_redirs(n->redirs, o);
        o.put(")");
        return;
    case SH_PIPE: binary("|"); break;
    case SH_AND: binary("&&"); break;
    case SH_OR: binary("||"); break;
    case SH_SEQ: binary(";"); break;
    case SH_BACKGROUND: unary("&"); break;
    case SH_NOT: unary("!"); break;
    case SH_BRACE: unary("{"); break;
    case SH_SUBSHELL: unary("("); break;
    case SH_WHILE: binary("while"); break;
    case SH_UNTIL: binary("until"); break;
    case SH_IF:
        o.put("(if ");
        format_node(n->a, o);
        o.put(" ");
        format_node(n->b, o);
        // Without an "else" part the third item is left out, not printed as an empty pair of
        // parentheses.
        if (n->c != nullptr) { o.put(" "); format_node(n->c, o); }
        o.put(")");
        break;
    case SH_CASE:
        o.put("(case ");
        o.put(n->name);
        for (const sh_case_item* it = n->items; it != nullptr; it = it->next) {
            o.put(" (");
            for (char** pat = it->patterns; *pat != nullptr; ++pat) {
                if (pat != it->patterns) o.put("|");
                o.put(*pat);
            }
            o.put(" ");
            format_node(it->body, o);
            o.put(")");
        }
        o.put(")");
        break;
    case SH_FOR:
        o.put("(for ");
        o.put(n->name);
        o.put(" (");
        if (!n->for_has_in) o.put("\"$@\"");
        for (int i = 0; i < n->nwords; ++i) { if (i > 0) o.put(" "); o.put(n->words[i]); }
        o.put(") ");
        format_node(n->a, o);
        o.put(")");
        break;
    }
    // Steps back over the ")" just written so that the redirections take its place, then closes
    // the node again: "{ a; } >f" prints as ({ (cmd a) 1>f). Simple commands have returned earlier
    // with theirs already printed.
    if (n->kind != SH_SIMPLE && n->redirs != nullptr) {
        // Compound redirections follow the closing parenthesis of the node.
        o.used--;
        format_redirs(n->redirs, o);
        o.put(")");
    }
}

}  // namespace

// The text is needed for the duration of the call, since what the tree keeps is copied to the
// arena. The tree lives as long as the arena does, and it is set just for SH_PARSE_OK.
sh_parse_result sh_parse(const char* text, sh_arena* arena) {
    sh_parse_result r{};
    parser p{};
    p.s = text;
    p.arena = arena;
    p.status = SH_PARSE_OK;
    p.message = r.message;
    sh_node* tree = parse_list(p);
    // "cat <<E" with no newline after it never reaches read_docs, so its document is still pending
    // here.
    if (p.status == SH_PARSE_OK && p.ndocs > 0) incomplete(p);    // no line of text yet
    // parse_list stops at any closing token; at top level nothing was opened, so a stray ")", "fi"
    // or ";;" is an error.
    if (p.status == SH_PARSE_OK && peek(p).kind != T_EOF) {
        token& t = peek(p);
        char msg[64];
        snprintf(msg, sizeof(msg), "syntax error: unexpected \"%.*s\"",
                 static_cast<int>(t.len ? t.len : 1), t.start);
        fail(p, msg);
    }
    r.status = p.status;
    if (p.status == SH_PARSE_OK) {
        r.tree = tree;
        // Blank lines and comments alone produce no tree, and a separate status tells that from an
        // error.
        if (tree == nullptr) r.status = SH_PARSE_EMPTY;
    }
    return r;
}

size_t sh_tree_format(const sh_node* n, char* buf, size_t size) {
    out_buf o{buf, size, 0};
    format_node(n, o);
    // Text that does not fit is cut but still terminated: with size 8 and 20 characters the null
    // goes to index 7. The return value is the full length, 20, and with size 0 the buffer is not
    // touched.
    if (size != 0) buf[o.used < size ? o.used : size - 1] = '\0';
    return o.used;
}
