// Keymap expansion, lookups in key descriptions and the compose table; see wskbd_keymap.h.
#include "dev/wscons/wskbd_keymap.h"

#include "core/kprintf.h"
#include "core/malloc.h"
#include "sys/errno.h"

namespace {
// Turns compact key descriptions into keymap entries, for a single key or a whole layout, and
// looks up composed characters. Both routes follow a layout through its bases, split the word
// array at key-number markers and let fillmapentry spread the keysyms over two groups of two. The
// single lookup starts at the layout and stops at the first hit, while the full load writes the
// bases first so that the layout wins. The compose table is sorted in place on the first lookup
// and searched by halving.
constexpr int KEYDESC_CHAIN_MAX = 10;      // a layout and its bases

struct compose_tab_s {
    keysym_t elem[2];
    keysym_t result;
};

// Dead accents and the compose key: pairs of keysyms and the Latin-1 character they make.
compose_tab_s compose_tab[] = {
#include "dev/wscons/wskbd_compose.inc"
};
constexpr int COMPOSE_SIZE = sizeof compose_tab / sizeof compose_tab[0];
bool compose_tab_sorted;

// Orders by the first keysym, then the second. The sort and the search in wskbd_compose_value must
// share this order, or the halving misses pairs.
bool compose_less(const compose_tab_s& a, const compose_tab_s& b) {
    return a.elem[0] != b.elem[0] ? a.elem[0] < b.elem[0] : a.elem[1] < b.elem[1];
}

// Command keysyms: they may follow a key-number marker in a description.
constexpr bool ks_is_command(uint32_t k) {
    return (k >= KS_Cmd && k <= KS_Cmd2) || ks_group(k) == KS_GROUP_Command;
}

const wscons_keydesc* find_keydesc(const wscons_keydesc* kdp, uint32_t name) {
    // The table carries no count: a row with map_size 0 ends it, so every table needs one.
    for (; kdp->map_size != 0; ++kdp)
        if (kdp->name == name) return kdp;
    return nullptr;
}

// Keysyms from `kp` up to the next marker or `end`.
int count_keysyms(const keysym_t* kp, const keysym_t* end) {
    int n = 0;
    while (kp + n < end && !ks_is_keycode(kp[n])) ++n;
    return n;
}

void void_entry(wscons_keymap* e) {
    e->command = KS_voidSymbol;
    e->group1[0] = e->group1[1] = e->group2[0] = e->group2[1] = KS_voidSymbol;
}
}  // namespace

keysym_t ksym_upcase(keysym_t ks) {
    // KS_F1 - KS_f1 is 0x40, so 0xf302 becomes 0xf342.
    if (ks >= KS_f1 && ks <= KS_f20) return static_cast<keysym_t>(KS_F1 - KS_f1 + ks);
    if (ks_is_dead(ks) || ks_is_keycode(ks) || ks_is_special(ks) || ks > 0xff) return ks;
    // Capitals sit 32 below the small letters: 0xe9 gives 0xc9. The division sign lies inside the
    // range but is no letter, and 0xff stays because its capital is outside Latin-1.
    if ((ks >= 'a' && ks <= 'z') || (ks >= 0xe0 && ks <= 0xfe && ks != KS_division))
        return static_cast<keysym_t>(ks - 32);
    return ks;
}

void fillmapentry(const keysym_t* kp, int len, wscons_keymap* e) {
    switch (len) {
    case 0:
        e->group1[0] = e->group1[1] = e->group2[0] = e->group2[1] = KS_voidSymbol;
        break;
    case 1:
        // One keysym serves both groups, its uppercase being the shifted form: a gives a, A in
        // each.
        e->group1[0] = e->group2[0] = kp[0];
        e->group1[1] = e->group2[1] = ksym_upcase(kp[0]);
        break;
    case 2:
        e->group1[0] = e->group2[0] = kp[0];
        e->group1[1] = e->group2[1] = kp[1];
        break;
    case 3:
        e->group1[0] = kp[0];
        e->group1[1] = kp[1];
        // Only the second group's shifted form is derived here: a, b, c gives a, b and c, C.
        e->group2[0] = kp[2];
        e->group2[1] = ksym_upcase(kp[2]);
        break;
    case 4:
        e->group1[0] = kp[0];
        e->group1[1] = kp[1];
        e->group2[0] = kp[2];
        e->group2[1] = kp[3];
        break;
    default:
        break;
    }
}

void wskbd_get_mapentry(const wskbd_mapdata* mapdata, int kc, wscons_keymap* mapentry) {
    // This is the answer for an unknown layout or an undescribed key, and it clears any command
    // left in the caller's entry.
    void_entry(mapentry);
    uint32_t layout = mapdata->layout & ~KB_METAESC;
    const wscons_keydesc* kp = find_keydesc(mapdata->keydesc, layout);
    while (kp != nullptr) {
        const keysym_t* end = kp->map + kp->map_size;
        for (const keysym_t* p = kp->map; p < end; ++p) {
            if (!ks_is_keycode(*p) || static_cast<int>(ks_keycode_value(*p)) != kc) continue;
            const keysym_t* q = p + 1;
            if (q < end && ks_is_command(*q)) mapentry->command = *q++;
            int n = count_keysyms(q, end);
            if (n > 4) panic("wskbd_get_mapentry: %d(%d): bad entry", static_cast<int>(layout), q[0]);
            fillmapentry(q, n, mapentry);
            // The first entry found ends the search even when it has no keysyms, which is how a
            // layout can blank a key of its base.
            return;
        }
        if (kp->base == 0) return;
        kp = find_keydesc(mapdata->keydesc, kp->base);
    }
}

void wskbd_init_keymap(int newlen, wscons_keymap** map, int* maplen) {
    if (newlen != *maplen) {
        // A map of the right length is reused, so only a change of length frees or allocates.
        if (*map != nullptr) free(*map, M_TEMP);
        *map = newlen > 0 ? static_cast<wscons_keymap*>(malloc(static_cast<uint32_t>(newlen) * sizeof(wscons_keymap), M_TEMP, 0))
                          : nullptr;
        *maplen = newlen;
    }
    for (int i = 0; i < newlen; ++i) void_entry(&(*map)[i]);
}

int wskbd_load_keymap(const wskbd_mapdata* mapdata, wscons_keymap** map, int* maplen) {
    const wscons_keydesc* chain[KEYDESC_CHAIN_MAX];
    int depth = 0;
    for (uint32_t name = mapdata->layout & ~KB_METAESC; name != 0;) {
        // Bases that form a loop end here too, since their names never reach 0.
        if (depth == KEYDESC_CHAIN_MAX)
            panic("wskbd_load_keymap: %d: recursion too deep", static_cast<int>(mapdata->layout));
        const wscons_keydesc* kdp = find_keydesc(mapdata->keydesc, name);
        // Nothing has been written yet, so the caller's map and length stay as they were.
        if (kdp == nullptr) return EINVAL;
        chain[depth++] = kdp;
        name = kdp->base;
    }

    // Starting at -1 gives length 0 when there is no marker; a highest key number of 88 gives 89
    // entries, as key 0 counts.
    int maxkc = -1;
    for (int i = 0; i < depth; ++i)
        for (int j = 0; j < chain[i]->map_size; ++j)
            if (ks_is_keycode(chain[i]->map[j]) && static_cast<int>(ks_keycode_value(chain[i]->map[j])) > maxkc)
                maxkc = static_cast<int>(ks_keycode_value(chain[i]->map[j]));
    wskbd_init_keymap(maxkc + 1, map, maplen);

    // From the last base to the layout itself: later descriptions override earlier ones.
    for (int i = depth - 1; i >= 0; --i) {
        const wscons_keydesc* kdp = chain[i];
        const keysym_t* p = kdp->map;
        const keysym_t* end = p + kdp->map_size;
        while (p < end) {
            // Later rounds start where count_keysyms stopped, at a marker or the end, so only a
            // description's first word can fail this.
            if (!ks_is_keycode(*p)) panic("wskbd_load_keymap: %d(%d): bad entry", static_cast<int>(kdp->name), *p);
            wscons_keymap* e = &(*map)[ks_keycode_value(*p)];
            ++p;
            // Without a command here, the entry keeps the one a base gave it.
            if (p < end && ks_is_command(*p)) e->command = *p++;
            int n = count_keysyms(p, end);
            if (n > 4) panic("wskbd_load_keymap: %d(%d): bad entry", static_cast<int>(kdp->name), *p);
            fillmapentry(p, n, e);
            p += n;
        }
    }
    return 0;
}

keysym_t wskbd_compose_value(const keysym_t* compose_buf) {
    if (!compose_tab_sorted) {
        // Insertion sort: larger entries move up one place until v fits.
        for (int i = 1; i < COMPOSE_SIZE; ++i) {
            compose_tab_s v = compose_tab[i];
            int j = i;
            for (; j > 0 && compose_less(v, compose_tab[j - 1]); --j) compose_tab[j] = compose_tab[j - 1];
            compose_tab[j] = v;
        }
        compose_tab_sorted = true;
    }
    // The pair is ordered: a swapped pair is found only if the table lists it that way too.
    compose_tab_s key = {{compose_buf[0], compose_buf[1]}, 0};
    int lo = 0, hi = COMPOSE_SIZE - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (compose_less(compose_tab[mid], key)) lo = mid + 1;
        else if (compose_less(key, compose_tab[mid])) hi = mid - 1;
        else return compose_tab[mid].result;
    }
    return KS_voidSymbol;
}
