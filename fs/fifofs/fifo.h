// Named pipes: a VFIFO vnode carried by two connected local stream sockets, readers
// receiving from one and writers sending into the other. The sockets are made at the first
// open and discarded at the last close; end of file and broken pipe are signalled through
// the sockets' state when one side goes away.
//
// The sockets outlive the vnode's use of them while a caller sleeps inside: a read, write or
// waiting open counts itself in fi_busy, and when the FIFO is taken apart under it (the last
// close, or a revoke, whose one close stands for every open) the sockets are shut, the
// sleepers woken, and the last one out frees what the FIFO held.
//
// Rules:
// - A FIFO vnode that is not open has no fifoinfo; while open, v_un holds it.
// - The vnode is unlocked while an open waits for its partner and while the socket send and
//   receive routines run (they may sleep on the socket buffers).
// - An open for reading waits for a writer sleeping on fi_readers, one for writing waits for a
//   reader on fi_writers ("fifo", interruptible).
// - A revoke's cleaning reaches fifo_reclaim (the disk file system's FIFO reclaim calls it
//   too): every open still counted ends there, since no later close reaches this layer.
// - The routines are exported for the FIFO vectors of the disk and memory file systems,
//   which wrap close, read and write to keep their inode times.
#pragma once

#include <cstdint>

#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"

struct fifoinfo {
    socket* fi_readsock;                   // readers receive from it
    socket* fi_writesock;                  // writers send into it; connected to fi_readsock
    long fi_opencount;                     // opens in progress or held
    long fi_readers;                       // opens for reading
    long fi_writers;                       // opens for writing
    long fi_busy;                          // callers asleep with the vnode unlocked
    bool fi_gone;                          // taken apart: the last busy caller frees it
};

extern const vnodeopv_desc fifo_vnodeop_opv_desc;

int fifo_lookup(void* v);
int fifo_open(void* v);
int fifo_close(void* v);
int fifo_read(void* v);
int fifo_write(void* v);
int fifo_ioctl(void* v);
int fifo_poll(void* v);
int fifo_inactive(void* v);
// Ends whatever the FIFO still has open (a vnode cleaned while in use); 0.
int fifo_reclaim(void* v);
int fifo_bmap(void* v);
int fifo_print(void* v);
int fifo_pathconf(void* v);
// Answers 29: a FIFO has no position.
int fifo_seek(void* v);
// Prints ", fifo with N readers and M writers" (nothing for a FIFO not open).
void fifo_printinfo(vnode* vp);
