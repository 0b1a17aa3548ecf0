// The USB keyboard: report descriptor parsing, decoding of reports into key events,
// debouncing, LEDs, the keyboard layer's operations and the console keyboard's polling.
//
// Rules:
// - ukbd_intr and ukbd_decode run at IPL_USB (the delayed decode from the callout); events
//   go to the keyboard layer at IPL_TTY.
// - The poll buffer is written only while sc_polling is set, by ukbd_cngetc's own polling.
// - A report field that lies beyond the bytes that arrived reads as 0.
#include "dev/usb/ukbdvar.h"

#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "dev/wscons/wsconsio.h"
#include "dev/wscons/wskbdvar.h"
#include "sys/errno.h"

int ukbd_is_console;

namespace {
int ukbd_cnpoll_entries;                   // ukbd_cnpollc(on) calls not yet ended
bool ukbd_broken_port_told;

constexpr wskbd_accessops ukbd_accessops = {
    .enable = ukbd_enable, .set_leds = ukbd_set_leds, .ioctl = ukbd_ioctl,
};
constexpr wskbd_consops ukbd_consops = {
    .getc = ukbd_cngetc, .pollc = ukbd_cnpollc, .bell = nullptr,
};

bool ukbd_in_report(const hid_location& loc, uint32_t len) {
    return uint64_t{loc.pos} + loc.size <= uint64_t{len} * 8;
}

void ukbd_delayed_decode(void* addr) {
    auto* sc = static_cast<ukbd_softc*>(addr);
    spl_guard s(IPL_USB);
    ukbd_decode(sc, &sc->sc_data);
}

bool ukbd_has_key(const uint8_t* codes, int n, uint8_t key) {
    for (int i = 0; i < n; i++)
        if (codes[i] == key) return true;
    return false;
}

// Whether a report's key codes hold one of the error codes (roll-over, self-test failure,
// undefined error): such a report tells nothing of the keys and is not taken.
bool ukbd_report_is_error(const ukbd_data* ud, int n) {
    for (int i = 0; i < n; i++)
        if (ud->keycode[i] >= UKBD_KEY_ERROR && ud->keycode[i] <= UKBD_KEY_ERROR + 2) return true;
    return false;
}

// At IPL_USB (raised here): the keyboard stops reporting (disabled, detached): every key and
// modifier it last reported is let go, as a report of none would, so that nothing stays held
// or repeats. A report held for debouncing is dropped.
void ukbd_release_all(ukbd_softc* sc) {
    spl_guard s(IPL_USB);
    callout_stop(&sc->sc_delay);
    const ukbd_data none{};
    ukbd_decode(sc, &none);
}
}  // namespace

cfdriver ukbd_cd = {nullptr, "ukbd", DV_DULL, 0};
constinit const cfattach ukbd_ca = {
    .ca_devsize = sizeof(ukbd_softc), .ca_match = ukbd_match, .ca_attach = ukbd_attach,
    .ca_detach = ukbd_detach, .ca_activate = ukbd_activate,
};

int ukbd_match(device*, cfdata*, void* aux) {
    auto* uha = static_cast<uhidev_attach_arg*>(aux);
    void* desc;
    int size;
    uhidev_get_report_desc(uha->parent, &desc, &size);
    return hid_is_collection(desc, size, uha->reportid, hid_usage2(HUP_GENERIC_DESKTOP, HUG_KEYBOARD))
               ? UMATCH_IFACECLASS_IFACESUBCLASS
               : UMATCH_NONE;
}

const char* ukbd_parse_desc(ukbd_softc* sc) {
    void* desc;
    int size;
    uhidev_get_report_desc(sc->sc_hdev.sc_parent, &desc, &size);
    const int id = sc->sc_hdev.sc_report_id;
    sc->sc_nmod = 0;
    sc->sc_nkeycode = 0;
    const char* err = nullptr;
    hid_data* d = hid_start_parse(desc, size, hid_input);
    hid_item h;
    while (err == nullptr && hid_get_item(d, &h)) {
        if (h.kind != hid_input || (h.flags & HIO_CONST) ||
            hid_get_usage_page(static_cast<uint32_t>(h.usage)) != HUP_KEYBOARD || h.report_id != id)
            continue;
        if (h.flags & HIO_VARIABLE) {
            if (h.loc.size != 1) err = "bad modifier size";
            else if (sc->sc_nmod == UKBD_MAX_MODIFIERS) err = "too many modifier keys";
            else {
                const int i = sc->sc_nmod++;
                sc->sc_modloc[i] = h.loc;
                sc->sc_mods[i] = 1u << i;
                sc->sc_modcode[i] = static_cast<uint8_t>(h.usage);
            }
        } else {
            if (h.loc.size != 8) err = "key code size != 8";
            else if (h.loc.count > UKBD_MAX_KEYCODES) err = "too many key codes";
            else if (h.loc.pos % 8 != 0) err = "key codes not on byte boundary";
            else if (sc->sc_nkeycode != 0) err = "multiple key code arrays\n";
            else {
                sc->sc_keycodeloc = h.loc;
                sc->sc_nkeycode = static_cast<int>(h.loc.count);
            }
        }
    }
    hid_end_parse(d);
    if (err != nullptr) return err;
    (void)hid_locate(desc, size, hid_usage2(HUP_LEDS, HUD_LED_NUM_LOCK), id, hid_output, &sc->sc_numloc, nullptr);
    (void)hid_locate(desc, size, hid_usage2(HUP_LEDS, HUD_LED_CAPS_LOCK), id, hid_output, &sc->sc_capsloc, nullptr);
    (void)hid_locate(desc, size, hid_usage2(HUP_LEDS, HUD_LED_SCROLL_LOCK), id, hid_output, &sc->sc_scroloc,
                     nullptr);
    return nullptr;
}

// Process context.
void ukbd_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<ukbd_softc*>(self);
    auto* uha = static_cast<uhidev_attach_arg*>(aux);
    sc->sc_hdev.sc_intr = ukbd_intr;
    sc->sc_hdev.sc_parent = uha->parent;
    sc->sc_hdev.sc_report_id = static_cast<uint8_t>(uha->reportid);
    // Before anything can fail, so that detach may always stop them.
    callout_init(&sc->sc_delay);
    callout_init(&sc->sc_rawrepeat_ch);

    if (const char* err = ukbd_parse_desc(sc); err != nullptr) {
        printf("\n%s: attach failed, %s\n", sc->sc_hdev.sc_dev.dev_name, err);
        return;
    }
    printf("\n");

    const usbd_quirks* q = usbd_get_quirks(uha->parent->sc_udev);
    sc->sc_debounce = q != nullptr && (q->uq_flags & UQ_SPUR_BUT_UP) ? 1 : 0;

    if (ukbd_is_console) {
        ukbd_is_console = 0;
        sc->sc_console_keyboard = 1;
        wskbd_cnattach(&ukbd_consops, sc, &ukbd_keymapdata);
        (void)ukbd_enable(sc, 1);
    }

    // Light the LEDs for a moment: the keyboard shows it was found.
    ukbd_set_leds(sc, WSKBD_LED_SCROLL | WSKBD_LED_NUM | WSKBD_LED_CAPS);
    usbd_delay_ms(uha->parent->sc_udev, 400);
    ukbd_set_leds(sc, 0);

    wskbddev_attach_args a = {sc->sc_console_keyboard, &ukbd_keymapdata, &ukbd_accessops, sc};
    sc->sc_wskbddev = config_found(self, &a, wskbddevprint);
}

int ukbd_activate(device* self, int act) {
    auto* sc = reinterpret_cast<ukbd_softc*>(self);
    if (act == DVACT_ACTIVATE) return EOPNOTSUPP;
    if (act != DVACT_DEACTIVATE) return 0;
    int rv = 0;
    if (sc->sc_wskbddev != nullptr) rv = config_deactivate(sc->sc_wskbddev);
    sc->sc_dying = 1;
    return rv;
}

// Process context.
int ukbd_detach(device* self, int flags) {
    auto* sc = reinterpret_cast<ukbd_softc*>(self);
    int rv = 0;
    if (sc->sc_console_keyboard) {
        printf("%s: was console keyboard\n", sc->sc_hdev.sc_dev.dev_name);
        wskbd_cndetach();
        ukbd_is_console = 1;
    }
    // A held report must not be decoded into a freed record, and a held key must not stay
    // down in the keyboard layer.
    ukbd_release_all(sc);
    if (sc->sc_wskbddev != nullptr) rv = config_detach(sc->sc_wskbddev, flags);
    sc->sc_wskbddev = nullptr;
    if (sc->sc_hdev.sc_state & UHIDEV_OPEN) uhidev_close(&sc->sc_hdev);
    return rv;
}

// At IPL_USB.
void ukbd_intr(uhidev* addr, void* ibuf, uint32_t len) {
    auto* sc = reinterpret_cast<ukbd_softc*>(addr);
    const auto* p = static_cast<const uint8_t*>(ibuf);
    ukbd_data* ud = &sc->sc_ndata;
    ud->modifiers = 0;
    for (int i = 0; i < sc->sc_nmod; i++)
        if (ukbd_in_report(sc->sc_modloc[i], len) && hid_get_data(p, &sc->sc_modloc[i]) != 0)
            ud->modifiers |= sc->sc_mods[i];
    memset(ud->keycode, 0, sizeof ud->keycode);
    const uint32_t first = sc->sc_keycodeloc.pos / 8;
    for (int i = 0; i < sc->sc_nkeycode; i++)
        if (first + i < len) ud->keycode[i] = p[first + i];

    if (sc->sc_debounce && !sc->sc_polling) {
        // Decode later; a report arriving meanwhile replaces this one.
        sc->sc_data = *ud;
        callout_reset(&sc->sc_delay, hz / 50, ukbd_delayed_decode, sc);
        return;
    }
    ukbd_decode(sc, ud);
}

// At IPL_USB.
void ukbd_decode(ukbd_softc* sc, const ukbd_data* ud) {
    if (ukbd_report_is_error(ud, sc->sc_nkeycode)) return;   // keep the previous report
    uint16_t ibuf[UKBD_NPOLLCHARS];
    int nkeys = 0;
    const ukbd_data* od = &sc->sc_odata;
    const uint32_t mod = ud->modifiers, omod = od->modifiers;
    if (mod != omod)
        for (int i = 0; i < sc->sc_nmod; i++)
            if ((mod & sc->sc_mods[i]) != (omod & sc->sc_mods[i]))
                ibuf[nkeys++] = static_cast<uint16_t>(sc->sc_modcode[i] | (mod & sc->sc_mods[i] ? 0 : UKBD_RELEASE));
    const int n = sc->sc_nkeycode;
    if (memcmp(ud->keycode, od->keycode, static_cast<size_t>(n)) != 0) {
        for (int i = 0; i < n; i++) {
            const uint8_t key = od->keycode[i];
            if (key != 0 && !ukbd_has_key(ud->keycode, n, key)) ibuf[nkeys++] = key | UKBD_RELEASE;
        }
        for (int i = 0; i < n; i++) {
            const uint8_t key = ud->keycode[i];
            if (key != 0 && !ukbd_has_key(od->keycode, n, key)) ibuf[nkeys++] = key;
        }
    }
    sc->sc_odata = *ud;
    if (nkeys == 0) return;

    if (sc->sc_polling) {
        memcpy(sc->sc_pollchars, ibuf, static_cast<size_t>(nkeys) * sizeof ibuf[0]);
        sc->sc_npollchar = nkeys;
        return;
    }
    if (sc->sc_wskbddev == nullptr) return;
    spl_guard s(IPL_TTY);
    for (int i = 0; i < nkeys; i++) {
        const uint16_t c = ibuf[i];
        wskbd_input(sc->sc_wskbddev, c & UKBD_RELEASE ? WSCONS_EVENT_KEY_UP : WSCONS_EVENT_KEY_DOWN, c & 0xff);
    }
}

// Process context.
int ukbd_enable(void* v, int on) {
    auto* sc = static_cast<ukbd_softc*>(v);
    const int want = on ? 1 : 0;
    if (want && sc->sc_dying) return EIO;
    if (sc->sc_enabled == want) return EBUSY;
    sc->sc_enabled = want;
    if (!want) {
        ukbd_release_all(sc);
        uhidev_close(&sc->sc_hdev);
        return 0;
    }
    const int err = uhidev_open(&sc->sc_hdev);
    if (err != 0) sc->sc_enabled = 0;                  // a later enable may try again
    return err;
}

void ukbd_set_leds(void* v, int leds) {
    auto* sc = static_cast<ukbd_softc*>(v);
    if (sc->sc_dying || sc->sc_leds == leds) return;
    sc->sc_leds = leds;
    // One output byte: an LED field beyond it cannot be set.
    auto bit = [](const hid_location& loc) { return loc.size == 1 && loc.pos < 8 ? 1u << loc.pos : 0u; };
    uint32_t res = 0;
    if (leds & WSKBD_LED_SCROLL) res |= bit(sc->sc_scroloc);
    if (leds & WSKBD_LED_NUM) res |= bit(sc->sc_numloc);
    if (leds & WSKBD_LED_CAPS) res |= bit(sc->sc_capsloc);
    const uint8_t b = static_cast<uint8_t>(res);
    (void)uhidev_set_report_async(&sc->sc_hdev, UHID_OUTPUT_REPORT, &b, 1);
}

int ukbd_ioctl(void* v, uint32_t cmd, void* data, int, proc*) {
    auto* sc = static_cast<ukbd_softc*>(v);
    switch (cmd) {
    case KEYBOARD_GET_TYPE:
        *static_cast<int*>(data) = static_cast<int>(WSKBD_TYPE_USB);
        return 0;
    case KEYBOARD_GET_LEDS:
        *static_cast<int*>(data) = sc->sc_leds;
        return 0;
    case KEYBOARD_SET_LEDS:
        ukbd_set_leds(v, *static_cast<int*>(data));
        return 0;
    default:
        return EPASSTHROUGH;
    }
}

// Any context: busy-waits on the bus for the next key event.
void ukbd_cngetc(void* v, int* type, int* data) {
    auto* sc = static_cast<ukbd_softc*>(v);
    bool broken = false;
    if (ukbd_cnpoll_entries == 0) {
        if (!ukbd_broken_port_told) {
            printf("\nThis port is broken, it does not call cnpollc() before calling cngetc().\n"
                   "This should be fixed, but it will work anyway (for now).\n");
            ukbd_broken_port_told = true;
        }
        broken = true;
        ukbd_cnpollc(v, 1);
    }
    {
        spl_guard s(IPL_USB);
        sc->sc_polling = 1;
        while (sc->sc_npollchar <= 0) usbd_dopoll(sc->sc_hdev.sc_parent->sc_iface);
        sc->sc_polling = 0;
        const uint16_t c = sc->sc_pollchars[0];
        sc->sc_npollchar--;
        memmove(sc->sc_pollchars, sc->sc_pollchars + 1, static_cast<size_t>(sc->sc_npollchar) * sizeof c);
        *type = c & UKBD_RELEASE ? WSCONS_EVENT_KEY_UP : WSCONS_EVENT_KEY_DOWN;
        *data = c & 0xff;
    }
    if (broken) ukbd_cnpollc(v, 0);
}

void ukbd_cnpollc(void* v, int on) {
    auto* sc = static_cast<ukbd_softc*>(v);
    usb_device* dev;
    usbd_interface2device_handle(sc->sc_hdev.sc_parent->sc_iface, &dev);
    ukbd_cnpoll_entries += on ? 1 : -1;
    usbd_set_polling(dev, on);
}

int ukbd_cnattach() {
    ukbd_is_console = 1;
    return 0;
}
