// FTP data connections and transfers.
//
// Passive mode (the default) asks EPSV first and PASV next, and connects to the control
// connection's peer whatever address a PASV reply names: behind address translation that
// address can be a private one the client cannot reach. Active mode offers the control
// connection's own address with EPRT, then PORT, and takes only a connection from the
// server's address.
//
// File data moves in ftp_buffer_size pieces through the local side's worker process
// (ftp_worker.h), which writes or reads the local file while the network moves the piece
// before or after; the counts are the worker's own (bytes written) for a download and the
// socket's for an upload. A piece read from the network is filled whole before it is
// written, so that a raw disk sees writes of whole sectors; a write that takes fewer bytes
// than given is an error. A download whose size is no whole number of sectors ends inside
// one: that sector is read from the disk and written back with the file's last bytes over
// its start. The byte count is reported on success and on failure, and a download is checked
// against the size the server announced. A download larger than the session's room (a
// disk's size) is refused before RETR when the server announces its size (and said to be of
// unknown size when not), and stopped before the piece that would overflow it; an upload of
// a known size reads exactly that many bytes. The progress line is redrawn at most every
// ftp_progress_ms, and once more with the final count whenever a transfer ends, so that the
// screen never keeps an earlier count. An interrupt stops the transfer between pieces (the
// local side finishes the piece in hand and starts no other; every piece a failed or
// finished download has received is written first) and drops the connections without
// waiting for the server; only an upload first asks the server how much of the file reached
// it, since the bytes the local socket took can be more than the server got (the reset drops
// what the socket still held).
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "ftp.h"
#include "ftp_worker.h"

namespace {

// Reads a decimal number of at most max from *p, moving *p past it: the number or -1.
long long take_number(const char** p, long long max) {
    const char* q = *p;
    long long v = 0;
    if (*q < '0' || *q > '9') return -1;
    for (; *q >= '0' && *q <= '9'; ++q) {
        v = v * 10 + (*q - '0');
        if (v > max) return -1;
    }
    *p = q;
    return v;
}

}  // namespace

uint16_t ftp_parse_epsv(const char* text) {
    const char* p = strchr(text, '(');
    if (p == nullptr) return 0;
    char d = p[1];
    // The delimiter is any printable character but a digit; the two empty fields are the
    // protocol and the address.
    if (d < 33 || d > 126 || (d >= '0' && d <= '9') || p[2] != d || p[3] != d) return 0;
    p += 4;
    long long port = take_number(&p, 65535);
    if (port <= 0 || p[0] != d || p[1] != ')') return 0;
    return static_cast<uint16_t>(port);
}

uint16_t ftp_parse_pasv(const char* text) {
    // Six numbers separated by commas after the code, with or without parentheses.
    const char* p = text + 3;
    while (*p != '\0' && (*p < '0' || *p > '9')) ++p;
    long long v[6];
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && *p++ != ',') return 0;
        v[i] = take_number(&p, 255);
        if (v[i] < 0) return 0;
    }
    long long port = v[4] * 256 + v[5];
    return static_cast<uint16_t>(port);
}

namespace {

// A data connection being set up: passive (connected before the command) or active
// (a listener until the server connects).
struct data_conn {
    int fd = -1;
    int listener = -1;
    ~data_conn() {
        if (fd >= 0) close(fd);
        if (listener >= 0) close(listener);
    }
};

int open_passive(ftp_session* s, data_conn* d) {
    uint16_t port = 0;
    if (!s->no_epsv) {
        int code = ftp_run(s, "EPSV", nullptr);
        if (code < 0) return -1;
        if (code == 229) port = ftp_parse_epsv(s->text);
        // Refused (or a reply we cannot read): PASV from now on.
        if (port == 0) s->no_epsv = true;
    }
    if (port == 0) {
        int code = ftp_run(s, "PASV", nullptr);
        if (code < 0) return -1;
        if (code != 227) return ftp_refused(s, "passive mode refused");
        port = ftp_parse_pasv(s->text);
        if (port == 0) {
            fprintf(stderr, "ftp: cannot read the PASV reply: %s\n", s->text);
            return -1;
        }
    }
    sockaddr_in to = s->peer;
    to.sin_port = htons(port);
    d->fd = socket(AF_INET, SOCK_STREAM, 0);
    if (d->fd < 0) return ftp_fail("socket");
    if (connect(d->fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0)
        return ftp_fail("data connection");
    ftp_socket_timeouts(d->fd);
    return 0;
}

int open_active(ftp_session* s, data_conn* d) {
    sockaddr_in here = s->self;
    here.sin_port = 0;
    d->listener = socket(AF_INET, SOCK_STREAM, 0);
    if (d->listener < 0) return ftp_fail("socket");
    socklen_t len = sizeof(here);
    if (bind(d->listener, reinterpret_cast<const sockaddr*>(&here), sizeof(here)) < 0 ||
        listen(d->listener, 1) < 0 ||
        getsockname(d->listener, reinterpret_cast<sockaddr*>(&here), &len) < 0)
        return ftp_fail("data listener");
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&here.sin_addr);
    unsigned port = ntohs(here.sin_port);
    char arg[64];
    if (!s->no_eprt) {
        snprintf(arg, sizeof(arg), "|1|%u.%u.%u.%u|%u|", a[0], a[1], a[2], a[3], port);
        int code = ftp_run(s, "EPRT", arg);
        if (code < 0) return -1;
        if (code / 100 == 2) return 0;
        s->no_eprt = true;
    }
    snprintf(arg, sizeof(arg), "%u,%u,%u,%u,%u,%u", a[0], a[1], a[2], a[3], port >> 8, port & 255);
    int code = ftp_run(s, "PORT", arg);
    if (code < 0) return -1;
    if (code / 100 != 2) return ftp_refused(s, "active mode refused");
    return 0;
}

// Active mode, after the command's preliminary reply: takes the server's connection.
int accept_active(ftp_session* s, data_conn* d) {
    pollfd p = {d->listener, POLLIN, 0};
    int n = poll(&p, 1, ftp_timeout_seconds * 1000);
    if (n < 0) return ftp_fail("data listener");
    if (n == 0) {
        fprintf(stderr, "ftp: the server did not open the data connection: timed out\n");
        return -1;
    }
    sockaddr_in from;
    socklen_t len = sizeof(from);
    d->fd = accept(d->listener, reinterpret_cast<sockaddr*>(&from), &len);
    if (d->fd < 0) return ftp_fail("data connection");
    close(d->listener);
    d->listener = -1;
    if (from.sin_addr.s_addr != s->peer.sin_addr.s_addr) {
        fprintf(stderr, "ftp: data connection from another host refused\n");
        return -1;
    }
    ftp_socket_timeouts(d->fd);
    return 0;
}

// Closes a data connection so that the server sees an aborted transfer (a reset), not an
// end of file it could take for the whole file.
void abort_data(data_conn* d) {
    if (d->fd < 0) return;
    linger l = {1, 0};
    (void)setsockopt(d->fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(d->fd);
    d->fd = -1;
}

// Reads until buf is full or the end of the data: the count, or -1 (errno set). An
// interrupt drops what was read of the piece.
ssize_t read_full(int fd, char* buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        if (n < 0) {
            if (errno == EINTR && !ftp_interrupted) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

long long now_ms() {
    timespec t;
    if (clock_gettime(CLOCK_MONOTONIC, &t) < 0) return 0;
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void report(ftp_dir dir, unsigned long long bytes, long long ms, bool ok) {
    const char* how = dir == ftp_dir::put ? "sent" : "received";
    if (!ok) {
        // After an interrupt the caller says what was moved.
        if (!ftp_interrupted) fprintf(stderr, "ftp: transfer failed after %llu bytes %s\n", bytes, how);
        return;
    }
    if (ms <= 0) ms = 1;
    unsigned long long kib_s = bytes * 1000 / 1024 / static_cast<unsigned long long>(ms);
    fprintf(stderr, "ftp: %llu bytes %s in %lld.%03lld seconds (%llu KiB/s)\n", bytes, how,
            ms / 1000, ms % 1000, kib_s);
}

// The size a reply to SIZE announces: -1 when it gives none, -2 when the connection was lost.
long long size_reply(ftp_session* s) {
    int code = ftp_reply(s);
    if (code < 0) return -2;
    if (code != 213) return -1;
    const char* p = s->text + 4;
    while (*p == ' ') ++p;
    long long v = take_number(&p, 1LL << 53);
    return *p == '\0' ? v : -1;
}

// The size the server announces for a file: -1 when it gives none, -2 when the connection
// was lost.
long long remote_size(ftp_session* s, const char* remote) {
    return ftp_command(s, "SIZE", remote) < 0 ? -2 : size_reply(s);
}

// What a transfer has done so far, for the progress line and the room check.
struct transfer_state {
    ftp_dir dir;
    long long total;                       // the expected size, -1 when unknown
    long long room;                        // most bytes a download may write, -1: any
    bool progress;
    bool tty;                              // standard error is a terminal
    bool shown;                            // a progress line is on the screen
    long long start_ms, shown_ms;
    unsigned long long moved;              // bytes written to their destination
};

// Draws the progress line: bytes, the percentage when the size is known, and the rate since
// the start. On a terminal the line is redrawn in place (and cleared past its end, where an
// earlier one was longer or an echoed ^C stands); in a log each report is a line of its own.
void draw_progress(transfer_state* t) {
    long long now = now_ms();
    t->shown_ms = now;
    long long ms = now - t->start_ms;
    if (ms <= 0) ms = 1;
    unsigned long long kib_s = t->moved * 1000 / 1024 / static_cast<unsigned long long>(ms);
    const char* start = t->tty ? "\r" : "";
    const char* end = t->tty ? "\033[K" : "\n";
    if (t->total > 0)
        fprintf(stderr, "%sftp: %llu of %lld bytes (%llu%%), %llu KiB/s%s", start, t->moved, t->total,
                t->moved * 100 / static_cast<unsigned long long>(t->total), kib_s, end);
    else
        fprintf(stderr, "%sftp: %llu bytes, %llu KiB/s%s", start, t->moved, kib_s, end);
    t->shown = true;
}

// Redraws the progress line when it is due.
void show_progress(transfer_state* t) {
    if (t->progress && now_ms() - t->shown_ms >= ftp_progress_ms) draw_progress(t);
}

// Ends the progress line (always, or only when one is shown) with the count as it stands, so
// that no earlier count is left on the screen, before any other message is printed.
void end_progress(transfer_state* t, bool always) {
    if (!t->progress || (!t->shown && !always)) return;
    draw_progress(t);
    if (t->tty) fputc('\n', stderr);
    t->shown = false;
}

enum class move_result { done, failed, interrupted };

// Whether a reply can be read within ftp_timeout_seconds; nothing is printed, since the
// progress line is still open. A second interrupt ends the wait.
bool reply_ready(ftp_session* s) {
    if (s->in_pos < s->in_len) return true;
    pollfd p = {s->ctl, POLLIN, 0};
    return poll(&p, 1, ftp_timeout_seconds * 1000) == 1;
}

// After an interrupted upload, whose data connection was reset: the server's reply to STOR
// (which comes once the server has taken what was on the way to it, a reset that an address
// translator turns into an end of data included), then SIZE. When the server names a size
// no larger than what was sent, that is the count (and the progress line's); otherwise the
// count stays the bytes the socket took, unconfirmed. The session ends either way.
void confirm_upload(ftp_session* s, const char* remote, transfer_state* t) {
    long long held = -1;
    if (reply_ready(s) && ftp_reply(s) >= 0 && ftp_command(s, "SIZE", remote) == 0 && reply_ready(s))
        held = size_reply(s);
    if (held >= 0 && static_cast<unsigned long long>(held) <= t->moved) {
        t->moved = static_cast<unsigned long long>(held);
        s->confirmed = true;
    }
    ftp_drop(s);
}

// Counts a download's answer from the worker: true, or false after saying why the piece
// failed.
bool took_piece(transfer_state* t, const char* local, const ftp_piece_result& r) {
    t->moved += r.done;
    if (r.what == ftp_piece::ok) return true;
    end_progress(t, false);
    if (r.what == ftp_piece::short_write) {
        fprintf(stderr, "ftp: %s: short write, %u of %u bytes\n", local, r.got, r.want);
    } else if (r.what == ftp_piece::no_last_sector) {
        fprintf(stderr, "ftp: %s: cannot read the sector the file ends in: %s\n", local,
                r.error != 0 ? strerror(r.error) : "the device ends before it");
    } else {
        errno = r.error;
        ftp_fail(local);
    }
    return false;
}

void worker_vanished(transfer_state* t, const char* local) {
    end_progress(t, false);
    fprintf(stderr, "ftp: %s: the local side's process ended\n", local);
}

// From the data connection to the worker (get, list): each piece is read whole into the next
// free slot and handed over; the worker's answers are counted as they come and waited for
// only when the ring is full. However the network side ends, every piece handed over is
// written (or, after an interrupt, the piece in hand) before the count is final.
move_result move_get(transfer_state* t, data_conn* d, ftp_worker* w, const char* local) {
    enum class why { done, local, network, room, vanished, interrupted } end = why::done;
    unsigned long long queued = 0;         // bytes handed to the worker
    int network_errno = 0;
    for (;;) {
        ftp_piece_result r;
        int got;
        while ((got = ftp_worker_take(w, &r, w->outstanding == ftp_worker_slots)) == 1)
            if (!took_piece(t, local, r)) break;
        if (got == 1) {
            end = why::local;
            break;
        }
        if (ftp_interrupted) {
            end = why::interrupted;
            break;
        }
        if (w->results < 0) {
            end = why::vanished;
            break;
        }
        if (w->outstanding == ftp_worker_slots) continue;   // an interrupted wait
        show_progress(t);
        ssize_t n = read_full(d->fd, w->slot(w->next), ftp_buffer_size);
        if (n < 0) {
            network_errno = errno;
            end = ftp_interrupted ? why::interrupted : why::network;
            break;
        }
        if (n == 0) break;
        if (t->room >= 0 && queued + static_cast<unsigned long long>(n) > static_cast<unsigned long long>(t->room)) {
            end = why::room;
            break;
        }
        if (ftp_worker_send(w, static_cast<uint32_t>(n)) < 0) {
            end = why::vanished;
            break;
        }
        queued += static_cast<unsigned long long>(n);
        if (static_cast<size_t>(n) < ftp_buffer_size) break;
    }
    // What was handed over is written; after an interrupt only the piece in hand.
    ftp_worker_close(w, end == why::interrupted);
    while (w->outstanding > 0) {
        ftp_piece_result r;
        int got = ftp_worker_take(w, &r, true);
        if (got == 0) break;
        if (got == 1 && !took_piece(t, local, r) && end != why::interrupted) end = why::local;
    }
    if (t->moved != queued && (end == why::done || end == why::network || end == why::room))
        end = why::vanished;
    switch (end) {
    case why::done: return move_result::done;
    case why::interrupted: return move_result::interrupted;
    case why::network:
        end_progress(t, false);
        if (network_errno == EAGAIN) {
            fprintf(stderr, "ftp: data connection: timed out\n");
        } else {
            errno = network_errno;
            ftp_fail("data connection");
        }
        return move_result::failed;
    case why::room:
        end_progress(t, false);
        fprintf(stderr, "ftp: %s: the file is larger than its room of %lld bytes\n", local, t->room);
        return move_result::failed;
    case why::vanished:
        worker_vanished(t, local);
        return move_result::failed;
    case why::local: return move_result::failed;
    }
    return move_result::failed;
}

// From the worker to the data connection (put): the worker is kept asked for every free
// slot (with a known size never past it) and each piece goes on the wire as its answer
// comes, so that the disk reads the next pieces while this one is sent.
move_result move_put(transfer_state* t, data_conn* d, ftp_worker* w, const char* local) {
    unsigned long long asked = 0;          // bytes asked of the worker
    for (;;) {
        while (w->outstanding < ftp_worker_slots && (t->total < 0 || asked < static_cast<unsigned long long>(t->total))) {
            size_t want = ftp_buffer_size;
            if (t->total >= 0 && static_cast<unsigned long long>(t->total) - asked < want)
                want = static_cast<size_t>(static_cast<unsigned long long>(t->total) - asked);
            if (ftp_worker_send(w, static_cast<uint32_t>(want)) < 0) break;
            asked += want;
        }
        if (ftp_interrupted) return move_result::interrupted;
        show_progress(t);
        if (w->outstanding == 0 && t->total >= 0 && asked == static_cast<unsigned long long>(t->total))
            return move_result::done;
        ftp_piece_result r;
        int got = ftp_worker_take(w, &r, true);
        if (got < 0) continue;             // an interrupted wait
        if (got == 0) {
            worker_vanished(t, local);
            return move_result::failed;
        }
        if (r.what == ftp_piece::error) {
            end_progress(t, false);
            errno = r.error;
            ftp_fail(local);
            return move_result::failed;
        }
        if (r.done > 0) {
            ssize_t n = write(d->fd, w->slot(static_cast<int>(r.slot)), r.done);
            if (n > 0) t->moved += static_cast<unsigned long long>(n);
            if (n != static_cast<ssize_t>(r.done)) {
                if (ftp_interrupted) return move_result::interrupted;
                end_progress(t, false);
                if (n >= 0 || errno == EAGAIN)
                    fprintf(stderr, "ftp: data connection: the server stopped taking data\n");
                else ftp_fail("data connection");
                return move_result::failed;
            }
        }
        if (r.what == ftp_piece::ended) {
            if (t->total < 0) return move_result::done;
            end_progress(t, false);
            fprintf(stderr, "ftp: %s: ended after %llu of %lld bytes\n", local, t->moved, t->total);
            return move_result::failed;
        }
    }
}

// Moves the bytes between the data connection and fd through a worker for the local side.
move_result move_bytes(ftp_session* s, transfer_state* t, data_conn* d, int fd, const char* local) {
    ftp_worker w;
    const int sockets[] = {s->ctl, d->fd, d->listener};
    if (ftp_worker_start(&w, t->dir, fd, sockets, 3) < 0) return move_result::failed;
    move_result moved;
    if (t->dir == ftp_dir::put) {
        moved = move_put(t, d, &w, local);
        // The reader may be waiting on a terminal or a pipe, and nothing it reads now counts.
        if (moved == move_result::done) ftp_worker_close(&w, false);
        else ftp_worker_kill(&w);
    } else {
        moved = move_get(t, d, &w, local);
    }
    ftp_worker_reap(&w);
    return moved;
}

}  // namespace

int ftp_open_local(const char* path) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISCHR(st.st_mode)) {
        int fd = open(path, O_RDWR);
        return fd >= 0 || errno != EACCES ? fd : open(path, O_WRONLY);
    }
    return open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

int ftp_transfer(ftp_session* s, ftp_dir dir, const char* remote, int fd, const char* local) {
    s->moved = 0;
    s->confirmed = false;
    if (s->ctl < 0) {
        fprintf(stderr, "ftp: not connected\n");
        return -1;
    }
    long long size = -1;
    if (dir == ftp_dir::get) {
        size = remote_size(s, remote);
        if (size == -2) return -1;
        // Checked before the data connection exists: nothing of the file is written.
        if (size >= 0 && s->room >= 0 && size > s->room) {
            fprintf(stderr, "ftp: %s: %lld bytes, larger than the %lld bytes of %s; nothing written\n",
                    remote, size, s->room, local);
            report(dir, 0, 0, false);
            return -1;
        }
        if (size < 0 && s->room >= 0)
            fprintf(stderr, "ftp: %s: the server does not tell the size: a file larger than the %lld "
                            "bytes of %s fails part-way\n", remote, s->room, local);
    }
    data_conn d;
    if ((s->passive ? open_passive(s, &d) : open_active(s, &d)) < 0) return -1;
    const char* verb = dir == ftp_dir::get ? "RETR" : dir == ftp_dir::put ? "STOR" : "LIST";
    int code = ftp_run(s, verb, remote);
    if (code < 0) return -1;
    if (code / 100 != 1) {
        char what[ftp_name_max + 8];
        snprintf(what, sizeof(what), "%s%s%s", verb, remote ? " " : "", remote ? remote : "");
        return ftp_refused(s, what);
    }
    if (!s->passive && accept_active(s, &d) < 0) {
        abort_data(&d);
        if (ftp_interrupted) ftp_drop(s);
        else (void)ftp_reply(s);
        return -1;
    }
    transfer_state t = {.dir = dir, .total = dir == ftp_dir::put ? s->expect : size,
                        .room = dir == ftp_dir::list ? -1 : s->room,
                        .progress = s->progress && dir != ftp_dir::list, .tty = isatty(2) == 1,
                        .shown = false, .start_ms = now_ms(), .shown_ms = 0, .moved = 0};
    t.shown_ms = t.start_ms;
    move_result moved = move_bytes(s, &t, &d, fd, local);
    s->moved = t.moved;
    if (moved != move_result::done) {
        abort_data(&d);
        // An interrupted run waits for no one, but an upload asks for its count. A server may
        // say nothing about an upload whose connection was reset: a failed one ends the
        // session rather than wait for a reply that may never come.
        if (moved == move_result::interrupted && dir == ftp_dir::put) confirm_upload(s, remote, &t);
        else if (moved == move_result::interrupted || dir == ftp_dir::put) ftp_drop(s);
        else (void)ftp_reply(s);
        s->moved = t.moved;
        end_progress(&t, false);
        report(dir, t.moved, 0, false);
        return -1;
    }
    end_progress(&t, true);
    // The end of the data is the end of the file: the close tells the server so.
    close(d.fd);
    d.fd = -1;
    code = ftp_reply(s);
    long long ms = now_ms() - t.start_ms;
    if (code < 0 || code / 100 != 2) {
        if (code >= 0) ftp_refused(s, "transfer failed");
        report(dir, t.moved, ms, false);
        return -1;
    }
    if (size >= 0 && t.moved != static_cast<unsigned long long>(size)) {
        fprintf(stderr, "ftp: the server announced %lld bytes\n", size);
        report(dir, t.moved, ms, false);
        return -1;
    }
    if (dir != ftp_dir::list || s->verbose) report(dir, t.moved, ms, true);
    return 0;
}
