// VGA fonts: glyphs loaded into plane 2 at their own character codes, the memory mapping
// switched for the load and back, the character map select for one and two fonts, font
// names "primary,secondary", slots evicted least recently used first and never the
// firmware's, and the Unicode mapping through both fonts.
#include "tests/host/support/hosted.h"

#include "tests/host/dev/console/vga_fixture.h"

#include "core/lib/libkern.h"
#include "dev/console/wsfont.h"

namespace {

constexpr bus_addr_t PLANE2 = 0xa0000;                    // the window while plane 2 is mapped

// A static 8 x 16 font whose every glyph line is `fill`, registered once.
struct test_font {
    std::vector<uint8_t> data;
    wsdisplay_font f;
    test_font(const char* name, uint8_t fill, int encoding = WSDISPLAY_FONTENC_IBM, int first = 0, int count = 256)
        : data(count * 16, fill),
          f{name, first, count, encoding, 8, 16, 1, WSDISPLAY_FONTORDER_L2R, WSDISPLAY_FONTORDER_L2R, data.data()} {
        if (wsfont_find(name, 8, 16, 1, 0, 0) == -1) {
            EXPECT_EQ(wsfont_add(&f, 0), 0);
        }
    }
};
test_font& font(const char* name, uint8_t fill, int encoding = WSDISPLAY_FONTENC_IBM, int first = 0, int count = 256) {
    static std::map<std::string, test_font*> fonts;
    auto& f = fonts[name];
    if (f == nullptr) f = new test_font(name, fill, encoding, first, count);
    return *f;
}

int load(vga_device& v, vgascreen* scr, const char* names) {
    wsdisplay_font req{};
    req.name = names;
    return vga_load_font(v.vc, scr, &req);
}

TEST(vga_fonts, a_font_is_loaded_into_plane_2_at_its_own_codes_with_the_mapping_switched) {
    vga_device v;
    v.d.trace.clear();
    ASSERT_EQ(load(v, v.scr, "Boldface"), 0);
    ASSERT_NE(v.scr->fontset1, nullptr);
    EXPECT_STREQ(v.scr->fontset1->wsfont->name, "Boldface");
    EXPECT_EQ(v.scr->fontset1->slot, 1);
    EXPECT_EQ(v.scr->fontset1->cookie, 0x110);

    // Character c of the font (its first is 1) lands at c * 32 of slot 1: 'A' at 0x41.
    const auto* glyphs = static_cast<const uint8_t*>(wsfont_bold16.data);
    for (int c = 1; c < 255; ++c)
        for (int j = 0; j < 16; ++j)
            ASSERT_EQ(*v.d.at(PLANE2 + 8192 + c * 32 + j), glyphs[(c - 1) * 16 + j]) << c << " " << j;
    EXPECT_NE(*v.d.at(PLANE2 + 8192 + 0x41 * 32 + 4), 0);
    // Nothing beyond the font's 254 characters or its 16 lines.
    for (int j = 0; j < 32; ++j) {
        EXPECT_EQ(*v.d.at(PLANE2 + 8192 + j), 0);
        EXPECT_EQ(*v.d.at(PLANE2 + 8192 + 255 * 32 + j), 0);
    }
    EXPECT_EQ(*v.d.at(PLANE2 + 8192 + 0x41 * 32 + 16), 0);

    // Plane 2 mapped in for the load, text mapping back after; then the map select.
    std::vector<reg_write> seq = v.d.writes_of('s'), gdc = v.d.writes_of('g');
    EXPECT_EQ(seq, (std::vector<reg_write>{{'s', 0, 1}, {'s', 2, 4}, {'s', 4, 7}, {'s', 0, 3},
                                           {'s', 0, 1}, {'s', 2, 3}, {'s', 4, 3}, {'s', 0, 3},
                                           {'s', 3, 0x30}}));
    EXPECT_EQ(gdc, (std::vector<reg_write>{{'g', 4, 2}, {'g', 5, 0}, {'g', 6, 4},
                                           {'g', 4, 0}, {'g', 5, 0x10}, {'g', 6, 0x0e}}));
    // The same font again: nothing to load, nothing to program.
    v.d.trace.clear();
    ASSERT_EQ(load(v, v.scr, "Boldface"), 0);
    EXPECT_TRUE(v.d.trace.empty());
}

TEST(vga_fonts, loading_is_clipped_to_the_slot) {
    vga_device v;
    test_font& tail = font("Tail", 0x5a, WSDISPLAY_FONTENC_IBM, 250, 20);
    (void)tail;
    ASSERT_EQ(load(v, v.scr, "Tail"), 0);
    EXPECT_EQ(*v.d.at(PLANE2 + 8192 + 250 * 32), 0x5a);
    EXPECT_EQ(*v.d.at(PLANE2 + 8192 + 255 * 32 + 15), 0x5a);
    EXPECT_EQ(*v.d.at(PLANE2 + 2 * 8192), 0);              // nothing ran into slot 2

    // Glyphs of more than 32 lines keep their first 32.
    std::vector<uint8_t> tall(2 * 40);
    for (size_t i = 0; i < tall.size(); ++i) tall[i] = static_cast<uint8_t>(i + 1);
    vga_loadchars(v.vc, 3, 7, 2, 40, tall.data());
    EXPECT_EQ(*v.d.at(PLANE2 + 3 * 8192 + 7 * 32 + 31), 32);
    EXPECT_EQ(*v.d.at(PLANE2 + 3 * 8192 + 8 * 32), 41);    // the second glyph from its own start
}

TEST(vga_fonts, two_names_give_a_second_font_only_on_types_without_highlight) {
    vga_device v;
    font("Second", 0x11, WSDISPLAY_FONTENC_ISO);
    vgascreen* bf = v.add_screen(&vga_stdscreen_bf);
    ASSERT_EQ(vga_show_screen(v.vc, bf, 1, nullptr, nullptr), 0);
    char names[] = "Boldface,Second";
    ASSERT_EQ(load(v, bf, names), 0);
    EXPECT_STREQ(names, "Boldface,Second");                  // the caller's name as it was
    ASSERT_NE(bf->fontset2, nullptr);
    EXPECT_STREQ(bf->fontset1->wsfont->name, "Boldface");
    EXPECT_STREQ(bf->fontset2->wsfont->name, "Second");
    EXPECT_EQ(v.d.seq[3], 0x10 | 0x04);                      // slot 1 first, slot 2 second

    // The better of the two fonts' answers; the second font's glyphs carry attribute bit 3.
    unsigned glyph;
    EXPECT_EQ(vga_mapchar(bf, 0xe9, &glyph), 5);
    EXPECT_EQ(glyph, 0x82u);
    EXPECT_EQ(vga_mapchar(bf, 0xfe, &glyph), 5);
    EXPECT_EQ(glyph, 0x8feu);
    EXPECT_EQ(vga_mapchar(bf, 0x4e00, &glyph), 0);
    EXPECT_EQ(glyph, 0x04u);

    // With highlight the second name is ignored.
    ASSERT_EQ(load(v, v.scr, names), 0);
    EXPECT_EQ(v.scr->fontset2, nullptr);
    EXPECT_EQ(vga_mapchar(v.scr, 0xe9, &glyph), 5);
    EXPECT_EQ(glyph, 0x82u);

    // Unknown names change nothing; a second font not found gives the first back.
    vga_font* before = bf->fontset1;
    int uses = before->usecount;
    EXPECT_EQ(load(v, bf, "Nothing"), ENXIO);
    EXPECT_EQ(load(v, bf, "Boldface,Nothing"), ENXIO);
    EXPECT_EQ(bf->fontset1, before);
    EXPECT_EQ(before->usecount, uses);
    EXPECT_EQ(load(v, nullptr, "Nothing"), 0);              // no screen: nothing to do
}

TEST(vga_fonts, a_full_slot_table_evicts_the_least_recently_used_loaded_font) {
    vga_device v;
    const char* names[] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8"};
    std::vector<vgascreen*> screens;
    for (int i = 0; i < 8; ++i) {
        font(names[i], static_cast<uint8_t>(0xf1 + i));
        vgascreen* s = v.add_screen(&vga_stdscreen);
        ASSERT_EQ(load(v, s, names[i]), 0);
        EXPECT_EQ(s->fontset1->slot, -1);                    // loaded when it is shown
        screens.push_back(s);
    }
    for (int i = 0; i < 7; ++i) ASSERT_EQ(vga_show_screen(v.vc, screens[i], 1, nullptr, nullptr), 0);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(screens[i]->fontset1->slot, i + 1);
    EXPECT_EQ(v.vc->vc_fonts[0], &v.vc->vc_builtin);

    // Back to the firmware's font, then the eighth: F1 is the least recently used.
    ASSERT_EQ(vga_show_screen(v.vc, v.scr, 1, nullptr, nullptr), 0);
    EXPECT_EQ(v.d.seq[3], 0x00);
    ASSERT_EQ(vga_show_screen(v.vc, screens[7], 1, nullptr, nullptr), 0);
    EXPECT_EQ(screens[7]->fontset1->slot, 1);
    EXPECT_EQ(screens[0]->fontset1->slot, -1);
    EXPECT_EQ(*v.d.at(PLANE2 + 8192 + 'x' * 32), 0xf8);
    EXPECT_EQ(v.vc->vc_fonts[0], &v.vc->vc_builtin);
    // F1 again: F2's slot goes, never slot 0.
    ASSERT_EQ(vga_show_screen(v.vc, screens[0], 1, nullptr, nullptr), 0);
    EXPECT_EQ(screens[0]->fontset1->slot, 2);
    EXPECT_EQ(screens[1]->fontset1->slot, -1);
    EXPECT_EQ(v.d.seq[3], 0x01 | 0x04);

    // The last user of a font gives its slot and its registry lock back.
    vga_font* f8 = screens[7]->fontset1;
    EXPECT_EQ(f8->usecount, 1);
    int cookie = f8->cookie;
    vga_free_screen(v.vc, screens[7]);
    EXPECT_EQ(v.vc->vc_fonts[1], nullptr);
    EXPECT_EQ(wsfont_remove(cookie), 0);                     // unlocked: it can go
}

TEST(vga_fonts, the_firmware_font_is_never_freed) {
    vga_device v;
    vga_font* builtin = v.scr->fontset1;
    ASSERT_EQ(builtin, &v.vc->vc_builtin);
    EXPECT_EQ(builtin->usecount, 1);
    vga_releasefont(v.vc, builtin);
    EXPECT_EQ(builtin->usecount, 0);
    EXPECT_EQ(v.vc->vc_fonts[0], builtin);
    EXPECT_EQ(v.vc->vc_fontlist.first, builtin);
    // Screens of types with another height have no font to start with.
    hosted::console_clear();
    vgascreen* s50 = v.add_screen(&vga_50lscreen);
    EXPECT_EQ(hosted::console_text(), "vga_init_screen: no font\n");
    EXPECT_EQ(s50->fontset1, nullptr);
    unsigned glyph;
    EXPECT_EQ(vga_mapchar(s50, 'a', &glyph), 0);
    EXPECT_EQ(glyph, unsigned{' '});
}

}  // namespace
