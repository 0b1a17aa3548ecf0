// Descriptor tables and the per-process directory record, their life through fork, exec
// and exit, and the descriptor system calls.
//
// Rules:
// - Process context only. A table changes only in the context of a process that uses it;
//   anything that may sleep (growth, copies, closes) looks at the table again afterwards.
// - Tables of up to NDFILE descriptors use the built-in arrays; larger ones one malloc block
//   ("file desc") holding the pointers and then the flag bytes.
// - fd_lastfile is the highest occupied slot (-1 none); no empty slot lies below
//   fd_freefile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/file.h"
#include "core/types.h"
#include "core/util.h"

struct vnode;
struct pool;

constexpr int NDFILE = 20;                 // built-in slots
constexpr int NDEXTENT = 50;               // the first growth
constexpr uint8_t UF_EXCLOSE = 0x1;        // per-descriptor flag: close on exec

struct filedesc {                          // 124 bytes, fields in this order
    file** fd_ofiles;
    uint8_t* fd_ofileflags;
    int32_t fd_nfiles;                     // table size
    int32_t fd_lastfile;
    int32_t fd_freefile;
    int32_t fd_refcnt;                     // processes sharing it (fdtable_share)
    file* fd_dfiles[NDFILE];
    uint8_t fd_dfileflags[NDFILE];
};
static_assert(size_is<filedesc, 124>() && offsetof(filedesc, fd_dfiles) == 24);

struct cwdinfo {                           // 12 bytes, fields in this order
    vnode* cwdi_cdir;                      // current directory, counted
    vnode* cwdi_rdir;                      // root directory or none, counted
    uint16_t cwdi_cmask;                   // file-creation mask
    uint16_t cwdi_refcnt;
};
static_assert(size_is<cwdinfo, 12>());
constexpr uint16_t CMASK = 022;            // the default creation mask

extern pool filedesc_pool, cwdi_pool, file_pool;

// The descriptor's visible file, or null.
file* fd_getfile(filedesc* fdp, int fd);
// 0, EMFILE, or ENOSPC when the table must grow first (never returned to user space).
[[nodiscard]] int fdalloc(proc* p, int want, int* result);
// May sleep. Grows p's table: to NDEXTENT, then doubling.
void fdexpand(proc* p);
// Empties a slot and updates the marks.
void fd_slot_free(filedesc* fdp, int fd);
// May sleep. Closes one descriptor: 0, EBADF, or the close error.
int fd_release(proc* p, int fd);
// May sleep. Puts old's file into slot `new_fd` (closing what was there); the caller's use of
// old's file is released. 0 or the close error of the replaced file.
int fd_dup(proc* p, int old, int new_fd, int32_t* retval);

// Gives process 0 the static table and directory record (creation mask CMASK).
void fdtable_proc0_init(proc* p);
filedesc* fdtable_create();
void fdtable_init(filedesc* fdp);
void fdtable_share(proc* p1, proc* p2);
// May sleep.
filedesc* fdtable_copy(proc* p);
void fdtable_unshare(proc* p);
void fdtable_free(proc* p);
void fdtable_replace(proc* p);
bool fd_avail(proc* p, int n);
void fd_close_on_exec(proc* p);
// May sleep. For set-id images: empty descriptors 0-2 get "/dev/null". 0 or the open error.
[[nodiscard]] int fd_check_std(proc* p);

cwdinfo* cwd_copy(proc* p);
void cwd_share(proc* p1, proc* p2);
void cwd_unshare(proc* p);
void cwd_free(proc* p);

// The descriptor device (character major 22).
int fdescopen(dev_t dev, int flags, int mode, proc* p);
int fd_dup_on_open(proc* p, int indx, int dfd, int mode, int error);

struct sys_close_args { int32_t fd; };
struct sys_dup_args { int32_t fd; };
struct sys_dup2_args { int32_t from; int32_t to; };
struct sys_fcntl_args { int32_t fd; int32_t cmd; uint32_t arg; };
struct sys_flock_args { int32_t fd; int32_t how; };
struct sys_fpathconf_args { int32_t fd; int32_t name; };
struct sys_fstat_args { int32_t fd; uint32_t sb; };

int sys_close(proc* p, const sys_close_args* uap, int32_t* retval);
int sys_dup(proc* p, const sys_dup_args* uap, int32_t* retval);
int sys_dup2(proc* p, const sys_dup2_args* uap, int32_t* retval);
int sys_fcntl(proc* p, const sys_fcntl_args* uap, int32_t* retval);
int sys_flock(proc* p, const sys_flock_args* uap, int32_t* retval);
int sys_fpathconf(proc* p, const sys_fpathconf_args* uap, int32_t* retval);
int sys_fstat(proc* p, const sys_fstat_args* uap, int32_t* retval);
