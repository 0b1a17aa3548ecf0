// The VGA adapter: the probe and what it leaves behind, the console attach over what the
// firmware left on screen, screens and their backing stores, switching (at once and from
// the switch callout), scrolling by the display start, screen types, attributes, video
// blanking and the ioctls.
//
// The console state is global: the console test attaches it and its device takes it over for
// the rest of the run; the other tests use adapters that are not the console.
#include "tests/host/support/hosted.h"

#include "tests/host/dev/console/vga_fixture.h"
#include "tests/host/support/intr_model.h"

#include "bus/isa/isavar.h"
#include "core/malloc.h"
#include "core/param.h"
#include "dev/console/vgavar.h"
#include "dev/wscons/wsdisplayvar.h"

namespace {

TEST(vga_probe, answers_for_a_vga_and_gives_back_what_it_mapped) {
    for (auto k : {display_fixture::vga_colour, display_fixture::vga_mono}) {
        display_fixture d(k);
        d.atc[0x14] = 0x05;
        EXPECT_EQ(vga_common_probe(I386_BUS_SPACE_IO, I386_BUS_SPACE_MEM), 1);
        EXPECT_TRUE(d.reserved.empty());
        EXPECT_EQ(d.atc[0x14], 0x05);                       // the colour select put back
        EXPECT_EQ(d.cell(d.text_base()), 0);                // the test word put back
    }
    display_fixture cga(display_fixture::cga);                // no attribute controller
    EXPECT_EQ(vga_common_probe(I386_BUS_SPACE_IO, I386_BUS_SPACE_MEM), 0);
    EXPECT_TRUE(cga.reserved.empty());
    display_fixture taken(display_fixture::vga_colour);       // another driver has the ports
    taken.take(I386_BUS_SPACE_IO, 0x3c0, 16);
    EXPECT_EQ(vga_common_probe(I386_BUS_SPACE_IO, I386_BUS_SPACE_MEM), 0);
    EXPECT_EQ(taken.reserved.size(), 1u);
}

struct isa_match_case {
    const char* name;
    display_fixture::kind machine;
    int port, mem, memsize, irq;
    const char* pnpname;
    int want;
};
constexpr isa_match_case isa_match_cases[] = {
    {"row with wildcards", display_fixture::vga_colour, -1, -1, 0, -1, nullptr, 2},
    {"the VGA's own resources", display_fixture::vga_mono, 0x3b0, 0xa0000, 0x20000, -1, nullptr, 2},
    {"the colour 6845 block as port", display_fixture::vga_colour, 0x3d0, -1, 0, -1, nullptr, 0},
    {"text memory instead of the window", display_fixture::vga_colour, -1, 0xb8000, 0, -1, nullptr, 0},
    {"a window of another size", display_fixture::vga_colour, -1, 0xa0000, 0x10000, -1, nullptr, 0},
    {"an interrupt", display_fixture::vga_colour, -1, -1, 0, 9, nullptr, 0},
    {"a Plug-and-Play record", display_fixture::vga_colour, -1, -1, 0, -1, "PNP0900", 0},
    {"an MDA/CGA adapter", display_fixture::cga, -1, -1, 0, -1, nullptr, 0},
};

TEST(vga_isa_match, outbids_the_text_adapter_for_a_vga_at_its_fixed_resources) {
    for (const auto& c : isa_match_cases) {
        display_fixture d(c.machine);
        isa_io io{c.port, 0};
        isa_iomem iomem{c.mem, c.memsize};
        isa_irq irq{c.irq};
        isa_attach_args ia{I386_BUS_SPACE_IO, I386_BUS_SPACE_MEM, nullptr, nullptr, c.pnpname, nullptr,
                           &io, 1, &iomem, 1, &irq, 1, nullptr, 0};
        EXPECT_EQ(vga_isa_match(nullptr, nullptr, &ia), c.want) << c.name;
        if (c.want != 0) {
            EXPECT_EQ(io.ir_addr, 0x3b0) << c.name;
            EXPECT_EQ(io.ir_size, 0x30) << c.name;
            EXPECT_EQ(iomem.ir_addr, 0xa0000) << c.name;
            EXPECT_EQ(iomem.ir_size, 0x20000) << c.name;
            EXPECT_EQ(ia.ia_nirq, 0) << c.name;
        }
        EXPECT_TRUE(d.reserved.empty()) << c.name;
    }
}

TEST(vga_console, attaches_over_the_firmware_screen_and_is_taken_over_by_its_device) {
    display_fixture d(display_fixture::vga_colour);
    d.crtc[14] = 0;
    d.crtc[15] = 165;                                        // row 2, column 5
    d.crtc[12] = 0x7f;                                       // a display start outside the screen
    d.set_cell(0xb8000 + 2 * 165, 0x0741);
    ASSERT_EQ(vga_cnattach(I386_BUS_SPACE_IO, I386_BUS_SPACE_MEM, -1, 1), 0);
    ASSERT_EQ(cnattach_calls, 1);
    EXPECT_EQ(last_cnattach.type, &vga_stdscreen);
    EXPECT_EQ(last_cnattach.col, 5);
    EXPECT_EQ(last_cnattach.row, 2);
    EXPECT_EQ(last_cnattach.attr, 0x07);
    auto* scr = static_cast<vgascreen*>(last_cnattach.cookie);
    EXPECT_EQ(scr->pcs.dispoffset, 0);
    EXPECT_EQ(scr->maxdispoffset, 0x7060);
    EXPECT_EQ(d.cell(0xb8000 + 2 * 165), 0x7041);            // the software cursor
    EXPECT_EQ(scr->fontset1->wsfont, &vga_builtinfont_record);
    EXPECT_TRUE(vga_is_console(I386_BUS_SPACE_IO, WSDISPLAY_TYPE_PCIVGA));
    EXPECT_FALSE(vga_is_console(I386_BUS_SPACE_MEM, WSDISPLAY_TYPE_PCIVGA));

    // The ISA front end matches the console even though its ranges are taken.
    isa_io io{-1, 0};
    isa_iomem iomem{-1, 0};
    isa_attach_args ia{I386_BUS_SPACE_IO, I386_BUS_SPACE_MEM, nullptr, nullptr, nullptr, nullptr,
                       &io, 1, &iomem, 1, nullptr, 0, nullptr, 0};
    EXPECT_EQ(vga_isa_match(nullptr, nullptr, &ia), 2);
    EXPECT_EQ(io.ir_addr, 0x3b0);
    EXPECT_EQ(io.ir_size, 0x30);
    EXPECT_EQ(iomem.ir_addr, 0xa0000);
    EXPECT_EQ(iomem.ir_size, 0x20000);

    vga_config* vc = attach_isa(d);
    ASSERT_NE(vc, nullptr);
    EXPECT_EQ(children.back().console, 1);
    EXPECT_EQ(children.back().scrdata, &vga_screenlist);
    EXPECT_EQ(vc->active, scr);
    EXPECT_FALSE(vga_is_console(I386_BUS_SPACE_IO, WSDISPLAY_TYPE_ISAVGA));

    // A second screen gives the console screen its backing store; the new one is cleared.
    void* cookie;
    int col, row;
    long attr;
    EXPECT_EQ(scr->pcs.mem, nullptr);
    ASSERT_EQ(vga_alloc_screen(vc, &vga_stdscreen, &cookie, &col, &row, &attr), 0);
    auto* second = static_cast<vgascreen*>(cookie);
    EXPECT_NE(scr->pcs.mem, nullptr);
    EXPECT_EQ(second->pcs.active, 0);
    EXPECT_EQ(second->pcs.mem[1999], 0x0720);
    EXPECT_EQ(col, 0);
    EXPECT_EQ(row, 0);

    // Showing the active screen touches nothing.
    d.trace.clear();
    EXPECT_EQ(vga_show_screen(vc, scr, 1, nullptr, nullptr), 0);
    EXPECT_TRUE(d.trace.empty());

    // Switching at once: the console's cells are saved, the new screen's shown from 0.
    d.set_cell(0xb8000, 0x0742);
    EXPECT_EQ(second->pcs.mem[0], 0x7020);                    // its cursor over a blank
    // Text goes where the cursor is not (an emulation hides it first otherwise).
    pcdisplay_putchar(second, 0, 1, 'z', 0x07);
    EXPECT_EQ(d.cell(0xb8000), 0x0742);                      // inactive: into its store
    EXPECT_EQ(vga_show_screen(vc, second, 1, nullptr, nullptr), 0);
    EXPECT_EQ(vc->active, second);
    EXPECT_EQ(scr->pcs.active, 0);
    EXPECT_EQ(scr->pcs.mem[0], 0x0742);
    EXPECT_EQ(d.cell(0xb8002) & 0xff, 'z');
    EXPECT_EQ(d.cell(0xb8000), 0x7020);
    EXPECT_EQ(d.display_start(), 0);                         // programmed away from 0x7f00 at attach
    EXPECT_EQ(hosted::expect_panic([&] { vga_free_screen(vc, scr); }), "vga_free_screen: console");

    // Switching back later: 35 now, the continuation called from the callout with 0.
    hosted::intr_reset();
    hosted::clock_start();
    static std::vector<int> done;
    done.clear();
    auto cb = [](void* arg, int error, int) { done.push_back(error); EXPECT_EQ(arg, &done); };
    EXPECT_EQ(vga_show_screen(vc, scr, 1, cb, &done), EAGAIN);
    EXPECT_EQ(vc->active, second);
    hosted::clock_tick(2);
    EXPECT_EQ(done, std::vector<int>{0});
    EXPECT_EQ(vc->active, scr);
    EXPECT_EQ(d.cell(0xb8000), 0x0742);
    EXPECT_EQ(second->pcs.mem[1] & 0xff, 'z');

    // A screen freed while a switch to it waits: the switch reports it gone.
    EXPECT_EQ(vga_show_screen(vc, second, 1, cb, &done), EAGAIN);
    vga_free_screen(vc, second);
    hosted::console_clear();
    hosted::clock_tick(2);
    EXPECT_EQ(done, (std::vector<int>{0, EIO}));
    EXPECT_EQ(hosted::console_text(), "vga_doswitch: disappeared\n");
    EXPECT_EQ(vc->active, scr);
    EXPECT_EQ(vc->nscreens, 1);
}

TEST(vga_scroll, a_whole_screen_scroll_moves_the_display_start_and_wraps_back_to_0) {
    vga_device v;
    ASSERT_EQ(v.vc->active, v.scr);
    v.fill_rows();
    // One row up, as an emulation scrolls: cursor hidden, rows moved, the last row erased.
    pcdisplay_cursor(v.scr, 0, 24, 0);
    vga_copyrows(v.scr, 1, 0, 24);
    pcdisplay_eraserows(v.scr, 24, 1, 0x07);
    pcdisplay_cursor(v.scr, 1, 24, 0);
    EXPECT_EQ(v.d.display_start(), 160);
    EXPECT_EQ(v.scr->pcs.dispoffset, 160);
    EXPECT_EQ(v.d.row_text(0), std::string(80, 'B'));
    EXPECT_EQ(v.d.row_text(23), std::string(80, 'Y'));
    EXPECT_EQ(v.d.row_text(24).substr(1), std::string(79, ' '));
    EXPECT_EQ(v.d.cell(0xb8000 + 160 + 24 * 160), 0x7020);    // the cursor, at the new start

    // A scroll with the cursor shown keeps it on screen at its row.
    vga_copyrows(v.scr, 1, 0, 24);
    EXPECT_EQ(v.d.display_start(), 320);
    EXPECT_EQ(v.d.cell(0xb8000 + 320 + 24 * 160), 0x7700);    // over a cell never written
    EXPECT_EQ(v.d.cell(0xb8000 + 160 + 24 * 160), 0x0720);    // put back where it was

    // Scroll until the start would pass 0x8000 - 4000: the rows come back to offset 0.
    while (v.scr->pcs.dispoffset + 160 <= 0x7060) vga_copyrows(v.scr, 1, 0, 24);
    EXPECT_EQ(v.scr->pcs.dispoffset, 0x7060 / 160 * 160);
    pcdisplay_cursor(v.scr, 0, 24, 0);
    for (int c = 0; c < 80; ++c) pcdisplay_putchar(v.scr, 24, c, 'Z', 0x07);
    std::vector<std::string> before;
    for (int r = 0; r < 25; ++r) before.push_back(v.d.row_text(r));
    vga_copyrows(v.scr, 1, 0, 24);
    EXPECT_EQ(v.d.display_start(), 0);
    EXPECT_EQ(v.scr->pcs.dispoffset, 0);
    for (int r = 0; r < 24; ++r) EXPECT_EQ(v.d.row_text(r), before[r + 1]) << r;
    EXPECT_EQ(v.d.row_text(23), std::string(80, 'Z'));
}

TEST(vga_scroll, other_copies_move_cells_and_an_inactive_screen_uses_its_store) {
    vga_device v;
    v.fill_rows();
    vga_copyrows(v.scr, 0, 1, 24);                            // down by one: copied, no start change
    EXPECT_EQ(v.d.display_start(), 0);
    EXPECT_EQ(v.d.row_text(1), std::string(80, 'A'));
    EXPECT_EQ(v.d.row_text(24), std::string(80, 'X'));
    vga_copyrows(v.scr, 2, 0, 20);                            // not the whole screen
    EXPECT_EQ(v.d.display_start(), 0);
    EXPECT_EQ(v.d.row_text(0), std::string(80, 'B'));

    void* cookie;
    int col, row;
    long attr;
    ASSERT_EQ(vga_alloc_screen(v.vc, &vga_stdscreen, &cookie, &col, &row, &attr), 0);
    auto* other = static_cast<vgascreen*>(cookie);
    pcdisplay_putchar(other, 1, 0, 'q', 0x07);
    vga_copyrows(other, 1, 0, 24);
    EXPECT_EQ(other->pcs.mem[0] & 0xff, 'q');
    EXPECT_EQ(other->pcs.dispoffset, 0);
    EXPECT_EQ(v.d.row_text(0), std::string(80, 'B'));
}

struct attr_case {
    const char* name;
    bool mono;
    int fg, bg, flags;
    int want_error;
    long want;
};
constexpr attr_case attr_cases[] = {
    {"colour default", false, 0, 0, 0, 0, 0x07},
    {"colour red on blue", false, WSCOL_RED, WSCOL_BLUE, WSATTR_WSCOLORS, 0, 0x14},
    {"colour white on black, highlight, blink", false, WSCOL_WHITE, WSCOL_BLACK,
     WSATTR_WSCOLORS | WSATTR_HILIT | WSATTR_BLINK, 0, 0x8f},
    {"colour cyan on brown", false, WSCOL_CYAN, WSCOL_BROWN, WSATTR_WSCOLORS, 0, 0x63},
    {"colour underline", false, 0, 0, WSATTR_UNDERLINE, EINVAL, 0},
    {"colour reverse", false, 0, 0, WSATTR_REVERSE, EINVAL, 0},
    {"colour number out of range", false, 8, 0, WSATTR_WSCOLORS, EINVAL, 0},
    {"mono default", true, 0, 0, 0, 0, 0x07},
    {"mono reverse", true, 0, 0, WSATTR_REVERSE, 0, 0x70},
    {"mono highlight blink", true, 0, 0, WSATTR_HILIT | WSATTR_BLINK, 0, 0x8f},
    {"mono colours", true, 1, 2, WSATTR_WSCOLORS, EINVAL, 0},
};

TEST(vga_alloc_attr, maps_flags_and_colours_to_attribute_bytes) {
    for (const auto& c : attr_cases) {
        vga_config vc{};
        vc.vc_mono = c.mono;
        vgascreen scr{};
        scr.cfg = &vc;
        long attr = -1;
        EXPECT_EQ(vga_alloc_attr(&scr, c.fg, c.bg, c.flags, &attr), c.want_error) << c.name;
        if (c.want_error == 0) {
            EXPECT_EQ(attr, c.want) << c.name;
        }
    }
}

TEST(vga_screen_type, switching_to_another_type_programs_the_crt_controller) {
    vga_device v;
    void* cookie;
    int col, row;
    long attr;
    ASSERT_EQ(vga_alloc_screen(v.vc, &vga_50lscreen_bf, &cookie, &col, &row, &attr), 0);
    v.d.trace.clear();
    ASSERT_EQ(vga_show_screen(v.vc, cookie, 1, nullptr, nullptr), 0);
    EXPECT_EQ(v.d.crtc[9], 7);
    EXPECT_EQ(v.d.crtc[0x12], (8 * 50 - 1) % 256);
    EXPECT_EQ(v.d.atc[0x12], 0x07);                           // no highlight: attribute bit 3 free
    EXPECT_EQ(v.d.atc_index, 0);                              // display on again (index 0x20)
    EXPECT_EQ(v.d.writes_of('a').back(), (reg_write{'a', 0, 0x20}));
    EXPECT_EQ(v.vc->currenttype, &vga_50lscreen_bf);
    ASSERT_EQ(vga_show_screen(v.vc, v.scr, 1, nullptr, nullptr), 0);
    EXPECT_EQ(v.d.crtc[9], 15);
    EXPECT_EQ(v.d.crtc[0x12], (16 * 25 - 1) % 256);
    EXPECT_EQ(v.d.atc[0x12], 0x0f);
}

TEST(vga_ioctl, answers_type_and_video_and_passes_the_rest_on) {
    vga_device v;
    int value = -1;
    EXPECT_EQ(vga_ioctl(v.vc, 0x40045740, &value, 0, nullptr), 0);
    EXPECT_EQ(value, WSDISPLAY_TYPE_ISAVGA);
    EXPECT_EQ(vga_ioctl(v.vc, 0x40045744, &value, 0, nullptr), 0);
    EXPECT_EQ(value, 1);
    value = 0;
    EXPECT_EQ(vga_ioctl(v.vc, 0x80045745, &value, 0, nullptr), 0);
    EXPECT_EQ(v.d.seq[1] & 0x20, 0x20);
    EXPECT_EQ(v.d.crtc[0x17] & 0x80, 0);
    EXPECT_EQ(v.d.seq[0], 3);                                 // out of reset again
    EXPECT_EQ(vga_get_video(v.vc), 0);
    value = 1;
    EXPECT_EQ(vga_ioctl(v.vc, 0x80045745, &value, 0, nullptr), 0);
    EXPECT_EQ(v.d.seq[1] & 0x20, 0);
    EXPECT_EQ(v.d.crtc[0x17] & 0x80, 0x80);
    EXPECT_EQ(vga_ioctl(v.vc, 0x40045744, &value, 0, nullptr), 0);
    EXPECT_EQ(value, 1);
    // The display layer's own commands, and anything else without a bus front end.
    EXPECT_EQ(vga_ioctl(v.vc, 0x40085746, &value, 0, nullptr), EPASSTHROUGH);
    EXPECT_EQ(vga_ioctl(v.vc, 0xc0085000, &value, 0, nullptr), EPASSTHROUGH);
    EXPECT_EQ(vga_mmap(v.vc, 0xb8000, 1), -1);
}

}  // namespace
