// The workstation display: console set-up, attach with the keyboard multiplexer, virtual
// screens, screen switching, and the keyboard's and the console's ways to the screens.
//
// Rules:
// - Slots, the focus and the switch state change at IPL_TTY. A switch is serialised by
//   SWITCH_PENDING; each of its steps may run later in the driver's deferred context, so
//   each re-checks that a switch is pending and the wanted screen still exists.
// - The console's first screen uses the static wsdisplay_console_conf: its emulation runs
//   from wsdisplay_cnattach on, long before memory can be allocated.
// - wsdisplay_cnputc runs at any level and reaches only the console emulation.
#include "dev/wscons/wsdisplayvar.h"

#include "arch/i386/intr.h"
#include "core/file.h"
#include "core/hooks.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/sleep.h"
#include "dev/console/cons.h"
#include "dev/wscons/wsconsio.h"
#include "dev/wscons/wsemul.h"
#include "dev/wscons/wskbdio.h"
#include "dev/wscons/wskbdvar.h"
#include "dev/wscons/wsmuxvar.h"
#include "fs/vfs/vnode.h"
#include "sys/errno.h"
#include "tty/tty.h"

wsscreen_internal wsdisplay_console_conf;
wsdisplay_softc* wsdisplay_console_device;
int wsdisplay_console_initted;
int wsdisplay_cons_pollmode;
int wsdisplay_clearonclose;
int wsdisplay_defaultscreens;
namespace {
void (*wsdisplay_cons_kbd_pollc)(dev_t, int);
bool shutdownhook_set;
}  // namespace

consdev wsdisplay_cons = {
    .cn_probe = nullptr,
    .cn_init = nullptr,
    .cn_getc = wsdisplay_getc_dummy,
    .cn_putc = wsdisplay_cnputc,
    .cn_pollc = wsdisplay_pollc,
    .cn_bell = nullptr,
    .cn_dev = NODEV,
    .cn_pri = 1,
};

cfdriver wsdisplay_cd = {nullptr, "wsdisplay", DV_DULL, 0};
constinit const cfattach wsdisplay_emul_ca = {
    .ca_devsize = sizeof(wsdisplay_softc),
    .ca_match = wsdisplay_emul_match,
    .ca_attach = wsdisplay_emul_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};
constinit const cfattach wsdisplay_noemul_ca = {
    .ca_devsize = sizeof(wsdisplay_softc),
    .ca_match = wsdisplay_noemul_match,
    .ca_attach = wsdisplay_noemul_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {

// May sleep. None when the emulation is unknown or memory is short.
wsscreen* wsscreen_attach(wsdisplay_softc* sc, bool console, const char* emul, const wsscreen_descr* type,
                          void* cookie, int ccol, int crow, long defattr) {
    auto* scr = static_cast<wsscreen*>(malloc(sizeof(wsscreen), M_DEVBUF, M_ZERO));
    wsscreen_internal* dconf;
    if (console) {
        dconf = &wsdisplay_console_conf;
        dconf->wsemulcookie = dconf->wsemul->attach(1, dconf->scrdata, dconf->emulcookie, 0, 0, scr, 0);
    } else {
        dconf = static_cast<wsscreen_internal*>(malloc(sizeof(wsscreen_internal), M_DEVBUF, M_NOWAIT | M_ZERO));
        if (dconf == nullptr) {
            free(scr, M_DEVBUF);
            return nullptr;
        }
        dconf->emulops = type->text_ops;
        dconf->emulcookie = cookie;
        dconf->scrdata = type;
        if (dconf->emulops != nullptr) {
            dconf->wsemul = wsemul_pick(emul);
            if (dconf->wsemul == nullptr) {
                free(dconf, M_DEVBUF);
                free(scr, M_DEVBUF);
                return nullptr;
            }
            dconf->wsemulcookie = dconf->wsemul->attach(0, type, cookie, ccol, crow, scr, defattr);
        }
    }
    scr->scr_dconf = dconf;
    scr->scr_tty = ttymalloc();
    tty_attach(scr->scr_tty);
    scr->scr_hold_screen = 0;
    scr->scr_flags = dconf->wsemul == nullptr ? SCREEN_GRAPHICS : 0;
    scr->scr_syncops = nullptr;
    scr->scr_synccookie = nullptr;
    scr->sc = sc;
    return scr;
}

void wsscreen_detach(wsscreen* scr) {
    if (scr->scr_tty != nullptr) {
        tty_detach(scr->scr_tty);
        ttyfree(scr->scr_tty);
    }
    wsscreen_internal* dconf = scr->scr_dconf;
    if (dconf->wsemul != nullptr) {
        unsigned crow, ccol;
        dconf->wsemul->detach(dconf->wsemulcookie, &crow, &ccol);
    }
    if (dconf != &wsdisplay_console_conf) free(dconf, M_DEVBUF);
    free(scr, M_DEVBUF);
}

int screen_index(const wsdisplay_softc* sc, const wsscreen* scr) {
    for (int i = 0; i < WSDISPLAY_MAXSCREEN; i++)
        if (sc->sc_scr[i] == scr) return i;
    return -1;
}

// The terminal loses carrier and every open file of the screen's device is revoked. The
// keyboard's close command runs in its interrupt handler, where revoking (which may sleep)
// cannot be done: there the hang-up of the carrier loss is all.
void wsdisplay_closescreen(wsdisplay_softc* sc, wsscreen* scr) {
    if (scr->scr_tty != nullptr) {
        tty* tp = scr->scr_tty;
        (void)tp->line_discipline->disc_modem(tp, 0);
    }
    if (cpl & CPL_IN_HW_HANDLER) return;
    int idx = screen_index(sc, scr);
    if (idx < 0) return;
    int minor = sc->sc_dv.dev_unit * 256 + idx;
    vdevgone(WSDISPLAY_MAJOR, minor, minor, VCHR);
}

void wsdisplay_shutdownhook(void*) { wsdisplay_switchtoconsole(); }

void wsdisplay_common_attach(wsdisplay_softc* sc, bool console, int kbdmux, const wsscreen_list* scrdata,
                             const wsdisplay_accessops* accessops, void* accesscookie) {
    wsmux_softc* mux = kbdmux >= 0 ? wsmux_getmux(kbdmux) : wsmux_create("dmux", sc->sc_dv.dev_unit);
    if (mux == nullptr) panic("wsdisplay_common_attach: no memory\n");
    sc->sc_input = mux;
    mux->sc_base.me_dispdv = &sc->sc_dv;
    printf(" kbdmux %d", kbdmux);
    int start = 0;
    if (console) {
        sc->sc_isconsole = 1;
        sc->sc_scr[0] = wsscreen_attach(sc, true, nullptr, nullptr, nullptr, 0, 0, 0);
        wsdisplay_console_device = sc;
        printf(": console (%s, %s emulation)", wsdisplay_console_conf.scrdata->name,
               wsdisplay_console_conf.wsemul->name);
        if (device* kbd = wskbd_set_console_display(&sc->sc_dv, mux); kbd != nullptr)
            printf(", using %s", kbd->dev_name);
        sc->sc_focusidx = 0;
        sc->sc_focus = sc->sc_scr[0];
        start = 1;
    }
    printf("\n");
    (void)wsmux_set_display(mux, &sc->sc_dv);
    sc->sc_accessops = accessops;
    sc->sc_accesscookie = accesscookie;
    sc->sc_scrdata = scrdata;
    int i = start;
    for (; i < wsdisplay_defaultscreens; i++)
        if (wsdisplay_addscreen(sc, i, nullptr, nullptr) != 0) break;
    if (i > start) wsdisplay_addscreen_print(sc, start, i - start);
    if (!shutdownhook_set) {
        (void)shutdownhook_establish(wsdisplay_shutdownhook, nullptr);
        shutdownhook_set = true;
    }
}

// While the console polls (boot prompts, a panic) no step may be left for later.
bool no_continuations(const wsdisplay_softc* sc) { return wsdisplay_cons_pollmode && sc->sc_isconsole; }

// Every step checks again that the switch it continues is still going on.
bool switch_pending(const wsdisplay_softc* sc, const char* step) {
    if (sc->sc_flags & SWITCH_PENDING) return true;
    printf("%s: not switching\n", step);
    return false;
}

int wsdisplay_switch1(wsdisplay_softc* sc, int error, int waitok);
int wsdisplay_switch2(wsdisplay_softc* sc, int error, int waitok);
int wsdisplay_switch3(wsdisplay_softc* sc, int error, int waitok);
void switch1_cb(void* arg, int error, int waitok) { (void)wsdisplay_switch1(static_cast<wsdisplay_softc*>(arg), error, waitok); }
void switch2_cb(void* arg, int error, int waitok) { (void)wsdisplay_switch2(static_cast<wsdisplay_softc*>(arg), error, waitok); }
void switch3_cb(void* arg, int error, int waitok) { (void)wsdisplay_switch3(static_cast<wsdisplay_softc*>(arg), error, waitok); }

int wsdisplay_switch1(wsdisplay_softc* sc, int error, int waitok) {
    spl_guard s(IPL_TTY);
    if (!switch_pending(sc, "wsdisplay_switch1")) return EINVAL;
    int no = sc->sc_screenwanted;
    if (no == -1) {
        sc->sc_flags &= ~SWITCH_PENDING;
        if (error == 0) sc->sc_focus = nullptr;
        wakeup(sc);
        return error;
    }
    if (no < 0 || no >= WSDISPLAY_MAXSCREEN) panic("wsdisplay_switch1: invalid screen %d", no);
    wsscreen* scr = sc->sc_scr[no];
    if (scr == nullptr) {
        printf("wsdisplay_switch1: screen %d disappeared\n", no);
        error = ENXIO;
    }
    if (error != 0) {
        sc->sc_flags &= ~SWITCH_PENDING;
        return error;
    }
    int res = sc->sc_accessops->show_screen(sc->sc_accesscookie, scr->scr_dconf->emulcookie, waitok,
                                            no_continuations(sc) ? nullptr : switch2_cb, sc);
    if (res == EAGAIN) return 0;           // the driver calls switch2_cb
    return wsdisplay_switch2(sc, res, waitok);
}

// The common part of steps 2 and 3: the wanted screen, or none after an error that has been
// handled (fall back once to the previous screen, or give up).
wsscreen* switch_check(wsdisplay_softc* sc, int& error, int waitok, const char* step, int& result) {
    int no = sc->sc_screenwanted;
    if (no < 0 || no >= WSDISPLAY_MAXSCREEN) panic("%s: invalid screen %d", step, no);
    wsscreen* scr = sc->sc_scr[no];
    if (scr == nullptr) {
        printf("%s: screen %d disappeared\n", step, no);
        error = ENXIO;
    }
    if (error == 0) return scr;
    if (sc->sc_oldscreen == -1) {
        printf("%s: giving up\n", step);
        sc->sc_focus = nullptr;
        sc->sc_flags &= ~SWITCH_PENDING;
        result = error;
        return nullptr;
    }
    sc->sc_screenwanted = sc->sc_oldscreen;
    sc->sc_oldscreen = -1;
    result = wsdisplay_switch1(sc, 0, waitok);
    return nullptr;
}

int wsdisplay_switch2(wsdisplay_softc* sc, int error, int waitok) {
    spl_guard s(IPL_TTY);
    if (!switch_pending(sc, "wsdisplay_switch2")) return EINVAL;
    int result = 0;
    wsscreen* scr = switch_check(sc, error, waitok, "wsdisplay_switch2", result);
    if (scr == nullptr) return result;
    sc->sc_focusidx = sc->sc_screenwanted;
    sc->sc_focus = scr;
    int res = 0;
    if (scr->scr_syncops != nullptr) {
        res = scr->scr_syncops->attach(scr->scr_synccookie, waitok, no_continuations(sc) ? nullptr : switch3_cb, sc);
        if (res == EAGAIN) return 0;
    }
    return wsdisplay_switch3(sc, res, waitok);
}

int wsdisplay_switch3(wsdisplay_softc* sc, int error, int waitok) {
    spl_guard s(IPL_TTY);
    if (!switch_pending(sc, "wsdisplay_switch3")) return EINVAL;
    int result = 0;
    wsscreen* scr = switch_check(sc, error, waitok, "wsdisplay_switch3", result);
    if (scr == nullptr) return result;
    sc->sc_flags &= ~SWITCH_PENDING;
    if (scr->scr_flags & SCREEN_WAIT_ACTIVE) wakeup(scr);
    return 0;
}

wsdisplay_softc* softc_of(device* dev) { return reinterpret_cast<wsdisplay_softc*>(dev); }

}  // namespace

void wsdisplay_cnattach(const wsscreen_descr* type, void* cookie, int ccol, int crow, long defattr) {
    wsscreen_internal* dconf = &wsdisplay_console_conf;
    dconf->emulops = type->text_ops;
    dconf->emulcookie = cookie;
    dconf->scrdata = type;
    dconf->wsemul = wsemul_pick(nullptr);
    dconf->wsemulcookie = dconf->wsemul->cnattach(type, cookie, ccol, crow, defattr);
    cn_tab = &wsdisplay_cons;
    wsdisplay_console_initted = 1;
}

int wsdisplay_emul_match(device*, cfdata* cf, void* aux) {
    auto* ap = static_cast<const wsemuldisplaydev_attach_args*>(aux);
    int want = cf->cf_loc[WSEMULDISPLAYDEVCF_CONSOLE];
    if (want == LOC_ANY) return 1;
    return want != 0 && ap->console ? 10 : 0;
}

void wsdisplay_emul_attach(device*, device* self, void* aux) {
    auto* sc = softc_of(self);
    auto* ap = static_cast<const wsemuldisplaydev_attach_args*>(aux);
    // A driver that claims the console without having started it gets an ordinary display.
    bool console = ap->console && wsdisplay_console_initted;
    int kbdmux = self->dev_cfdata != nullptr ? self->dev_cfdata->cf_loc[WSEMULDISPLAYDEVCF_KBDMUX] : LOC_ANY;
    wsdisplay_common_attach(sc, console, kbdmux, ap->scrdata, ap->accessops, ap->accesscookie);
    if (console) wsdisplay_cons.cn_dev = wsdisplay_make_dev(static_cast<uint32_t>(self->dev_unit), 0);
}

int wsdisplay_noemul_match(device*, cfdata*, void*) { return 1; }

void wsdisplay_noemul_attach(device*, device* self, void* aux) {
    auto* ap = static_cast<const wsdisplaydev_attach_args*>(aux);
    int kbdmux = self->dev_cfdata != nullptr ? self->dev_cfdata->cf_loc[WSDISPLAYDEVCF_KBDMUX] : LOC_ANY;
    wsdisplay_common_attach(softc_of(self), false, kbdmux, nullptr, ap->accessops, ap->accesscookie);
}

int wsemuldisplaydevprint(void*, const char* pnp) {
    if (pnp != nullptr) printf("wsdisplay at %s", pnp);
    return UNCONF;
}

int wsdisplaydevprint(void*, const char* pnp) {
    if (pnp != nullptr) printf("wsdisplay at %s", pnp);
    return UNCONF;
}

int wsdisplay_addscreen(wsdisplay_softc* sc, int idx, const char* screentype, const char* emul) {
    if (idx < 0 || idx >= WSDISPLAY_MAXSCREEN) return EINVAL;
    if (sc->sc_scr[idx] != nullptr) return EBUSY;
    const wsscreen_list* list = sc->sc_scrdata;
    if (list == nullptr || list->nscreens <= 0) return ENXIO;
    const wsscreen_descr* type = nullptr;
    if (screentype == nullptr) {
        type = list->screens[0];
    } else {
        for (int i = 0; i < list->nscreens; i++)
            if (strcmp(screentype, list->screens[i]->name) == 0) type = list->screens[i];
    }
    if (type == nullptr) return ENXIO;
    void* cookie;
    int ccol, crow;
    long defattr;
    if (int error = sc->sc_accessops->alloc_screen(sc->sc_accesscookie, type, &cookie, &ccol, &crow, &defattr);
        error != 0)
        return error;
    wsscreen* scr = wsscreen_attach(sc, false, emul, type, cookie, ccol, crow, defattr);
    if (scr == nullptr) {
        sc->sc_accessops->free_screen(sc->sc_accesscookie, cookie);
        return ENXIO;
    }
    sc->sc_scr[idx] = scr;
    spl_guard s(IPL_TTY);
    if (sc->sc_focus == nullptr) {
        (void)sc->sc_accessops->show_screen(sc->sc_accesscookie, scr->scr_dconf->emulcookie, 0, nullptr, nullptr);
        sc->sc_focusidx = idx;
        sc->sc_focus = scr;
    }
    return 0;
}

void wsdisplay_addscreen_print(wsdisplay_softc* sc, int idx, int count) {
    printf("%s: screen %d", sc->sc_dv.dev_name, idx);
    if (count > 1) printf("-%d", idx + count - 1);
    const wsscreen_internal* dconf = sc->sc_scr[idx]->scr_dconf;
    printf(" added (%s", dconf->scrdata->name);
    if (dconf->wsemul != nullptr) printf(", %s emulation", dconf->wsemul->name);
    printf(")\n");
}

int wsdisplay_delscreen(wsdisplay_softc* sc, int idx, int flags) {
    if (idx < 0 || idx >= WSDISPLAY_MAXSCREEN) return EINVAL;
    wsscreen* scr = sc->sc_scr[idx];
    if (scr == nullptr) return ENXIO;
    if (scr->scr_dconf == &wsdisplay_console_conf || scr->scr_syncops != nullptr ||
        ((scr->scr_flags & SCREEN_OPEN) && !(flags & WSDISPLAY_DELSCR_FORCE)))
        return EBUSY;
    wsdisplay_closescreen(sc, scr);
    {
        spl_guard s(IPL_TTY);
        if (sc->sc_focus == scr) sc->sc_focus = nullptr;
        sc->sc_scr[idx] = nullptr;
    }
    if (scr->scr_flags & SCREEN_WAIT_ACTIVE) wakeup(scr);
    void* cookie = scr->scr_dconf->emulcookie;
    wsscreen_detach(scr);
    sc->sc_accessops->free_screen(sc->sc_accesscookie, cookie);
    printf("%s: screen %d deleted\n", sc->sc_dv.dev_name, idx);
    return 0;
}

int wsdisplay_switch(device* dev, int no, int waitok) {
    wsdisplay_softc* sc = softc_of(dev);
    if (no != -1 && (no < 0 || no >= WSDISPLAY_MAXSCREEN || sc->sc_scr[no] == nullptr)) return ENXIO;
    spl_guard s(IPL_TTY);
    if ((sc->sc_focus != nullptr && no == sc->sc_focusidx) || (sc->sc_focus == nullptr && no == -1))
        return 0;
    if (sc->sc_flags & SWITCH_PENDING) return EBUSY;
    sc->sc_flags |= SWITCH_PENDING;
    sc->sc_screenwanted = no;
    wsscreen* scr = sc->sc_focus;
    if (scr == nullptr) {
        sc->sc_oldscreen = -1;
        return wsdisplay_switch1(sc, 0, waitok);
    }
    sc->sc_oldscreen = sc->sc_focusidx;
    int res = 0;
    if (scr->scr_syncops != nullptr) {
        res = scr->scr_syncops->detach(scr->scr_synccookie, waitok, no_continuations(sc) ? nullptr : switch1_cb, sc);
        if (res == EAGAIN) return 0;       // continues in switch1_cb
    } else if (scr->scr_flags & SCREEN_GRAPHICS) {
        res = EBUSY;                       // nobody could redraw it
    }
    return wsdisplay_switch1(sc, res, waitok);
}

// May sleep.
int wsscreen_switchwait(wsdisplay_softc* sc, int no) {
    int res = 0;
    spl_guard s(IPL_TTY);
    if (no == -1) {
        while (sc->sc_focus != nullptr && res == 0) res = timed_sleep(sc, PCATCH, "wswait", 0, nullptr);
        return res;
    }
    if (no < 0 || no >= WSDISPLAY_MAXSCREEN) return ENXIO;
    wsscreen* scr = sc->sc_scr[no];
    if (scr == nullptr) return ENXIO;
    if (scr != sc->sc_focus) {
        scr->scr_flags |= SCREEN_WAIT_ACTIVE;
        res = timed_sleep(scr, PCATCH, "wswait", 0, nullptr);
        if (sc->sc_scr[no] != scr) return ENXIO;   // deleted meanwhile
        scr->scr_flags &= ~SCREEN_WAIT_ACTIVE;
    }
    return res;
}

void wsdisplay_switchtoconsole() {
    wsdisplay_softc* sc = wsdisplay_console_device;
    if (sc == nullptr || sc->sc_scr[0] == nullptr) return;
    (void)sc->sc_accessops->show_screen(sc->sc_accesscookie, sc->sc_scr[0]->scr_dconf->emulcookie, 0, nullptr, nullptr);
}

int wsdisplay_getactivescreen(wsdisplay_softc* sc) { return sc->sc_focus != nullptr ? sc->sc_focusidx : -1; }
int wsdisplay_maxscreenidx(wsdisplay_softc*) { return WSDISPLAY_MAXSCREEN - 1; }

int wsdisplay_screenstate(wsdisplay_softc* sc, int idx) {
    if (idx < 0 || idx >= WSDISPLAY_MAXSCREEN) return EINVAL;
    if (sc->sc_scr[idx] == nullptr) return ENXIO;
    return (sc->sc_scr[idx]->scr_flags & SCREEN_OPEN) ? EBUSY : 0;
}

int wsscreen_attach_sync(wsscreen* scr, const wscons_syncops* ops, void* cookie) {
    if (scr->scr_syncops != nullptr && scr->scr_syncops->check(scr->scr_synccookie)) return EBUSY;
    scr->scr_syncops = ops;
    scr->scr_synccookie = cookie;
    return 0;
}

int wsscreen_detach_sync(wsscreen* scr) {
    if (scr->scr_syncops == nullptr) return EINVAL;
    scr->scr_syncops = nullptr;
    return 0;
}

int wsscreen_lookup_sync(wsscreen* scr, const wscons_syncops* ops, void** cookiep) {
    if (scr->scr_syncops == nullptr || ops != scr->scr_syncops) return EINVAL;
    *cookiep = scr->scr_synccookie;
    return 0;
}

// ---- The keyboard's way in.

void wsdisplay_kbdinput(device* dev, uint16_t ks) {
    wsscreen* scr = softc_of(dev)->sc_focus;
    if (scr == nullptr || scr->scr_tty == nullptr) return;
    tty* tp = scr->scr_tty;
    bool special = (ks >= 0x300 && ks <= 0x36f) || (ks >= 0xe000 && ks <= 0xefff) || (ks >= 0xf000 && ks <= 0xf7ff);
    if (!special) {
        (void)tp->line_discipline->disc_receive(ks, tp);
        return;
    }
    const wsscreen_internal* dconf = scr->scr_dconf;
    if (dconf->wsemul == nullptr) return;
    const char* dp;
    int n = dconf->wsemul->translate(dconf->wsemulcookie, ks, &dp);
    for (int i = 0; i < n; i++) {
        bool full = tty_input_full(tp);
        (void)tp->line_discipline->disc_receive(static_cast<uint8_t>(dp[i]), tp);
        if (full) break;
    }
}

bool wsdisplay_kbdinput_full(device* dev) {
    wsscreen* scr = softc_of(dev)->sc_focus;
    return scr != nullptr && scr->scr_tty != nullptr && tty_input_full(scr->scr_tty);
}

void wsdisplay_kbdholdscreen(device* dev, int hold) {
    wsscreen* scr = softc_of(dev)->sc_focus;
    if (scr == nullptr) return;
    if (hold) {
        scr->scr_hold_screen = 1;
        return;
    }
    scr->scr_hold_screen = 0;
    if (scr->scr_tty != nullptr) callout_reset(&scr->scr_tty->restart_callout, 0, tty_restart_output, scr->scr_tty);
}

void wsdisplay_reset(device* dev, int op) {
    wsdisplay_softc* sc = softc_of(dev);
    wsscreen* scr = sc->sc_focus;
    if (scr == nullptr) return;
    if (op == WSDISPLAY_RESETEMUL) {
        if (scr->scr_dconf->wsemul != nullptr) scr->scr_dconf->wsemul->reset(scr->scr_dconf->wsemulcookie, WSEMUL_RESET);
    } else if (op == WSDISPLAY_RESETCLOSE) {
        wsdisplay_closescreen(sc, scr);
    }
}

int wsdisplay_param(device* dev, uint32_t cmd, display_param* dp) {
    wsdisplay_softc* sc = softc_of(dev);
    return sc->sc_accessops->ioctl(sc->sc_accesscookie, cmd, dp, 0, nullptr);
}

int wsdisplay_set_console_kbd(wsevsrc* src) {
    if (wsdisplay_console_device == nullptr) {
        src->me_dispdv = nullptr;
        return 0;
    }
    if (int error = wsmux_attach_sc(wsdisplay_console_device->sc_input, src); error != 0) {
        src->me_dispdv = nullptr;
        return error;
    }
    src->me_dispdv = &wsdisplay_console_device->sc_dv;
    return 0;
}

void wsdisplay_set_cons_kbd(int (*get)(dev_t), void (*poll)(dev_t, int),
                            void (*bell)(dev_t, unsigned, unsigned, unsigned)) {
    wsdisplay_cons.cn_getc = get;
    wsdisplay_cons.cn_bell = bell;
    wsdisplay_cons_kbd_pollc = poll;
}

void wsdisplay_unset_cons_kbd() {
    wsdisplay_cons.cn_getc = wsdisplay_getc_dummy;
    wsdisplay_cons.cn_bell = nullptr;
    wsdisplay_cons_kbd_pollc = nullptr;
}

// ---- The emulations' way back.

void wsdisplay_emulbell(void* v) {
    auto* scr = static_cast<wsscreen*>(v);
    if (scr->scr_flags & SCREEN_GRAPHICS) return;
    (void)wsdisplay_internal_ioctl(scr->sc, scr, KEYBOARD_BELL, nullptr, FWRITE, nullptr);
}

void wsdisplay_emulinput(void* v, const uint8_t* data, unsigned count) {
    auto* scr = static_cast<wsscreen*>(v);
    if ((scr->scr_flags & SCREEN_GRAPHICS) || scr->scr_tty == nullptr) return;
    tty* tp = scr->scr_tty;
    for (unsigned i = 0; i < count; i++) (void)tp->line_discipline->disc_receive(data[i], tp);
}

// ---- The console record. Any level.

void wsdisplay_cnputc(dev_t, int c) {
    if (!wsdisplay_console_initted) return;
    wsdisplay_softc* sc = wsdisplay_console_device;
    if (sc != nullptr && sc->sc_scr[0] != nullptr && (sc->sc_scr[0]->scr_flags & SCREEN_GRAPHICS)) return;
    const wsscreen_internal* dconf = &wsdisplay_console_conf;
    uint8_t ch = static_cast<uint8_t>(c);
    dconf->wsemul->output(dconf->wsemulcookie, &ch, 1, 1);
}

int wsdisplay_getc_dummy(dev_t) { return 0; }

void wsdisplay_pollc(dev_t, int on) {
    wsdisplay_cons_pollmode = on;
    wsdisplay_softc* sc = wsdisplay_console_device;
    if (sc != nullptr && sc->sc_accessops != nullptr && sc->sc_accessops->pollc != nullptr)
        sc->sc_accessops->pollc(sc->sc_accesscookie, on);
    if (wsdisplay_cons_kbd_pollc != nullptr) wsdisplay_cons_kbd_pollc(NODEV, on);
}
