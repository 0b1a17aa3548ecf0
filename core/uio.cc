// Moving data through uio descriptions.
#include "core/uio.h"

#include "arch/i386/cpu.h"
#include "arch/i386/user_access.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/proc.h"

namespace {
// A long user copy gives up the processor when the round-robin clock asked for it.
void yield_if_asked(proc* p) {
    // Without a process, or with one that has no processor recorded, the current processor's flags
    // decide.
    cpu_info* ci = p && p->p_cpu ? p->p_cpu : curcpu();
    if (ci->ci_schedstate.spc_flags & SPCF_SHOULDYIELD) preempt(nullptr);
}
}  // namespace

int uio_move(void* buf, int32_t n, uio* uio) {
    if (uio->uio_segflg == UIO_USERSPACE) assert_may_sleep();
    auto* cp = static_cast<char*>(buf);
    // The iovec count is checked too, so that a residual larger than the iovecs describe
    // cannot walk past the array.
    while (n > 0 && uio->uio_resid > 0 && uio->uio_iovcnt > 0) {
        iovec* iov = uio->uio_iov;
        if (iov->iov_len == 0) {
            ++uio->uio_iov;
            --uio->uio_iovcnt;
            continue;
        }
        uint32_t cnt = iov->iov_len;
        if (cnt > static_cast<uint32_t>(n)) cnt = static_cast<uint32_t>(n);   // n > 0 here
        // The smallest of iovec, n and residual sets the piece: iovecs of 100 and 50 bytes with n
        // = 120 move 100, then 20, and leave 30 in the second.
        if (cnt > uio->uio_resid) cnt = uio->uio_resid;
        int error;
        if (uio->uio_segflg == UIO_USERSPACE) {
            yield_if_asked(uio->uio_procp);
            error = uio->uio_rw == UIO_READ ? copy_to_user(cp, iov->iov_base, cnt)
                                            : copy_from_user(iov->iov_base, cp, cnt);
        } else {
            error = uio->uio_rw == UIO_READ ? kernel_copy_checked(cp, iov->iov_base, cnt)
                                            : kernel_copy_checked(iov->iov_base, cp, cnt);
        }
        if (error) return error;
        // The caller's iovec array itself is changed. One that is used up stays current with
        // length 0 until a later round or call skips it.
        iov->iov_base = static_cast<char*>(iov->iov_base) + cnt;
        iov->iov_len -= cnt;
        uio->uio_resid -= cnt;
        uio->uio_offset += cnt;
        cp += cnt;
        n -= cnt;
    }
    // Running out of residual or iovecs also gives 0, so a short move shows in uio_resid alone.
    return 0;
}

int ureadc(int c, uio* uio) {
    // Where uio_move stops quietly, a missing byte of room here is a panic: the caller checks the
    // residual first.
    if (uio->uio_resid == 0) panic("ureadc: non-positive resid");
    for (;;) {
        if (uio->uio_iovcnt <= 0) panic("ureadc: non-positive iovcnt");
        if (uio->uio_iov->iov_len > 0) break;
        ++uio->uio_iov;
        --uio->uio_iovcnt;
    }
    iovec* iov = uio->uio_iov;
    if (uio->uio_segflg == UIO_USERSPACE) {
        // Returning before the counts change leaves the description as if the byte had not been
        // offered.
        if (store_user_byte(iov->iov_base, c) < 0) return EFAULT;
    } else {
        *static_cast<char*>(iov->iov_base) = static_cast<char>(c);
    }
    iov->iov_base = static_cast<char*>(iov->iov_base) + 1;
    --iov->iov_len;
    --uio->uio_resid;
    ++uio->uio_offset;
    return 0;
}
