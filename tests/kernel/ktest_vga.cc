// Self-tests of the machine's VGA: glyphs loaded into a font slot read back from plane 2 (and
// the text memory reads as before once it is mapped back for text), and a whole-screen scroll
// moves the display start.
#include "arch/i386/intr.h"
#include "core/subr_autoconf.h"
#include "dev/console/vgavar.h"
#include "dev/wscons/wsdisplayvar.h"
#include "tests/kernel/ktest.h"

KTEST(vga_font_plane_2) {
    KTEST_CHECK(vga_cd.cd_ndevs > 0 && vga_cd.cd_devs[0] != nullptr);
    if (vga_cd.cd_ndevs == 0 || vga_cd.cd_devs[0] == nullptr) return;
    vga_config* vc = reinterpret_cast<vga_softc*>(vga_cd.cd_devs[0])->sc_vc;
    const pcdisplay_handle* ph = &vc->hdl;

    constexpr int SLOT = 7, FIRST = 'A', COUNT = 2, HEIGHT = 16;
    uint8_t glyphs[COUNT * HEIGHT];
    for (int i = 0; i < COUNT * HEIGHT; ++i) glyphs[i] = static_cast<uint8_t>(0x81 + 3 * i);
    uint16_t text[80];
    for (int i = 0; i < 80; ++i) text[i] = bus_space_read_2(ph->ph_memt, ph->ph_memh, 2 * i);

    vga_loadchars(vc, SLOT, FIRST, COUNT, HEIGHT, glyphs);

    uint8_t back[COUNT * HEIGHT];
    {
        spl_guard s(IPL_CLOCK);
        vga_fontram(vc);
        for (int i = 0; i < COUNT; ++i)
            for (int j = 0; j < HEIGHT; ++j)
                back[i * HEIGHT + j] = bus_space_read_1(
                    ph->ph_memt, vc->vh_allmemh,
                    SLOT * VGA_FONT_SLOT_SIZE + (FIRST + i) * VGA_FONT_CHAR_SIZE + j);
        vga_textram(vc);
    }
    for (int i = 0; i < COUNT * HEIGHT; ++i) KTEST_CHECK(back[i] == glyphs[i]);
    for (int i = 0; i < 80; ++i) KTEST_CHECK(bus_space_read_2(ph->ph_memt, ph->ph_memh, 2 * i) == text[i]);
}

// A scroll of a whole screen moves the adapter's display start by one row instead of the
// cells: the row that was second is shown first. On the shown screen (the console's, once the
// display layer has it), else on a screen made for the test.
KTEST(vga_scroll_by_display_start) {
    KTEST_CHECK(vga_cd.cd_ndevs > 0 && vga_cd.cd_devs[0] != nullptr);
    if (vga_cd.cd_ndevs == 0 || vga_cd.cd_devs[0] == nullptr) return;
    vga_config* vc = reinterpret_cast<vga_softc*>(vga_cd.cd_devs[0])->sc_vc;
    const pcdisplay_handle* ph = &vc->hdl;
    uint8_t saved[4];
    for (int r = 0; r < 4; ++r) saved[r] = pcdisplay_6845_read(ph, static_cast<uint8_t>(MC6845_CURSOR_START + r));

    vgascreen* scr = vc->active;
    bool made = scr == nullptr;
    if (made) {
        void* cookie;
        int col, row;
        long attr;
        KTEST_CHECK(vga_alloc_screen(vc, &vga_stdscreen, &cookie, &col, &row, &attr) == 0);
        scr = static_cast<vgascreen*>(cookie);
    }
    spl_guard s(IPL_TTY);                  // no console output in between
    int cursoron = scr->pcs.cursoron;
    pcdisplay_cursor(scr, 0, scr->pcs.vc_crow, scr->pcs.vc_ccol);
    int start = scr->pcs.dispoffset;
    int ncols = scr->pcs.type->ncols, nrows = scr->pcs.type->nrows;
    uint16_t second_row[80];
    for (int i = 0; i < ncols && i < 80; ++i)
        second_row[i] = bus_space_read_2(ph->ph_memt, ph->ph_memh, start + 2 * ncols + 2 * i);

    vga_copyrows(scr, 1, 0, nrows - 1);
    int want = start + 2 * ncols <= scr->maxdispoffset ? start + 2 * ncols : scr->mindispoffset;
    int shown = (pcdisplay_6845_read(ph, MC6845_DISPLAY_HIGH) << 8 | pcdisplay_6845_read(ph, MC6845_DISPLAY_LOW)) * 2;
    KTEST_CHECK(shown == want);
    KTEST_CHECK(scr->pcs.dispoffset == want);
    for (int i = 0; i < ncols && i < 80; ++i)
        KTEST_CHECK(bus_space_read_2(ph->ph_memt, ph->ph_memh, shown + 2 * i) == second_row[i]);

    pcdisplay_cursor(scr, cursoron, scr->pcs.vc_crow, scr->pcs.vc_ccol);
    s.restore();
    if (made) {
        vga_free_screen(vc, scr);
        for (int r = 0; r < 4; ++r) pcdisplay_6845_write(ph, static_cast<uint8_t>(MC6845_CURSOR_START + r), saved[r]);
    }
}
