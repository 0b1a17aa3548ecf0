// Open files: the `file` record every descriptor slot points at, its operation table, the
// global list of open files and the use discipline that keeps a file alive across sleeps.
//
// Rules:
// - Process context only; nothing here is touched by interrupt handlers.
// - Whoever works on a file takes a use first (file_use) and releases it after
//   (file_unuse); the last closef waits ("closef") until every other use is released.
// - A file with FIF_WANTCLOSE or FIF_LARVAL is invisible to fd_getfile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/queue.h"
#include "core/types.h"
#include "core/util.h"

struct cred;
struct file;
struct proc;
struct uio;
struct stat;

// Open mode (f_flag): the user's open flags plus one, so that read and write are bits.
enum : int32_t {
    FREAD = 0x1, FWRITE = 0x2, FNONBLOCK = 0x4, FASYNC = 0x40, FHASLOCK = 0x4000,
    FMARK = 0x1000, FDEFER = 0x2000,       // the local domain's collector of passed files
};
constexpr int32_t FCNTLFLAGS = 0x700cc;    // what F_SETFL may change
constexpr int32_t FMASK = 0x700cf;         // what an open file keeps of the open mode
constexpr int32_t open_mode_from_flags(int32_t oflags) { return oflags + 1; }
constexpr int32_t open_flags_from_mode(int32_t fmode) { return fmode - 1; }

// Internal flags (f_iflags).
enum : int32_t { FIF_WANTCLOSE = 0x1, FIF_LARVAL = 0x2 };

// File types.
enum : int32_t { DTYPE_VNODE = 1, DTYPE_SOCKET = 2, DTYPE_PIPE = 3 };

// The read and write slots' flags: 1 = use and advance the file's own offset.
constexpr int FOF_UPDATE_OFFSET = 0x1;

// The stat slot fills the file system's 96-byte stat record.
constexpr uint32_t STAT_RECORD_SIZE = 96;

struct fileops {                           // seven slots, in this order
    int (*fo_read)(file* fp, off_t* offset, uio* uio, cred* cred, int flags);
    int (*fo_write)(file* fp, off_t* offset, uio* uio, cred* cred, int flags);
    int (*fo_ioctl)(file* fp, uint32_t com, void* data, proc* p);
    int (*fo_fcntl)(file* fp, uint32_t com, void* data, proc* p);
    int (*fo_poll)(file* fp, int events, proc* p);   // the ready events
    int (*fo_stat)(file* fp, stat* sb, proc* p);
    int (*fo_close)(file* fp, proc* p);
};

struct file {                              // 52 bytes, fields in this order
    list_link<file> f_list;                // on filehead, newest near the head
    int32_t f_flag;                        // open mode: FREAD, FWRITE, ...
    int32_t f_iflags;                      // FIF_*
    int32_t f_type;                        // DTYPE_*
    uint32_t f_count;                      // descriptor slots pointing here
    uint32_t f_msgcount;                   // references in transit in local-domain messages
    int32_t f_usecount;                    // system calls working on it
    cred* f_cred;                          // the opener's, counted
    const fileops* f_ops;
    off_t f_offset;
    void* f_data;                          // the vnode or the socket
};
static_assert(size_is<file, 52>() && offsetof(file, f_count) == 20 &&
              offsetof(file, f_offset) == 40);

using file_list = list_head<file, &file::f_list>;
extern file_list filehead;                 // every open file
extern int nfiles;                         // against maxfiles

// Creates the pools "filepl", "cwdipl" and "fdescpl".
void file_init();

inline void file_use(file* fp) { ++fp->f_usecount; }
// Releases a use; the last user of a file being closed finishes the close.
void file_unuse(file* fp, proc* p);

// May sleep. 0, ENFILE (the system table is full), or an fdalloc error. The file has
// FIF_LARVAL set and one descriptor (out `resultfd` when not null); with `resultfp` a use is
// taken and the file returned. The caller completes it and clears FIF_LARVAL.
[[nodiscard]] int file_alloc(proc* p, file** resultfp, int* resultfd);
void file_free(file* fp);
// The owner of a file's asynchronous signals: a socket keeps it, other files a process
// group through their terminal process-group ioctls (a positive owner is a process id, whose
// group is used; zero or negative a group id, negated). 0, ESRCH or the ioctl's error.
int file_set_owner(file* fp, int32_t owner, proc* p);
int file_get_owner(file* fp, proc* p, int32_t* owner);
// May sleep. Drops one descriptor reference (its use already taken); the last one waits for
// other users, releases a whole-file lock and calls the close slot. 0 or its error.
int closef(file* fp, proc* p);
