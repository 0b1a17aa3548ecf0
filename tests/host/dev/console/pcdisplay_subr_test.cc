// The shared text-screen routines: the character mapping to code page 437, overlap-safe
// copies on text memory and on a backing store, the software cursor and erasing.
#include "tests/host/support/hosted.h"

#include "dev/console/pcdisplayvar.h"
#include "dev/wscons/wsdisplayvar.h"

namespace {

struct mapchar_case {
    int uni;
    unsigned glyph;
    int quality;
};
// Quality 5 marks an exact match, lower values a substitute, and 0 no match, for which glyph 0x04
// is returned. 0x2666 maps to 0x04 with quality 5, so the glyph alone does not show a failure.
constexpr mapchar_case mapchar_cases[] = {
    {'a', 'a', 5},       {0x00, 0x00, 5},   {0x7f, 0x7f, 5},    {0x85, 0x01, 5},
    {0xa0, 0xff, 5},     {0xe9, 0x82, 5},   {0xff, 0x98, 5},    {0xc0, 'A', 1},
    {0xa4, 0x04, 0},     {0xfe, 0x04, 0},   {0xaf, 0x2d, 3},    {0xd7, 'x', 2},
    {0x0192, 0x9f, 5},   {0x2550, 0xcd, 5}, {0x266b, 0x0e, 5},  {0x2666, 0x04, 5},
    {0x20ac, 'E', 2},    {0xe00f, 0xd9, 3}, {0xffff, 0x04, 0},  {-1, 0x04, 0},
};

TEST(pcdisplay_mapchar, maps_to_code_page_437_with_the_match_quality) {
    for (const auto& c : mapchar_cases) {
        // Starts at a value no row expects, so a call that leaves the glyph unset fails.
        unsigned glyph = 0x1234;
        EXPECT_EQ(pcdisplay_mapchar(nullptr, c.uni, &glyph), c.quality) << std::hex << c.uni;
        EXPECT_EQ(glyph, c.glyph) << std::hex << c.uni;
    }
}

constexpr wsscreen_descr small_type = {"10x4", 10, 4, nullptr, 8, 16, 0};

// A 10 x 4 screen whose text memory is a host array, shown from a display offset.
struct screen_fixture {
    uint16_t text[0x4000] = {};
    uint16_t store[40] = {};
    pcdisplay_handle ph{I386_BUS_SPACE_IO, I386_BUS_SPACE_MEM, 0x3d0,
                        static_cast<bus_space_handle>(reinterpret_cast<uintptr_t>(text))};
    // Holds pointers to ph and store in this same object, so a copied fixture would still work on
    // the original's cells.
    pcdisplayscreen scr{&ph, &small_type, 1, store, 0, 0, 0, 0, 0};

    explicit screen_fixture(bool active, int dispoffset = 0) {
        hosted::ports_reset();
        // active and dispoffset must be set before the fill, because put uses them to choose the
        // array and the position. Cell i gets letter i % 26, so the rows start with a, k, u and e.
        scr.active = active;
        scr.dispoffset = dispoffset;
        for (int i = 0; i < 40; ++i) put(i, static_cast<uint16_t>(0x0700 | ('a' + i % 26)));
    }
    // dispoffset counts bytes and text holds 16-bit cells, so an offset of 0x100 starts at index
    // 0x80. The backing store ignores it.
    uint16_t get(int i) const { return scr.active ? text[scr.dispoffset / 2 + i] : store[i]; }
    void put(int i, uint16_t v) { (scr.active ? text[scr.dispoffset / 2 + i] : store[i]) = v; }
    std::string row(int r) const {
        std::string s;
        for (int c = 0; c < 10; ++c) s += static_cast<char>(get(r * 10 + c) & 0xff);
        return s;
    }
};

TEST(pcdisplay_copy, overlapping_copies_keep_every_cell_in_memory_and_backing_store) {
    for (bool active : {true, false}) {
        SCOPED_TRACE(active ? "text memory" : "backing store");
        {
            screen_fixture f(active, 0x100);
            // Row 1 starts as "klmnopqrst". Copying from the left end would overwrite l before it
            // was read and smear k across the row.
            pcdisplay_copycols(&f.scr, 1, 0, 1, 9);           // one to the right: backward copy
            EXPECT_EQ(f.row(1), "kklmnopqrs");
            pcdisplay_copycols(&f.scr, 1, 1, 0, 9);           // and back to the left: forward
            EXPECT_EQ(f.row(1), "klmnopqrss");
        }
        {
            screen_fixture f(active);
            pcdisplay_copyrows(&f.scr, 0, 1, 3);              // down over itself
            EXPECT_EQ(f.row(0), "abcdefghij");
            EXPECT_EQ(f.row(1), "abcdefghij");
            EXPECT_EQ(f.row(3), "uvwxyzabcd");
            // Rows 2 and 3 move to 1 and 2; row 3 is only a source and keeps its text.
            pcdisplay_copyrows(&f.scr, 1, 0, 3);              // up over itself
            EXPECT_EQ(f.row(2), "uvwxyzabcd");
            EXPECT_EQ(f.row(3), "uvwxyzabcd");
        }
    }
}

TEST(pcdisplay_erase, writes_spaces_with_the_attribute_and_glyphs_carry_their_bits) {
    screen_fixture f(true);
    // Cells 8 and 9 are the last two of row 0, so cell 7 checks the left edge. An erased cell is
    // the attribute in the high byte over a space, 0x20.
    pcdisplay_erasecols(&f.scr, 0, 8, 2, 0x1f);
    EXPECT_EQ(f.get(7), 0x0700 | 'h');
    EXPECT_EQ(f.get(8), 0x1f20);
    EXPECT_EQ(f.get(9), 0x1f20);
    pcdisplay_eraserows(&f.scr, 2, 2, 0x07);
    EXPECT_EQ(f.get(19), 0x0700 | 't');
    EXPECT_EQ(f.get(20), 0x0720);
    EXPECT_EQ(f.get(39), 0x0720);
    // Bit 0x800 of the glyph is merged into the attribute byte: 0x0700 with 0x0841 gives 0x0f41 at
    // row 1, column 2, which is cell 12.
    pcdisplay_putchar(&f.scr, 1, 2, 0x841, 0x07);           // second-font bit of the glyph
    EXPECT_EQ(f.get(12), 0x0f41);
}

TEST(pcdisplay_cursor, inverts_the_cell_under_it_and_restores_it_when_moved) {
    screen_fixture f(true);
    f.scr.vc_crow = 1;
    f.scr.vc_ccol = 3;
    pcdisplay_cursor_init(&f.scr, 1);
    // The hardware cursor is hidden.
    std::vector<uint32_t> writes;
    // Packs port and value into one number, so 0x3d40a is the write of 0x0a to port 0x3d4.
    for (const auto& w : hosted::port_writes()) writes.push_back(w.port << 8 | w.value);
    EXPECT_EQ(writes, (std::vector<uint32_t>{0x3d40a, 0x3d510, 0x3d40b, 0x3d510}));
    // Inverting swaps the two colour halves of the attribute, 0x07 to 0x70. The original cell is
    // kept in cursortmp, from which the next move restores it.
    EXPECT_EQ(f.get(13), 0x7000 | 'n');
    EXPECT_EQ(f.scr.cursortmp, 0x0700 | 'n');

    pcdisplay_cursor(&f.scr, 1, 2, 0);
    EXPECT_EQ(f.get(13), 0x0700 | 'n');
    EXPECT_EQ(f.get(20), 0x7000 | 'u');
    // Switching off restores cell 20 and still records the new position without touching cell 39.
    pcdisplay_cursor(&f.scr, 0, 3, 9);                       // off: nothing inverted
    EXPECT_EQ(f.get(20), 0x0700 | 'u');
    EXPECT_EQ(f.get(39), 0x0700 | 'n');
    pcdisplay_cursor(&f.scr, 1, 3, 9);
    EXPECT_EQ(f.get(39), 0x7000 | 'n');

    // A new screen's cursor starts over an unknown cell.
    screen_fixture g(false);
    pcdisplay_cursor_init(&g.scr, 0);
    // With no existing cursor nothing is saved or inverted, yet the cursor counts as on.
    EXPECT_EQ(g.scr.cursortmp, 0);
    EXPECT_EQ(g.get(0), 0x0700 | 'a');
    EXPECT_EQ(g.scr.cursoron, 1);
}

}  // namespace
