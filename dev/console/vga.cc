// The VGA adapter in text mode: probe and set-up, the console attach, virtual screens with
// backing stores, switching between them, scrolling by moving the display start, screen
// types, attributes and blanking.
//
// Rules:
// - See vgavar.h. Probe, set-up and attach run in process context (the console's before
//   autoconfiguration); screens are created and freed in process context.
// - A mapping failure after a successful probe is an inconsistency of the machine: panic.
#include "dev/console/vgavar.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/sleep.h"
#include "dev/console/wsfont.h"
#include "dev/wscons/wsdisplayvar.h"

namespace {

// Display ioctls the adapter answers itself.
constexpr uint32_t DISPLAY_GET_TYPE = 0x40045740, DISPLAY_GET_VIDEO = 0x40045744,
                   DISPLAY_SET_VIDEO = 0x80045745;
// Display ioctls the workstation display handles: never the bus front end's.
constexpr uint32_t display_layer_ioctls[] = {0x40085746, 0x40085748, 0x40105741, 0x80145742,
                                             0x80145743, 0x80085747, 0x803c574a, 0xc03c5749};

// The console's configuration and screen are static, so vga_cnattach needs no allocation for them.
// The taken flag lets one attach claim them, and a type of -1 matches whichever type asks.
vga_config vga_console_vc;
vgascreen vga_console_screen;
int vga_console_attached;
int vga_console_taken;
int vga_console_type = -1;

// Attribute bytes of the ECMA-48 colour numbers.
constexpr uint8_t fgansitopc[8] = {0x00, 0x04, 0x02, 0x06, 0x01, 0x05, 0x03, 0x07};
// The foreground table shifted left by four bits: colour 1 is 0x04 as foreground and 0x40 as
// background.
constexpr uint8_t bgansitopc[8] = {0x00, 0x40, 0x20, 0x60, 0x10, 0x50, 0x30, 0x70};

// Relative to the start of the VGA_MEM window, so it serves both the probe's mapping and the
// subregion made at set-up.
bus_size_t text_offset(int mono) { return mono ? VGA_MONO_TEXT : VGA_COL_TEXT; }

// Resets the attribute controller's index/data flip-flop.
void atc_reset_flipflop(vga_config* vc) {
    (void)bus_space_read_1(vc->hdl.ph_iot, vc->hdl.ph_ioh_6845, VGA_INPUT_STATUS);
}

// Takes a byte offset, while the registers count cells. Offset 4000 is cell 2000: high byte 4000 /
// 512 = 7, low byte 2000 % 256 = 208, and 7 * 256 + 208 = 2000.
void set_display_start(vga_config* vc, int offset) {
    pcdisplay_6845_write(&vc->hdl, MC6845_DISPLAY_HIGH, static_cast<uint8_t>(offset / 512));
    pcdisplay_6845_write(&vc->hdl, MC6845_DISPLAY_LOW, static_cast<uint8_t>((offset / 2) % 256));
}

// Moves n cells of text memory from byte offset src to dst (dst below src).
void text_move_down(vga_config* vc, int src, int dst, int n) {
    const pcdisplay_handle* ph = &vc->hdl;
    // Copies forwards, which is correct for overlapping ranges just because dst lies below src.
    for (int i = 0; i < n; ++i)
        bus_space_write_2(ph->ph_memt, ph->ph_memh, dst + 2 * i, bus_space_read_2(ph->ph_memt, ph->ph_memh, src + 2 * i));
}

void vga_doswitch_callout(void* arg) { vga_doswitch(static_cast<vga_config*>(arg)); }

}  // namespace

cfdriver vga_cd = {nullptr, "vga", DV_DULL, 0};

// The pcdisplay functions cast the cookie straight to pcdisplayscreen, while the cookie handed out
// is a vgascreen. The pcs member must therefore stay at the very start of vgascreen.
constinit const wsdisplay_emulops vga_emulops = {
    .cursor = pcdisplay_cursor, .mapchar = vga_mapchar, .putchar = pcdisplay_putchar,
    .copycols = pcdisplay_copycols, .erasecols = pcdisplay_erasecols, .copyrows = vga_copyrows,
    .eraserows = pcdisplay_eraserows, .alloc_attr = vga_alloc_attr,
};

// These slots receive the vga_config as their first argument, set as accesscookie in
// vga_common_attach; the screen cookie comes separately.
constinit const wsdisplay_accessops vga_accessops = {
    .ioctl = vga_ioctl, .mmap = vga_mmap, .alloc_screen = vga_alloc_screen,
    .free_screen = vga_free_screen, .show_screen = vga_show_screen, .load_font = vga_load_font,
    .pollc = nullptr,
};

namespace {
constexpr int CAPS_COLOR = WSSCREEN_WSCOLORS | WSSCREEN_HILIT | WSSCREEN_BLINK;       // 0x0d
// Without WSSCREEN_HILIT, vga_setscreentype masks the fourth attribute plane, so the intensity bit
// no longer changes the colour.
constexpr int CAPS_COLOR_BF = WSSCREEN_WSCOLORS | WSSCREEN_BLINK;                     // 0x09
constexpr int CAPS_MONO = WSSCREEN_REVERSE | WSSCREEN_HILIT | WSSCREEN_BLINK | WSSCREEN_UNDERLINE;
static_assert(CAPS_COLOR == 0x0d && CAPS_COLOR_BF == 0x09 && CAPS_MONO == 0x1e);
// Rows times font height gives the visible scan lines: 25 * 16, 40 * 10 and 50 * 8 are all 400,
// and 24 * 16 is 384. vga_setscreentype relies on these totals.
constexpr wsscreen_descr vga_type(const char* name, int rows, int height, int caps) {
    return {name, 80, rows, &vga_emulops, 8, height, caps};
}
}  // namespace

constinit const wsscreen_descr vga_stdscreen = vga_type("80x25", 25, 16, CAPS_COLOR);
constinit const wsscreen_descr vga_stdscreen_bf = vga_type("80x25bf", 25, 16, CAPS_COLOR_BF);
constinit const wsscreen_descr vga_40lscreen = vga_type("80x40", 40, 10, CAPS_COLOR);
constinit const wsscreen_descr vga_40lscreen_bf = vga_type("80x40bf", 40, 10, CAPS_COLOR_BF);
constinit const wsscreen_descr vga_50lscreen = vga_type("80x50", 50, 8, CAPS_COLOR);
constinit const wsscreen_descr vga_50lscreen_bf = vga_type("80x50bf", 50, 8, CAPS_COLOR_BF);
constinit const wsscreen_descr vga_24lscreen = vga_type("80x24", 24, 16, CAPS_COLOR);
constinit const wsscreen_descr vga_24lscreen_bf = vga_type("80x24bf", 24, 16, CAPS_COLOR_BF);
constinit const wsscreen_descr vga_stdscreen_mono = vga_type("80x25", 25, 16, CAPS_MONO);
constinit const wsscreen_descr vga_40lscreen_mono = vga_type("80x40", 40, 10, CAPS_MONO);
constinit const wsscreen_descr vga_50lscreen_mono = vga_type("80x50", 50, 8, CAPS_MONO);
constinit const wsscreen_descr vga_24lscreen_mono = vga_type("80x24", 24, 16, CAPS_MONO);

namespace {
constinit const wsscreen_descr* const vga_scrlist[] = {
    &vga_stdscreen, &vga_stdscreen_bf, &vga_40lscreen, &vga_40lscreen_bf,
    &vga_50lscreen, &vga_50lscreen_bf, &vga_24lscreen, &vga_24lscreen_bf,
};
constinit const wsscreen_descr* const vga_scrlist_mono[] = {
    &vga_stdscreen_mono, &vga_40lscreen_mono, &vga_50lscreen_mono, &vga_24lscreen_mono,
};
}  // namespace

// The counts are written by hand and must follow the lengths of the two arrays above.
constinit const wsscreen_list vga_screenlist = {8, vga_scrlist};
constinit const wsscreen_list vga_screenlist_mono = {4, vga_scrlist_mono};

// Process context.
int vga_common_probe(bus_space_tag iot, bus_space_tag memt) {
    bus_space_handle ioh_vga, ioh_6845, memh;
    if (i386_memio_map(iot, VGA_IO_BASE, VGA_IO_SIZE, 0, &ioh_vga) != 0) return 0;
    // The colour bit tells which of the two port blocks the 6845 answers at, so it has to be read
    // before that block can be mapped.
    int mono = !(bus_space_read_1(iot, ioh_vga, VGA_MISC_DATAR) & VGA_MISC_COLOR);
    bus_addr_t block = mono ? VGA_MONO_6845 : VGA_COL_6845;
    if (i386_memio_map(iot, block, VGA_6845_SIZE, 0, &ioh_6845) != 0) {
        i386_memio_unmap(iot, ioh_vga, VGA_IO_SIZE);
        return 0;
    }
    int ok = 0;
    if (i386_memio_map(memt, VGA_MEM, VGA_MEM_SIZE, 0, &memh) == 0) {
        // The word test alone would also pass for plain memory or an older text adapter, so the
        // attribute controller is tested as well.
        if (pcdisplay_keeps_word(memt, memh, text_offset(mono))) {
            // The attribute controller's colour select register keeps a changed value.
            (void)bus_space_read_1(iot, ioh_6845, VGA_INPUT_STATUS);
            // Index and data share this port and alternate after the flip-flop reset: this write
            // is the index, the next one the data. Setting PAS in the index keeps the picture on
            // during the test.
            bus_space_write_1(iot, ioh_vga, VGA_ATC_INDEX, VGA_ATC_PAS | VGA_ATC_COLOR_SELECT);
            uint8_t old = bus_space_read_1(iot, ioh_vga, VGA_ATC_DATAR);
            // Lands in the data half and flips the low four bits, so the value differs whatever it
            // was: 0x00 becomes 0x0f, 0x05 becomes 0x0a.
            bus_space_write_1(iot, ioh_vga, VGA_ATC_INDEX, old ^ 0x0f);
            bus_space_write_1(iot, ioh_vga, VGA_ATC_INDEX, VGA_ATC_PAS | VGA_ATC_COLOR_SELECT);
            uint8_t now = bus_space_read_1(iot, ioh_vga, VGA_ATC_DATAR);
            if (now == (old ^ 0x0f)) {
                // The index write before the second read left the port expecting data, so this
                // restores the register.
                bus_space_write_1(iot, ioh_vga, VGA_ATC_INDEX, old);
                ok = 1;
            }
        }
        // The probe keeps no mapping, whatever its result; vga_common_setup makes its own.
        i386_memio_unmap(memt, memh, VGA_MEM_SIZE);
    }
    i386_memio_unmap(iot, ioh_6845, VGA_6845_SIZE);
    i386_memio_unmap(iot, ioh_vga, VGA_IO_SIZE);
    return ok;
}

// Process context.
void vga_common_setup(vga_config* vc, bus_space_tag iot, bus_space_tag memt) {
    // The record may come from malloc without M_ZERO, and later code depends on null fields such
    // as wantedscreen.
    memset(vc, 0, sizeof *vc);
    vc->hdl.ph_iot = iot;
    vc->hdl.ph_memt = memt;
    if (i386_memio_map(iot, VGA_IO_BASE, VGA_IO_SIZE, 0, &vc->vh_ioh_vga) != 0)
        panic("vga_common_setup: couldn't map vga io");
    // Has to follow the mapping above and precede the next one, which picks the 6845 block by it.
    vc->vc_mono = !(vga_raw_read(vc, VGA_MISC_DATAR) & VGA_MISC_COLOR);
    if (i386_memio_map(iot, vc->vc_mono ? VGA_MONO_6845 : VGA_COL_6845, VGA_6845_SIZE, 0,
                       &vc->hdl.ph_ioh_6845) != 0)
        panic("vga_common_setup: couldn't map 6845 io");
    if (i386_memio_map(memt, VGA_MEM, VGA_MEM_SIZE, 0, &vc->vh_allmemh) != 0)
        panic("vga_common_setup: couldn't map memory");
    // With the handle starting at the text area, dispoffset and the cell offsets count from 0 in
    // both colour and monochrome.
    if (i386_memio_subregion(memt, vc->vh_allmemh, text_offset(vc->vc_mono), VGA_TEXT_SIZE,
                             &vc->hdl.ph_memh) != 0)
        panic("vga_common_setup: mem subrange failed");
    vc->vc_biostag = memt;
    // The BIOS is the one optional mapping: a failure is recorded in vc_biosmapped instead of
    // causing a panic.
    vc->vc_biosmapped = i386_memio_map(memt, VGA_BIOS, VGA_BIOS_SIZE, 0, &vc->vc_bioshdl) == 0;
    vc->nscreens = 0;
    vc->screens.init();
    vc->active = nullptr;
    // Takes the adapter to be in an 80x25 mode already. vga_init_screen and vga_doswitch program
    // the registers just when a screen's type differs from this.
    vc->currenttype = vc->vc_mono ? &vga_stdscreen_mono : &vga_stdscreen;
    vga_fonts_init(vc);
    vc->currentfontset1 = vc->currentfontset2 = 0;
    callout_init(&vc->vc_switch_callout);
}

// True from vga_cnattach until vga_common_attach claims the console, for the same I/O tag and a
// matching type.
int vga_is_console(bus_space_tag iot, int type) {
    return vga_console_attached && !vga_console_taken && iot == vga_console_vc.hdl.ph_iot &&
           (vga_console_type == -1 || vga_console_type == type);
}

int vga_cnattach(bus_space_tag iot, bus_space_tag memt, int type, int check) {
    // Fails before the static console record is touched. With check at 0 the caller vouches for
    // the adapter, and a mapping failure panics.
    if (check && !vga_common_probe(iot, memt)) return ENXIO;
    vga_config* vc = &vga_console_vc;
    vga_common_setup(vc, iot, memt);
    const wsscreen_descr* scrtype = vc->currenttype;
    long defattr;
    // The console takes over the screen already shown, so its cursor position is read from the
    // hardware and passed on below.
    vga_init_screen(vc, &vga_console_screen, scrtype, 1, &defattr);
    wsdisplay_cnattach(scrtype, &vga_console_screen, vga_console_screen.pcs.vc_ccol,
                       vga_console_screen.pcs.vc_crow, defattr);
    vga_console_attached = 1;
    vga_console_type = type;
    return 0;
}

// Process context; may sleep.
void vga_common_attach(device* self, bus_space_tag iot, bus_space_tag memt, int type, const vga_funcs* funcs) {
    assert_may_sleep();
    // Has to be evaluated before vga_console_taken is set, which makes the test false.
    int console = vga_is_console(iot, type);
    vga_config* vc;
    if (console) {
        vc = &vga_console_vc;
        // The console keeps the record and screen set up earlier; running set-up again would wipe
        // them while they are in use.
        vga_console_taken = 1;
    } else {
        vc = static_cast<vga_config*>(malloc(sizeof(vga_config), M_DEVBUF, 0));
        vga_common_setup(vc, iot, memt);
    }
    vc->vc_type = type;
    vc->vc_funcs = funcs;
    vc->softc = self;
    // The cast needs the device record at the start of vga_softc, which is what self points to.
    reinterpret_cast<vga_softc*>(self)->sc_vc = vc;
    wsemuldisplaydev_attach_args aa = {
        .console = console, .scrdata = vc->vc_mono ? &vga_screenlist_mono : &vga_screenlist,
        .accessops = &vga_accessops, .accesscookie = vc,
    };
    config_found(self, &aa, wsemuldisplaydevprint);
}

// Fills in a screen record and puts it on the adapter's list. With existing it adopts what the
// adapter shows and becomes active; without, it starts at the top left and still needs a backing
// store from the caller.
void vga_init_screen(vga_config* vc, vgascreen* scr, const wsscreen_descr* type, int existing, long* attrp) {
    scr->cfg = vc;
    scr->pcs.hdl = &vc->hdl;
    scr->pcs.type = type;
    scr->pcs.active = existing;
    scr->mindispoffset = 0;
    // The last byte offset at which a full screen still fits: with 32 KB of text memory and 80x25
    // that is 32768 - 4000 = 28768.
    scr->maxdispoffset = static_cast<int>(VGA_TEXT_SIZE) - type->nrows * type->ncols * 2;
    int cpos = 0;
    if (existing) {
        vc->active = scr;
        cpos = pcdisplay_6845_read(&vc->hdl, MC6845_CURSOR_HIGH) * 256 +
               pcdisplay_6845_read(&vc->hdl, MC6845_CURSOR_LOW);
        // A position outside the screen's cells falls back to the top left. Inside, 1925 on 80
        // columns becomes row 24, column 5.
        if (cpos >= type->nrows * type->ncols) cpos = 0;
        // The registers hold cells, so the factors are 512 and 2 to get bytes, the reverse of
        // set_display_start.
        int off = pcdisplay_6845_read(&vc->hdl, MC6845_DISPLAY_HIGH) * 512 +
                  pcdisplay_6845_read(&vc->hdl, MC6845_DISPLAY_LOW) * 2;
        if (off < scr->mindispoffset || off > scr->maxdispoffset) {
            // Shown from where this screen's cells are not: show them.
            off = scr->mindispoffset;
            set_display_start(vc, off);
        }
        scr->pcs.dispoffset = off;
        if (type != vc->currenttype) {
            vga_setscreentype(vc, type);
            vc->currenttype = type;
        }
    } else {
        scr->pcs.dispoffset = 0;
    }
    scr->pcs.vc_crow = cpos / type->ncols;
    scr->pcs.vc_ccol = cpos % type->ncols;
    // Draws through the type, active flag, display offset and cursor position, so all of them must
    // be set by now.
    pcdisplay_cursor_init(&scr->pcs, existing);
    (void)vga_alloc_attr(scr, 0, 0, 0, attrp);
    // A lone screen needs no store, as its cells stay in text memory; vga_alloc_screen adds one
    // when a second screen arrives.
    scr->pcs.mem = nullptr;
    wsfont_init();
    scr->fontset1 = scr->fontset2 = nullptr;
    // A missing font is fatal for the console; another screen is reported and still created.
    if (vga_selectfont(vc, scr, nullptr, nullptr) != 0) {
        if (scr == &vga_console_screen) panic("vga_init_screen: no font");
        printf("vga_init_screen: no font\n");
    }
    // Fonts are loaded for the screen on display; the others get theirs in vga_doswitch.
    if (existing) vga_setfont(vc, scr);
    ++vc->nscreens;
    vc->screens.insert_head(scr);
}

// Process context; may sleep.
int vga_alloc_screen(void* v, const wsscreen_descr* type, void** cookiep, int* curxp, int* curyp, long* attrp) {
    assert_may_sleep();
    auto* vc = static_cast<vga_config*>(v);
    // vga_doswitch saves the outgoing screen into its store without testing for one, so a lone
    // screen must get its store before there is a second to switch to. The contents are filled in
    // by that save.
    if (vc->nscreens == 1 && vc->screens.first->pcs.mem == nullptr) {
        vgascreen* first = vc->screens.first;
        const wsscreen_descr* t = first->pcs.type;
        first->pcs.mem = static_cast<uint16_t*>(malloc(t->nrows * t->ncols * 2, M_DEVBUF, 0));
    }
    auto* scr = static_cast<vgascreen*>(malloc(sizeof(vgascreen), M_DEVBUF, M_ZERO));
    // The first screen on an adapter adopts the picture; later ones start inactive.
    vga_init_screen(vc, scr, type, vc->nscreens == 0, attrp);
    // The count already includes the new screen, so this holds for a second or later one.
    if (vc->nscreens > 1) {
        scr->pcs.mem = static_cast<uint16_t*>(malloc(type->nrows * type->ncols * 2, M_DEVBUF, 0));
        // The screen is inactive, so the blanks go to the store just allocated and the display is
        // untouched.
        pcdisplay_eraserows(&scr->pcs, 0, type->nrows, *attrp);
        // The cursor over the cleared cells, so that the cell it saves is a blank one.
        pcdisplay_cursor_init(&scr->pcs, 1);
    }
    *cookiep = scr;
    *curxp = scr->pcs.vc_ccol;
    *curyp = scr->pcs.vc_crow;
    return 0;
}

// Process context.
void vga_free_screen(void* v, void* cookie) {
    auto* vc = static_cast<vga_config*>(v);
    auto* vs = static_cast<vgascreen*>(cookie);
    // The console screen is static storage and must not reach free.
    if (vs == &vga_console_screen) panic("vga_free_screen: console");
    vgascreen_list::remove(vs);
    --vc->nscreens;
    if (vs->fontset1 != nullptr) vga_releasefont(vc, vs->fontset1);
    if (vs->fontset2 != nullptr) vga_releasefont(vc, vs->fontset2);
    // The next vga_doswitch then finds no outgoing screen and skips the save.
    if (vc->active == vs) vc->active = nullptr;
    // A switch to this screen still to run finds it gone.
    if (vc->wantedscreen == vs) vc->wantedscreen = nullptr;
    // A screen that was alone from the start may have no store.
    if (vs->pcs.mem != nullptr) free(vs->pcs.mem, M_DEVBUF);
    free(vs, M_DEVBUF);
}

// Returns 0 when the screen is already shown or was switched at once, without a callback. EAGAIN
// means the switch runs from the callout one tick later and reports through cb.
int vga_show_screen(void* v, void* cookie, int, void (*cb)(void*, int, int), void* cbarg) {
    auto* vc = static_cast<vga_config*>(v);
    auto* scr = static_cast<vgascreen*>(cookie);
    if (scr->pcs.active) return 0;
    vc->wantedscreen = scr;
    vc->switchcb = cb;
    vc->switchcbarg = cbarg;
    if (cb == nullptr) {
        vga_doswitch(vc);
        return 0;
    }
    callout_reset(&vc->vc_switch_callout, 1, vga_doswitch_callout, vc);
    return EAGAIN;
}

// Any level up to the terminal level (the switch callout runs at the soft-clock level);
// the terminal level is held while the screens' cells change places.
void vga_doswitch(vga_config* vc) {
    // Keeps terminal-level output out while cells are between text memory and backing store; the
    // guard is released before the callback runs.
    spl_guard s(IPL_TTY);
    vgascreen* scr = vc->wantedscreen;
    // vga_free_screen clears the wanted screen, so a callout that fires afterwards ends here and
    // the waiting caller gets EIO.
    if (scr == nullptr) {
        printf("vga_doswitch: disappeared\n");
        s.restore();
        if (vc->switchcb != nullptr) vc->switchcb(vc->switchcbarg, EIO, 0);
        return;
    }
    if (scr->pcs.active) return;
    const pcdisplay_handle* ph = &vc->hdl;
    vgascreen* oldscr = vc->active;
    if (oldscr != nullptr) {
        const wsscreen_descr* t = oldscr->pcs.type;
        oldscr->pcs.active = 0;
        // Cells are saved as shown, with the cursor cell inverted if it is on. Its true value
        // stays in cursortmp, ready for the redraw when this screen returns.
        for (int i = 0; i < t->nrows * t->ncols; ++i)
            oldscr->pcs.mem[i] = bus_space_read_2(ph->ph_memt, ph->ph_memh, oldscr->pcs.dispoffset + 2 * i);
    }
    const wsscreen_descr* type = scr->pcs.type;
    if (type != vc->currenttype) {
        vga_setscreentype(vc, type);
        vc->currenttype = type;
    }
    vga_setfont(vc, scr);
    // A returning screen starts again at the beginning of text memory, however far it had scrolled
    // before.
    scr->pcs.dispoffset = scr->mindispoffset;
    // The registers already hold the outgoing screen's offset, so they are written just when it
    // differs. With no outgoing screen the setting is unknown and is written anyway.
    if (oldscr == nullptr || oldscr->pcs.dispoffset != scr->pcs.dispoffset)
        set_display_start(vc, scr->pcs.dispoffset);
    for (int i = 0; i < type->nrows * type->ncols; ++i)
        bus_space_write_2(ph->ph_memt, ph->ph_memh, scr->pcs.dispoffset + 2 * i, scr->pcs.mem[i]);
    // Set before the cursor call, which would otherwise write to the backing store instead of text
    // memory.
    scr->pcs.active = 1;
    vc->active = scr;
    // Puts back the true cell and draws the cursor again at the same place, so the inverted cell
    // from the store is not mistaken for a true one.
    pcdisplay_cursor(&scr->pcs, scr->pcs.cursoron, scr->pcs.vc_crow, scr->pcs.vc_ccol);
    vc->wantedscreen = nullptr;
    s.restore();
    if (vc->switchcb != nullptr) vc->switchcb(vc->switchcbarg, 0, 0);
}

void vga_copyrows(void* cookie, int srcrow, int dstrow, int nrows) {
    auto* scr = static_cast<vgascreen*>(cookie);
    int ncols = scr->pcs.type->ncols;
    // Holds when the rows moved reach the last row and go to the top: on 25 rows, srcrow 1 with
    // nrows 24. Other moves, and inactive screens, copy cells.
    if (scr->pcs.active && dstrow == 0 && srcrow + nrows == scr->pcs.type->nrows) {
        // A scroll of the whole screen: move the display start instead of the cells.
        int cursoron = scr->pcs.cursoron;
        // The cursor comes off first, or its inverted cell would scroll along with the text.
        if (cursoron) pcdisplay_cursor(&scr->pcs, 0, scr->pcs.vc_crow, scr->pcs.vc_ccol);
        int off = scr->pcs.dispoffset + srcrow * ncols * 2;
        // From offset 0, 80x25 scrolls one row at a time by 160 bytes. With a limit of 28768, 179
        // scrolls reach 28640; the next would be 28800, so the 1920 kept cells are copied to the
        // start of text memory.
        if (off > scr->maxdispoffset) {
            text_move_down(scr->cfg, off, scr->mindispoffset, nrows * ncols);
            off = scr->mindispoffset;
        }
        scr->pcs.dispoffset = off;
        // The rows uncovered at the bottom hold whatever text memory had there; nothing here
        // clears them.
        set_display_start(scr->cfg, off);
        if (cursoron) pcdisplay_cursor(&scr->pcs, 1, scr->pcs.vc_crow, scr->pcs.vc_ccol);
        return;
    }
    pcdisplay_copyrows(&scr->pcs, srcrow, dstrow, nrows);
}

// Builds the attribute byte from the flags, or returns EINVAL and leaves *attrp alone when the
// adapter can't show them. With no flags it gives 0x07, which vga_init_screen uses as the default.
int vga_alloc_attr(void* cookie, int fg, int bg, int flags, long* attrp) {
    auto* scr = static_cast<vgascreen*>(cookie);
    long attr;
    if (scr->cfg->vc_mono) {
        // Monochrome has no colours but does have reverse; the colour branch below refuses the
        // opposite set.
        if (flags & WSATTR_WSCOLORS) return EINVAL;
        attr = (flags & WSATTR_REVERSE) ? 0x70 : 0x07;
        if (flags & WSATTR_UNDERLINE) attr |= 0x01;
        if (flags & WSATTR_HILIT) attr |= 0x08;
    } else {
        if (flags & (WSATTR_UNDERLINE | WSATTR_REVERSE)) return EINVAL;
        if (flags & WSATTR_WSCOLORS) {
            // The colours index eight-entry tables, so the range check must come first. Foreground
            // 1 on background 4 gives 0x04 | 0x10 = 0x14.
            if (fg < 0 || fg > 7 || bg < 0 || bg > 7) return EINVAL;
            attr = fgansitopc[fg] | bgansitopc[bg];
        } else {
            attr = 0x07;
        }
        // The foreground is at most 7 here, so the addition just sets bit 3: 0x14 becomes 0x1c.
        if (flags & WSATTR_HILIT) attr += 0x08;
    }
    if (flags & WSATTR_BLINK) attr |= 0x80;
    *attrp = attr;
    return 0;
}

void vga_setscreentype(vga_config* vc, const wsscreen_descr* type) {
    pcdisplay_6845_write(&vc->hdl, VGA_CRTC_MAX_SCAN, static_cast<uint8_t>(type->fontheight - 1));
    // The register takes the low eight bits of the last scan line: 399 gives 143, and 383 for 24
    // rows gives 127. Both have the same higher bits, so those, kept in another register, need no
    // change between the types here.
    pcdisplay_6845_write(&vc->hdl, VGA_CRTC_VDE, static_cast<uint8_t>((type->fontheight * type->nrows - 1) % 256));
    // The reset makes the next write an index and the one after it data; without it the two could
    // be swapped.
    atc_reset_flipflop(vc);
    vga_raw_write(vc, VGA_ATC_INDEX, VGA_ATC_PLANE_ENABLE);
    vga_raw_write(vc, VGA_ATC_INDEX, (type->capabilities & WSSCREEN_HILIT) ? 0x0f : 0x07);
    atc_reset_flipflop(vc);
    // Sets PAS again, which the index write above left out. The screen stays blank until this is
    // done.
    vga_raw_write(vc, VGA_ATC_INDEX, VGA_ATC_PAS);
}

int vga_get_video(vga_config* vc) { return !(vga_ts_read(vc, VGA_SEQ_CLOCKING) & VGA_SEQ_SCREEN_OFF); }

void vga_set_video(vga_config* vc, int on) {
    // Holds the sequencer in reset while its clocking mode changes; the last write of the function
    // releases it.
    vga_ts_write(vc, VGA_SEQ_RESET, 0x1);
    // Both registers are read first so that just the screen-off and sync bits change.
    uint8_t clocking = vga_ts_read(vc, VGA_SEQ_CLOCKING);
    uint8_t mode = pcdisplay_6845_read(&vc->hdl, VGA_CRTC_MODE);
    if (on) {
        vga_ts_write(vc, VGA_SEQ_CLOCKING, clocking & ~VGA_SEQ_SCREEN_OFF);
        pcdisplay_6845_write(&vc->hdl, VGA_CRTC_MODE, mode | VGA_CRTC_MODE_SYNC);
    } else {
        vga_ts_write(vc, VGA_SEQ_CLOCKING, clocking | VGA_SEQ_SCREEN_OFF);
        // Blanking stops the sync signals as well as the picture, so the on branch has to turn
        // both back.
        pcdisplay_6845_write(&vc->hdl, VGA_CRTC_MODE, mode & ~VGA_CRTC_MODE_SYNC);
    }
    vga_ts_write(vc, VGA_SEQ_RESET, 0x3);
}

int vga_ioctl(void* v, uint32_t cmd, void* data, int flags, proc* p) {
    auto* vc = static_cast<vga_config*>(v);
    switch (cmd) {
    case DISPLAY_GET_TYPE:
        *static_cast<int*>(data) = vc->vc_type;
        return 0;
    case DISPLAY_GET_VIDEO:
        *static_cast<int*>(data) = vga_get_video(vc) ? 1 : 0;
        return 0;
    case DISPLAY_SET_VIDEO:
        // Just the value 1 turns the picture on; any other value turns it off.
        vga_set_video(vc, *static_cast<int*>(data) == 1);
        return 0;
    }
    // Tested before the front end is asked, so its handler never sees these commands.
    for (uint32_t c : display_layer_ioctls)
        if (c == cmd) return EPASSTHROUGH;
    // The front end's table is optional, and so is its ioctl slot: the ISA attach passes none, and
    // its unknown commands end in EPASSTHROUGH.
    if (vc->vc_funcs != nullptr && vc->vc_funcs->vf_ioctl != nullptr)
        return vc->vc_funcs->vf_ioctl(vc, cmd, data, flags, p);
    return EPASSTHROUGH;
}

int vga_mmap(void* v, off_t off, int prot) {
    auto* vc = static_cast<vga_config*>(v);
    // Without a front end handler there is nothing to map, and the answer is -1.
    if (vc->vc_funcs != nullptr && vc->vc_funcs->vf_mmap != nullptr) return vc->vc_funcs->vf_mmap(vc, off, prot);
    return -1;
}
