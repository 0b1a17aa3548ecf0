// The shell's parser: text to a command tree. Pure (no system calls), so that it is tested
// hosted. Every node, word and redirection of one parse lives in one arena, freed together.
//
// Grammar:
//   list     := and_or { (';' | '&' | newline) and_or }
//   and_or   := pipeline { ('&&' | '||') newlines pipeline }
//   pipeline := ['!'] command { '|' newlines command }
//   command  := simple | compound { redirection }
//   compound := if list then list { elif list then list } [else list] fi
//             | (while | until) list do list done
//             | for NAME [in word...] (';' | newline) do list done
//             | case word in { ['('] pattern { '|' pattern } ')' [list] ';;' } esac
//             | '{' list '}' | '(' list ')'
//   simple   := { NAME=value | word | redirection }
//   redirection := [digits] ('<' | '>' | '>>' | '<>' | '<&' | '>&' | '<<' | '<<-') word
// A here-document's text is the lines after the one holding "<<word", up to a line that is
// the word (without its quotes; "<<-" strips leading tabs from the text and that line).
// Words keep their quotes and $ forms; the executor expands them.
#pragma once

#include <cstddef>
#include <cstdint>

enum sh_kind : int {
    SH_SIMPLE, SH_PIPE, SH_AND, SH_OR, SH_SEQ, SH_BACKGROUND, SH_NOT, SH_IF, SH_WHILE,
    SH_UNTIL, SH_FOR, SH_BRACE, SH_SUBSHELL, SH_CASE,
};

enum sh_redir_kind : int {
    SH_R_IN,                               // <  file
    SH_R_OUT,                              // >  file
    SH_R_APPEND,                           // >> file
    SH_R_RDWR,                             // <> file
    SH_R_DUPIN,                            // <& n or -
    SH_R_DUPOUT,                           // >& n or -
    SH_R_HEREDOC,                          // << word: word is the document's text
};

struct sh_redir {
    int fd;                                // the descriptor redirected
    sh_redir_kind kind;
    char* word;                            // target, unexpanded (here-document: its text)
    bool expand;                           // here-document: $ and ` forms are expanded (the
                                           // delimiter was not quoted)
    sh_redir* next;
};

struct sh_node;
struct sh_case_item {
    char** patterns;                       // null-ended, unexpanded
    sh_node* body;                         // or none
    sh_case_item* next;
};

struct sh_node {
    sh_kind kind;
    sh_node* a;                            // SEQ/AND/OR/PIPE: left; IF/WHILE: condition;
                                           // NOT/BRACE/SUBSHELL/BACKGROUND: body; FOR: body
    sh_node* b;                            // SEQ/AND/OR/PIPE: right; IF/WHILE: then/do part
    sh_node* c;                            // IF: else part (another IF for elif), or none
    char** words;                          // SIMPLE: arguments; FOR: the list; null-ended
    int nwords;
    char** assigns;                        // SIMPLE: NAME=value words, null-ended
    int nassigns;
    char* name;                            // FOR: the variable; CASE: the word
    bool for_has_in;                       // FOR: "in" given (else the positional parameters)
    sh_redir* redirs;
    sh_case_item* items;                   // CASE: in order
};

struct sh_arena_block;
struct sh_arena {
    sh_arena_block* blocks;
};
void* sh_arena_alloc(sh_arena* a, size_t n);
char* sh_arena_strndup(sh_arena* a, const char* s, size_t n);
void sh_arena_free(sh_arena* a);

enum sh_parse_status : int { SH_PARSE_OK, SH_PARSE_EMPTY, SH_PARSE_INCOMPLETE, SH_PARSE_ERROR };

struct sh_parse_result {
    sh_parse_status status;
    sh_node* tree;                         // SH_PARSE_OK
    char message[96];                      // SH_PARSE_ERROR: what was wrong
};

// Parses the whole text. INCOMPLETE: the text ends inside a construct, a quote, after a
// pipe or an and/or operator, or with a backslash; the caller may read more and retry.
sh_parse_result sh_parse(const char* text, sh_arena* arena);

// Writes the tree as an S-expression (for tests and "set -x"-style tracing): commands as
// (cmd words...), operators as (| a b), (&& a b), (; a b), (& a), (! a), compounds as
// (if c t e), (while c b), (until c b), (for name (words) b), ({ a), (( a),
// (case word (p1|p2 body)...); assignments
// and redirections inside (cmd ...) as written ("1>f", "0<f", "2>&1", "a=b").
size_t sh_tree_format(const sh_node* n, char* buf, size_t size);
