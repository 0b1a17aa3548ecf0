// Self-test of the VGA's character-generator memory on the machine's adapter: glyphs loaded
// into a font slot read back from plane 2, and the text memory reads as before once the
// memory is mapped back for text.
#include "arch/i386/intr.h"
#include "core/subr_autoconf.h"
#include "dev/console/vgavar.h"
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
