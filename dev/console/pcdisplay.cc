// The MDA/CGA text adapter: its probes, its ISA attachment, its console attach and the one
// screen it offers the workstation display.
//
// Rules:
// - Probe, match and attach run during configuration (process context); the console attach
//   runs before it, and the attach of the adapter that is the console takes its set-up over.
// - A probe gives back everything it mapped before answering.
#include "dev/console/pcdisplay.h"

#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/sleep.h"
#include "dev/wscons/wsdisplayvar.h"

namespace {

// Two paths lead to one pcdisplay_config record per adapter. The early console attach probes the
// hardware and fills the static pcdisplay_console_dc; configuration later runs match and attach,
// which either adopt that record or probe again and allocate a new one. Both ways go through
// pcdisplay_init, which maps the adapter and picks up the cursor. The display layer then reaches
// the screen through the accessops and emulops tables, with the softc as cookie. Adoption depends
// on the attached and claimed flags below, so the console attach has to come before match.
constexpr bus_addr_t PCDISPLAY_COL_MEM = 0xb8000, PCDISPLAY_MONO_MEM = 0xb0000;
constexpr bus_addr_t PCDISPLAY_COL_IO = 0x3d0, PCDISPLAY_MONO_IO = 0x3b0;
constexpr bus_size_t PCDISPLAY_MEM_SIZE = 0x8000, PCDISPLAY_IO_SIZE = 16;
constexpr int PCDISPLAY_COLS = 80, PCDISPLAY_ROWS = 25;

pcdisplay_config pcdisplay_console_dc;
int pcdisplay_console_attached;
// Set by the attach that takes the console record over, so that a second attach cannot share the
// same record.
int pcdisplay_console_claimed;

// The kind of adapter found.
enum class adapter { none, colour, mono };

// Memory must hold a written word, while the register range need only be mappable. A failed map
// counts as no adapter.
int probe(bus_space_tag iot, bus_space_tag memt, bus_addr_t mem, bus_addr_t io) {
    bus_space_handle memh, ioh;
    if (i386_memio_map(memt, mem, PCDISPLAY_MEM_SIZE, 0, &memh) != 0) return 0;
    bool present = pcdisplay_keeps_word(memt, memh, 0);
    i386_memio_unmap(memt, memh, PCDISPLAY_MEM_SIZE);
    if (!present) return 0;
    if (i386_memio_map(iot, io, PCDISPLAY_IO_SIZE, 0, &ioh) != 0) return 0;
    i386_memio_unmap(iot, ioh, PCDISPLAY_IO_SIZE);
    return 1;
}

// The adapter a record's resources allow and the hardware shows.
adapter find_adapter(isa_attach_args* ia) {
    // An address rules out the other kind of adapter; a wildcard rules out neither, and colour is
    // then tried first. Port 0x3b0 with memory -1 probes mono alone, and the contradictory pair
    // 0x3b0 and 0xb8000 probes nothing and gives none.
    int port = ia->ia_io[0].ir_addr;
    int mem = ia->ia_iomem[0].ir_addr;
    if (port != static_cast<int>(PCDISPLAY_MONO_IO) && mem != static_cast<int>(PCDISPLAY_MONO_MEM) &&
        pcdisplay_probe_col(ia->ia_iot, ia->ia_memt))
        return adapter::colour;
    if (port != static_cast<int>(PCDISPLAY_COL_IO) && mem != static_cast<int>(PCDISPLAY_COL_MEM) &&
        pcdisplay_probe_mono(ia->ia_iot, ia->ia_memt))
        return adapter::mono;
    return adapter::none;
}

int pcdisplay_ioctl(void*, uint32_t, void*, int, proc*) { return EPASSTHROUGH; }
int pcdisplay_mmap(void*, off_t, int) { return -1; }
// The one screen is on display from the start, so there is nothing to switch and the callback is
// not called.
int pcdisplay_show_screen(void*, void*, int, void (*)(void*, int, int), void*) { return 0; }

}  // namespace

cfdriver pcdisplay_cd = {nullptr, "pcdisplay", DV_DULL, 0};
constinit const cfattach pcdisplay_ca = {
    .ca_devsize = sizeof(pcdisplay_softc), .ca_match = pcdisplay_match, .ca_attach = pcdisplay_attach,
    .ca_detach = nullptr, .ca_activate = nullptr,
};

constinit const wsdisplay_emulops pcdisplay_emulops = {
    .cursor = pcdisplay_cursor, .mapchar = pcdisplay_mapchar, .putchar = pcdisplay_putchar,
    .copycols = pcdisplay_copycols, .erasecols = pcdisplay_erasecols,
    .copyrows = pcdisplay_copyrows, .eraserows = pcdisplay_eraserows,
    .alloc_attr = pcdisplay_alloc_attr,
};

namespace {
// Reverse is the one capability offered, matching pcdisplay_alloc_attr, which looks at no other
// flag.
constinit const wsscreen_descr pcdisplay_scr = {
    .name = "80x25", .ncols = PCDISPLAY_COLS, .nrows = PCDISPLAY_ROWS, .text_ops = &pcdisplay_emulops,
    .fontwidth = 0, .fontheight = 0, .capabilities = WSSCREEN_REVERSE,
};
constinit const wsscreen_descr* const pcdisplay_scrlist[] = {&pcdisplay_scr};
constinit const wsscreen_list pcdisplay_screenlist = {1, pcdisplay_scrlist};

constinit const wsdisplay_accessops pcdisplay_accessops = {
    .ioctl = pcdisplay_ioctl, .mmap = pcdisplay_mmap, .alloc_screen = pcdisplay_alloc_screen,
    .free_screen = pcdisplay_free_screen, .show_screen = pcdisplay_show_screen,
    .load_font = nullptr, .pollc = nullptr,
};
}  // namespace

int pcdisplay_probe_col(bus_space_tag iot, bus_space_tag memt) {
    return probe(iot, memt, PCDISPLAY_COL_MEM, PCDISPLAY_COL_IO);
}

int pcdisplay_probe_mono(bus_space_tag iot, bus_space_tag memt) {
    return probe(iot, memt, PCDISPLAY_MONO_MEM, PCDISPLAY_MONO_IO);
}

// A failed map panics, so callers probe first. The mappings stay in place on return, unlike those
// of a probe.
void pcdisplay_init(pcdisplay_config* dc, bus_space_tag iot, bus_space_tag memt, int mono) {
    pcdisplay_handle* ph = &dc->dc_ph;
    ph->ph_iot = iot;
    ph->ph_memt = memt;
    dc->mono = mono;
    if (i386_memio_map(memt, mono ? PCDISPLAY_MONO_MEM : PCDISPLAY_COL_MEM, PCDISPLAY_MEM_SIZE, 0,
                       &ph->ph_memh) != 0)
        panic("pcdisplay_init: cannot map memory");
    if (i386_memio_map(iot, mono ? PCDISPLAY_MONO_IO : PCDISPLAY_COL_IO, PCDISPLAY_IO_SIZE, 0,
                       &ph->ph_ioh_6845) != 0)
        panic("pcdisplay_init: cannot map io");

    pcdisplayscreen* scr = &dc->pcs;
    // This points into the same record, so a record must not be copied or moved once initialised.
    scr->hdl = ph;
    scr->type = &pcdisplay_scr;
    scr->active = 1;
    scr->mem = nullptr;
    scr->dispoffset = 0;
    // The controller holds the cursor as a cell index in two byte registers. High 7 and low 128
    // give 1920, which is row 24, column 0, so output continues where earlier text stopped.
    int cpos = pcdisplay_6845_read(ph, MC6845_CURSOR_HIGH) * 256 + pcdisplay_6845_read(ph, MC6845_CURSOR_LOW);
    // Cells run from 0 to 1999; an index of 2000 would give row 25, one past the last.
    if (cpos < 0 || cpos >= PCDISPLAY_COLS * PCDISPLAY_ROWS) cpos = 0;
    scr->vc_crow = cpos / PCDISPLAY_COLS;
    scr->vc_ccol = cpos % PCDISPLAY_COLS;
    pcdisplay_cursor_init(scr, 1);
}

int pcdisplay_is_console(bus_space_tag iot) {
    // The test compares the bus tag, not an address, and turns false once the record is claimed.
    return pcdisplay_console_attached && !pcdisplay_console_claimed &&
           iot == pcdisplay_console_dc.dc_ph.ph_iot;
}

int pcdisplay_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr) return 0;
    if (ia->ia_nio < 1 || ia->ia_niomem < 1) return 0;
    int port = ia->ia_io[0].ir_addr;
    if (port != ISACF_PORT_DEFAULT && port != static_cast<int>(PCDISPLAY_MONO_IO) &&
        port != static_cast<int>(PCDISPLAY_COL_IO))
        return 0;
    int mem = ia->ia_iomem[0].ir_addr, memsize = ia->ia_iomem[0].ir_size;
    if (mem != -1 && mem != static_cast<int>(PCDISPLAY_MONO_MEM) && mem != static_cast<int>(PCDISPLAY_COL_MEM))
        return 0;
    // Size 0 means the configuration left it open.
    if (memsize != 0 && memsize != static_cast<int>(PCDISPLAY_MEM_SIZE)) return 0;
    if (ia->ia_nirq > 0 && ia->ia_irq[0].ir_irq != ISACF_IRQ_DEFAULT) return 0;
    if (ia->ia_ndrq > 0 && ia->ia_drq[0].ir_drq != ISACF_DRQ_DEFAULT) return 0;

    adapter found;
    // The console's kind is read from its record, so an adapter already in use is not probed
    // again.
    if (pcdisplay_is_console(ia->ia_iot)) found = pcdisplay_console_dc.mono ? adapter::mono : adapter::colour;
    else found = find_adapter(ia);
    if (found == adapter::none) return 0;
    bool mono = found == adapter::mono;
    // The wildcards become the addresses found, which also steers the attach: with port 0x3b0
    // filled in, find_adapter can no longer choose colour.
    ia->ia_nio = 1;
    ia->ia_io[0] = {static_cast<int>(mono ? PCDISPLAY_MONO_IO : PCDISPLAY_COL_IO), static_cast<int>(PCDISPLAY_IO_SIZE)};
    ia->ia_niomem = 1;
    ia->ia_iomem[0] = {static_cast<int>(mono ? PCDISPLAY_MONO_MEM : PCDISPLAY_COL_MEM),
                       static_cast<int>(PCDISPLAY_MEM_SIZE)};
    ia->ia_nirq = 0;
    ia->ia_ndrq = 0;
    return 1;
}

// Process context; may sleep.
void pcdisplay_attach(device*, device* self, void* aux) {
    assert_may_sleep();
    auto* sc = reinterpret_cast<pcdisplay_softc*>(self);
    auto* ia = static_cast<isa_attach_args*>(aux);
    printf("\n");
    // Must be read before the claim below, which makes the same test fail.
    int console = pcdisplay_is_console(ia->ia_iot);
    pcdisplay_config* dc;
    if (console) {
        dc = &pcdisplay_console_dc;
        // The console's screen is already in use, so pcdisplay_alloc_screen will refuse another.
        sc->nscreens = 1;
        pcdisplay_console_claimed = 1;
    } else {
        dc = static_cast<pcdisplay_config*>(malloc(sizeof(pcdisplay_config), M_DEVBUF, M_ZERO));
        // Match passes on addresses, not the kind of adapter, so the probe is repeated here.
        adapter found = find_adapter(ia);
        if (found == adapter::none) panic("pcdisplay_attach: display disappeared");
        pcdisplay_init(dc, ia->ia_iot, ia->ia_memt, found == adapter::mono);
    }
    sc->sc_dc = dc;
    wsemuldisplaydev_attach_args aa = {
        .console = console, .scrdata = &pcdisplay_screenlist, .accessops = &pcdisplay_accessops,
        .accesscookie = sc,
    };
    config_found(self, &aa, wsemuldisplaydevprint);
}

int pcdisplay_cnattach(bus_space_tag iot, bus_space_tag memt) {
    int mono;
    if (pcdisplay_probe_col(iot, memt)) mono = 0;
    else if (pcdisplay_probe_mono(iot, memt)) mono = 1;
    else return ENXIO;
    // Runs before the display layer is told, because it supplies the cursor position handed over
    // below.
    pcdisplay_init(&pcdisplay_console_dc, iot, memt, mono);
    pcdisplayscreen* scr = &pcdisplay_console_dc.pcs;
    wsdisplay_cnattach(&pcdisplay_scr, scr, scr->vc_ccol, scr->vc_crow, 0x07);
    // Set last, when the record is complete and may be adopted.
    pcdisplay_console_attached = 1;
    return 0;
}

int pcdisplay_alloc_screen(void* v, const wsscreen_descr*, void** cookiep, int* curxp, int* curyp,
                           long* attrp) {
    auto* sc = static_cast<pcdisplay_softc*>(v);
    // The screen is embedded in the config record, so there is one to give and a second request
    // fails.
    if (sc->nscreens > 0) return ENOMEM;
    *cookiep = &sc->sc_dc->pcs;
    *curxp = 0;
    *curyp = 0;
    *attrp = 0x07;
    ++sc->nscreens;
    return 0;
}

void pcdisplay_free_screen(void* v, void*) {
    auto* sc = static_cast<pcdisplay_softc*>(v);
    // The console's screen must stay for the life of the system; for another adapter, freeing just
    // lowers the count, since the screen was not allocated separately.
    if (sc->sc_dc == &pcdisplay_console_dc) panic("pcdisplay_free_screen: console");
    --sc->nscreens;
}

// Requested colours are ignored. Reverse swaps the two halves of the attribute byte, 0x07 to 0x70,
// turning grey on black into black on grey.
int pcdisplay_alloc_attr(void*, int, int, int flags, long* attrp) {
    *attrp = (flags & WSATTR_REVERSE) ? 0x70 : 0x07;
    return 0;
}
