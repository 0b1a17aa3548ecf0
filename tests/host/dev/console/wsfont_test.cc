// The font registry: cookies, finding, locking with bit-order conversion (in place for the
// unlocked built-in font, on a copy for a locked one), unlocking and removal, adding, and
// the Unicode maps of the encodings.
//
// The registry is global: the tests run in order on one registry.
#include "tests/host/support/hosted.h"

#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/console/wsfont.h"
#include "tests/host/support/kmem.h"

namespace {

uint8_t reversed(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r << 1 | ((b >> i) & 1));
    return r;
}

std::vector<std::string> enumerated;

struct registry : ::testing::Test {
    static void SetUpTestSuite() {
        if (kmem_map == nullptr) kmem_map_init();
        wsfont_init();
        wsfont_init();                                      // once only
    }
};

TEST_F(registry, locking_converts_the_built_in_font_in_place_and_a_locked_one_on_a_copy) {
    uint8_t a_line = static_cast<uint8_t*>(wsfont_bold16.data)[('A' - 1) * 16 + 2];
    ASSERT_NE(a_line, 0);

    EXPECT_EQ(wsfont_find("Boldface", 8, 16, 0, 2, 1), 0x121);
    EXPECT_EQ(wsfont_find(nullptr, 8, 16, 1, 2, 1), 0x121);
    EXPECT_EQ(wsfont_find("Boldface", 8, 8, 0, 1, 1), -1);
    EXPECT_EQ(wsfont_find("Plain", 0, 0, 0, 1, 1), -1);

    wsdisplay_font* f1;
    ASSERT_EQ(wsfont_lock(0x121, &f1), 0);
    EXPECT_EQ(f1, &wsfont_bold16);
    EXPECT_EQ(f1->bitorder, 2);
    EXPECT_EQ(static_cast<uint8_t*>(f1->data)[('A' - 1) * 16 + 2], reversed(a_line));

    // Locked in the other order: a converted copy, the holder of the first lock unaffected.
    wsdisplay_font* f2;
    ASSERT_EQ(wsfont_lock(0x111, &f2), 0);
    EXPECT_NE(f2, f1);
    EXPECT_STREQ(f2->name, "Boldface");
    EXPECT_EQ(f2->bitorder, 1);
    EXPECT_EQ(static_cast<uint8_t*>(f2->data)[('A' - 1) * 16 + 2], a_line);
    EXPECT_EQ(f1->bitorder, 2);
    EXPECT_EQ(wsfont_remove(0x111), EBUSY);

    // The last unlock of the copy removes it; the built-in font stays.
    EXPECT_EQ(wsfont_unlock(0x111), 0);
    EXPECT_EQ(wsfont_unlock(0x111), ENOENT);
    EXPECT_EQ(wsfont_unlock(0x121), 0);
    EXPECT_EQ(hosted::expect_panic([] { (void)wsfont_unlock(0x121); }), "wsfont_unlock: font not locked\n");
    EXPECT_EQ(wsfont_remove(0x121), EBUSY);

    // Locking the unlocked font in its first order converts it back.
    ASSERT_EQ(wsfont_lock(0x110, &f1), 0);
    EXPECT_EQ(f1, &wsfont_bold16);
    EXPECT_EQ(static_cast<uint8_t*>(f1->data)[('A' - 1) * 16 + 2], a_line);
    EXPECT_EQ(wsfont_unlock(0x110), 0);
    EXPECT_EQ(wsfont_lock(0x5510, &f1), ENOENT);
}

TEST_F(registry, fonts_are_added_once_by_name_and_size_and_removed_by_exact_cookie) {
    EXPECT_EQ(wsfont_add(&wsfont_bold16, 1), EEXIST);

    // A copied font: the registry's memory, the caller's buffers free to go.
    uint8_t glyphs[2 * 10 * 2];
    for (size_t i = 0; i < sizeof glyphs; ++i) glyphs[i] = static_cast<uint8_t>(i);
    char name[] = "Wide";
    wsdisplay_font wide = {name, 0x41, 2, WSDISPLAY_FONTENC_ISO, 12, 10, 2, 1, 1, glyphs};
    ASSERT_EQ(wsfont_add(&wide, 1), 0);
    name[0] = 'X';
    memset(glyphs, 0, sizeof glyphs);
    int cookie = wsfont_find("Wide", 12, 10, 2, 1, 1);
    EXPECT_EQ(cookie, 0x211);

    // The byte order of rows wider than a byte is converted too.
    wsdisplay_font* f;
    ASSERT_EQ(wsfont_lock(0x212, &f), 0);
    EXPECT_STREQ(f->name, "Wide");
    EXPECT_EQ(f->byteorder, 2);
    EXPECT_EQ(static_cast<uint8_t*>(f->data)[0], 1);
    EXPECT_EQ(static_cast<uint8_t*>(f->data)[1], 0);
    EXPECT_EQ(wsfont_remove(0x212), EBUSY);
    EXPECT_EQ(wsfont_unlock(0x212), 0);
    EXPECT_EQ(wsfont_remove(0x211), ENOENT);             // the cookie changed with the lock
    EXPECT_EQ(wsfont_remove(0x212), 0);
    EXPECT_EQ(wsfont_find("Wide", 0, 0, 0, 1, 1), -1);

    // A static font: the caller's record itself.
    wsdisplay_font tall = {"Tall", 0, 256, WSDISPLAY_FONTENC_IBM, 8, 32, 1, 1, 1, glyphs};
    ASSERT_EQ(wsfont_add(&tall, 0), 0);
    cookie = wsfont_find("Tall", 8, 32, 1, 1, 1);
    EXPECT_EQ(cookie, 0x311);
    ASSERT_EQ(wsfont_lock(cookie, &f), 0);
    EXPECT_EQ(f, &tall);
    EXPECT_EQ(wsfont_unlock(cookie), 0);

    enumerated.clear();
    wsfont_enum([](const char* n, int w, int h, int s) {
        enumerated.push_back(std::string(n) + " " + std::to_string(w) + "x" + std::to_string(h) + "/" +
                             std::to_string(s));
    });
    EXPECT_EQ(enumerated, (std::vector<std::string>{"Boldface 8x16/1", "Tall 8x32/1"}));
    EXPECT_EQ(wsfont_remove(cookie), 0);
    EXPECT_EQ(wsfont_remove(cookie), ENOENT);
}

struct unichar_case {
    int encoding;
    int uni;
    int glyph;
};
constexpr unichar_case unichar_cases[] = {
    {WSDISPLAY_FONTENC_ISO, 0x1234, 0x1234},
    {WSDISPLAY_FONTENC_IBM, 0x0000, 0x00},  {WSDISPLAY_FONTENC_IBM, 'a', 'a'},
    {WSDISPLAY_FONTENC_IBM, 0x00e9, 0x82},  {WSDISPLAY_FONTENC_IBM, 0x00a4, -1},
    {WSDISPLAY_FONTENC_IBM, 0x0085, -1},    {WSDISPLAY_FONTENC_IBM, 0x0192, 0x9f},
    {WSDISPLAY_FONTENC_IBM, 0x03c0, 0xe3},  {WSDISPLAY_FONTENC_IBM, 0x2500, 0xc4},
    {WSDISPLAY_FONTENC_IBM, 0x2501, -1},    {WSDISPLAY_FONTENC_IBM, 0x2588, 0xdb},
    {WSDISPLAY_FONTENC_IBM, 0x2190, -1},    {WSDISPLAY_FONTENC_IBM, 0x2660, -1},
    {WSDISPLAY_FONTENC_PCVT, 'a', -1},
    {WSDISPLAY_FONTENC_ISO7, 'a', 'a'},     {WSDISPLAY_FONTENC_ISO7, 0x0391, 0xc1},
    {WSDISPLAY_FONTENC_ISO7, 0x2018, 0xa1}, {WSDISPLAY_FONTENC_ISO7, 0x00e9, -1},
    {4, 'a', -1},                           {-1, 'a', -1},
    {WSDISPLAY_FONTENC_IBM, -5, -1},
};

TEST(wsfont_map_unichar, finds_glyphs_through_the_encodings_maps) {
    for (const auto& c : unichar_cases) {
        wsdisplay_font f{};
        f.encoding = c.encoding;
        EXPECT_EQ(wsfont_map_unichar(&f, c.uni), c.glyph) << c.encoding << " " << std::hex << c.uni;
    }
}

}  // namespace
