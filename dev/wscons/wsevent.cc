// Event queues: the ring of events behind a keyboard or multiplexer device, its read and
// poll, and the wake-up after new events.
//
// Rules:
// - get and put change at IPL_TTY; a reader that finds the queue empty sleeps on it there.
// - The opener is signalled only while it is on the all-process list: it may have exited
//   while a child still holds the device open.
#include "arch/i386/intr.h"
#include "core/kern_sig.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/uio.h"
#include "dev/wscons/wseventvar.h"
#include "fs/vfs/vnode.h"
#include "sys/errno.h"
#include "sys/poll.h"

namespace {
constexpr uint32_t EVENT_SIZE = sizeof(wscons_event);
constexpr int WSEVENT_PRIORITY = 23 | 0x100;   // catching signals
}  // namespace

// May sleep.
void wsevent_init(wseventvar* ev) {
    assert_may_sleep();
    ev->get = ev->put = 0;
    ev->q = static_cast<wscons_event*>(malloc(WSEVENT_QSIZE * EVENT_SIZE, M_DEVBUF, M_ZERO));
}

void wsevent_fini(wseventvar* ev) {
    if (ev->q != nullptr) free(ev->q, M_DEVBUF);
    ev->q = nullptr;
}

// May sleep. Only whole events are moved: a request is rounded down to them.
int wsevent_read(wseventvar* ev, uio* uio, int flags) {
    if (uio->uio_resid < EVENT_SIZE) return EMSGSIZE;
    spl_guard s(IPL_TTY);
    while (wsevent_empty(ev)) {
        if (flags & IO_NDELAY) return EAGAIN;
        ev->wanted = 1;
        if (int error = timed_sleep(ev, WSEVENT_PRIORITY, "wsevent_read", 0, nullptr); error != 0)
            return error;
    }
    // The events from get to put, or to the end of the ring when put has wrapped below get.
    int want = static_cast<int>(uio->uio_resid / EVENT_SIZE);
    int cnt = ev->put < ev->get ? WSEVENT_QSIZE - ev->get : ev->put - ev->get;
    if (cnt > want) cnt = want;
    s.restore();
    int error = uio_move(&ev->q[ev->get], cnt * static_cast<int32_t>(EVENT_SIZE), uio);
    spl_guard s2(IPL_TTY);
    ev->get = (ev->get + cnt) % WSEVENT_QSIZE;
    if (error != 0 || ev->get != 0 || cnt == want || ev->put == 0) return error;
    want -= cnt;
    cnt = ev->put < want ? ev->put : want;
    s2.restore();
    error = uio_move(&ev->q[0], cnt * static_cast<int32_t>(EVENT_SIZE), uio);
    spl_guard s3(IPL_TTY);
    if (error == 0) ev->get = cnt;
    return error;
}

int wsevent_poll(wseventvar* ev, int events, proc* p) {
    spl_guard s(IPL_TTY);
    int revents = 0;
    if (events & (POLLIN | POLLRDNORM)) {
        if (!wsevent_empty(ev))
            revents |= events & (POLLIN | POLLRDNORM);
        else
            select_record(p, &ev->sel);
    }
    return revents;
}

void wsevent_wakeup(wseventvar* ev) {
    select_wakeup(&ev->sel);
    if (ev->wanted) {
        ev->wanted = 0;
        wakeup(ev);
    }
    if (!ev->async || ev->io == nullptr) return;
    for (proc* p = allproc.first; p != nullptr; p = proc_list::next(p)) {
        if (p == ev->io) {
            proc_signal(p, SIGIO, 1);
            return;
        }
    }
}
