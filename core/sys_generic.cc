// The generic descriptor calls: read and write (single, vector and positioned), ioctl,
// select and poll, and the select records of pollable objects.
//
// Rules:
// - Process context; every call holds a use of its file for as long as it works on it.
// - Small requests allocate nothing: up to 8 iovecs, ioctl parameters up to 128 bytes,
//   select sets up to 192 bytes and poll arrays up to 256 bytes live on the stack.
#include "core/select.h"

#include "arch/i386/intr.h"
#include "core/file.h"
#include "core/filedesc.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/signal.h"
#include "core/sleep.h"
#include "core/time.h"
#include "core/uio.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "sys/ioctl.h"
#include "sys/poll.h"

// Carries a process's descriptor calls to the slots of the open file behind them. Reads and writes
// look the file up, take a use and build a uio for the file's slot; the worker that runs the
// transfer also drops the use. An ioctl passes its parameter through a kernel buffer around the
// dispatch. select and poll share one loop that scans the files, then sleeps on `select_channel`.
// Objects that are not ready note the selector with select_record during the scan, and
// select_wakeup later wakes that process or makes it scan again.
int select_channel;
// Raised when an object with more than one selector becomes ready. select_wait compares a copy
// taken before its scan, so a change means the scan may be out of date.
uint32_t select_collisions;

namespace {

// The result is still a user address: it may go to the copy routines or into an iovec moved as
// UIO_USERSPACE, but must not be dereferenced here.
void* user_ptr(uint32_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

// Moves `total` bytes described by `iov` through the file's read or write slot.
int file_rw(proc* p, file* fp, iovec* iov, int32_t iovcnt, uint32_t total, off_t* offset,
            int flags, int rw, int32_t* retval) {
    uio auio{iov, iovcnt, *offset, total, UIO_USERSPACE, rw, p};
    int error = rw == UIO_READ ? fp->f_ops->fo_read(fp, offset, &auio, fp->f_cred, flags)
                               : fp->f_ops->fo_write(fp, offset, &auio, fp->f_cred, flags);
    // Bytes already moved are reported; the interruption shows on the next call.
    if (error != 0 && auio.uio_resid != total &&
        (error == ERESTART || error == EINTR || error == EAGAIN))
        error = 0;
    // EPIPE is not among the errors cleared above, so a write that moved some bytes before the
    // pipe broke still fails and raises the signal. By contrast, 60 of 100 bytes moved before
    // EINTR leave uio_resid at 40 and return success with 60.
    if (rw == UIO_WRITE && error == EPIPE) proc_signal(p, SIGPIPE, 1);
    *retval = static_cast<int32_t>(total - auio.uio_resid);
    return error;
}

// Consumes the use of `fp` that the caller took, on the EINVAL path too, so the caller must not
// drop it again. Lengths above 0x7fffffff are refused because the count goes back in a signed
// 32-bit value.
int file_do_rw(proc* p, file* fp, uint32_t buf, uint32_t nbyte, off_t* offset, int flags,
               int rw, int32_t* retval) {
    int error = EINVAL;
    if (nbyte <= 0x7fffffffu) {
        iovec aiov{user_ptr(buf), nbyte};
        error = file_rw(p, fp, &aiov, 1, nbyte, offset, flags, rw, retval);
    }
    file_unuse(fp, p);
    return error;
}

// Like file_do_rw, consumes the caller's use of `fp` on success and failure alike.
int file_do_rwv(proc* p, file* fp, uint32_t iovp, int32_t iovcnt, off_t* offset, int flags,
                int rw, int32_t* retval) {
    iovec small[UIO_SMALLIOV];
    iovec* iov = small;
    // As unsigned, a negative count becomes huge and fails the IOV_MAX test, which also bounds the
    // allocation below.
    uint32_t n = static_cast<uint32_t>(iovcnt);
    int error = 0;
    if (n == 0 || n > IOV_MAX) {
        error = EINVAL;
    } else {
        if (n > UIO_SMALLIOV) iov = static_cast<iovec*>(malloc(n * sizeof(iovec), M_IOV, 0));
        error = copy_from_user(user_ptr(iovp), iov, n * sizeof(iovec));
        uint32_t total = 0;
        for (uint32_t i = 0; error == 0 && i < n; ++i) {
            // Both signs are tested at each step, so the sum cannot wrap unnoticed: two values
            // below 2^31 add up to less than 2^32. For example, 0x7fffffff + 1 gives 0x80000000,
            // negative as int32_t, hence EINVAL.
            total += iov[i].iov_len;
            if (static_cast<int32_t>(iov[i].iov_len) < 0 || static_cast<int32_t>(total) < 0) error = EINVAL;
        }
        if (error == 0) error = file_rw(p, fp, iov, iovcnt, total, offset, flags, rw, retval);
        if (iov != small) free(iov, M_IOV);
    }
    file_unuse(fp, p);
    return error;
}

// The descriptor's file when it is open with `mode`, with a use taken; else null.
file* file_for(proc* p, int fd, int32_t mode) {
    file* fp = fd_getfile(p->p_fd, fd);
    if (fp == nullptr || !(fp->f_flag & mode)) return nullptr;
    file_use(fp);
    return fp;
}

// Positioned transfers need a file with a position of its own (not a FIFO), and an offset
// its file system accepts.
file* file_for_positioned(proc* p, int fd, int32_t mode, off_t offset, int* error) {
    // From here a use is held, and each failure below must drop it before returning null; the
    // caller then has just `*error` to return.
    file* fp = file_for(p, fd, mode);
    *error = fp == nullptr ? EBADF : 0;
    if (fp == nullptr) return nullptr;
    if (fp->f_type != DTYPE_VNODE || static_cast<vnode*>(fp->f_data)->v_type == VFIFO)
        *error = ESPIPE;
    else
        *error = VOP_SEEK(static_cast<vnode*>(fp->f_data), fp->f_offset, offset, fp->f_cred);
    if (*error != 0) {
        file_unuse(fp, p);
        return nullptr;
    }
    return fp;
}

}  // namespace

int file_do_read(proc* p, int, file* fp, uint32_t buf, uint32_t nbyte, off_t* offset, int flags,
                 int32_t* retval) {
    return file_do_rw(p, fp, buf, nbyte, offset, flags, UIO_READ, retval);
}
int file_do_write(proc* p, int, file* fp, uint32_t buf, uint32_t nbyte, off_t* offset, int flags,
                  int32_t* retval) {
    return file_do_rw(p, fp, buf, nbyte, offset, flags, UIO_WRITE, retval);
}
int file_do_readv(proc* p, int, file* fp, uint32_t iovp, int32_t iovcnt, off_t* offset, int flags,
                  int32_t* retval) {
    return file_do_rwv(p, fp, iovp, iovcnt, offset, flags, UIO_READ, retval);
}
int file_do_writev(proc* p, int, file* fp, uint32_t iovp, int32_t iovcnt, off_t* offset, int flags,
                   int32_t* retval) {
    return file_do_rwv(p, fp, iovp, iovcnt, offset, flags, UIO_WRITE, retval);
}

// Passing the file's own offset with FOF_UPDATE_OFFSET lets the transfer advance the position that
// all descriptors sharing this file see. sys_write, sys_readv and sys_writev do the same.
int sys_read(proc* p, const sys_read_args* uap, int32_t* retval) {
    file* fp = file_for(p, uap->fd, FREAD);
    if (fp == nullptr) return EBADF;
    return file_do_read(p, uap->fd, fp, uap->buf, uap->nbyte, &fp->f_offset, FOF_UPDATE_OFFSET, retval);
}

int sys_write(proc* p, const sys_read_args* uap, int32_t* retval) {
    file* fp = file_for(p, uap->fd, FWRITE);
    if (fp == nullptr) return EBADF;
    return file_do_write(p, uap->fd, fp, uap->buf, uap->nbyte, &fp->f_offset, FOF_UPDATE_OFFSET, retval);
}

int sys_readv(proc* p, const sys_readv_args* uap, int32_t* retval) {
    file* fp = file_for(p, uap->fd, FREAD);
    if (fp == nullptr) return EBADF;
    return file_do_readv(p, uap->fd, fp, uap->iovp, uap->iovcnt, &fp->f_offset, FOF_UPDATE_OFFSET, retval);
}

int sys_writev(proc* p, const sys_readv_args* uap, int32_t* retval) {
    file* fp = file_for(p, uap->fd, FWRITE);
    if (fp == nullptr) return EBADF;
    return file_do_writev(p, uap->fd, fp, uap->iovp, uap->iovcnt, &fp->f_offset, FOF_UPDATE_OFFSET, retval);
}

int sys_pread(proc* p, const sys_pread_args* uap, int32_t* retval) {
    int error;
    file* fp = file_for_positioned(p, uap->fd, FREAD, uap->offset, &error);
    if (fp == nullptr) return error;
    // The transfer works on a local copy and without FOF_UPDATE_OFFSET, so the file's shared
    // position stays where it was.
    off_t offset = uap->offset;
    return file_do_read(p, uap->fd, fp, uap->buf, uap->nbyte, &offset, 0, retval);
}

int sys_pwrite(proc* p, const sys_pread_args* uap, int32_t* retval) {
    int error;
    file* fp = file_for_positioned(p, uap->fd, FWRITE, uap->offset, &error);
    if (fp == nullptr) return error;
    off_t offset = uap->offset;
    return file_do_write(p, uap->fd, fp, uap->buf, uap->nbyte, &offset, 0, retval);
}

// ---- ioctl.

namespace {

// The generic commands of any file; everything else goes to the file's ioctl slot.
int ioctl_dispatch(file* fp, uint32_t com, uint8_t* data, proc* p) {
    int32_t value;
    // Reads four bytes whatever the command's size; sys_ioctl guarantees them by clearing at least
    // that much of its buffer. The copy also avoids reading the byte buffer through an int32_t
    // pointer.
    memcpy(&value, data, sizeof(value));
    switch (com) {
    case FIONBIO:
        if (value != 0)
            fp->f_flag |= FNONBLOCK;
        else
            fp->f_flag &= ~FNONBLOCK;
        return fp->f_ops->fo_ioctl(fp, FIONBIO, &value, p);
    case FIOASYNC:
        if (value != 0)
            fp->f_flag |= FASYNC;
        else
            fp->f_flag &= ~FASYNC;
        return fp->f_ops->fo_ioctl(fp, FIOASYNC, &value, p);
    case FIOSETOWN:
        return file_set_owner(fp, value, p);
    case FIOGETOWN: {
        int error = file_get_owner(fp, p, &value);
        memcpy(data, &value, sizeof(value));
        return error;
    }
    default:
        return fp->f_ops->fo_ioctl(fp, com, data, p);
    }
}

}  // namespace

int sys_ioctl(proc* p, const sys_ioctl_args* uap, int32_t*) {
    filedesc* fdp = p->p_fd;
    file* fp = fd_getfile(fdp, uap->fd);
    if (fp == nullptr) return EBADF;
    file_use(fp);
    uint32_t com = uap->com;
    int error = 0;
    if (!(fp->f_flag & (FREAD | FWRITE))) {
        error = EBADF;
    } else if (com == FIOCLEX || com == FIONCLEX) {
        // Close-on-exec belongs to the descriptor, not to the open file, so it is changed in the
        // descriptor table and the file's ioctl slot is not called.
        if (com == FIOCLEX)
            fdp->fd_ofileflags[uap->fd] |= UF_EXCLOSE;
        else
            fdp->fd_ofileflags[uap->fd] &= ~UF_EXCLOSE;
    } else if (ioc_len(com) > IOCPARM_MAX) {
        error = ENOTTY;
    } else {
        uint32_t size = ioc_len(com);
        alignas(8) uint8_t stkbuf[128];
        uint8_t* data = stkbuf;
        if (size > sizeof(stkbuf)) data = static_cast<uint8_t*>(malloc(size, M_IOCTLOPS, 0));
        // Clearing keeps stale stack or heap bytes from reaching the user when an IOC_OUT command
        // fills just part of its result. A size of 0 still clears the word that ioctl_dispatch
        // reads.
        memset(data, 0, sizeof(uint32_t) > size ? sizeof(uint32_t) : size);
        if (com & IOC_IN) {
            // With a size of 0 there is nothing to fetch: the argument word itself is the value,
            // as for IOC_VOID commands.
            if (size != 0)
                error = copy_from_user(user_ptr(uap->data), data, size);
            else
                memcpy(data, &uap->data, sizeof(uap->data));
        } else if (com & IOC_VOID) {
            memcpy(data, &uap->data, sizeof(uap->data));
        }
        if (error == 0) error = ioctl_dispatch(fp, com, data, p);
        if (error == 0 && (com & IOC_OUT) && size != 0) error = copy_to_user(data, user_ptr(uap->data), size);
        if (data != stkbuf) free(data, M_IOCTLOPS);
    }
    file_unuse(fp, p);
    // EPASSTHROUGH is how a slot says it does not know the command, as logioctl does by default;
    // it must not reach the user as an error number.
    if (error == EPASSTHROUGH) return ENOTTY;
    if (error == -1) {
        printf("sys_ioctl: _IO%s%s('%c', %lu, %lu) returned -1: pid=%d comm=%s\n",
               (com & IOC_IN) ? "W" : "", (com & IOC_OUT) ? "R" : "", static_cast<char>(ioc_group(com)),
               static_cast<unsigned long>(ioc_num(com)), static_cast<unsigned long>(ioc_len(com)),
               p->p_pid, p->p_comm);
        return ENOTTY;
    }
    return error;
}

// ---- select and poll.

namespace {

// A timeout as a deadline on the time of day; 0 or EINVAL.
int timeout_deadline(timeval* atv) {
    if (interval_timer_check(atv) != 0) return EINVAL;
    spl_guard s(IPL_CLOCK);
    *atv = timeval_add(*atv, time_of_day);
    return 0;
}

// Scans until `scan` finds something or fails, the deadline passes or a signal arrives. The
// decision to sleep is taken at the clock level against P_SELECT and the collision count.
template <class Scan>
int select_wait(proc* p, const timeval* deadline, Scan scan, int32_t* retval) {
    int error;
    for (;;) {
        // The count and the flag must be set up before the scan. A wakeup that arrives during it
        // clears P_SELECT or raises the count, and the test below then rescans instead of sleeping
        // through the event.
        uint32_t ncoll = select_collisions;
        p->p_flag |= P_SELECT;
        error = scan(retval);
        if (error != 0 || *retval != 0) break;
        int timo = 0;
        // Leaving at 0 matters twice: an expired or zero timeout ends after one scan, and a 0
        // passed to timed_sleep would mean no timeout at all. Without a deadline, `timo` stays 0
        // for exactly that reason.
        if (deadline != nullptr && (timo = timeval_to_ticks(deadline)) <= 0) break;
        spl_guard s(IPL_CLOCK);
        if (!(p->p_flag & P_SELECT) || ncoll != select_collisions) continue;   // raced: rescan
        p->p_flag &= ~P_SELECT;
        error = timed_sleep(&select_channel, PSOCK | PCATCH, "select", timo, nullptr);
        if (error != 0) break;
    }
    p->p_flag &= ~P_SELECT;
    // The call is not restarted after a signal, since a restart would count the relative timeout
    // from the beginning again. EAGAIN is the sleep timing out, which is success with a count of
    // 0.
    if (error == ERESTART) error = EINTR;
    if (error == EAGAIN) error = 0;
    return error;
}

// Indexed by set: read, write, exceptional. A hang-up or error makes a descriptor both readable
// and writable, so a selector does not sleep on a dead one.
constexpr int select_events[3] = {
    POLLRDNORM | POLLHUP | POLLERR, POLLWRNORM | POLLHUP | POLLERR, POLLRDBAND,
};
static_assert(select_events[0] == 0x58 && select_events[1] == 0x1c && select_events[2] == 0x80);

// `in` and `out` each hold three sets of `ni` words back to back. The count is per set, so a
// descriptor ready for both reading and writing adds 2. One closed descriptor fails the whole
// call, unlike in poll_scan.
int select_scan(proc* p, const uint32_t* in, uint32_t* out, uint32_t ni, int nd, int32_t* retval) {
    filedesc* fdp = p->p_fd;
    int n = 0;
    for (int msk = 0; msk < 3; ++msk) {
        const uint32_t* ibits = in + msk * ni;
        uint32_t* obits = out + msk * ni;
        for (uint32_t i = 0; i < ni; ++i) {
            for (uint32_t bits = ibits[i]; bits != 0; bits &= bits - 1) {
                // Bits are taken lowest first: with 32-bit words, bit 3 of word 1 is descriptor
                // 35. Once one reaches `nd`, the rest of the word is beyond it too.
                int fd = static_cast<int>(i * NFDBITS) + __builtin_ctz(bits);
                if (fd >= nd) break;
                file* fp = fd_getfile(fdp, fd);
                if (fp == nullptr) return EBADF;
                file_use(fp);
                if (fp->f_ops->fo_poll(fp, select_events[msk], p) != 0) {
                    obits[i] |= 1u << (fd % NFDBITS);
                    ++n;
                }
                file_unuse(fp, p);
            }
        }
    }
    *retval = n;
    return 0;
}

int poll_scan(proc* p, pollfd* fds, uint32_t nfds, int32_t* retval) {
    filedesc* fdp = p->p_fd;
    int n = 0;
    for (uint32_t i = 0; i < nfds; ++i) {
        pollfd& pf = fds[i];
        if (pf.fd < 0) {
            pf.revents = 0;
            continue;
        }
        file* fp = fd_getfile(fdp, pf.fd);
        if (fp == nullptr) {
            // A closed descriptor counts as a result, so poll returns at once and reports it in
            // its own entry.
            pf.revents = POLLNVAL;
            ++n;
            continue;
        }
        file_use(fp);
        // Errors and hang-ups are reported even when the caller did not ask for them.
        pf.revents = static_cast<uint16_t>(fp->f_ops->fo_poll(fp, pf.events | POLLERR | POLLHUP, p));
        if (pf.revents != 0) ++n;
        file_unuse(fp, p);
    }
    *retval = n;
    return 0;
}

}  // namespace

int sys_select(proc* p, const sys_select_args* uap, int32_t* retval) {
    int nd = uap->nd;
    if (nd < 0) return EINVAL;
    if (nd > p->p_fd->fd_nfiles) nd = p->p_fd->fd_nfiles;
    // Rounds up to whole words: 40 descriptors need (40 + 31) / 32 = 2 words, 8 bytes a set and 48
    // for the three input and three output sets. With `nd` 0 nothing is copied and the call is a
    // plain timed sleep.
    uint32_t ni = (static_cast<uint32_t>(nd) + NFDBITS - 1) / NFDBITS;
    uint32_t set_bytes = ni * sizeof(uint32_t);
    alignas(4) uint32_t smallbits[192 / sizeof(uint32_t)];
    uint32_t* bits = smallbits;
    if (6 * set_bytes > sizeof(smallbits)) bits = static_cast<uint32_t*>(malloc(6 * set_bytes, M_TEMP, 0));
    undo release([&] { if (bits != smallbits) free(bits, M_TEMP); });
    memset(bits, 0, 6 * set_bytes);
    uint32_t* in = bits;
    uint32_t* out = bits + 3 * ni;
    const uint32_t sets[3] = {uap->in, uap->ou, uap->ex};
    for (int i = 0; i < 3; ++i)
        if (sets[i] != 0 && set_bytes != 0)
            if (int error = copy_from_user(user_ptr(sets[i]), in + i * ni, set_bytes); error != 0) return error;
    timeval atv;
    if (uap->tv != 0) {
        if (int error = copy_from_user(user_ptr(uap->tv), &atv, sizeof(atv)); error != 0) return error;
        if (int error = timeout_deadline(&atv); error != 0) return error;
    }
    int error = select_wait(p, uap->tv != 0 ? &atv : nullptr, [&](int32_t* rv) {
        memset(out, 0, 3 * set_bytes);
        return select_scan(p, in, out, ni, nd, rv);
    }, retval);
    // A timeout also comes here and writes back empty sets; after an error such as EINTR the
    // user's sets are left as they were.
    for (int i = 0; error == 0 && i < 3; ++i)
        if (sets[i] != 0 && set_bytes != 0) error = copy_to_user(out + i * ni, user_ptr(sets[i]), set_bytes);
    return error;
}

int sys_poll(proc* p, const sys_poll_args* uap, int32_t* retval) {
    uint32_t nfds = uap->nfds;
    if (nfds > static_cast<uint32_t>(p->p_fd->fd_nfiles)) nfds = static_cast<uint32_t>(p->p_fd->fd_nfiles);
    uint32_t bytes = nfds * sizeof(pollfd);
    alignas(4) pollfd smallfds[256 / sizeof(pollfd)];
    pollfd* fds = smallfds;
    if (bytes > sizeof(smallfds)) fds = static_cast<pollfd*>(malloc(bytes, M_TEMP, 0));
    undo release([&] { if (fds != smallfds) free(fds, M_TEMP); });
    if (int error = copy_from_user(user_ptr(uap->fds), fds, bytes); error != 0) return error;
    timeval atv;
    bool timed = uap->timeout != -1;
    if (timed) {
        // Milliseconds to seconds and microseconds: 1500 becomes 1 s and 500000 us. The value -1
        // was kept out above and waits without a deadline.
        atv = timeval{uap->timeout / 1000, (uap->timeout % 1000) * 1000};
        if (int error = timeout_deadline(&atv); error != 0) return error;
    }
    int error = select_wait(p, timed ? &atv : nullptr, [&](int32_t* rv) {
        return poll_scan(p, fds, nfds, rv);
    }, retval);
    if (error == 0) error = copy_to_user(fds, user_ptr(uap->fds), bytes);
    return error;
}

// An object remembers one selector. If that one is still asleep in select, a second is not stored
// but marked as a collision, and select_wakeup then wakes everyone on the channel. A recorded
// process that is gone or no longer waiting there is simply replaced.
void select_record(proc* selector, select_info* sip) {
    if (sip->sel_pid == selector->p_pid) return;
    proc* p;
    if (sip->sel_pid != 0 && (p = proc_find(sip->sel_pid)) != nullptr && p->p_wchan == &select_channel) {
        sip->sel_flags |= SI_COLL;
        return;
    }
    sip->sel_flags &= ~SI_COLL;
    sip->sel_pid = selector->p_pid;
}

void select_wakeup(select_info* sip) {
    if (sip->sel_pid == 0) return;
    if (sip->sel_flags & SI_COLL) {
        ++select_collisions;
        sip->sel_flags &= ~SI_COLL;
        wakeup(&select_channel);
    }
    proc* p = proc_find(sip->sel_pid);
    // A record serves one wakeup; a process that still finds nothing ready records itself again in
    // its next scan.
    sip->sel_pid = 0;
    if (p == nullptr) return;
    spl_guard s(IPL_CLOCK);
    // A process on the channel but not in SSLEEP is just taken off the queue: its wait is over,
    // yet it is not made to run. One not on the channel may be between its scan and its sleep, and
    // clearing P_SELECT sends it back to scan.
    if (p->p_wchan == &select_channel) {
        if (p->p_stat == SSLEEP)
            setrunnable(p);
        else
            sleep_queue_remove(p);
    } else {
        p->p_flag &= ~P_SELECT;
    }
}

// Poll routine for devices that are always ready. POLLRDBAND is masked out, so select's
// exceptional set does not report them.
int seltrue(dev_t, int events, proc*) {
    return events & (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM);
}
