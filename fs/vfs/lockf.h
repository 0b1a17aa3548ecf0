// Advisory byte-range locks of files: POSIX record locks owned by a process and whole-file
// flock-style locks owned by an open file. A file system keeps one list per file and answers
// VOP_ADVLOCK with lf_advlock over that list.
//
// Rules:
// - Lock lists change only in process context, never at interrupt level.
// - A file's list holds granted locks sorted by start; one owner's locks never overlap each
//   other, different owners' locks overlap only when both are shared.
// - A waiting request sleeps on its own address and sits in the wait queue of the lock that
//   blocks it; changing or releasing that lock wakes every request queued on it.
#pragma once

#include <cstdint>

#include "core/lib/queue.h"
#include "core/types.h"
#include "fs/vfs/vnode_if.h"

// lf_flags, also the flags argument of VOP_ADVLOCK.
enum : int16_t { F_WAIT = 0x10, F_FLOCK = 0x20, F_POSIX = 0x40 };

struct lockf;
// The requests waiting for one lock, oldest first (a tail queue through their lf_block; the
// queue template cannot name a member of the record that holds its own head).
struct lockf_waitq {
    lockf* first;
    lockf** last;                          // &first when empty
};

struct lockf {                             // fields in this order
    int16_t lf_flags;                      // F_WAIT, F_FLOCK, F_POSIX
    int16_t lf_type;                       // F_RDLCK, F_UNLCK, F_WRLCK
    int64_t lf_start;                      // first byte
    int64_t lf_end;                        // last byte; -1: to the end of the file
    void* lf_id;                           // the process (POSIX) or the open file (flock)
    lockf** lf_head;                       // the file's list
    lockf* lf_next;                        // next in the list, or the lock this request waits for
    lockf_waitq lf_blkhd;                  // requests waiting for this lock
    list_link<lockf> lf_block;             // link in the wait queue of the lock it waits for
};

constexpr int maxlockdepth = 50;           // steps of the deadlock search

// Process context; may sleep (memory, and F_WAIT requests). Performs the request of the
// argument block (F_SETLK, F_UNLCK or F_GETLK) on the list at `head` of a file of `size`
// bytes. Returns 0, 22 (bad origin, negative start or length, a range past the largest
// offset, another operation), 35 (conflict without F_WAIT), 11 (deadlock) or a signal's error.
[[nodiscard]] int lf_advlock(vop_advlock_args* ap, lockf** head, int64_t size);
