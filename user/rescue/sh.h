// The shell's internal interface: variables, expansion, execution and the built-in commands.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "sh_parse.h"

// A growable vector of malloc'd strings, null-terminated.
struct sh_strvec {
    char** v;
    int n, cap;
};
void sh_strvec_push(sh_strvec* s, char* str);   // takes str (malloc'd)
void sh_strvec_free(sh_strvec* s);

// Variables. Names are [A-Za-z_][A-Za-z0-9_]*.
const char* sh_getvar(const char* name);
void sh_setvar(const char* name, const char* value, bool exported);
void sh_unsetvar(const char* name);
void sh_export(const char* name);
bool sh_valid_name(const char* s, size_t n);
char** sh_environment();                   // malloc'd vector of NAME=value for exec
void sh_free_environment(char** env);
void sh_import_environment(char** envp);
void sh_list_vars(bool exported_only);

// The shell's state.
struct sh_state {
    int status;                            // $?
    int last_bg;                           // $!
    char** params;                         // $1... (not owned when from main's argv)
    int nparams;
    const char* arg0;                      // $0
    bool interactive;
    bool exit_requested;
    int exit_status;
    int loop_depth;
    int break_count, continue_count;
    bool exec_in_place;                    // a pipeline stage's child: run a program without
                                           // forking again
    bool errexit;                          // set -e: a failing command ends the shell
    bool xtrace;                           // set -x: commands are shown before they run
    int condition_depth;                   // inside a condition (if, while, && ||, !), where
                                           // a failure does not end the shell
    bool at_prompt;                        // the terminal's own shell: an interrupt ends the
                                           // command and returns to the prompt (its forks
                                           // are not)
    bool ignores_interrupts;               // SIGINT was ignored when the shell started, or
                                           // it runs a background job: nothing it runs sees
                                           // an interrupt
};
extern sh_state sh;

// Set by the shell's SIGINT handler, cleared once the interrupt has been dealt with.
extern volatile sig_atomic_t sh_interrupt;
// Whether an interrupt ends what runs now. Only the terminal's own shell returns: any other
// (a script, a subshell, a pipeline stage) ends at once, killed by the signal itself, so that
// whoever waits for it sees the interrupt too.
bool sh_interrupted();

// Expands a word into fields (splitting and globbing unless quoted); false with a message
// printed on a bad substitution.
bool sh_expand_word(const char* word, sh_strvec* out, bool split);
// Expands a word into one string (assignments, redirection targets).
char* sh_expand_string(const char* word);
// Expands a here-document's text ($ and ` forms; quotes stay as they are).
char* sh_expand_heredoc(const char* text);
// Expands a word as a pattern: its quoted characters escaped, nothing split or matched.
char* sh_expand_pattern(const char* word);
// Whether name matches pattern (* ? [...], a backslash quotes the next character).
bool sh_pattern_match(const char* pattern, const char* name);
// Runs text as shell commands in a child and returns its output without trailing newlines.
char* sh_command_output(const char* text);

// Forks with the streams flushed (so that nothing buffered is written twice); -1 with a
// message when it cannot.
pid_t sh_fork();

// Runs a tree; returns its exit status.
int sh_run(const sh_node* n);
// Parses and runs text (a whole script or a command substitution); returns the status.
int sh_run_text(const char* text, const char* where);

// Runs the script at path in this shell (the "." built-in); its status.
int sh_source(const char* path);

// Built-in commands: the status, or -1 when name is not a built-in.
bool sh_is_builtin(const char* name);
bool sh_is_special_builtin(const char* name);   // run in the shell itself, never forked
int sh_builtin(int argc, char** argv);
