// Input multiplexers: the table of multiplexers made on demand, the child lists with their
// open and display links, the multiplexer's ioctls and its device entries (major 65).
//
// Rules:
// - Process context; the lists change with nothing else running that walks them (one
//   processor), event queues at IPL_TTY.
// - No multiplexer is its own ancestor: wsmux_add_mux checks the parent chain first.
#include "dev/wscons/wsmuxvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/file.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/time.h"
#include "dev/wscons/wskbdvar.h"
#include "sys/errno.h"
#include "sys/poll.h"
#include "sys/ttycom.h"

// Joins input sources into trees whose members all feed the queue of one reader and share one
// display. Opening a multiplexer hands its queue to each child, and a child that is itself a
// multiplexer passes it on; closing, display changes and unhandled ioctls travel down the same way
// through the operations table. The links me_parent, me_evp and me_dispdv hold this state, so
// attaching and detaching must keep them in step with the child lists. Device entries find their
// multiplexer by minor number, creating it on first use.
wsmux_softc** mux_table;
int mux_count;
cfdriver wsmux_cd = {nullptr, "wsmux", DV_DULL, 0};

namespace {

using child_list = tailq_head<wsevsrc, &wsevsrc::me_next>;

// The cast holds only while sc_base is the first member of wsmux_softc.
wsmux_softc* mux_of(wsevsrc* me) { return reinterpret_cast<wsmux_softc*>(me); }

// Results are ignored, so a child that refuses to open does not keep the others from being read.
void do_open(wsmux_softc* sc, wseventvar* evp) {
    sc->sc_base.me_evp = evp;
    for (wsevsrc* me = sc->sc_cld.first; me != nullptr; me = child_list::next(me))
        (void)me->me_ops->src_open(me, evp);
}

// Clears the queue links of the children only; both callers clear the multiplexer's own
// afterwards.
void do_close(wsmux_softc* sc) {
    for (wsevsrc* me = sc->sc_cld.first; me != nullptr; me = child_list::next(me)) {
        (void)me->me_ops->src_close(me);
        me->me_evp = nullptr;
    }
}

int wsmux_mux_open(wsevsrc* me, wseventvar* evp) {
    auto* sc = reinterpret_cast<wsmux_softc*>(me);
    // A multiplexer feeds one queue at a time, whether its own reader's or a parent's.
    if (sc->sc_base.me_evp != nullptr) return EBUSY;
    do_open(sc, evp);
    return 0;
}

int wsmux_mux_close(wsevsrc* me) {
    auto* sc = reinterpret_cast<wsmux_softc*>(me);
    do_close(sc);
    sc->sc_base.me_evp = nullptr;
    return 0;
}

// A multiplexer as the child of another: it takes the parent's display.
int wsmux_evsrc_set_display(wsevsrc* me, wsmux_softc* parent) {
    wsmux_softc* sc = mux_of(me);
    device* displaydv = parent != nullptr ? parent->sc_base.me_dispdv : nullptr;
    // Only a change passes: dropping a display needs one to be set, and taking one needs none to
    // be set.
    if (displaydv == nullptr && sc->sc_base.me_dispdv == nullptr) return ENXIO;
    if (displaydv != nullptr && sc->sc_base.me_dispdv != nullptr) return EBUSY;
    return wsmux_set_display(sc, displaydv);
}

int inject(wseventvar* evar, const wscons_event* in) {
    if (evar == nullptr) return 0;         // nobody reads: dropped
    // Keeps the level raised until return, so the slot is filled and put is advanced without
    // terminal-level interrupts touching the queue in between.
    spl_guard s(IPL_TTY);
    if (wsevent_full(evar)) return ENOSPC;
    wscons_event* ev = &evar->q[evar->put];
    ev->type = in->type;
    ev->value = in->value;
    timeval tv;
    clock_microtime(&tv);
    ev->time_sec = tv.tv_sec;
    ev->time_nsec = tv.tv_usec * 1000;
    // The slot is complete before put moves on; after the last slot, WSEVENT_QSIZE - 1, it returns
    // to 0.
    evar->put = (evar->put + 1) % WSEVENT_QSIZE;
    wsevent_wakeup(evar);
    return 0;
}

// The control bit is masked off, so a control node and its plain node reach the same multiplexer.
wsmux_softc* mux_of_dev(dev_t dev) { return wsmux_getmux(static_cast<int>(dev_minor(dev) & WSMUX_NUMMASK)); }
bool is_ctl(dev_t dev) { return (dev_minor(dev) & WSMUX_CTLDEV) != 0; }

}  // namespace

// Lets a parent drive a nested multiplexer through the same calls as any other source.
constinit const event_source_ops wsmux_srcops = {
    .type = WSMUX_MUX,
    .src_open = wsmux_mux_open,
    .src_close = wsmux_mux_close,
    .src_ioctl = wsmux_do_ioctl,
    .src_display_ioctl = wsmux_do_displayioctl,
    .src_set_display = wsmux_evsrc_set_display,
};

void wsmux_pseudo_attach(int) {}

wsmux_softc* wsmux_getmux(int n) {
    n &= WSMUX_NUMMASK;
    if (n >= mux_count) {
        // The table is indexed by number, so it needs n + 1 slots: number 5 needs six.
        uint32_t size = static_cast<uint32_t>(n + 1) * sizeof(wsmux_softc*);
        auto* table = static_cast<wsmux_softc**>(mux_table != nullptr
                                                      ? realloc(mux_table, size, M_DEVBUF, M_NOWAIT)
                                                      : malloc(size, M_DEVBUF, M_NOWAIT));
        if (table == nullptr) {
            printf("wsmux_getmux: no memory for mux %d\n", n);
            return nullptr;
        }
        // Grown slots hold no valid pointers yet. Going from 2 slots to number 5 clears slots 2 to
        // 5; the old ones keep their multiplexers.
        for (int i = mux_count; i <= n; i++) table[i] = nullptr;
        mux_table = table;
        mux_count = n + 1;
    }
    // A failed creation leaves the slot null, so the next call tries again.
    if (mux_table[n] == nullptr) mux_table[n] = wsmux_create("wsmux", n);
    return mux_table[n];
}

wsmux_softc* wsmux_create(const char* name, int unit) {
    // Zeroed memory means no parent, no queue and no display, the state wsmux_add_mux and
    // wsmuxopen test for.
    auto* sc = static_cast<wsmux_softc*>(malloc(sizeof(wsmux_softc), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (sc == nullptr) {
        printf("wsmux: attach out of memory\n");
        return nullptr;
    }
    sc->sc_cld.init();
    snprintf(sc->sc_base.me_dv.dev_name, sizeof sc->sc_base.me_dv.dev_name, "%s%d", name, unit);
    sc->sc_base.me_dv.dev_unit = unit;
    sc->sc_base.me_ops = &wsmux_srcops;
    return sc;
}

// Links the child first, then gives it whatever the multiplexer already has, a display and an open
// queue. An error left at the end unlinks it again, so the caller sees it either attached or
// without a parent.
int wsmux_attach_sc(wsmux_softc* sc, wsevsrc* me) {
    if (sc == nullptr) return EINVAL;
    me->me_parent = sc;
    sc->sc_cld.insert_tail(me);
    int error = 0;
    if (sc->sc_base.me_dispdv != nullptr && me->me_ops->src_set_display != nullptr) {
        error = me->me_ops->src_set_display(me, sc);
        if (error == EBUSY) error = 0;     // the console keyboard has its display already
    }
    if (sc->sc_base.me_evp != nullptr) error = me->me_ops->src_open(me, sc->sc_base.me_evp);
    if (error != 0) {
        sc->sc_cld.remove(me);
        me->me_parent = nullptr;
    }
    return error;
}

void wsmux_detach_sc(wsevsrc* me) {
    wsmux_softc* sc = me->me_parent;
    if (sc == nullptr) return;
    // Done while the child is still linked. For a nested multiplexer this takes the display from
    // its whole subtree.
    if (sc->sc_base.me_dispdv != nullptr && me->me_ops->src_set_display != nullptr)
        (void)me->me_ops->src_set_display(me, nullptr);
    // A source that leaves never keeps writing into its old parent's queue, which goes away
    // with the parent's reader.
    if (me->me_evp != nullptr && me->me_evp == sc->sc_base.me_evp) {
        (void)me->me_ops->src_close(me);
        me->me_evp = nullptr;
    }
    sc->sc_cld.remove(me);
    me->me_parent = nullptr;
}

int wsmux_add_mux(int unit, wsmux_softc* muxsc) {
    // The number comes from a user: compared unsigned, a negative one or one past the last
    // multiplexer names none (wsmux_getmux would fold it onto another).
    if (static_cast<uint32_t>(unit) > WSMUX_NUMMASK) return ENXIO;
    wsmux_softc* sc = wsmux_getmux(unit);
    if (sc == nullptr) return ENXIO;
    // A multiplexer has one parent at most, and one being read cannot be taken from its reader.
    if (sc->sc_base.me_parent != nullptr || sc->sc_base.me_evp != nullptr) return EBUSY;
    // The walk starts at muxsc itself, so adding a multiplexer to itself fails too. With 1 inside
    // 0, adding 0 to 1 visits 1, then 0, and is refused.
    for (wsmux_softc* m = muxsc; m != nullptr; m = m->sc_base.me_parent)
        if (m == sc) return EINVAL;
    return wsmux_attach_sc(muxsc, &sc->sc_base);
}

int wsmux_set_display(wsmux_softc* sc, device* displaydv) {
    device* odisplaydv = sc->sc_base.me_dispdv;
    // Set before the children are called, because a nested multiplexer reads its new display from
    // the parent's me_dispdv.
    sc->sc_base.me_dispdv = displaydv;
    if (displaydv != nullptr) printf("%s: connecting to %s\n", sc->sc_base.me_dv.dev_name, displaydv->dev_name);
    bool ok = false;
    int error = 0;
    for (wsevsrc* me = sc->sc_cld.first; me != nullptr; me = child_list::next(me)) {
        if (me->me_ops->src_set_display == nullptr) continue;
        error = me->me_ops->src_set_display(me, displaydv != nullptr ? sc : nullptr);
        if (error == 0) ok = true;
    }
    if (displaydv == nullptr && odisplaydv != nullptr)
        printf("%s: disconnecting from %s\n", sc->sc_base.me_dv.dev_name, odisplaydv->dev_name);
    // One child that accepts is enough for success. If none does, the last child's error is
    // returned; with no children the result is 0.
    return ok ? 0 : error;
}

// Answers the multiplexer's own commands and a few file and terminal ones here; any other command
// goes to every child, each working on the same data buffer.
int wsmux_do_ioctl(wsevsrc* me0, uint32_t cmd, void* data, int flags, proc* p) {
    wsmux_softc* sc = mux_of(me0);
    wseventvar* evar = sc->sc_base.me_evp;
    switch (cmd) {
    case MUX_INJECT_EVENT:
        return inject(evar, static_cast<const wscons_event*>(data));
    case MUX_ADD_DEVICE: {
        auto* d = static_cast<const wsmux_device*>(data);
        switch (d->type) {
        case WSMUX_KBD: return wskbd_add_mux(d->idx, sc);
        case WSMUX_MUX: return wsmux_add_mux(d->idx, sc);
        default: return EINVAL;
        }
    }
    case MUX_REMOVE_DEVICE: {
        auto* d = static_cast<const wsmux_device*>(data);
        for (wsevsrc* me = sc->sc_cld.first; me != nullptr; me = child_list::next(me)) {
            if (me->me_ops->type == d->type && me->me_dv.dev_unit == d->idx) {
                // Returning at once matters: the child has left the list, so its link can no
                // longer be followed.
                wsmux_detach_sc(me);
                return 0;
            }
        }
        return EINVAL;
    }
    case MUX_LIST_DEVICES: {
        auto* l = static_cast<wsmux_device_list*>(data);
        int n = 0;
        // Stops when the caller's array is full; children past WSMUX_MAXDEV are left out and not
        // counted.
        for (wsevsrc* me = sc->sc_cld.first; me != nullptr && n < WSMUX_MAXDEV; me = child_list::next(me)) {
            l->devices[n].type = me->me_ops->type;
            l->devices[n].idx = me->me_dv.dev_unit;
            n++;
        }
        l->ndevices = n;
        return 0;
    }
    case FILE_SET_ASYNC:
        if (evar == nullptr) return EINVAL;
        evar->async = *static_cast<const int*>(data) != 0;
        return 0;
    case TTY_SET_FOREGROUND: {
        if (evar == nullptr) return EINVAL;
        // Changes nothing: it succeeds only when the group given is already that of the process
        // that opened the queue.
        if (evar->io == nullptr || *static_cast<const int*>(data) != evar->io->p_pgrp->pg_id) return EPERM;
        return 0;
    }
    case FILE_SET_NONBLOCKING:
        return 0;
    default:
        break;
    }
    // Commands reach the children only while the multiplexer has a reader or a display.
    if (evar == nullptr && sc->sc_base.me_dispdv == nullptr) return EACCES;
    bool ok = false;
    int error = EINVAL;                    // no child to answer
    for (wsevsrc* me = sc->sc_cld.first; me != nullptr; me = child_list::next(me)) {
        error = me->me_ops->src_ioctl(me, cmd, data, flags, p);
        if (error == 0) ok = true;
    }
    return ok ? 0 : error;
}

int wsmux_do_displayioctl(wsevsrc* me0, uint32_t cmd, void* data, int flags, proc* p) {
    wsmux_softc* sc = mux_of(me0);
    bool ok = false;
    // Stays the answer when no child takes display ioctls, so the caller can tell an unhandled
    // command from a failed one.
    int error = EPASSTHROUGH;
    for (wsevsrc* me = sc->sc_cld.first; me != nullptr; me = child_list::next(me)) {
        if (me->me_ops->src_display_ioctl == nullptr) continue;
        error = me->me_ops->src_display_ioctl(me, cmd, data, flags, p);
        if (error == 0) ok = true;
    }
    return ok ? 0 : error;
}

// ---- Character major 65. May sleep.

int wsmuxopen(dev_t dev, int flags, int, proc* p) {
    wsmux_softc* sc = mux_of_dev(dev);
    if (sc == nullptr) return ENXIO;
    if (is_ctl(dev)) return (flags & FREAD) ? EINVAL : 0;
    if (!(flags & FREAD)) return 0;        // writers only issue ioctls
    // The reader takes the multiplexer over from its parent.
    if (sc->sc_base.me_parent != nullptr) wsmux_detach_sc(&sc->sc_base);
    // Tested after the detach, which closes a queue lent by the parent; what is left here is
    // another reader's.
    if (sc->sc_base.me_evp != nullptr) return EBUSY;
    wseventvar* evar = &sc->sc_base.me_evar;
    wsevent_init(evar);
    evar->io = p;
    do_open(sc, evar);
    return 0;
}

int wsmuxclose(dev_t dev, int flags, int, proc*) {
    wsmux_softc* sc = mux_of_dev(dev);
    if (sc == nullptr || is_ctl(dev) || !(flags & FREAD)) return 0;
    // The children let go of the queue before wsevent_fini ends it.
    do_close(sc);
    sc->sc_base.me_evp = nullptr;
    wsevent_fini(&sc->sc_base.me_evar);
    return 0;
}

int wsmuxread(dev_t dev, uio* uio, int flags) {
    wsmux_softc* sc = mux_of_dev(dev);
    // Without a reader's open there is no queue to read from.
    if (sc == nullptr || is_ctl(dev) || sc->sc_base.me_evp == nullptr) return EINVAL;
    return wsevent_read(sc->sc_base.me_evp, uio, flags);
}

int wsmuxioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p) {
    wsmux_softc* sc = mux_of_dev(dev);
    if (sc == nullptr) return ENXIO;
    return wsmux_do_ioctl(&sc->sc_base, cmd, data, flags, p);
}

int wsmuxpoll(dev_t dev, int events, proc* p) {
    wsmux_softc* sc = mux_of_dev(dev);
    if (sc == nullptr || is_ctl(dev)) return POLLERR;
    if (sc->sc_base.me_evp == nullptr) return POLLERR;
    return wsevent_poll(sc->sc_base.me_evp, events, p);
}
