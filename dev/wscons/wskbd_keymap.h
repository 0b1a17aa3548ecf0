// Keymaps: the compact per-layout key descriptions that keyboard drivers supply, their
// expansion into the per-key keymap the keyboard layer indexes by key number, and the compose
// table of dead accents and the compose key.
//
// A description's words are entries, each a key-number marker, optionally one command keysym
// (0xf10d-0xf10f or a 0xf4xx command), then 0 to 4 keysyms. A layout is an override of its
// base layout (0: none); the meta-sends-ESC variant bit plays no part in finding layouts.
//
// Rules:
// - Broken compiled-in descriptions are fatal (panic); a layout that does not exist is 22.
// - wskbd_load_keymap and wskbd_init_keymap may sleep for memory (process context).
#pragma once

#include <cstdint>

#include "dev/wscons/wsksymdef.h"
#include "dev/wscons/wskbdio.h"

struct wscons_keydesc {
    uint32_t name;                         // layout code
    uint32_t base;                         // layout it overrides, 0 none
    int map_size;                          // words; the array ends with a 0-word entry
    const keysym_t* map;
};

// A description row over a whole keysym array.
template <unsigned N>
constexpr wscons_keydesc wskbd_keydesc(uint32_t name, uint32_t base, const keysym_t (&map)[N]) {
    return {name, base, static_cast<int>(N), map};
}

struct wskbd_mapdata {
    const wscons_keydesc* keydesc;
    uint32_t layout;
};

// A key's entry looked up in the description chain (all void when the key is in none).
void wskbd_get_mapentry(const wskbd_mapdata* mapdata, int kc, wscons_keymap* mapentry);
// Builds the keymap of the whole chain of mapdata's layout: 0, or 22 when a layout is missing.
[[nodiscard]] int wskbd_load_keymap(const wskbd_mapdata* mapdata, wscons_keymap** map, int* maplen);
// Resizes the keymap to `newlen` entries when it has another length; every field void.
void wskbd_init_keymap(int newlen, wscons_keymap** map, int* maplen);
// The keysym composed of two, or void.
keysym_t wskbd_compose_value(const keysym_t* compose_buf);
keysym_t ksym_upcase(keysym_t ks);
// The two groups from `len` (0-4) keysyms; the command is left as it is.
void fillmapentry(const keysym_t* kp, int len, wscons_keymap* mapentry);
