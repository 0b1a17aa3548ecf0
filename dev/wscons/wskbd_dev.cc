// The keyboard device (character major 48): event-mode opens, reads and polls, the keyboard
// ioctls (bell, key repeat, keymaps, layouts), the event-source operations used by the
// multiplexers, and detach.
//
// Rules:
// - Every count and index from a user program is compared as unsigned before use.
// - Process context, except where noted.
#include "arch/i386/intr.h"
#include "arch/i386/user_access.h"
#include "core/cred.h"
#include "core/file.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "dev/wscons/wsdisplayvar.h"
#include "dev/wscons/wskbdvar.h"
#include "fs/vfs/vnode.h"
#include "sys/errno.h"
#include "sys/ttycom.h"

namespace {
// Gives user programs the keyboard as a device and lets multiplexers drive it through the same
// code. A reading open or a multiplexer installs an event queue and stops translation, so
// wskbd_input fills that queue; closing removes the queue and returns the keys to the terminal.
// Reads and ioctls hold a reference count, which wskbd_detach drives below zero to wait for them
// before it frees the map and record. Ioctls try the queue commands first, then the keyboard
// settings, and pass the rest to the driver.
constexpr int WSKBD_CHAR_MAJOR = 48;

// Null for a unit past the table as well as for an empty slot, so callers need just one test.
wskbd_softc* wskbd_unit(dev_t dev) {
    uint32_t unit = dev_minor(dev);
    if (unit >= static_cast<uint32_t>(wskbd_cd.cd_ndevs)) return nullptr;
    return reinterpret_cast<wskbd_softc*>(wskbd_cd.cd_devs[unit]);
}

// A keyboard linked to a display is already running for its terminal, so neither opening nor
// closing the event device touches the driver then.
int wskbd_enable(wskbd_softc* sc, int on) {
    if (sc->sc_base.me_dispdv != nullptr) return 0;
    return sc->sc_accessops->enable(sc->sc_accesscookie, on);
}

// The queue and mode are set before the hardware is enabled, so the first key already goes to the
// queue. If enabling fails both are put back and the terminal gets its keys again.
int wskbd_do_open(wskbd_softc* sc, wseventvar* evp) {
    sc->sc_base.me_evp = evp;
    sc->sc_translating = 0;
    int error = wskbd_enable(sc, 1);
    if (error != 0) {
        sc->sc_base.me_evp = nullptr;
        sc->sc_translating = 1;
    }
    return error;
}

// Fields whose `which` bit is set, from `src` into `dst`.
void set_bell(wskbd_bell_data* dst, const wskbd_bell_data* src) {
    if (src->which & WSKBD_BELL_DOPITCH) dst->pitch = src->pitch;
    if (src->which & WSKBD_BELL_DOPERIOD) dst->period = src->period;
    if (src->which & WSKBD_BELL_DOVOLUME) dst->volume = src->volume;
    // Fields not selected keep their old values, so the result is complete and is marked as such;
    // a driver given it applies all three.
    dst->which = WSKBD_BELL_DOALL;
}
void set_repeat(wskbd_keyrepeat_data* dst, const wskbd_keyrepeat_data* src) {
    if (src->which & WSKBD_KEYREPEAT_DODEL1) dst->del1 = src->del1;
    if (src->which & WSKBD_KEYREPEAT_DODELN) dst->delN = src->delN;
    dst->which = WSKBD_KEYREPEAT_DOALL;
}

// Replaces the keymap in one step at the terminal level, so that a key arriving meanwhile is
// translated through the old map or the new one, never through freed memory.
void install_keymap(wskbd_softc* sc, wscons_keymap* map, int maplen) {
    uint32_t s = spl_raise(IPL_TTY);
    wscons_keymap* old = sc->sc_map;
    sc->sc_map = map;
    sc->sc_maplen = maplen;
    spl_restore(s);
    // Freed after the level is restored: nothing can reach the old map once the pointer has
    // changed. It is null after a map of length zero was installed.
    if (old != nullptr) free(old, M_TEMP);
}

// The end of a reference taken around a read or an ioctl: a detach in the meantime is waiting.
void wskbd_unref(wskbd_softc* sc) {
    if (--sc->sc_refcnt < 0) wakeup(sc);
}
}  // namespace

int wskbd_mux_open(wsevsrc* me, wseventvar* evp) {
    auto* sc = reinterpret_cast<wskbd_softc*>(me);
    if (sc->sc_dying) return EIO;
    // One queue at a time: a keyboard opened directly or through another multiplexer is refused.
    if (sc->sc_base.me_evp != nullptr) return EBUSY;
    return wskbd_do_open(sc, evp);
}

int wskbd_mux_close(wsevsrc* me) {
    auto* sc = reinterpret_cast<wskbd_softc*>(me);
    // Only the link is dropped. The queue was handed in by the opener, so unlike wskbdclose this
    // does not free it.
    sc->sc_base.me_evp = nullptr;
    sc->sc_translating = 1;
    (void)wskbd_enable(sc, 0);
    return 0;
}

// Links the keyboard to the multiplexer's display, or unlinks it when there is none. The same
// display again is no change, and moving straight from one display to another is refused: it must
// be unlinked first.
int wskbd_set_display(wsevsrc* me, wsmux_softc* mux) {
    auto* sc = reinterpret_cast<wskbd_softc*>(me);
    device* displaydv = mux != nullptr ? mux->sc_base.me_dispdv : nullptr;
    device* odisplay = sc->sc_base.me_dispdv;
    if (odisplay == displaydv) return 0;
    if (displaydv != nullptr && odisplay != nullptr) return EBUSY;
    if (displaydv != nullptr) {
        // The keyboard is enabled while no display is linked yet, so the driver sees it.
        int error = wskbd_enable(sc, 1);
        // EBUSY from the driver counts as success here, and the link is made all the same.
        if (error != 0 && error != EBUSY) return error;
        sc->sc_base.me_dispdv = displaydv;
    } else {
        // The link must go first, because wskbd_enable does nothing while a display is set and the
        // hardware would stay on.
        sc->sc_base.me_dispdv = nullptr;
        (void)wskbd_enable(sc, 0);
    }
    return 0;
}

int wskbd_detach(device* self, int) {
    auto* sc = reinterpret_cast<wskbd_softc*>(self);
    // Leaves the multiplexer first, so that it no longer refers to a keyboard about to be freed.
    if (sc->sc_base.me_parent != nullptr) wsmux_detach_sc(&sc->sc_base);
    if (sc->sc_isconsole && wskbd_console_device == self) wskbd_console_device = nullptr;
    wseventvar* evar = sc->sc_base.me_evp;
    if (evar != nullptr && evar->io != nullptr) {
        spl_guard s(IPL_TTY);
        // With one reader inside, the count goes from 1 to 0 here and detach sleeps; the reader's
        // own decrement makes it -1 and wakes it. With no user it goes from 0 to -1 and there is
        // nothing to wait for.
        if (--sc->sc_refcnt >= 0) {
            // Readers see a queue change and notice the dying flag.
            evar->put = (evar->put + 1) % WSEVENT_QSIZE;
            wsevent_wakeup(evar);
            // The wait is limited to 60 seconds; after that detach reports it and goes on.
            if (timed_sleep(sc, PZERO, "wskdet", hz * 60, nullptr) != 0)
                printf("wskbd_detach: %s didn't detach\n", self->dev_name);
        }
    }
    // Revokes the open vnodes of this unit before the memory behind them is released.
    vdevgone(WSKBD_CHAR_MAJOR, self->dev_unit, self->dev_unit, VCHR);
    // What attach made for this keyboard goes with it: its key map and, unless it is the
    // console's, its internal record (a keyboard plugged in and out must not cost memory).
    callout_stop(&sc->sc_repeat_ch);
    if (sc->sc_map != nullptr) free(sc->sc_map, M_TEMP);
    sc->sc_map = nullptr;
    sc->sc_maplen = 0;
    if (sc->sc_own_id) {
        free(sc->id, M_DEVBUF);
        sc->id = nullptr;
        sc->sc_own_id = 0;
    }
    return 0;
}

int wskbdopen(dev_t dev, int flags, int, proc* p) {
    wskbd_softc* sc = wskbd_unit(dev);
    if (sc == nullptr) return ENXIO;
    if (sc->sc_dying) return EIO;
    // Such an open takes no queue, so the terminal keeps its keys while a program changes
    // settings. Close tests FREAD to match.
    if ((flags & (FREAD | FWRITE)) == FWRITE) return 0;      // ioctls only
    // A direct reader takes the keyboard out of its multiplexer, so events go to the new queue
    // alone.
    if (sc->sc_base.me_parent != nullptr) wsmux_detach_sc(&sc->sc_base);
    if (sc->sc_base.me_evp != nullptr) return EBUSY;
    wseventvar* evar = &sc->sc_base.me_evar;
    wsevent_init(evar);
    // The opener is recorded for SIGIO and for the process group check in the ioctl.
    evar->io = p;
    int error = wskbd_do_open(sc, evar);
    if (error != 0) wsevent_fini(evar);
    return error;
}

int wskbdclose(dev_t dev, int flags, int, proc*) {
    wskbd_softc* sc = wskbd_unit(dev);
    if (sc == nullptr || !(flags & FREAD)) return 0;
    wseventvar* evar = sc->sc_base.me_evp;
    if (evar == nullptr) return 0;
    // The pointer is cleared and translation resumed before the queue is freed below, so a key
    // arriving in between is not written into freed memory.
    sc->sc_base.me_evp = nullptr;
    sc->sc_translating = 1;
    (void)wskbd_enable(sc, 0);
    wsevent_fini(evar);
    return 0;
}

int wskbdread(dev_t dev, uio* uio, int flags) {
    wskbd_softc* sc = wskbd_unit(dev);
    if (sc == nullptr) return ENXIO;
    if (sc->sc_dying) return EIO;
    if (sc->sc_base.me_evp == nullptr) return EINVAL;
    // Held across the sleep in wsevent_read, so a detach waits until this reader is out.
    sc->sc_refcnt++;
    int error = wsevent_read(sc->sc_base.me_evp, uio, flags);
    // Below zero means that detach came during the read: it is woken, and the reader gets EIO
    // whatever the read returned.
    if (--sc->sc_refcnt < 0) {
        wakeup(sc);
        error = EIO;
    }
    return error;
}

int wskbdpoll(dev_t dev, int events, proc* p) {
    wskbd_softc* sc = wskbd_unit(dev);
    if (sc == nullptr || sc->sc_base.me_evp == nullptr) return EINVAL;
    return wsevent_poll(sc->sc_base.me_evp, events, p);
}

int wskbdioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p) {
    wskbd_softc* sc = wskbd_unit(dev);
    if (sc == nullptr) return ENXIO;
    // Counted like a read, since copying a keymap or calling the driver may sleep while the
    // keyboard is being detached.
    sc->sc_refcnt++;
    int error = wskbd_do_ioctl(&sc->sc_base, cmd, data, flags, p);
    wskbd_unref(sc);
    return error;
}

int wskbd_do_ioctl(wsevsrc* me, uint32_t cmd, void* data, int flag, proc* p) {
    auto* sc = reinterpret_cast<wskbd_softc*>(me);
    switch (cmd) {
    case FILE_SET_NONBLOCKING:
        // Accepted without storing anything: each read gets its own non-blocking flag.
        return 0;
    case FILE_SET_ASYNC:
        if (sc->sc_base.me_evp == nullptr) return EINVAL;
        sc->sc_base.me_evp->async = *static_cast<int*>(data) != 0;
        return 0;
    case TTY_SET_FOREGROUND: {
        wseventvar* evar = sc->sc_base.me_evp;
        if (evar == nullptr) return EINVAL;
        // Changes nothing; it only confirms that the given group is the opener's, and any other
        // gives EPERM.
        if (evar->io == nullptr || evar->io->p_pgrp == nullptr || *static_cast<int*>(data) != evar->io->p_pgrp->pg_id)
            return EPERM;
        return 0;
    }
    default:
        return wskbd_displayioctl(me, cmd, data, flag, p);
    }
}

int wskbd_displayioctl(wsevsrc* me, uint32_t cmd, void* data, int flag, proc* p) {
    auto* sc = reinterpret_cast<wskbd_softc*>(me);
    bool can_write = (flag & FWRITE) != 0;
    switch (cmd) {
    case KEYBOARD_BELL: {
        if (!can_write) return EACCES;
        // The driver works on a local copy, so the stored settings stay as they are whatever it
        // does with the argument.
        wskbd_bell_data b = sc->sc_bell_data;
        return sc->sc_accessops->ioctl(sc->sc_accesscookie, KEYBOARD_BELL_WITH, &b, flag, p);
    }
    case KEYBOARD_BELL_WITH: {
        if (!can_write) return EACCES;
        wskbd_bell_data b = sc->sc_bell_data;
        // The user's selected fields override the stored ones for this one ring only; the stored
        // settings do not change.
        set_bell(&b, static_cast<wskbd_bell_data*>(data));
        return sc->sc_accessops->ioctl(sc->sc_accesscookie, KEYBOARD_BELL_WITH, &b, flag, p);
    }
    case KEYBOARD_SET_BELL:
        if (!can_write) return EACCES;
        set_bell(&sc->sc_bell_data, static_cast<wskbd_bell_data*>(data));
        return 0;
    case KEYBOARD_GET_BELL:
        *static_cast<wskbd_bell_data*>(data) = sc->sc_bell_data;
        static_cast<wskbd_bell_data*>(data)->which = WSKBD_BELL_DOALL;
        return 0;
    case KEYBOARD_SET_DEFAULT_BELL:
        // The defaults affect every keyboard attached later, so write access to one device is not
        // enough and the superuser is required. A call without a process is refused too.
        if (p == nullptr || superuser_check(p->p_cred->pc_ucred, &p->p_acflag) != 0) return EPERM;
        set_bell(&wskbd_default_bell_data, static_cast<wskbd_bell_data*>(data));
        return 0;
    case KEYBOARD_GET_DEFAULT_BELL:
        *static_cast<wskbd_bell_data*>(data) = wskbd_default_bell_data;
        static_cast<wskbd_bell_data*>(data)->which = WSKBD_BELL_DOALL;
        return 0;
    case KEYBOARD_SET_REPEAT:
        if (!can_write) return EACCES;
        set_repeat(&sc->sc_keyrepeat_data, static_cast<wskbd_keyrepeat_data*>(data));
        return 0;
    case KEYBOARD_GET_REPEAT:
        *static_cast<wskbd_keyrepeat_data*>(data) = sc->sc_keyrepeat_data;
        static_cast<wskbd_keyrepeat_data*>(data)->which = WSKBD_KEYREPEAT_DOALL;
        return 0;
    case KEYBOARD_SET_DEFAULT_REPEAT:
        if (p == nullptr || superuser_check(p->p_cred->pc_ucred, &p->p_acflag) != 0) return EPERM;
        set_repeat(&wskbd_default_keyrepeat_data, static_cast<wskbd_keyrepeat_data*>(data));
        return 0;
    case KEYBOARD_GET_DEFAULT_REPEAT:
        *static_cast<wskbd_keyrepeat_data*>(data) = wskbd_default_keyrepeat_data;
        static_cast<wskbd_keyrepeat_data*>(data)->which = WSKBD_KEYREPEAT_DOALL;
        return 0;
    case KEYBOARD_GET_MAP: {
        auto* umdp = static_cast<wskbd_map_data*>(data);
        // The length is cut to the real map and handed back, so the caller learns how many entries
        // were copied. Asking for zero copies nothing.
        if (umdp->maplen > static_cast<uint32_t>(sc->sc_maplen)) umdp->maplen = static_cast<uint32_t>(sc->sc_maplen);
        if (umdp->maplen == 0) return 0;
        return copy_to_user(sc->sc_map, reinterpret_cast<void*>(static_cast<uintptr_t>(umdp->map)),
                            umdp->maplen * sizeof(wscons_keymap));
    }
    case KEYBOARD_SET_MAP: {
        if (!can_write) return EACCES;
        auto* umdp = static_cast<wskbd_map_data*>(data);
        // The limit is checked before the multiplication, which keeps the byte count bounded.
        if (umdp->maplen > KEYBOARD_MAX_MAP_LEN) return EINVAL;
        uint32_t len = umdp->maplen * sizeof(wscons_keymap);
        wscons_keymap* buf = len > 0 ? static_cast<wscons_keymap*>(malloc(len, M_TEMP, 0)) : nullptr;
        if (len > 0) {
            // The whole map is copied into a new buffer before anything changes, so a bad user
            // address leaves the current map in use. A length of zero installs no map, and then
            // every key is ignored.
            int error = copy_from_user(reinterpret_cast<const void*>(static_cast<uintptr_t>(umdp->map)), buf, len);
            if (error != 0) {
                free(buf, M_TEMP);
                return error;
            }
        }
        install_keymap(sc, buf, static_cast<int>(umdp->maplen));
        // The layout now reads as user-defined, but the choice between an escape prefix and the
        // high bit for meta carries over.
        sc->sc_layout = KB_USER | (sc->sc_layout & KB_METAESC);
        wskbd_update_layout(sc->id, sc->sc_layout);
        return 0;
    }
    case KEYBOARD_GET_LAYOUT:
        *static_cast<uint32_t*>(data) = sc->sc_layout;
        return 0;
    case KEYBOARD_SET_LAYOUT: {
        if (!can_write) return EACCES;
        uint32_t enc = *static_cast<uint32_t*>(data);
        if (kb_encoding(enc) == KB_USER) {
            // The user encoding has no table to load, so it can be chosen only while a user map is
            // installed, and only to change the meta-escape option.
            if (kb_encoding(sc->sc_layout) != KB_USER) return EINVAL;
            if ((enc & KB_VARIANT_MASK) & ~KB_METAESC) return EINVAL;
        } else {
            // Loading works on a copy of the description, so an unknown layout returns its error
            // with the map, layout and flags unchanged.
            wskbd_mapdata md = sc->id->t_keymap;
            md.layout = enc;
            wscons_keymap* map = nullptr;
            int maplen = 0;
            int error = wskbd_load_keymap(&md, &map, &maplen);
            if (error != 0) return error;
            install_keymap(sc, map, maplen);
            sc->id->t_keymap.layout = enc;
        }
        sc->sc_layout = enc;
        // Brings the flag that wskbd_translate reads into line with the new layout; without it the
        // meta key would keep its former behaviour.
        wskbd_update_layout(sc->id, enc);
        return 0;
    }
    default:
        // Commands not handled here, such as those of one kind of keyboard, go to the driver,
        // whose result is returned unchanged.
        return sc->sc_accessops->ioctl(sc->sc_accesscookie, cmd, data, flag, p);
    }
}
