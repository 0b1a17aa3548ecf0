// The FTP client of the rescue program: the control connection and its replies
// (ftp_control.cc), data connections and transfers (ftp_transfer.cc), the command line, URLs
// and the interactive commands (ftp.cc).
//
// Rules:
// - Every message goes to standard error, so that standard output can carry a file's bytes
//   (to a raw disk, say) while the dialogue is shown.
// - Every wait on the server is bounded (ftp_timeout_seconds) and every buffer is bounded; a
//   reply the client cannot follow ends the control connection, because what comes after it
//   can no longer be matched to a command.
// - A function returning int gives 0 (or a reply code) on success and -1 after printing why.
// - An interrupt (when a one-transfer run catches it) sets ftp_interrupted: the write in hand
//   is finished, nothing more is read or written, and the caller reports the bytes moved.
//   No server is waited for but by an interrupted upload, which waits (as for any reply, or
//   until a second interrupt) for the server to say how much of the file it holds. Errors
//   that are only the interrupt are not printed.
#pragma once

#include <netinet/in.h>
#include <signal.h>

#include "sys/types.h"

constexpr int ftp_line_max = 1024;         // longest reply line, its end of line excluded
constexpr int ftp_reply_lines_max = 256;   // lines of one multi-line reply
constexpr int ftp_timeout_seconds = 120;   // a silent server is given up on after this
constexpr size_t ftp_buffer_size = 64 * 1024;   // one read or write of file data
constexpr int ftp_name_max = 1024;         // a path or a login name, its zero included
constexpr long long ftp_progress_ms = 1000;   // the progress line is redrawn at most this often

extern volatile sig_atomic_t ftp_interrupted;

struct ftp_session {
    int ctl;                               // the control connection, -1 when closed
    sockaddr_in peer;                      // its server end: passive data connections go here
    sockaddr_in self;                      // its own end: the address active mode offers
    bool passive;                          // passive data connections (the default)
    bool no_epsv;                          // EPSV was refused once: straight to PASV
    bool no_eprt;                          // EPRT was refused once: straight to PORT
    bool verbose;                          // every reply line shown
    bool progress;                         // transfers show bytes, percentage and rate
    long long room;                        // a download larger than this is refused; -1: any
    long long expect;                      // the bytes an upload sends, exactly; -1: to the end
    unsigned long long moved;              // what the last transfer moved, reported or not
    bool confirmed;                        // an interrupted upload's moved is what the server holds
    int code;                              // the last reply's code, 0 before any
    char text[ftp_line_max + 1];           // the last reply's final line
    char in[ftp_line_max + 2];             // control input not yet taken
    int in_pos, in_len;
};

void ftp_init(ftp_session* s);
// Connects the control connection and reads the greeting.
int ftp_open(ftp_session* s, const sockaddr_in* to);
// USER, and PASS when the server asks for it.
int ftp_login(ftp_session* s, const char* user, const char* pass);
// After the reply to USER or PASS (its code): logged in, and binary transfers set.
int ftp_logged_in(ftp_session* s, int code);
// Sends "VERB" or "VERB ARG"; an argument holding an end of line is refused.
int ftp_command(ftp_session* s, const char* verb, const char* arg);
// Reads one whole reply: its code (100-599), or -1 after printing why and closing.
int ftp_reply(ftp_session* s);
// A command and its reply: the reply's code or -1.
int ftp_run(ftp_session* s, const char* verb, const char* arg);
// Prints "ftp: what: the reply" for a reply that refused a request; returns -1.
int ftp_refused(const ftp_session* s, const char* what);
// QUIT (when connected) and close.
void ftp_quit(ftp_session* s);
// Drops the control connection at once.
void ftp_drop(ftp_session* s);
// Sets the bounded waits on a socket.
void ftp_socket_timeouts(int fd);
// Prints "ftp: what: error text"; returns -1.
int ftp_fail(const char* what);

// The port of a 229 reply "... (|||port|)" or of a 227 reply "... (h1,h2,h3,h4,p1,p2)"
// (whose address is not used): 0 when the text is not such a reply.
uint16_t ftp_parse_epsv(const char* text);
uint16_t ftp_parse_pasv(const char* text);

enum class ftp_dir { get, put, list };
// One transfer over a new data connection: RETR, STOR or LIST of remote (null: LIST alone)
// to or from the descriptor fd (named local in messages). The byte count is always reported
// (an interrupted transfer leaves it in s->moved for the caller: for an upload the bytes the
// server says it holds, with s->confirmed, else the bytes the local socket took). A download
// whose announced size exceeds the session's room is refused before RETR; one that turns out
// larger stops with the room filled and nothing beyond it written.
int ftp_transfer(ftp_session* s, ftp_dir dir, const char* remote, int fd, const char* local);
// Opens a download's local file: created or emptied, or a device as it is, opened for
// reading too when it allows that (a raw disk: the sector an image ends in is read back).
int ftp_open_local(const char* path);

struct ftp_url {
    char user[ftp_name_max];               // "anonymous" when the URL names none
    char pass[ftp_name_max];
    sockaddr_in addr;
    char path[ftp_name_max];               // without the slash after the host; may be empty
};
// ftp://[user[:password]@]host[:port]/path, host an IPv4 literal, %XX escapes decoded: null,
// or what is wrong with it.
const char* ftp_parse_url(const char* text, ftp_url* u);
// text, well formed or not, with the password of its user part shown as "***", for messages
// (which end up on screens and in logs); cut to fit size.
void ftp_shown_url(const char* text, char* out, size_t size);
