// Selecting and polling: the record every pollable object embeds, and the generic read,
// write, ioctl, select and poll calls.
//
// Rules:
// - select_record runs in process context during a scan; select_wakeup may be called from
//   interrupt handlers.
// - The decision to sleep in select and poll and the wake-up in select_wakeup are made at the
//   clock level: the waker clears P_SELECT, the sleeper checks it (and the collision count)
//   before it sleeps, so a wake-up between the scan and the sleep is never lost.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/types.h"
#include "core/util.h"

struct proc;
struct file;

struct select_info {                       // fields in this order
    pid_t sel_pid;                          // the process selecting, 0 none
    uint16_t sel_flags;                     // SI_COLL
};
static_assert(size_is<select_info, 8>());
constexpr uint16_t SI_COLL = 0x1;          // more than one process was selecting

extern int select_channel;                 // every selecting process sleeps on its address
extern uint32_t select_collisions;

void select_record(proc* selector, select_info* sip);
void select_wakeup(select_info* sip);
// The poll entry of devices that are always ready: the read and write events asked for.
int seltrue(dev_t dev, int events, proc* p);

#ifdef MIRAST_HOSTED
#undef IOV_MAX
#endif
constexpr uint32_t IOV_MAX = 1024;         // iovecs of one readv or writev
constexpr uint32_t UIO_SMALLIOV = 8;       // ... that need no allocation

// The workers of read, readv, write, writev and their positioned forms. `fp` has a use
// taken, which they release; `offset` is where the transfer starts (and, with
// FOF_UPDATE_OFFSET, what it advances).
int file_do_read(proc* p, int fd, file* fp, uint32_t buf, uint32_t nbyte, off_t* offset,
                 int flags, int32_t* retval);
int file_do_write(proc* p, int fd, file* fp, uint32_t buf, uint32_t nbyte, off_t* offset,
                  int flags, int32_t* retval);
int file_do_readv(proc* p, int fd, file* fp, uint32_t iovp, int32_t iovcnt, off_t* offset,
                  int flags, int32_t* retval);
int file_do_writev(proc* p, int fd, file* fp, uint32_t iovp, int32_t iovcnt, off_t* offset,
                   int flags, int32_t* retval);

struct sys_read_args { int32_t fd; uint32_t buf; uint32_t nbyte; };
struct sys_readv_args { int32_t fd; uint32_t iovp; int32_t iovcnt; };
struct sys_pread_args { int32_t fd; uint32_t buf; uint32_t nbyte; int32_t pad; off_t offset; };
struct sys_ioctl_args { int32_t fd; uint32_t com; uint32_t data; };
struct sys_select_args { int32_t nd; uint32_t in, ou, ex, tv; };
struct sys_poll_args { uint32_t fds; uint32_t nfds; int32_t timeout; };
static_assert(size_is<sys_pread_args, 24>() && offsetof(sys_pread_args, offset) == 16);

int sys_read(proc* p, const sys_read_args* uap, int32_t* retval);
int sys_write(proc* p, const sys_read_args* uap, int32_t* retval);
int sys_readv(proc* p, const sys_readv_args* uap, int32_t* retval);
int sys_writev(proc* p, const sys_readv_args* uap, int32_t* retval);
int sys_pread(proc* p, const sys_pread_args* uap, int32_t* retval);
int sys_pwrite(proc* p, const sys_pread_args* uap, int32_t* retval);
int sys_ioctl(proc* p, const sys_ioctl_args* uap, int32_t* retval);
int sys_select(proc* p, const sys_select_args* uap, int32_t* retval);
int sys_poll(proc* p, const sys_poll_args* uap, int32_t* retval);
