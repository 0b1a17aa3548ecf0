// The keyboard layer's translation of key events into keysyms, key repeat, the internal
// commands, the console keyboard and attachment; see wskbdvar.h.
#include "dev/wscons/wskbdvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/wscons/wsdisplayvar.h"
#include "sys/errno.h"

// Turns key events into keysyms for a terminal, or into timed records for an event queue, as the
// translating flag of each keyboard decides. A driver reports a key through wskbd_input; in
// translating mode wskbd_translate leaves one or two symbols in the internal record,
// deliver_symbols hands them to the linked display, and a callout sends the same symbols again
// while the repeat lasts. The console has a static internal record, filled by wskbd_cnattach
// before any device exists and later adopted by wskbd_attach, so polled console input and the
// attached keyboard share modifiers, compose state and symbols.
wskbd_internal wskbd_console_data;
// Null until the console keyboard attaches and again after it detaches; console_translating takes
// null to mean that the early console may still translate.
device* wskbd_console_device;
int wskbd_console_initted;
// Copied into each keyboard at attach, so a later change of these defaults reaches only keyboards
// attached afterwards.
wskbd_bell_data wskbd_default_bell_data = {WSKBD_BELL_DOALL, 1500, 100, 50};
wskbd_keyrepeat_data wskbd_default_keyrepeat_data = {WSKBD_KEYREPEAT_DOALL, 400, 100};

namespace {

// Symbols the polled console has yet to hand out from its last translation.
int cngetc_pending, cngetc_pos;

constexpr event_source_ops wskbd_srcops = {
    .type = WSMUX_KBD, .src_open = wskbd_mux_open, .src_close = wskbd_mux_close,
    .src_ioctl = wskbd_do_ioctl, .src_display_ioctl = wskbd_displayioctl,
    .src_set_display = wskbd_set_display,
};

// Ticks for `ms` milliseconds; a user-set delay may be any 32-bit value.
int ms_to_ticks(uint32_t ms) {
    // The product needs 64 bits: with hz at 100, 400 ms gives 40 ticks, but a delay near the
    // 32-bit limit times 100 would wrap. The result is then capped at the largest int.
    uint64_t t = static_cast<uint64_t>(static_cast<uint32_t>(hz)) * ms / 1000;
    return t > 0x7fffffff ? 0x7fffffff : static_cast<int>(t);
}

// Lock keys pass toggle 1: a press flips the bit and the release is ignored, so the state outlasts
// the key. Held modifiers pass 0: the press sets the bit and the release clears it.
void update_modifier(wskbd_internal* id, int type, int toggle, int mask) {
    if (toggle) {
        if (type == WSCONS_EVENT_KEY_DOWN) id->t_modifiers ^= mask;
    } else if (type == WSCONS_EVENT_KEY_DOWN) {
        id->t_modifiers |= mask;
    } else {
        id->t_modifiers &= ~mask;
    }
}

// Derives the lamps afresh from the modifier bits and calls the driver only when they differ from
// the last state sent. Without an attached keyboard, as on the early console, the modifiers still
// count but no lamp is driven.
void update_leds(wskbd_internal* id) {
    int newleds = 0;
    if (id->t_modifiers & (MOD_SHIFTLOCK | MOD_CAPSLOCK)) newleds |= WSKBD_LED_CAPS;
    if (id->t_modifiers & MOD_NUMLOCK) newleds |= WSKBD_LED_NUM;
    if (id->t_modifiers & MOD_COMPOSE) newleds |= WSKBD_LED_COMPOSE;
    if (id->t_modifiers & MOD_HOLDSCREEN) newleds |= WSKBD_LED_SCROLL;
    wskbd_softc* sc = id->t_sc;
    if (sc != nullptr && newleds != sc->sc_ledstate) {
        sc->sc_accessops->set_leds(sc->sc_accesscookie, newleds);
        sc->sc_ledstate = newleds;
    }
}

// Reads the parameter with its range, moves it by updown and writes it back. Past either end it
// stays at that end, or jumps to the opposite one with wraparound: at curval 1 and max 1, a step
// up gives 2, which becomes min, so a two-valued setting works as a toggle.
void change_displayparam(wskbd_softc* sc, int param, int updown, int wraparound) {
    device* disp = sc->sc_base.me_dispdv;
    if (disp == nullptr) return;
    display_param dp;
    memset(&dp, 0, sizeof dp);
    dp.param = param;
    if (wsdisplay_param(disp, DISPLAY_GET_PARAMETER, &dp) == EINVAL) return;
    dp.curval += updown;
    if (dp.max < dp.curval) dp.curval = wraparound ? dp.min : dp.max;
    else if (dp.curval < dp.min) dp.curval = wraparound ? dp.max : dp.min;
    (void)wsdisplay_param(disp, DISPLAY_SET_PARAMETER, &dp);
}

// 1 when the key ran a command.
int internal_command(wskbd_softc* sc, int type, keysym_t ksym, keysym_t ksym2) {
    // The command modifiers are tracked on press and release alike, before the test for a press
    // below; otherwise a released command key would stay in force.
    wskbd_internal* id = sc->id;
    switch (ksym) {
    case KS_Cmd:
        update_modifier(id, type, 0, MOD_COMMAND);
        // The key's command slot is taken by the modifier itself, so the command looked up below
        // comes from its first ordinary symbol instead.
        ksym = ksym2;
        break;
    case KS_Cmd1:
        update_modifier(id, type, 0, MOD_COMMAND1);
        break;
    case KS_Cmd2:
        update_modifier(id, type, 0, MOD_COMMAND2);
        break;
    default:
        break;
    }
    if (type != WSCONS_EVENT_KEY_DOWN) return 0;
    int mods = id->t_modifiers;
    // Commands run with the single command modifier held, or with both halves of the pair; one
    // half alone leaves the key to ordinary translation.
    if (!(mods & MOD_COMMAND) && (mods & (MOD_COMMAND1 | MOD_COMMAND2)) != (MOD_COMMAND1 | MOD_COMMAND2))
        return 0;
    device* disp = sc->sc_base.me_dispdv;
    if (ksym >= KS_Cmd_Screen0 && ksym <= KS_Cmd_Screen9) {
        // The key counts as used even when no display is linked, so it never turns into a typed
        // character.
        if (disp != nullptr) (void)wsdisplay_switch(disp, ksym - KS_Cmd_Screen0, 0);
        return 1;
    }
    switch (ksym) {
    case KS_Cmd_ResetEmul:
        if (disp != nullptr) wsdisplay_reset(disp, WSDISPLAY_RESETEMUL);
        return 1;
    case KS_Cmd_ResetClose:
        if (disp != nullptr) wsdisplay_reset(disp, WSDISPLAY_RESETCLOSE);
        return 1;
    case KS_Cmd_BrightnessUp: change_displayparam(sc, DISPLAY_PARAM_BRIGHTNESS, 1, 0); return 1;
    case KS_Cmd_BrightnessDown: change_displayparam(sc, DISPLAY_PARAM_BRIGHTNESS, -1, 0); return 1;
    case KS_Cmd_BrightnessRotate: change_displayparam(sc, DISPLAY_PARAM_BRIGHTNESS, 1, 1); return 1;
    case KS_Cmd_ContrastUp: change_displayparam(sc, DISPLAY_PARAM_CONTRAST, 1, 0); return 1;
    case KS_Cmd_ContrastDown: change_displayparam(sc, DISPLAY_PARAM_CONTRAST, -1, 0); return 1;
    case KS_Cmd_ContrastRotate: change_displayparam(sc, DISPLAY_PARAM_CONTRAST, 1, 1); return 1;
    // On and off are steps that stop at the ends of the range, so repeating either changes nothing
    // further; the toggle uses the wrap instead.
    case KS_Cmd_BacklightOn: change_displayparam(sc, DISPLAY_PARAM_BACKLIGHT, 1, 0); return 1;
    case KS_Cmd_BacklightOff: change_displayparam(sc, DISPLAY_PARAM_BACKLIGHT, -1, 0); return 1;
    case KS_Cmd_BacklightToggle: change_displayparam(sc, DISPLAY_PARAM_BACKLIGHT, 1, 1); return 1;
    default:
        return 0;
    }
}

// Passes the first n translated symbols to the display; true while its terminal takes more
// input. A terminal whose input is full rings its bell for each ordinary character it drops,
// so a typed key (repeated false) stops at the symbol that met the full queue: one bell per
// key. A repeat delivers nothing to a full terminal: a timer never rings the bell. At the
// terminal level.
bool deliver_symbols(wskbd_softc* sc, int n, bool repeated) {
    device* disp = sc->sc_base.me_dispdv;
    if (disp == nullptr) return true;
    for (int i = 0; i < n; ++i) {
        bool full = wsdisplay_kbdinput_full(disp);
        if (full && repeated) return false;
        // The symbol that meets the full queue is still passed on, because that call is what rings
        // the bell; the loop ends right after it.
        wsdisplay_kbdinput(disp, sc->id->t_symbols[i]);
        if (full) return false;
    }
    // Asked again after the last symbol, since that one may have filled the queue; the caller then
    // does not start or continue a repeat.
    return !wsdisplay_kbdinput_full(disp);
}

// Soft-clock level; raises to the terminal level. A terminal that takes no more input ends
// the repeat: every further symbol would be dropped.
void wskbd_repeat(void* v) {
    auto* sc = static_cast<wskbd_softc*>(v);
    spl_guard s(IPL_TTY);
    // A key event may have cancelled the repeat after this callout fired but before the level was
    // raised, so the count is checked again here. It holds the number of symbols to resend, 1 or
    // 2, which are still in t_symbols from the last translation.
    if (sc->sc_repeating == 0) return;
    if (!deliver_symbols(sc, sc->sc_repeating, true)) {
        sc->sc_repeating = 0;
        return;
    }
    // The first wait used del1; each later one uses delN, read afresh so that a changed rate
    // applies to a repeat already running.
    callout_reset(&sc->sc_repeat_ch, ms_to_ticks(sc->sc_keyrepeat_data.delN), wskbd_repeat, sc);
}
}  // namespace

void wskbd_update_layout(wskbd_internal* id, uint32_t layout) {
    if (layout & KB_METAESC) id->t_flags |= WSKBD_META_ESC;
    else id->t_flags &= ~WSKBD_META_ESC;
}

// Returns how many symbols it left in t_symbols: 0 for modifiers, releases, commands and
// unfinished compositions, 2 for an escape-prefixed meta key, otherwise 1. The order matters:
// commands and modifiers first, then the choice of symbol, composition, and last the control and
// meta changes, which therefore act on the composed character.
int wskbd_translate(wskbd_internal* id, int type, int value) {
    wskbd_softc* sc = id->t_sc;
    if (type == WSCONS_EVENT_ALL_KEYS_UP) {
        // Only held modifiers are dropped. Locks, hold-screen and a composition in progress
        // survive, as they do not depend on a key being down.
        id->t_modifiers &= ~(MOD_SHIFT_L | MOD_SHIFT_R | MOD_CONTROL_L | MOD_CONTROL_R | MOD_META_L |
                             MOD_META_R | MOD_MODESHIFT | MOD_COMMAND | MOD_COMMAND1 | MOD_COMMAND2);
        update_leds(id);
        return 0;
    }
    wscons_keymap kpbuf;
    const wscons_keymap* kp;
    if (sc != nullptr) {
        // The unsigned comparison rejects negative values as well as those past the end, and with
        // an empty map it rejects every key.
        if (static_cast<unsigned>(value) >= static_cast<unsigned>(sc->sc_maplen)) return 0;
        kp = &sc->sc_map[value];
    } else {
        // Before attachment there is no expanded map, so the entry is built for this one key in a
        // local buffer from the keymap description.
        wskbd_get_mapentry(&id->t_keymap, value, &kpbuf);
        kp = &kpbuf;
    }

    int iscommand = 0;
    if (kp->command != KS_voidSymbol && sc != nullptr)
        iscommand = internal_command(sc, type, kp->command, kp->group1[0]);

    // Modifier keys are recognised by the first symbol of group 1 whatever the shift state, so
    // pressing or releasing Shift in between cannot leave another modifier stuck.
    switch (kp->group1[0]) {
    case KS_Shift_L: update_modifier(id, type, 0, MOD_SHIFT_L); break;
    case KS_Shift_R: update_modifier(id, type, 0, MOD_SHIFT_R); break;
    case KS_Shift_Lock: update_modifier(id, type, 1, MOD_SHIFTLOCK); break;
    case KS_Caps_Lock: update_modifier(id, type, 1, MOD_CAPSLOCK); break;
    case KS_Control_L: update_modifier(id, type, 0, MOD_CONTROL_L); break;
    case KS_Control_R: update_modifier(id, type, 0, MOD_CONTROL_R); break;
    case KS_Alt_L: update_modifier(id, type, 0, MOD_META_L); break;
    case KS_Alt_R: update_modifier(id, type, 0, MOD_META_R); break;
    case KS_Mode_switch: update_modifier(id, type, 0, MOD_MODESHIFT); break;
    case KS_Num_Lock: update_modifier(id, type, 1, MOD_NUMLOCK); break;
    case KS_Hold_Screen:
        if (sc != nullptr) {
            update_modifier(id, type, 1, MOD_HOLDSCREEN);
            // Called on the release too, where the bit has not changed, so the display is simply
            // told the same state again.
            wskbd_holdscreen(sc, id->t_modifiers & MOD_HOLDSCREEN);
        }
        break;
    default:
        break;
    }

    if (type != WSCONS_EVENT_KEY_DOWN || iscommand) {
        update_leds(id);
        return 0;
    }

    const uint16_t* group = (id->t_modifiers & MOD_MODESHIFT) ? kp->group2 : kp->group1;
    int mods = id->t_modifiers;
    keysym_t ksym;
    // With Num Lock on, a key whose second symbol is a keypad one yields that symbol, and Shift
    // reverses the choice. This test comes first so that Caps Lock has no effect on such keys.
    if ((mods & MOD_NUMLOCK) && ks_group(group[1]) == KS_GROUP_Keypad) {
        ksym = group[(mods & MOD_ANYSHIFT) ? 0 : 1];
    } else if (!(mods & (MOD_ANYSHIFT | MOD_CAPSLOCK))) {
        ksym = group[0];
    } else if (mods & MOD_CAPSLOCK) {
        // Caps Lock raises letters only: 'a' (0x61) becomes 'A' (0x41) and 0xe9 becomes 0xc9,
        // while '1' stays '1' unless Shift is held. The division sign lies inside the Latin-1
        // lower-case range but is no letter, hence the exception.
        ksym = group[(mods & (MOD_SHIFT_L | MOD_SHIFT_R)) ? 1 : 0];
        if ((ksym >= 'a' && ksym <= 'z') || (ksym >= 0xe0 && ksym <= 0xfe && ksym != KS_division))
            ksym = static_cast<keysym_t>(ksym - 32);
    } else {
        ksym = group[1];
    }

    keysym_t res = KS_voidSymbol;
    switch (ks_group(ksym)) {
    case KS_GROUP_Plain:
    case KS_GROUP_Keypad:
    case KS_GROUP_Function:
        res = ksym;
        break;
    case KS_GROUP_Mod:
        if (ksym == KS_Multi_key) {
            // The compose bit is set with a forced press and has no release case above; it is
            // cleared when the composition ends, so its lamp stays lit until then. Two symbols are
            // now awaited.
            update_modifier(id, WSCONS_EVENT_KEY_DOWN, 0, MOD_COMPOSE);
            id->t_composelen = 2;
        }
        break;
    case KS_GROUP_Dead:
        // A dead key starts a composition with itself as the first half, so one more symbol
        // completes it. Inside a running composition it is taken as an ordinary member of the
        // pair.
        if (id->t_composelen == 0) {
            update_modifier(id, WSCONS_EVENT_KEY_DOWN, 0, MOD_COMPOSE);
            id->t_composelen = 1;
            id->t_composebuf[0] = ksym;
        } else {
            res = ksym;
        }
        break;
    default:
        break;
    }
    if (res == KS_voidSymbol) {
        update_leds(id);
        return 0;
    }

    if (id->t_composelen > 0) {
        // The slot follows from the number still awaited: 2 gives slot 0 and 1 gives slot 1. After
        // a dead key, slot 0 is already filled and only slot 1 is written.
        id->t_composebuf[2 - id->t_composelen] = res;
        if (--id->t_composelen != 0) {
            update_leds(id);
            return 0;
        }
        res = wskbd_compose_value(id->t_composebuf);
        update_modifier(id, WSCONS_EVENT_KEY_UP, 0, MOD_COMPOSE);
        if (res == KS_voidSymbol) {        // no such pair: nothing at all
            update_leds(id);
            return 0;
        }
    }

    update_leds(id);
    // Function and keypad symbols skip control and meta; they reach the display as they are.
    if (ks_group(res) == KS_GROUP_Plain) {
        if (mods & MOD_ANYCONTROL) {
            // Control keeps the low five bits, so 'c' (0x63) gives 0x03. The digits supply the
            // codes that are left: '2' gives 0, '3' to '7' give 0x1b to 0x1f, and '8' gives 0x7f.
            if (res == ' ' || (res >= 0x40 && res <= 0x7a)) res &= 0x1f;
            else if (res == '2') res = 0;
            else if (res >= '3' && res <= '7') res = static_cast<keysym_t>(res - '3' + 0x1b);
            else if (res == '8') res = 0x7f;
        }
        if (mods & MOD_ANYMETA) {
            // Meta with 'a' gives either two symbols, Escape and 'a', or the single symbol 0xe1,
            // depending on the layout's flag.
            if (id->t_flags & WSKBD_META_ESC) {
                id->t_symbols[0] = KS_Escape;
                id->t_symbols[1] = res;
                return 2;
            }
            res |= 0x80;
        }
    }
    id->t_symbols[0] = res;
    return 1;
}

// Changes the lamp through the driver itself, so it is right even when the call does not come from
// a key translation. The modifier bit is left to the caller.
void wskbd_holdscreen(wskbd_softc* sc, int hold) {
    if (sc->sc_base.me_dispdv == nullptr) return;
    wsdisplay_kbdholdscreen(sc->sc_base.me_dispdv, hold);
    int newleds = hold ? (sc->sc_ledstate | WSKBD_LED_SCROLL) : (sc->sc_ledstate & ~WSKBD_LED_SCROLL);
    if (newleds != sc->sc_ledstate) {
        sc->sc_accessops->set_leds(sc->sc_accesscookie, newleds);
        sc->sc_ledstate = newleds;
    }
}

// Entry point for drivers. The cast needs the softc to begin with its wsevsrc, which in turn
// begins with the device.
void wskbd_input(device* dev, int type, int value) {
    auto* sc = reinterpret_cast<wskbd_softc*>(dev);
    // Any event ends the running repeat, even the release of another key; only a press that yields
    // symbols starts a new one.
    if (sc->sc_repeating) {
        sc->sc_repeating = 0;
        callout_stop(&sc->sc_repeat_ch);
    }
    if (sc->sc_translating) {
        int n = wskbd_translate(sc->id, type, value);
        // A key that found its terminal full is not repeated: the repeats would be dropped.
        if (n > 0 && deliver_symbols(sc, n, false)) {
            sc->sc_repeating = n;
            callout_reset(&sc->sc_repeat_ch, ms_to_ticks(sc->sc_keyrepeat_data.del1), wskbd_repeat, sc);
        }
        return;
    }
    wseventvar* evar = sc->sc_base.me_evp;
    if (evar == nullptr || evar->q == nullptr) return;
    int put = evar->put;
    int next = (put + 1) % WSEVENT_QSIZE;
    // One slot stays unused to tell full from empty, so at most 255 events wait. When the ring is
    // full the new event is dropped and the older ones stay.
    if (next == evar->get) {
        log(LOG_WARNING, "%s: event queue overflow\n", sc->sc_base.me_dv.dev_name);
        return;
    }
    wscons_event* ev = &evar->q[put];
    ev->type = static_cast<uint32_t>(type);
    ev->value = value;
    timeval tv;
    clock_microtime(&tv);
    ev->time_sec = static_cast<int32_t>(tv.tv_sec);
    ev->time_nsec = static_cast<int32_t>(tv.tv_usec * 1000);
    // The index moves only after the record is complete, and the wake-up follows, so a woken
    // reader finds a finished event.
    evar->put = next;
    wsevent_wakeup(evar);
}

// The keymap description is copied, but the operations table and cookie are kept as pointers and
// must stay valid until wskbd_cndetach. The ready flag is set last; until then the console
// routines return without using them.
void wskbd_cnattach(const wskbd_consops* consops, void* conscookie, const wskbd_mapdata* mapdata) {
    wskbd_console_data.t_keymap = *mapdata;
    wskbd_update_layout(&wskbd_console_data, mapdata->layout);
    wskbd_console_data.t_consops = consops;
    wskbd_console_data.t_consaccesscookie = conscookie;
    wsdisplay_set_cons_kbd(wskbd_cngetc, wskbd_cnpollc, wskbd_cnbell);
    wskbd_console_initted = 1;
}

void wskbd_cndetach() {
    wskbd_console_data.t_keymap = {nullptr, 0};
    wskbd_console_data.t_consops = nullptr;
    wskbd_console_data.t_consaccesscookie = nullptr;
    wsdisplay_unset_cons_kbd();
    wskbd_console_initted = 0;
}

namespace {
// The console routines act while the console keyboard translates (or is not attached yet).
bool console_translating() {
    if (!wskbd_console_initted) return false;
    auto* sc = reinterpret_cast<wskbd_softc*>(wskbd_console_device);
    return sc == nullptr || sc->sc_translating;
}
}  // namespace

int wskbd_cngetc(dev_t) {
    if (!console_translating()) return 0;
    for (;;) {
        if (cngetc_pending > 0) {
            --cngetc_pending;
            // One translation may yield two symbols, so the rest wait here for the next call.
            // Symbols outside the plain group are skipped, as the polled caller can only take
            // characters.
            keysym_t ks = wskbd_console_data.t_symbols[cngetc_pos++];
            if (ks_group(ks) == KS_GROUP_Plain) return ks;
        } else {
            int type, data;
            wskbd_console_data.t_consops->getc(wskbd_console_data.t_consaccesscookie, &type, &data);
            cngetc_pending = wskbd_translate(&wskbd_console_data, type, data);
            cngetc_pos = 0;
        }
    }
}

// Turns the driver's polling on or off; it follows the same condition as wskbd_cngetc, so a
// console keyboard opened in event mode is left alone.
void wskbd_cnpollc(dev_t, int on) {
    if (!console_translating()) return;
    wskbd_console_data.t_consops->pollc(wskbd_console_data.t_consaccesscookie, on);
}

void wskbd_cnbell(dev_t, unsigned pitch, unsigned period, unsigned volume) {
    if (!wskbd_console_initted || wskbd_console_data.t_consops->bell == nullptr) return;
    wskbd_console_data.t_consops->bell(wskbd_console_data.t_consaccesscookie, pitch, period, volume);
}

cfdriver wskbd_cd = {nullptr, "wskbd", DV_DULL, 0};
constinit const cfattach wskbd_ca = {
    .ca_devsize = sizeof(wskbd_softc), .ca_match = wskbd_match, .ca_attach = wskbd_attach,
    .ca_detach = wskbd_detach, .ca_activate = wskbd_activate,
};

int wskbddevprint(void* aux, const char* parent_name) {
    (void)aux;
    if (parent_name != nullptr) printf("wskbd at %s", parent_name);
    return UNCONF;
}

int wskbd_match(device*, cfdata* cf, void* aux) {
    auto* ap = static_cast<wskbddev_attach_args*>(aux);
    // Without a stated console locator any keyboard matches weakly, with 1. A non-zero locator
    // matches only the console keyboard, with 10, so it wins over the general entry; every other
    // combination gives 0.
    int want = cf->cf_loc[WSKBDDEVCF_CONSOLE];
    if (want == -1) return 1;
    return (want != 0 && ap->console) ? 10 : 0;
}

void wskbd_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<wskbd_softc*>(self);
    auto* ap = static_cast<wskbddev_attach_args*>(aux);
    sc->sc_isconsole = ap->console;
    sc->sc_base.me_ops = &wskbd_srcops;
    int mux = -1;
    // The console keyboard ignores its multiplexer locator here, because it is linked through the
    // display below.
    if (!ap->console && self->dev_cfdata != nullptr) mux = self->dev_cfdata->cf_loc[WSKBDDEVCF_MUX];
    if (mux >= 0) printf(" mux %d", mux);

    if (ap->console) {
        // Adopts the early console's record, with its keymap already set. It is static, so
        // sc_own_id stays unset and detach does not free it.
        sc->id = &wskbd_console_data;
    } else {
        sc->id = static_cast<wskbd_internal*>(malloc(sizeof(wskbd_internal), M_DEVBUF, M_ZERO));
        sc->sc_own_id = 1;
        sc->id->t_keymap = *ap->keymap;
        wskbd_update_layout(sc->id, ap->keymap->layout);
    }
    callout_init(&sc->sc_repeat_ch);
    sc->id->t_sc = sc;
    sc->sc_accessops = ap->accessops;
    sc->sc_accesscookie = ap->accesscookie;
    sc->sc_repeating = 0;
    sc->sc_translating = 1;
    // No real lamp state is negative, so the first update differs from this value and reaches the
    // driver.
    sc->sc_ledstate = -1;
    if (wskbd_load_keymap(&sc->id->t_keymap, &sc->sc_map, &sc->sc_maplen) != 0) panic("cannot load keymap");
    sc->sc_layout = sc->id->t_keymap.layout;
    sc->sc_bell_data = wskbd_default_bell_data;
    sc->sc_keyrepeat_data = wskbd_default_keyrepeat_data;

    if (ap->console) {
        wskbd_console_device = self;
        printf(": console keyboard");
        if (wsdisplay_set_console_kbd(&sc->sc_base) == 0 && sc->sc_base.me_dispdv != nullptr)
            printf(", using %s", sc->sc_base.me_dispdv->dev_name);
    }
    printf("\n");
    // Joining comes last, when the operations, map and flags are in place for the multiplexer to
    // use. A failure is only reported; the keyboard stays attached.
    if (mux >= 0) {
        int error = wsmux_attach_sc(wsmux_getmux(mux), &sc->sc_base);
        if (error != 0) printf("%s: attach error=%d\n", self->dev_name, error);
    }
}

int wskbd_activate(device* self, int act) {
    // From here on opens and reads fail with EIO; the resources are released only in wskbd_detach.
    if (act == 1) reinterpret_cast<wskbd_softc*>(self)->sc_dying = 1;
    return 0;
}

// Gives the lowest unit that has no display yet, or -1; empty slots left by detached keyboards are
// passed over.
int wskbd_pickfree() {
    for (int i = 0; i < wskbd_cd.cd_ndevs; ++i) {
        auto* sc = reinterpret_cast<wskbd_softc*>(wskbd_cd.cd_devs[i]);
        if (sc != nullptr && sc->sc_base.me_dispdv == nullptr) return i;
    }
    return -1;
}

device* wskbd_set_console_display(device* displaydv, wsmux_softc* mux) {
    auto* sc = reinterpret_cast<wskbd_softc*>(wskbd_console_device);
    if (sc == nullptr) return nullptr;
    // The link is cleared before joining and set only on success, so a failed attachment leaves
    // the console keyboard without a display.
    sc->sc_base.me_dispdv = nullptr;
    if (wsmux_attach_sc(mux, &sc->sc_base) != 0) return nullptr;
    sc->sc_base.me_dispdv = displaydv;
    return &sc->sc_base.me_dv;
}

int wskbd_add_mux(int unit, wsmux_softc* mux) {
    if (unit < 0 || unit >= wskbd_cd.cd_ndevs || wskbd_cd.cd_devs[unit] == nullptr) return ENXIO;
    auto* sc = reinterpret_cast<wskbd_softc*>(wskbd_cd.cd_devs[unit]);
    // A keyboard feeds one consumer at a time: one already in a multiplexer or holding an event
    // queue is refused.
    if (sc->sc_base.me_parent != nullptr || sc->sc_base.me_evp != nullptr) return EBUSY;
    return wsmux_attach_sc(mux, &sc->sc_base);
}
