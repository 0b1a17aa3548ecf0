// Kernel reads and writes of a vnode at an offset (program loading, accounting, core dumps):
// one transfer between a kernel or user buffer and the file.
//
// Rules: process context only; may sleep. Unless the caller holds the vnode lock
// (IO_NODELOCKED) it is taken here, shared for reads and exclusively for writes.
#include "core/param.h"
#include "core/sleep.h"
#include "core/uio.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "include/sys/errno.h"

int vn_rdwr(int rw, vnode* vp, void* base, uint32_t len, int64_t offset, int segflg, int ioflg,
            cred* cr, uint32_t* resid, proc* p) {
    assert_may_sleep();
    bool lock = (ioflg & IO_NODELOCKED) == 0;
    if (lock) (void)vn_lock(vp, (rw == UIO_READ ? LK_SHARED : LK_EXCLUSIVE) | LK_RETRY);
    iovec iov{base, len};
    uio u{&iov, 1, offset, len, segflg, rw, p};
    int error = rw == UIO_READ ? VOP_READ(vp, &u, ioflg, cr) : VOP_WRITE(vp, &u, ioflg, cr);
    if (resid != nullptr)
        *resid = u.uio_resid;
    else if (u.uio_resid != 0 && error == 0)
        error = EIO;
    if (lock) (void)VOP_UNLOCK(vp, 0);
    return error;
}

