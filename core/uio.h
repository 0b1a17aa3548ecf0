// Descriptions of scattered data transfers between a kernel buffer and user or kernel memory.
//
// Rules:
// - User-space transfers run in process context and may sleep in page faults; kernel-space
//   transfers may run anywhere.
// - The residual count and the iovecs move together: every byte moved advances the current
//   iovec, the residual and the offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/hosted_names.h"
#include "core/types.h"

struct proc;

struct iovec {
    void* iov_base;
    uint32_t iov_len;
};
static_assert(sizeof(iovec) == 8);

enum : int { UIO_USERSPACE = 0, UIO_SYSSPACE = 1 };
// READ: data flows from the kernel buffer into the described space; WRITE: the other way.
enum : int { UIO_READ = 0, UIO_WRITE = 1 };

struct uio {                               // fields in this order
    iovec* uio_iov;                        // the current iovec
    int32_t uio_iovcnt;                    // iovecs left, the current one included
    off_t uio_offset;                      // the object's position; advanced by every byte
    uint32_t uio_resid;                    // bytes still to move
    int uio_segflg;                        // UIO_USERSPACE or UIO_SYSSPACE
    int uio_rw;                            // UIO_READ or UIO_WRITE
    proc* uio_procp;                       // whose user space is described
};

// Moves up to n bytes between buf and the described space; 0 or the copy error (14 for a bad
// address). A failed piece is not counted; the pieces before it stay moved. The count is
// signed: a negative one (a length computed by a caller that went below zero) moves nothing.
[[nodiscard]] int uio_move(void* buf, int32_t n, uio* uio);
// Stores one byte into the described space; 0 or 14.
[[nodiscard]] int ureadc(int c, uio* uio);
