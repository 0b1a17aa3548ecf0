// The PC keyboard's table of key descriptions (the layouts are in pckbd_keydesc.h): US (0x200)
// is the base of its variants, German (0x300; 0x301 without dead keys), French (0x600),
// Italian (0x500), Spanish (0xb00) and Danish (0x400, 0x401), with Swedish (0x900, 0x901) and
// Norwegian (0xa00, 0xa01) on the Danish map.
#include "dev/pckbc/pckbd_keydesc.h"
#include "dev/pckbc/pckbdvar.h"

namespace {
constexpr wscons_keydesc pckbd_keydesctab[] = {
    wskbd_keydesc(KB_US, 0, pckbd_keydesc_us),
    wskbd_keydesc(KB_US | KB_SWAPCTRLCAPS, KB_US, pckbd_keydesc_swapctrlcaps),
    wskbd_keydesc(KB_US | KB_IOPENER, KB_US, pckbd_keydesc_iopener),
    wskbd_keydesc(KB_US | KB_IOPENER | KB_SWAPCTRLCAPS, KB_US | KB_IOPENER, pckbd_keydesc_swapctrlcaps),
    wskbd_keydesc(KB_US | KB_DVORAK, KB_US, pckbd_keydesc_us_dvorak),
    wskbd_keydesc(KB_US | KB_DVORAK | KB_SWAPCTRLCAPS, KB_US | KB_DVORAK, pckbd_keydesc_swapctrlcaps),
    wskbd_keydesc(KB_DE, KB_US, pckbd_keydesc_de),
    wskbd_keydesc(KB_DE | KB_NODEAD, KB_DE, pckbd_keydesc_de_nodead),
    wskbd_keydesc(KB_DK, KB_US, pckbd_keydesc_dk),
    wskbd_keydesc(KB_DK | KB_NODEAD, KB_DK, pckbd_keydesc_dk_nodead),
    wskbd_keydesc(KB_FR, KB_US, pckbd_keydesc_fr),
    wskbd_keydesc(KB_FR | KB_SWAPCTRLCAPS, KB_FR, pckbd_keydesc_swapctrlcaps),
    wskbd_keydesc(KB_IT, KB_US, pckbd_keydesc_it),
    wskbd_keydesc(KB_ES, KB_US, pckbd_keydesc_es),
    wskbd_keydesc(KB_SV, KB_DK, pckbd_keydesc_sv),
    wskbd_keydesc(KB_SV | KB_NODEAD, KB_SV, pckbd_keydesc_sv_nodead),
    wskbd_keydesc(KB_NO, KB_DK, pckbd_keydesc_no),
    wskbd_keydesc(KB_NO | KB_NODEAD, KB_NO, pckbd_keydesc_no_nodead),
    {0, 0, 0, nullptr},
};
}  // namespace

constinit const wskbd_mapdata pckbd_keymapdata = {pckbd_keydesctab, KB_US};
