// The log device: the message buffer read as a stream.
//
// Rules:
// - The buffer's indexes are read and changed at the clock level, the level the printf
//   family writes at, so a read never sees a half-advanced index; the copy to the reader
//   runs at the caller's level.
// - One opener at a time. Reading consumes the buffer for every other reader of it.
#include "core/subr_log.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/select.h"
#include "core/sigio_owner.h"
#include "core/signal.h"
#include "core/sleep.h"
#include "core/uio.h"
#include "fs/vfs/vnode.h"
#include "sys/ioctl.h"
#include "sys/poll.h"

int log_open;
int log_owner;
int log_state;

namespace {
select_info log_select;
sigio_setter log_setter;                   // who named log_owner

// Unread bytes, at the clock level.
int32_t log_unread(const msgbuf* mb) {
    int32_t n = mb->msg_bufx - mb->msg_bufr;
    return n < 0 ? n + mb->msg_bufs : n;
}
}  // namespace

int logopen(dev_t, int, int, proc* p) {
    if (log_open) return EBUSY;
    log_open = 1;
    log_owner = p->p_pid;
    sigio_setter_record(&log_setter, p);
    if (msgbuf_ptr == nullptr || msgbuf_ptr->msg_magic != MSGBUF_MAGIC) {
        msgbuf_enabled = 0;
        return ENXIO;
    }
    return 0;
}

int logclose(dev_t, int, int, proc*) {
    log_open = 0;
    log_state = 0;
    return 0;
}

int logread(dev_t, uio* uio, int flags) {
    msgbuf* mb = msgbuf_ptr;
    if (mb == nullptr || mb->msg_magic != MSGBUF_MAGIC) return ENXIO;
    uint32_t s = spl_raise(IPL_CLOCK);
    while (mb->msg_bufr == mb->msg_bufx) {
        if (flags & IO_NDELAY) {
            spl_restore(s);
            return EWOULDBLOCK;
        }
        log_state |= LOG_RDWAIT;
        int error = timed_sleep(mb, (PZERO + 1) | PCATCH, "klog", 0, nullptr);
        if (error != 0) {
            spl_restore(s);
            return error;
        }
    }
    spl_restore(s);
    log_state &= ~LOG_RDWAIT;

    while (uio->uio_resid > 0) {
        // Indexes from a buffer a previous boot left: keep the read index inside the text.
        int32_t r = mb->msg_bufr;
        if (r < 0 || r >= mb->msg_bufs) r = mb->msg_bufr = 0;
        int32_t x = mb->msg_bufx;
        int32_t n = x >= r ? x - r : mb->msg_bufs - r;
        if (static_cast<uint32_t>(n) > uio->uio_resid) n = static_cast<int32_t>(uio->uio_resid);
        if (n <= 0) break;
        int error = uio_move(mb->msg_bufc + r, n, uio);
        if (error != 0) return error;
        r += n;
        if (r < 0 || r >= mb->msg_bufs) r = 0;
        mb->msg_bufr = r;
    }
    return 0;
}

int logpoll(dev_t, int events, proc* p) {
    int revents = 0;
    spl_guard s(IPL_CLOCK);
    if (events & (POLLIN | POLLRDNORM)) {
        msgbuf* mb = msgbuf_ptr;
        if (mb != nullptr && mb->msg_bufr != mb->msg_bufx)
            revents |= events & (POLLIN | POLLRDNORM);
        else
            select_record(p, &log_select);
    }
    return revents;
}

void log_wakeup() {
    if (!log_open) return;
    select_wakeup(&log_select);
    if (log_state & LOG_ASYNC) sigio_signal(log_owner, log_setter, SIGIO);
    if (log_state & LOG_RDWAIT) {
        wakeup(msgbuf_ptr);
        log_state &= ~LOG_RDWAIT;
    }
}

int logioctl(dev_t, uint32_t cmd, void* data, int, proc* p) {
    int* arg = static_cast<int*>(data);
    switch (cmd) {
    case FIONREAD: {
        spl_guard s(IPL_CLOCK);
        *arg = msgbuf_ptr != nullptr ? log_unread(msgbuf_ptr) : 0;
        return 0;
    }
    case FIOASYNC:
        if (*arg) log_state |= LOG_ASYNC;
        else log_state &= ~LOG_ASYNC;
        return 0;
    case FIONBIO:
        return 0;
    case TIOCSPGRP:
        // The owner is checked like any descriptor's: one the caller may signal.
        if (int error = sigio_owner_accept(p, *arg, &log_setter)) return error;
        log_owner = *arg;
        return 0;
    case TIOCGPGRP:
        *arg = log_owner;
        return 0;
    default:
        return EPASSTHROUGH;
    }
}
