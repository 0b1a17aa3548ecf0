// The display's device entries (character major 47): each screen's terminal, the control
// device (screen 255), the terminal's output start, and the display's ioctls.
//
// Rules:
// - The entries run in process context and may sleep; wsdisplaystart runs wherever the
//   terminal layer starts output, and takes the terminal level for the state bits, the clock
//   level around the console screen's emulation (the kernel printer's level).
// - User addresses in ioctl records are reached only through the user-access routines.
#include "arch/i386/intr.h"
#include "arch/i386/user_access.h"
#include "conf/conf.h"
#include "core/cred.h"
#include "core/file.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/test_hooks.h"
#include "dev/wscons/wsconsio.h"
#include "dev/wscons/wsdisplay_font.h"
#include "dev/wscons/wsdisplayvar.h"
#include "dev/wscons/wsemul.h"
#include "dev/wscons/wskbdvar.h"
#include "dev/wscons/wsmuxvar.h"
#include "sys/errno.h"
#include "tty/tty.h"

namespace {

constexpr uint32_t FONT_MAX_BYTES = 524288;

wsdisplay_softc* softc_of_dev(dev_t dev) {
    uint32_t unit = wsdisplay_unit(dev);
    if (unit >= static_cast<uint32_t>(wsdisplay_cd.cd_ndevs)) return nullptr;
    return reinterpret_cast<wsdisplay_softc*>(wsdisplay_cd.cd_devs[unit]);
}

bool is_ctl(dev_t dev) { return wsdisplay_screen(dev) == WSDISPLAY_CTLSCREEN; }

wsscreen* screen_of_dev(dev_t dev) {
    wsdisplay_softc* sc = softc_of_dev(dev);
    uint32_t idx = wsdisplay_screen(dev);
    if (sc == nullptr || idx >= WSDISPLAY_MAXSCREEN) return nullptr;
    return sc->sc_scr[idx];
}

// The terminal of a screen: 0, ENXIO without the screen, ENODEV without a terminal.
int screen_tty(dev_t dev, tty** tpp) {
    wsscreen* scr = screen_of_dev(dev);
    if (scr == nullptr) return ENXIO;
    if (scr->scr_tty == nullptr) return ENODEV;
    *tpp = scr->scr_tty;
    return 0;
}

// A name of at most size bytes with its NUL from user space; none stays empty.
int copy_name(uint32_t uaddr, char* buf, size_t size, const char** out) {
    *out = nullptr;
    if (uaddr == 0) return 0;
    if (int error = copy_string_from_user(reinterpret_cast<const void*>(uaddr), buf, size, nullptr); error != 0)
        return error;
    *out = buf;
    return 0;
}

// May sleep.
int load_font(wsdisplay_softc* sc, const wsdisplay_font* d) {
    if (sc->sc_accessops->load_font == nullptr) return EINVAL;
    char name[WSFONT_NAME_SIZE];
    const char* np;
    if (int error = copy_name(reinterpret_cast<uintptr_t>(d->name), name, sizeof name, &np); error != 0)
        return error;
    if (np == nullptr) strlcpy(name, "loaded", sizeof name);
    // A user's record: every field positive and the product free of overflow.
    if (d->fontheight <= 0 || d->stride <= 0 || d->numchars <= 0) return EINVAL;
    uint64_t size = static_cast<uint64_t>(d->fontheight) * static_cast<uint64_t>(d->stride) *
                    static_cast<uint64_t>(d->numchars);
    if (size > FONT_MAX_BYTES) return EINVAL;
    void* buf = malloc(static_cast<uint32_t>(size), M_DEVBUF, 0);
    int error = copy_from_user(d->data, buf, static_cast<size_t>(size));
    if (error == 0) {
        wsdisplay_font fd = *d;
        fd.name = name;
        fd.data = buf;
        error = sc->sc_accessops->load_font(sc->sc_accesscookie, nullptr, &fd);
    }
    free(buf, M_DEVBUF);
    return error;
}

}  // namespace

// May sleep.
int wsdisplayopen(dev_t dev, int, int, proc* p) {
    assert_may_sleep();
    wsdisplay_softc* sc = softc_of_dev(dev);
    if (sc == nullptr) return ENXIO;
    if (is_ctl(dev)) return 0;
    wsscreen* scr = screen_of_dev(dev);
    if (scr == nullptr) return ENXIO;
    if (tty* tp = scr->scr_tty; tp != nullptr) {
        tp->start_output = wsdisplaystart;
        tp->set_parameters = wsdisplayparam;
        tp->tty_device_number = dev;
        bool newopen = !(tp->tty_state & TTY_OPEN);
        if (newopen) {
            tty_default_chars(tp);
            termios& m = tp->tty_modes;
            m.c_iflag = 0x2b02;            // BRKINT ICRNL IXON IXANY IMAXBEL
            m.c_oflag = 7;                 // OPOST ONLCR OXTABS
            m.c_cflag = 0x4b00;            // CREAD CS8 HUPCL
            m.c_lflag = 0x5cb;             // ECHOKE ECHOE ECHO ECHOCTL ISIG ICANON IEXTEN
            m.c_ispeed = m.c_ospeed = 9600;
            (void)wsdisplayparam(tp, &tp->tty_modes);
            tty_set_water_marks(tp);
        } else if ((tp->tty_state & TTY_EXCLUSIVE) && p != nullptr && p->p_cred->pc_ucred->cr_uid != 0) {
            return EBUSY;
        }
        tp->tty_state |= TTY_CARRIER;
        if (int error = tp->line_discipline->disc_open(dev, tp); error != 0) return error;
        if (newopen && scr->scr_dconf->wsemul != nullptr) {
            tp->window_size.ws_row = static_cast<uint16_t>(scr->scr_dconf->scrdata->nrows);
            tp->window_size.ws_col = static_cast<uint16_t>(scr->scr_dconf->scrdata->ncols);
        }
    }
    scr->scr_flags |= SCREEN_OPEN;
    return 0;
}

// May sleep.
int wsdisplayclose(dev_t dev, int flags, int, proc*) {
    if (is_ctl(dev)) return 0;
    wsscreen* scr = screen_of_dev(dev);
    if (scr == nullptr) return 0;
    if (tty* tp = scr->scr_tty; tp != nullptr) {
        // This screen's own hold is released: the keyboard's key may have gone elsewhere.
        if (scr->scr_hold_screen) {
            spl_guard s(IPL_TTY);
            scr->scr_hold_screen = 0;
        }
        (void)tp->line_discipline->disc_close(tp, flags);
        (void)tty_close_common(tp);
    }
    if (scr->scr_syncops != nullptr) scr->scr_syncops->destroy(scr->scr_synccookie);
    if (const wsemul_ops* em = scr->scr_dconf->wsemul; em != nullptr) {
        scr->scr_flags &= ~SCREEN_GRAPHICS;
        em->reset(scr->scr_dconf->wsemulcookie, WSEMUL_RESET);
        if (wsdisplay_clearonclose) em->reset(scr->scr_dconf->wsemulcookie, WSEMUL_CLEARSCREEN);
    }
    scr->scr_flags &= ~SCREEN_OPEN;
    return 0;
}

int wsdisplayread(dev_t dev, uio* uio, int flags) {
    if (is_ctl(dev)) return 0;
    tty* tp;
    if (int error = screen_tty(dev, &tp); error != 0) return error;
    return tp->line_discipline->disc_read(tp, uio, flags);
}

int wsdisplaywrite(dev_t dev, uio* uio, int flags) {
    if (is_ctl(dev)) return 0;
    tty* tp;
    if (int error = screen_tty(dev, &tp); error != 0) return error;
    return tp->line_discipline->disc_write(tp, uio, flags);
}

int wsdisplaypoll(dev_t dev, int events, proc* p) {
    if (is_ctl(dev)) return 0;
    tty* tp;
    if (screen_tty(dev, &tp) != 0) return POLLERR;
    return tp->line_discipline->disc_poll(tp, events, p);
}

// The control device has no terminal: none, as for any device that is no terminal.
tty* wsdisplaytty(dev_t dev) {
    if (is_ctl(dev)) return nullptr;
    wsscreen* scr = screen_of_dev(dev);
    return scr != nullptr ? scr->scr_tty : nullptr;
}

paddr_t wsdisplaymmap(dev_t dev, off_t offset, int prot) {
    if (is_ctl(dev)) return MMAP_NONE;
    wsscreen* scr = screen_of_dev(dev);
    if (scr == nullptr || !(scr->scr_flags & SCREEN_GRAPHICS)) return MMAP_NONE;
    wsdisplay_softc* sc = scr->sc;
    if (sc->sc_accessops->mmap == nullptr) return MMAP_NONE;
    int page = sc->sc_accessops->mmap(sc->sc_accesscookie, offset, prot);
    return page < 0 ? MMAP_NONE : static_cast<paddr_t>(page);
}

void wsdisplaystop(tty* tp, int) {
    spl_guard s(IPL_TTY);
    if ((tp->tty_state & TTY_OUTPUT_BUSY) && !(tp->tty_state & TTY_OUTPUT_STOPPED))
        tp->tty_state |= TTY_FLUSHING;
}

int wsdisplayparam(tty* tp, const termios* t) {
    tp->tty_modes.c_ispeed = t->c_ispeed;
    tp->tty_modes.c_ospeed = t->c_ospeed;
    tp->tty_modes.c_cflag = t->c_cflag;
    return 0;
}

int wsdisplayioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p) {
    wsdisplay_softc* sc = softc_of_dev(dev);
    if (sc == nullptr) return ENXIO;
    if (is_ctl(dev)) return wsdisplay_cfg_ioctl(sc, cmd, data, flags, p);
    wsscreen* scr = screen_of_dev(dev);
    if (scr == nullptr) return ENXIO;
    if (tty* tp = scr->scr_tty; tp != nullptr) {
        int error = tp->line_discipline->disc_ioctl(tp, cmd, data, flags, p);
        if (error != EPASSTHROUGH) return error;
        error = ttyioctl(tp, cmd, data, flags, p);
        if (error != EPASSTHROUGH) return error;
    }
    return wsdisplay_internal_ioctl(sc, scr, cmd, data, flags, p);
}

// The output start of a screen's terminal: the queue's text through the emulation.
void wsdisplaystart(tty* tp) {
    uint32_t s = spl_raise(IPL_TTY);
    if (tp->tty_state & (TTY_OUTPUT_DELAYED | TTY_OUTPUT_BUSY | TTY_OUTPUT_STOPPED)) {
        spl_restore(s);
        return;
    }
    wsscreen* scr = screen_of_dev(tp->tty_device_number);
    if (scr == nullptr) {
        spl_restore(s);
        return;
    }
    if (scr->scr_hold_screen) {
        tp->tty_state |= TTY_OUTPUT_DELAYED;
        spl_restore(s);
        return;
    }
    tp->tty_state |= TTY_OUTPUT_BUSY;
    spl_restore(s);
    // The head's contiguous run, then once more for the part that wrapped round the ring.
    // The console's emulation also prints kernel text, from interrupts too: its user output
    // runs at the printer's level, so that the two never interleave inside one character.
    bool console = scr->scr_dconf == &wsdisplay_console_conf;
    for (int round = 0; round < 2; round++) {
        int n = clist_run_length(&tp->output_queue, 0);
        if (n <= 0) break;
        if (!(scr->scr_flags & SCREEN_GRAPHICS)) {
            uint32_t level = console ? spl_raise(IPL_CLOCK) : 0;
            scr->scr_dconf->wsemul->output(scr->scr_dconf->wsemulcookie, tp->output_queue.head,
                                           static_cast<unsigned>(n), 0);
            if (console) spl_restore(level);
        }
        // The test image sees the console terminal's output as console bytes too (without
        // the carriage returns output processing adds, as the kernel printer sends them).
        if (console) {
            if (const test_hooks* h = test_hooks_linked(); h && h->console_putc)
                for (int i = 0; i < n; ++i)
                    if (tp->output_queue.head[i] != '\r') h->console_putc(tp->output_queue.head[i]);
        }
        clist_drop(&tp->output_queue, n);
    }
    s = spl_raise(IPL_TTY);
    tp->tty_state &= ~TTY_OUTPUT_BUSY;
    if (tp->output_queue.char_count > 0) {
        tp->tty_state |= TTY_OUTPUT_DELAYED;
        callout_reset(&tp->restart_callout, hz / 128 > 0 ? hz / 128 : 1, tty_restart_output, tp);
    }
    if (tp->output_queue.char_count <= tp->low_water) {
        if (tp->tty_state & TTY_WRITER_ASLEEP) {
            tp->tty_state &= ~TTY_WRITER_ASLEEP;
            wakeup(&tp->output_queue);
        }
        select_wakeup(&tp->write_select);
    }
    spl_restore(s);
}

int wsdisplay_internal_ioctl(wsdisplay_softc* sc, wsscreen* scr, uint32_t cmd, void* data, int flags, proc* p) {
    if (sc->sc_input == nullptr) return ENXIO;
    int error = wsmux_do_displayioctl(&sc->sc_input->sc_base, cmd, data, flags, p);
    if (error != EPASSTHROUGH) return error;
    const wsscreen_internal* dconf = scr->scr_dconf;
    switch (cmd) {
    case DISPLAY_GET_MODE:
        *static_cast<int32_t*>(data) = (scr->scr_flags & SCREEN_GRAPHICS) ? WSDISPLAYIO_MODE_MAPPED
                                                                          : WSDISPLAYIO_MODE_EMUL;
        return 0;
    case DISPLAY_SET_MODE: {
        int32_t mode = *static_cast<const int32_t*>(data);
        if (mode != WSDISPLAYIO_MODE_EMUL && mode != WSDISPLAYIO_MODE_MAPPED) return EINVAL;
        if (dconf->wsemul != nullptr) {
            if (mode == WSDISPLAYIO_MODE_MAPPED) scr->scr_flags |= SCREEN_GRAPHICS;
            else scr->scr_flags &= ~SCREEN_GRAPHICS;
        } else if (mode == WSDISPLAYIO_MODE_EMUL) {
            return EINVAL;
        }
        (void)sc->sc_accessops->ioctl(sc->sc_accesscookie, cmd, data, flags, p);
        return 0;
    }
    case DISPLAY_USE_FONT: {
        if (sc->sc_accessops->load_font == nullptr) return EINVAL;
        char name[WSFONT_NAME_SIZE];
        const char* np;
        error = copy_name(static_cast<const wsdisplay_usefontdata*>(data)->name, name, sizeof name, &np);
        if (error != 0) return error;
        wsdisplay_font fd{};
        fd.name = np;
        fd.data = nullptr;
        error = sc->sc_accessops->load_font(sc->sc_accesscookie, dconf->emulcookie, &fd);
        if (error == 0 && dconf->wsemul != nullptr) dconf->wsemul->reset(dconf->wsemulcookie, WSEMUL_SYNCFONT);
        return error;
    }
    default:
        return sc->sc_accessops->ioctl(sc->sc_accesscookie, cmd, data, flags, p);
    }
}

int wsdisplay_cfg_ioctl(wsdisplay_softc* sc, uint32_t cmd, void* data, int flags, proc* p) {
    switch (cmd) {
    case DISPLAY_LOAD_FONT:
        return load_font(sc, static_cast<const wsdisplay_font*>(data));
    case DISPLAY_ADD_SCREEN: {
        auto* d = static_cast<const wsdisplay_addscreendata*>(data);
        char type[WSSCREEN_NAME_SIZE], emul[WSSCREEN_NAME_SIZE];
        const char* tp;
        const char* ep;
        if (int error = copy_name(d->screentype, type, sizeof type, &tp); error != 0) return error;
        if (int error = copy_name(d->emul, emul, sizeof emul, &ep); error != 0) return error;
        int error = wsdisplay_addscreen(sc, d->idx, tp, ep);
        if (error == 0) wsdisplay_addscreen_print(sc, d->idx, 1);
        return error;
    }
    case DISPLAY_DELETE_SCREEN: {
        auto* d = static_cast<const wsdisplay_delscreendata*>(data);
        return wsdisplay_delscreen(sc, d->idx, d->flags);
    }
    case MUX_ADD_DEVICE: {
        auto* d = static_cast<wsmux_device*>(data);
        if (d->type == WSMUX_KBD && d->idx == -1) d->idx = wskbd_pickfree();
        [[fallthrough]];
    }
    case MUX_INJECT_EVENT:
    case MUX_REMOVE_DEVICE:
    case MUX_LIST_DEVICES:
        if (sc->sc_input == nullptr) return ENXIO;
        return wsmux_do_ioctl(&sc->sc_input->sc_base, cmd, data, flags, p);
    default:
        return EPASSTHROUGH;
    }
}
