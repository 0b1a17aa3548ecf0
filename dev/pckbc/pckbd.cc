// The PC keyboard: probe by reset, scan-code set selection, decoding of set-1 bytes into key
// events for the keyboard layer, LEDs, and the console keyboard's polled routines.
//
// Rules:
// - pckbd_input runs in the controller's interrupt at the terminal level.
// - Probe, attach and enable run in process context; enable and disable may sleep.
#include "dev/pckbc/pckbdvar.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "dev/wscons/wskbdvar.h"
#include "sys/errno.h"

pckbd_internal pckbd_consdata;

namespace {
void (*pckbd_bell_fn)(void*, unsigned, unsigned, unsigned, int);
void* pckbd_bell_fn_arg;

constexpr wskbd_accessops pckbd_accessops = {
    .enable = pckbd_enable, .set_leds = pckbd_set_leds, .ioctl = pckbd_ioctl,
};
constexpr wskbd_consops pckbd_consops = {
    .getc = pckbd_cngetc, .pollc = pckbd_cnpollc, .bell = pckbd_cnbell,
};

int pckbd_poll_one(pckbc_internal* t, int slot, uint8_t cmd) {
    return pckbc_poll_cmd(t, slot, &cmd, 1, 0, nullptr, 0);
}
}  // namespace

cfdriver pckbd_cd = {nullptr, "pckbd", DV_DULL, 0};
constinit const cfattach pckbd_ca = {
    .ca_devsize = sizeof(pckbd_softc), .ca_match = pckbdprobe, .ca_attach = pckbd_attach,
    .ca_detach = nullptr, .ca_activate = nullptr,
};

int pckbd_select_scancodes(pckbc_internal* t, int slot) {
    if (pckbc_xt_translation(t, slot, 1)) {
        // The controller turns set 2 into set 1: the keyboard must send set 2.
        const uint8_t cmd[2] = {KBC_SETTABLE, 2};
        if (pckbc_poll_cmd(t, slot, cmd, 2, 0, nullptr, 0) == 0) return 0;
        // Some keyboards refuse the selection; a reset one is back in set 2.
        uint8_t reset = KBC_RESET, resp;
        (void)pckbc_poll_cmd(t, slot, &reset, 1, 1, &resp, 1);
        pckbc_flush(t, slot);
        return 0;
    }
    const uint8_t cmd[2] = {KBC_SETTABLE, 1};
    return pckbc_poll_cmd(t, slot, cmd, 2, 0, nullptr, 0);
}

int pckbd_is_console(pckbc_internal* t, int slot) {
    return pckbd_consdata.t_isconsole && pckbd_consdata.t_kbctag == t && pckbd_consdata.t_kbcslot == slot;
}

int pckbdprobe(device*, cfdata* cf, void* aux) {
    auto* pa = static_cast<pckbc_attach_args*>(aux);
    if (cf->cf_loc[PCKBCCF_SLOT] == PCKBCCF_SLOT_DEFAULT && pa->pa_slot != PCKBC_KBD_SLOT) return 0;
    pckbc_internal* t = pa->pa_tag;
    pckbc_flush(t, pa->pa_slot);
    uint8_t cmd = KBC_RESET, resp = 0;
    if (pckbc_poll_cmd(t, pa->pa_slot, &cmd, 1, 1, &resp, 1) != 0)
        return pckbd_is_console(t, pa->pa_slot) ? 1 : 0;
    if (resp != KBR_RSTDONE) {
        printf("pckbdprobe: reset response 0x%x\n", resp);
        return 0;
    }
    pckbc_flush(t, pa->pa_slot);
    return pckbd_select_scancodes(t, pa->pa_slot) == 0 ? 2 : 0;
}

int pckbd_init(pckbd_internal* id, pckbc_internal* t, int slot, int console) {
    memset(id, 0, sizeof *id);
    id->t_isconsole = console;
    id->t_kbctag = t;
    id->t_kbcslot = slot;
    return pckbd_select_scancodes(t, slot);
}

void pckbd_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<pckbd_softc*>(self);
    auto* pa = static_cast<pckbc_attach_args*>(aux);
    int isconsole = pckbd_is_console(pa->pa_tag, pa->pa_slot);
    printf("\n");
    if (isconsole) {
        sc->id = &pckbd_consdata;
        sc->sc_enabled = 1;
    } else {
        sc->id = static_cast<pckbd_internal*>(malloc(sizeof(pckbd_internal), M_DEVBUF, 0));
        (void)pckbd_init(sc->id, pa->pa_tag, pa->pa_slot, 0);
        // Quiet until the keyboard layer enables it.
        (void)pckbd_poll_one(pa->pa_tag, pa->pa_slot, KBC_DISABLE);
        sc->sc_enabled = 0;
    }
    sc->id->t_sc = sc;
    pckbc_set_inputhandler(pa->pa_tag, pa->pa_slot, pckbd_input, sc, sc->sc_dev.dev_name);
    wskbddev_attach_args a = {isconsole, &pckbd_keymapdata, &pckbd_accessops, sc};
    sc->sc_wskbddev = config_found(self, &a, wskbddevprint);
}

int pckbd_enable(void* v, int on) {
    auto* sc = static_cast<pckbd_softc*>(v);
    pckbc_internal* t = sc->id->t_kbctag;
    int slot = sc->id->t_kbcslot;
    if (on) {
        if (sc->sc_enabled) return EBUSY;
        pckbc_slot_enable(t, slot, 1);
        int res = pckbd_poll_one(t, slot, KBC_ENABLE);
        if (res != 0) {
            printf("pckbd_enable: command error\n");
            return res;
        }
        res = pckbd_select_scancodes(t, slot);
        if (res != 0) return res;
        sc->sc_enabled = 1;
    } else {
        if (sc->id->t_isconsole) return EBUSY;
        uint8_t cmd = KBC_DISABLE;
        int res = pckbc_enqueue_cmd(t, slot, &cmd, 1, 0, 1, nullptr);
        if (res != 0) {
            printf("pckbd_disable: command error\n");
            return res;
        }
        pckbc_slot_enable(t, slot, 0);
        sc->sc_enabled = 0;
    }
    return 0;
}

int pckbd_decode(pckbd_internal* id, int datain, int* type, int* dataout) {
    if (datain == 0xe0) {
        id->t_extended = 1;
        return 0;
    }
    if (datain == 0xe1) {
        id->t_extended1 = 2;
        return 0;
    }
    int extended = id->t_extended;
    id->t_extended = 0;
    int key;
    if (id->t_extended1 == 2 && (datain == 0x1d || datain == 0x9d)) {
        id->t_extended1 = 1;
        return 0;
    }
    if (id->t_extended1 == 1 && (datain == 0x45 || datain == 0xc5)) {
        id->t_extended1 = 0;
        key = 0x7f;
    } else {
        key = (extended ? 0x80 : 0) + (datain & 0x7f);
        id->t_extended1 = 0;
    }
    if (datain & 0x80) {
        id->t_lastchar = 0;
        *type = WSCONS_EVENT_KEY_UP;
    } else {
        // The keyboard's own repeat: the layer above repeats by itself.
        if (key == id->t_lastchar) return 0;
        id->t_lastchar = key;
        *type = WSCONS_EVENT_KEY_DOWN;
    }
    *dataout = key;
    return 1;
}

// At the terminal level.
void pckbd_input(void* v, int data) {
    auto* sc = static_cast<pckbd_softc*>(v);
    int type, key;
    if (pckbd_decode(sc->id, data, &type, &key) && sc->sc_wskbddev != nullptr)
        wskbd_input(sc->sc_wskbddev, type, key);
}

int pckbd_led_encode(int leds) {
    int res = 0;
    if (leds & WSKBD_LED_SCROLL) res |= PCKBD_LED_SCROLL;
    if (leds & WSKBD_LED_NUM) res |= PCKBD_LED_NUM;
    if (leds & WSKBD_LED_CAPS) res |= PCKBD_LED_CAPS;
    return res;
}

int pckbd_led_decode(int led) {
    int res = 0;
    if (led & PCKBD_LED_SCROLL) res |= WSKBD_LED_SCROLL;
    if (led & PCKBD_LED_NUM) res |= WSKBD_LED_NUM;
    if (led & PCKBD_LED_CAPS) res |= WSKBD_LED_CAPS;
    return res;
}

void pckbd_set_leds(void* v, int leds) {
    auto* sc = static_cast<pckbd_softc*>(v);
    sc->sc_ledstate = pckbd_led_encode(leds);
    const uint8_t cmd[2] = {KBC_MODEIND, static_cast<uint8_t>(sc->sc_ledstate)};
    (void)pckbc_enqueue_cmd(sc->id->t_kbctag, sc->id->t_kbcslot, cmd, 2, 0, 0, nullptr);
}

int pckbd_ioctl(void* v, uint32_t cmd, void* data, int, proc*) {
    auto* sc = static_cast<pckbd_softc*>(v);
    switch (cmd) {
    case KEYBOARD_GET_TYPE:
        *static_cast<uint32_t*>(data) = WSKBD_TYPE_PC_XT;
        return 0;
    case KEYBOARD_GET_LEDS:
        *static_cast<int*>(data) = pckbd_led_decode(sc->sc_ledstate);
        return 0;
    case KEYBOARD_SET_LEDS: {
        int state = pckbd_led_encode(*static_cast<int*>(data));
        const uint8_t c[2] = {KBC_MODEIND, static_cast<uint8_t>(state)};
        int res = pckbc_enqueue_cmd(sc->id->t_kbctag, sc->id->t_kbcslot, c, 2, 0, 1, nullptr);
        if (res == 0) sc->sc_ledstate = state;   // the keyboard shows what is recorded
        return res;
    }
    case KEYBOARD_BELL_WITH: {
        auto* d = static_cast<wskbd_bell_data*>(data);
        pckbd_bell(d->pitch, d->period, d->volume, 0);
        return 0;
    }
    default:
        return EPASSTHROUGH;
    }
}

void pckbd_bell(unsigned pitch, unsigned period, unsigned volume, int poll) {
    if (pckbd_bell_fn != nullptr) pckbd_bell_fn(pckbd_bell_fn_arg, pitch, period, volume, poll);
}

void pckbd_hookup_bell(void (*fn)(void*, unsigned, unsigned, unsigned, int), void* arg) {
    if (pckbd_bell_fn != nullptr) return;
    pckbd_bell_fn = fn;
    pckbd_bell_fn_arg = arg;
}

int pckbd_cnattach(pckbc_internal* t, int slot) {
    (void)pckbd_init(&pckbd_consdata, t, slot, 1);
    (void)pckbd_poll_one(t, slot, KBC_ENABLE);
    wskbd_cnattach(&pckbd_consops, &pckbd_consdata, &pckbd_keymapdata);
    return 0;
}

// Busy-waits for a key event.
void pckbd_cngetc(void* v, int* type, int* data) {
    auto* id = static_cast<pckbd_internal*>(v);
    for (;;) {
        int c = pckbc_poll_data(id->t_kbctag, id->t_kbcslot);
        if (c != -1 && pckbd_decode(id, c, type, data)) return;
    }
}

void pckbd_cnpollc(void* v, int on) {
    auto* id = static_cast<pckbd_internal*>(v);
    pckbc_set_poll(id->t_kbctag, id->t_kbcslot, on);
}

void pckbd_cnbell(void*, unsigned pitch, unsigned period, unsigned volume) {
    pckbd_bell(pitch, period, volume, 1);
}
