// The memory devices: dispatch by minor, null and zero, the physical-memory lock, ioctl and
// mapping of physical memory.
#include "arch/i386/mem.h"

#include "arch/i386/machdep.h"
#include "core/cred.h"
#include "core/kprintf.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/uio.h"
#include "sys/ioctl.h"

namespace {

// The physical-memory lock: one user of the reserved page at a time.
struct {
    bool held;
    int waiters;
} phys_lock;

void* zero_page;                           // allocated at the first read of /dev/zero

// Consumes the current iovec without moving anything (writes to null and zero).
void uio_skip(uio* uio, uint32_t n) {
    iovec* iov = uio->uio_iov;
    iov->iov_base = static_cast<char*>(iov->iov_base) + n;
    iov->iov_len -= n;
    uio->uio_offset += n;
    uio->uio_resid -= n;
}

}  // namespace

int mmopen(dev_t, int, int, proc*) { return 0; }
int mmclose(dev_t, int, int, proc*) { return 0; }

// May sleep.
int mmrw(dev_t dev, uio* uio, int) {
    uint32_t minor = dev_minor(dev);
    if (minor == MM_PHYS) {
        while (phys_lock.held) {
            ++phys_lock.waiters;
            int error = timed_sleep(&phys_lock, PCATCH | PZERO, "mmrw", 0, nullptr);
            --phys_lock.waiters;
            if (error != 0) return error;
        }
        phys_lock.held = true;
    }
    int error = 0;
    while (uio->uio_resid > 0 && error == 0) {
        iovec* iov = uio->uio_iov;
        if (iov->iov_len == 0) {
            ++uio->uio_iov;
            if (--uio->uio_iovcnt < 0) panic("mmrw");
            continue;
        }
        switch (minor) {
        case MM_PHYS:
            error = mm_md_phys_rw(uio);
            break;
        case MM_KMEM:
            error = mm_md_kmem_rw(uio);
            break;
        case MM_NULL:
            if (uio->uio_rw == UIO_READ) goto done;      // end of file
            uio_skip(uio, iov->iov_len);
            break;
        case MM_ZERO:
            if (uio->uio_rw == UIO_WRITE) {
                uio_skip(uio, iov->iov_len);
                break;
            }
            if (zero_page == nullptr) zero_page = malloc(PAGE_SIZE, M_TEMP, M_ZERO);
            error = uio_move(zero_page, static_cast<int32_t>(iov->iov_len < PAGE_SIZE ? iov->iov_len : PAGE_SIZE), uio);
            break;
        default:
            error = ENXIO;
        }
    }
done:
    if (minor == MM_PHYS) {
        phys_lock.held = false;
        if (phys_lock.waiters > 0) wakeup(&phys_lock);
    }
    return error;
}

int mmioctl(dev_t dev, uint32_t cmd, void* data, int, proc*) {
    uint32_t minor = dev_minor(dev);
    if (minor != MM_PHYS && minor != MM_KMEM && minor != MM_NULL && minor != MM_ZERO) return EOPNOTSUPP;
    switch (cmd) {
    case FIONBIO:
        return 0;
    case FIOASYNC:
        return *static_cast<int32_t*>(data) == 0 ? 0 : EOPNOTSUPP;
    case TIOCGPGRP:
    case TIOCSPGRP:
        return ENOTTY;
    default:
        return EOPNOTSUPP;
    }
}

paddr_t mmmmap(dev_t dev, off_t offset, int) {
    if (dev_minor(dev) != MM_PHYS || offset < 0) return 0xffffffffu;
    // Beyond RAM lie device registers: only the superuser maps them.
    if (offset >= static_cast<off_t>(physmem) * PAGE_SIZE &&
        (curproc == nullptr || superuser_check(curproc->p_cred->pc_ucred, &curproc->p_acflag) != 0))
        return 0xffffffffu;
    return static_cast<paddr_t>(offset >> PAGE_SHIFT);
}
