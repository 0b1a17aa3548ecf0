// The colour (CGA) or monochrome (MDA) text adapter without VGA registers: one 80x25
// screen offered to the workstation display, and its console attach before
// autoconfiguration, for a machine without a VGA.
#pragma once

#include "arch/i386/bus_space.h"
#include "core/subr_autoconf.h"
#include "dev/console/pcdisplayvar.h"

struct isa_attach_args;
struct wsscreen_descr;

struct pcdisplay_config {
    pcdisplayscreen pcs;                   // the one screen, always active
    pcdisplay_handle dc_ph;
    int mono;
};

struct pcdisplay_softc {
    device sc_dev;
    pcdisplay_config* sc_dc;
    int nscreens;                          // handed out: 0 or 1
};

extern cfdriver pcdisplay_cd;
extern const cfattach pcdisplay_ca;
extern const wsdisplay_emulops pcdisplay_emulops;

// 1 when the adapter's text memory keeps a word and its 6845 ports are free.
int pcdisplay_probe_col(bus_space_tag iot, bus_space_tag memt);
int pcdisplay_probe_mono(bus_space_tag iot, bus_space_tag memt);
// Maps the adapter and takes over what is on its screen, cursor included.
void pcdisplay_init(pcdisplay_config* dc, bus_space_tag iot, bus_space_tag memt, int mono);
int pcdisplay_is_console(bus_space_tag iot);
int pcdisplay_match(device* parent, cfdata* cf, void* aux);
void pcdisplay_attach(device* parent, device* self, void* aux);
// Before autoconfiguration: 0, or ENXIO when neither adapter answers.
[[nodiscard]] int pcdisplay_cnattach(bus_space_tag iot, bus_space_tag memt);
int pcdisplay_alloc_screen(void* v, const wsscreen_descr* type, void** cookiep, int* curxp,
                           int* curyp, long* attrp);
void pcdisplay_free_screen(void* v, void* cookie);
int pcdisplay_alloc_attr(void* cookie, int fg, int bg, int flags, long* attrp);
