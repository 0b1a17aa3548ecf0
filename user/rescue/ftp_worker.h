// The local side of an FTP transfer in a process of its own, so that the local file (a raw
// disk, mostly) and the network work at the same time: while one piece is written to the disk
// the next is read from the data connection, and while one piece is on the wire the next is
// read from the disk.
//
// The two processes share a ring of ftp_worker_slots pieces of ftp_buffer_size bytes (an
// anonymous shared mapping). The transfer sends the worker a request per piece over one pipe,
// in ring order, and the worker answers each over another, in the same order, so that a
// slot is free again exactly when its answer has come back. A download's worker writes each
// piece to the local file as the serial transfer did (whole sectors, the last part sector laid
// over the disk's own); an upload's worker reads each piece whole, stopping at the end of
// the file. The worker stops at its first failure or end of the file, at an end of the request
// pipe, and before its next piece once the transfer has asked it to stop (an interrupt: the
// piece in hand is finished, no other is started). It ignores interrupts itself: the transfer
// decides. It prints nothing: the transfer says what went wrong, so that the progress line
// is ended first.
//
// Rules:
// - Only the worker touches the local descriptor while it runs (it shares the file offset).
// - The worker holds no descriptor of the transfer's sockets: closing them in the transfer
//   closes them (an aborted data connection is reset).
#pragma once

#include <signal.h>

#include "ftp.h"
#include "sys/types.h"

constexpr int ftp_worker_slots = 4;

// What the worker did with one piece.
enum class ftp_piece : int32_t {
    ok,                                    // all of it (a download) or as much as asked (an upload)
    ended,                                 // an upload's file ended inside the piece (after done bytes)
    short_write,                           // the file took `got` of `want` bytes
    error,                                 // a call failed with `error`
    no_last_sector,                        // the sector a download ends in cannot be read (error, or 0:
                                           // the device ends before it)
};

struct ftp_piece_result {                  // one answer, written whole into a pipe
    uint32_t slot;
    uint32_t done;                         // bytes of the piece written (download) or read (upload)
    ftp_piece what;
    int32_t error;
    uint32_t want, got;                    // a short write
};

struct ftp_worker {
    pid_t pid = -1;
    int requests = -1;                     // the transfer's end of the request pipe
    int results = -1;                      // the transfer's end of the answer pipe
    char* ring = nullptr;                  // ftp_worker_slots pieces, then the stop word
    int outstanding = 0;                   // requests sent whose answers have not been read
    int next = 0;                          // the slot the next request names
    bool killed = false;
    char* slot(int i) const { return ring + static_cast<size_t>(i) * ftp_buffer_size; }
};

// Starts the worker of a transfer in direction dir on the local descriptor fd; keep lists
// descriptors the worker closes (the transfer's sockets), -1 entries skipped. 0, or -1 after
// printing why.
int ftp_worker_start(ftp_worker* w, ftp_dir dir, int fd, const int* keep_out, int n_keep_out);
// Asks for the next slot (w->next) with size bytes: 0, or -1 (the worker is gone).
int ftp_worker_send(ftp_worker* w, uint32_t size);
// The next answer: 1 and *r, 0 when none is ready (wait false) or the worker has ended,
// -1 when a wait was interrupted (wait true and errno EINTR).
int ftp_worker_take(ftp_worker* w, ftp_piece_result* r, bool wait);
// Tells the worker that no more requests come (and, with at_once, to start no other piece):
// its remaining answers can still be taken.
void ftp_worker_close(ftp_worker* w, bool at_once);
// Ends the worker at once (an upload's reader may be waiting on a terminal or a pipe).
void ftp_worker_kill(ftp_worker* w);
// Waits for the worker to end and frees the ring; the pipes are closed.
void ftp_worker_reap(ftp_worker* w);
