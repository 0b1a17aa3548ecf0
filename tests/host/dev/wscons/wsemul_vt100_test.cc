// The VT100 emulation against a fake screen: byte strings in, cells, cursor and answers out.
#include "tests/host/dev/wscons/wscons_fixture.h"

#include "core/kprintf.h"
#include "dev/wscons/wsemul_vt100var.h"
#include "tty/clist.h"

using namespace wscons_test;

namespace {

// Each test feeds byte strings through the emulation's ops table and then looks at three places:
// the fake screen's cells, the cursor in the emulation's own state, and the answers queued on a
// tty. The first call of out() attaches the emulation, so a test that needs other screen
// capabilities must call start() before it. Parser state, modes and rendition live in edp and
// carry over from one out() to the next.
struct vt100 : ::testing::Test {
    fake_screen scr{10, 20};
    // The descriptor takes columns before rows (20, 10), the reverse of the fake_screen
    // constructor above.
    wsscreen_descr type{"10x20", 20, 10, &fake_emulops, 8, 16, ALL_CAPS};
    tty* tp = nullptr;
    wsscreen callback{};                   // where answers go: a terminal in raw mode
    wsemul_vt100_emuldata* edp = nullptr;

    void SetUp() override {
        hosted::sched_reset();
        kernel_memory_once();
        hosted::console_clear();
    }
    // Attach receives pointers to type and callback, so the capabilities and the tty are filled in
    // first.
    void start(int caps = ALL_CAPS) {
        type.capabilities = caps;
        tp = ttymalloc();
        tp->tty_state = TTY_OPEN | TTY_CARRIER;
        // CREAD enables the receiver: answers arrive as terminal input, as if typed.
        tp->tty_modes.c_cflag = CREAD | CS8;
        callback.scr_tty = tp;
        edp = static_cast<wsemul_vt100_emuldata*>(
            wsemul_vt100_ops.attach(0, &type, &scr, 0, 0, &callback, make_attr(7, 0, 0)));
    }
    // Either pointer may be null, because a test need not attach. The emulation goes first, since
    // its callback still points at the tty. The pointers are left stale, so a caller that runs
    // this by hand must null them before it runs again.
    void TearDown() override {
        if (edp != nullptr) {
            unsigned r, c;
            wsemul_vt100_ops.detach(edp, &r, &c);
        }
        if (tp != nullptr) ttyfree(tp);
        hosted::fibers_reset();
    }
    // The length is passed explicitly, and the call is made at IPL_TTY. A nonzero kernel marks the
    // bytes as kernel text, which is parsed and coloured differently from user output.
    void out(const std::string& s, int kernel = 0) {
        if (edp == nullptr) start();
        spl_guard g(IPL_TTY);
        wsemul_vt100_ops.output(edp, reinterpret_cast<const uint8_t*>(s.data()), static_cast<unsigned>(s.size()), kernel);
    }
    // Reading drains the queue, so each call returns just what was answered since the last one.
    // getc gives a negative value when the queue is empty, and the mask keeps the character byte
    // alone.
    std::string answers() {
        std::string s;
        for (int c; (c = getc(&tp->raw_queue)) >= 0;) s += static_cast<char>(c & 0xff);
        return s;
    }
    // Row and column count from 0, while the sequences count from 1: ESC [3;5H gives {2, 4}. On a
    // double-width line the column counts characters, not screen cells.
    std::pair<int, int> cursor() const { return {edp->crow, edp->ccol}; }
};

TEST_F(vt100, text_wraps_at_the_last_column_only_with_auto_wrap) {
    // The dots fill columns 0 to 18 and 'a' lands in column 19 without wrapping. The wrap comes
    // with 'b', which goes to row 1, column 0 and leaves the cursor at column 1.
    out(std::string(19, '.') + "ab");
    EXPECT_EQ(scr.row(0), std::string(19, '.') + "a");
    EXPECT_EQ(scr.row_trimmed(1), "b");
    EXPECT_EQ(cursor(), std::make_pair(1, 1));

    // With auto wrap off the cursor stays at column 19, so 'b' overwrites 'a' and row 3 stays
    // empty.
    out("\033[?7l\033[3;1H" + std::string(19, '.') + "ab");
    EXPECT_EQ(scr.row(2), std::string(19, '.') + "b");
    EXPECT_EQ(scr.row_trimmed(3), "");
    // The cursor is shown where output ended, hidden while it ran.
    EXPECT_TRUE(scr.cursor_on);
    EXPECT_EQ(std::make_pair(scr.cursor_row, scr.cursor_col), std::make_pair(2, 19));
}

struct motion_case { const char* name; const char* bytes; int row, col; };
// Expected positions count from 0, and each case starts from a fresh screen. In the tab case 'a'
// leaves column 1, the tab goes to 8, 'b' to 9 and the second tab to 16. In "a control inside a
// sequence" the line feed moves to row 1 while the count 2 is kept, and C then moves right to
// column 2.
constexpr motion_case motion_cases[] = {
    {"home", "\033[5;5H\033[H", 0, 0},
    {"row and column from 1", "\033[3;5H", 2, 4},
    {"f like H", "\033[4;2f", 3, 1},
    {"beyond the screen clamps", "\033[99;99H", 9, 19},
    {"up stops at the top", "\033[3;3H\033[9A", 0, 2},
    {"down stops at the bottom", "\033[3;3H\033[20B", 9, 2},
    {"right stops at the last column", "\033[30C", 0, 19},
    {"left stops at column 0", "\033[1;5H\033[9D", 0, 0},
    {"zero counts as one", "\033[5;5H\033[0A\033[0D", 3, 3},
    {"a hostile count saturates", "\033[99999999999999999999C", 0, 19},
    {"CR LF BS", "abc\b\r\nx", 1, 1},
    {"tab to the next stop", "a\tb\t", 0, 16},
    {"tab at the last stop goes to the last column", "\033[1;18H\t", 0, 19},
    {"reverse index at the top", "\033M", 0, 0},
    {"next line", "ab\033E", 1, 0},
    {"a control inside a sequence acts at once", "\033[2\nC", 1, 2},
    {"a new ESC abandons a sequence", "\033[5\033[2C", 0, 2},
};

TEST_F(vt100, cursor_motion) {
    for (const auto& c : motion_cases) {
        // The fixture is rebuilt by hand for each case, so that modes and cursor do not leak into
        // the next. The pointers must be nulled after TearDown, or out() would reuse the detached
        // instance and the next TearDown would free it again. The last case is cleaned up by the
        // framework's own TearDown.
        TearDown();
        edp = nullptr;
        tp = nullptr;
        scr = fake_screen{10, 20};
        SetUp();
        out(c.bytes);
        EXPECT_EQ(cursor(), std::make_pair(c.row, c.col)) << c.name;
    }
}

TEST_F(vt100, scrolling_region_bounds_motion_scrolls_and_line_deletion) {
    // Row r gets the digit r in column 0, so later moves of whole lines can be read off that
    // column.
    for (int r = 0; r < 10; r++) out("\033[" + std::to_string(r + 1) + ";1H" + std::string(1, char('0' + r)));
    out("\033[5;9r");                      // rows 4-8 (from 0); the cursor goes home
    EXPECT_EQ(cursor(), std::make_pair(0, 0));
    // Without origin mode the address counts from the top of the screen: row 5 is row 4 from 0,
    // the region's first.
    out("\033[5;1H\033[1A");
    EXPECT_EQ(cursor(), std::make_pair(4, 0)) << "up stops at the region's top";
    // Character i of the string is the glyph in row i, and a blank line shows as a space.
    auto column0 = [&] {
        std::string s;
        for (int r = 0; r < 10; r++) s += static_cast<char>(scr.glyph(r, 0));
        return s;
    };
    // The cursor is still on row 4, so the digit 4 goes, 5 to 8 move up and row 8 becomes blank.
    out("\033[1M");
    EXPECT_EQ(column0(), "01235678 9") << "deleted within the region; the row below stays";
    // A line feed at the region's bottom scrolls the region, not the screen.
    out("\033[9;1H\nX");
    EXPECT_EQ(column0(), "0123678 X9");
    // Reverse index at the region's top scrolls the region down.
    out("\033[5;1H\033M");
    EXPECT_EQ(column0(), "0123 678 9");
    EXPECT_EQ(cursor(), std::make_pair(4, 0));
    // Inserting lines below the region touches nothing outside the screen.
    out("\033[1;5r\033[9;1H\033[3L\033[3M");
}

TEST_F(vt100, origin_mode_counts_rows_from_the_region) {
    // The region is rows 2 to 5 from 0. With origin mode on, row 2 of the address is the region's
    // second row: 2 + 1 = 3.
    out("\033[3;6r\033[?6h\033[2;4H");
    EXPECT_EQ(cursor(), std::make_pair(3, 3));
    // The clamp is now the region's bottom, row 5, not the screen's last row 9. The report below
    // is relative too: 5 - 2 + 1 = 4.
    out("\033[99;1H");
    EXPECT_EQ(cursor(), std::make_pair(5, 0));
    out("\033[6n");
    EXPECT_EQ(answers(), "\033[4;1R");
}

struct erase_case { const char* name; const char* seq; std::vector<std::string> rows; };
// The cursor is at row 1, column 4 in each case, and its own cell is erased both ways: EL 0 leaves
// columns 0 to 3, EL 1 blanks columns 0 to 4. Rows are compared with trailing blanks trimmed, so
// an erased tail shows as a shorter string.
TEST_F(vt100, erase_in_display_and_line) {
    const erase_case cases[] = {
        {"ED 0", "\033[0J", {"xxxxxxxxxxxxxxxxxxxx", "xxxx", "", ""}},
        {"ED 1", "\033[1J", {"", "     xxxxxxxxxxxxxxx", "xxxxxxxxxxxxxxxxxxxx", "xxxxxxxxxxxxxxxxxxxx"}},
        {"ED 2", "\033[2J", {"", "", "", ""}},
        {"EL 0", "\033[K", {"xxxxxxxxxxxxxxxxxxxx", "xxxx", "xxxxxxxxxxxxxxxxxxxx", "xxxxxxxxxxxxxxxxxxxx"}},
        {"EL 1", "\033[1K", {"xxxxxxxxxxxxxxxxxxxx", "     xxxxxxxxxxxxxxx", "xxxxxxxxxxxxxxxxxxxx", "xxxxxxxxxxxxxxxxxxxx"}},
        {"EL 2", "\033[2K", {"xxxxxxxxxxxxxxxxxxxx", "", "xxxxxxxxxxxxxxxxxxxx", "xxxxxxxxxxxxxxxxxxxx"}},
        {"EL 3 does nothing", "\033[3K", {"xxxxxxxxxxxxxxxxxxxx", "xxxxxxxxxxxxxxxxxxxx", "xxxxxxxxxxxxxxxxxxxx", "xxxxxxxxxxxxxxxxxxxx"}},
    };
    for (const auto& c : cases) {
        // The screen is refilled directly, while the emulation itself stays attached through all
        // the cases.
        scr.fill('x');
        out(std::string("\033[2;5H") + c.seq);
        for (int r = 0; r < 4; r++) EXPECT_EQ(scr.row_trimmed(r), c.rows[static_cast<size_t>(r)]) << c.name << " row " << r;
    }
}

TEST_F(vt100, insert_delete_and_erase_characters) {
    struct chars_case { const char* seq; const char* row; };
    // The cursor is on 'c', column 2. Inserting shifts the rest right, deleting pulls it left, and
    // erasing leaves it in place. A count of 99 is more than the 18 columns left, so everything
    // from 'c' on goes. The last case switches insert mode off again after XY.
    const chars_case cases[] = {
        {"\033[1;3H\033[2@", "ab  cdefghij"},
        {"\033[1;3H\033[2P", "abefghij"},
        {"\033[1;3H\033[2X", "ab  efghij"},
        {"\033[1;3H\033[99P", "ab"},
        {"\033[1;3H\033[99@", "ab"},
        {"\033[1;3H\033[4hXY\033[4l", "abXYcdefghij"},
    };
    for (const auto& c : cases) {
        out("\033[2J\033[Habcdefghij");
        out(c.seq);
        // Adding 1 skips the ESC, so a failure message prints readable text.
        EXPECT_EQ(scr.row_trimmed(0), c.row) << c.seq + 1;
    }
}

TEST_F(vt100, renditions_and_their_substitutes) {
    // This must come before the first out(), which would otherwise attach with all capabilities.
    start(WSSCREEN_WSCOLORS);              // colours only: no highlight, underline, reverse
    // A is told to be red as well as highlighted, so it can't show the substitution by itself. G
    // can: 0;1 first restores the default colour 7, and highlight alone then turns it red. F keeps
    // E's underline, so reverse swaps green on brown.
    out("\033[1;31mA\033[0mB\033[32;44mC\033[38mD\033[4mE\033[7mF\033[0;1mG");
    EXPECT_EQ(scr.attr(0, 0), make_attr(WSCOL_RED, 0, WSATTR_WSCOLORS)) << "highlight becomes red";
    EXPECT_EQ(scr.attr(0, 1), make_attr(7, 0, 0)) << "0 as the last argument restores the default";
    EXPECT_EQ(scr.attr(0, 2), make_attr(WSCOL_GREEN, WSCOL_BLUE, WSATTR_WSCOLORS));
    EXPECT_EQ(scr.attr(0, 3), scr.attr(0, 2)) << "an unknown rendition changes nothing";
    EXPECT_EQ(scr.attr(0, 4), make_attr(WSCOL_GREEN, WSCOL_BROWN, WSATTR_WSCOLORS)) << "underline becomes a brown background";
    EXPECT_EQ(scr.attr(0, 5), make_attr(WSCOL_BROWN, WSCOL_GREEN, WSATTR_WSCOLORS)) << "reverse swaps the colours";
    EXPECT_EQ(scr.attr(0, 6), make_attr(WSCOL_RED, 0, WSATTR_WSCOLORS)) << "0 before other arguments clears them first";
}

TEST_F(vt100, a_rendition_the_screen_cannot_show_changes_nothing) {
    start();
    scr.reject_flags = WSATTR_BLINK;
    // The fake screen refuses attributes with blink, so B is drawn with the rendition A had.
    out("\033[31mA\033[5mB");
    EXPECT_EQ(scr.attr(0, 1), scr.attr(0, 0));
    // Erasing uses the background attribute of the current rendition.
    out("\033[44m\033[K");
    EXPECT_EQ(scr.attr(0, 5), make_attr(1, WSCOL_BLUE, WSATTR_WSCOLORS));
}

TEST_F(vt100, character_sets_and_national_replacement) {
    // ESC ( designates G0: 0 selects line drawing and B returns to ASCII, so the same byte q gives
    // two glyphs.
    out("\033(0q\033(Bq");
    EXPECT_EQ(scr.glyph(0, 0), 0x2500u) << "line drawing";
    EXPECT_EQ(scr.glyph(0, 1), static_cast<unsigned>('q'));
    // ESC - designates a 96-character set into G1. SO (\016) brings G1 into use for the low bytes
    // and SI (\017) goes back to G0.
    out("\033-K\016[\017[");
    EXPECT_EQ(scr.glyph(0, 2), 0xc4u) << "German national set through G1";
    EXPECT_EQ(scr.glyph(0, 3), static_cast<unsigned>('['));
    out("\033)K\016[\017");
    EXPECT_EQ(scr.glyph(0, 4), 0xc4u) << "K is no 94-set: G1 unchanged";
    out("\xe9");
    EXPECT_EQ(scr.glyph(0, 5), 0xe9u) << "GR is Latin-1";
    // ESC N and ESC O take just the next character from G2 and G3, without changing the set in
    // use.
    out("\033*>\033N~\033+0\033Oa");
    EXPECT_EQ(scr.glyph(0, 6), 0x2193u) << "single shift into DEC technical in G2";
    EXPECT_EQ(scr.glyph(0, 7), 0x2592u) << "single shift into line drawing in G3";
    // 0xe9 less its high bit is 0x69, 'i', which is looked up in G2. The same byte gave 0xe9
    // above, before G2 was redesignated.
    out("a\xe9");
    EXPECT_EQ(scr.glyph(0, 8), static_cast<unsigned>('a')) << "a single shift lasts one character";
    EXPECT_EQ(scr.glyph(0, 9), 0x3b9u) << "GR follows G2, now DEC technical";
}

TEST_F(vt100, answers_to_the_host) {
    struct answer_case { const char* seq; const char* want; };
    // An empty string means that no answer may be sent, as for a nonzero argument to ESC [c. Three
    // requests in one string are answered in order. Tab stops are reported from column 1, so 9/17
    // are columns 8 and 16.
    const answer_case cases[] = {
        {"\033[3;5H\033[6n", "\033[3;5R"},
        {"\033[5n", "\033[0n"},
        {"\033[c", "\033[?62;6c"},
        {"\033[1c", ""},
        {"\033[>c", "\033[>24;20;0c"},
        {"\033[15n\033[25n\033[26n", "\033[?13n\033[?21n\033[?27;1n"},
        {"\033[2$w", "\033P2$u9/17\033\\"},
        {"\033[&u", "\033P0!u%5\033\\"},
        {"\033[99n", ""},
    };
    for (const auto& c : cases) {
        out(c.seq);
        EXPECT_EQ(answers(), c.want) << c.seq + 1;
    }
}

TEST_F(vt100, tab_stops_set_cleared_and_restored) {
    // All stops are cleared first, then ESC H sets one at the cursor, at columns 3 and 11.
    out("\033[3g\033[1;4H\033H\033[1;12H\033H\r\t");
    EXPECT_EQ(cursor(), std::make_pair(0, 3));
    out("\t");
    EXPECT_EQ(cursor(), std::make_pair(0, 11));
    // 0g clears the stop under the cursor, so it must be sent while the cursor is still at column
    // 11.
    out("\033[0g\r\t\t");
    EXPECT_EQ(cursor(), std::make_pair(0, 19)) << "the cleared stop is skipped";
    // The restored list replaces the old one: the tab passes column 3 and stops at 8, which is 9
    // counted from 1.
    out("\033P2$t9/17\033\\\r\t");
    EXPECT_EQ(cursor(), std::make_pair(0, 8));
    out("\t");
    EXPECT_EQ(cursor(), std::make_pair(0, 16));
    out("\033[2$w");
    EXPECT_EQ(answers(), "\033P2$u9/17\033\\") << "only the restored stops";
    // Columns beyond the line and a string beyond the buffer are dropped.
    out("\033P2$t0/99/" + std::string(300, '5') + "\033\\\033[2$w");
    EXPECT_EQ(answers(), "\033P2$u\033\\");
}

TEST_F(vt100, save_restore_reset_and_alignment) {
    // An octal escape takes at most three digits, so \0337 is ESC 7 (save) and \0338 is ESC 8
    // (restore). Position, colour and character set are all changed in between, and q shows that
    // all three come back.
    out("\033[3;4H\033[31m\033(0\0337\033[H\033[0m\033(B\0338q");
    EXPECT_EQ(scr.glyph(2, 3), 0x2500u);
    EXPECT_EQ(scr.attr(2, 3), make_attr(1, 0, WSATTR_WSCOLORS));
    out("\033#8");
    EXPECT_EQ(scr.row(9), std::string(20, 'E'));
    EXPECT_EQ(cursor(), std::make_pair(0, 0));
    // The cursor is moved and hidden first, so that the reset has something to undo.
    out("\033[5;5H\033[?25l\033c");
    EXPECT_EQ(scr.row_trimmed(0), "");
    EXPECT_EQ(cursor(), std::make_pair(0, 0));
    EXPECT_TRUE(edp->flags & VTFL_CURSORON) << "full reset shows the cursor";
}

TEST_F(vt100, double_width_lines_halve_the_columns) {
    // Each character now takes two cells, which leaves 10 columns. Column 99 clamps to 9, and Z is
    // drawn in cell 2 * 9 = 18. ESC #5 packs the line again, with Z in cell 9.
    out("abc\033#6");
    EXPECT_EQ(scr.row_trimmed(0), "a b c");
    out("\033[1;99H");
    EXPECT_EQ(cursor(), std::make_pair(0, 9));
    out("Z");
    EXPECT_EQ(scr.glyph(0, 18), static_cast<unsigned>('Z'));
    out("\033#5");
    EXPECT_EQ(scr.row_trimmed(0), "abc      Z");
}

TEST_F(vt100, kernel_output_never_enters_a_sequence) {
    start();
    out("\033[1m");                        // user rendition
    // The ESC is dropped with a console message and the rest is printed as plain text, so the
    // screen is not cleared.
    out("\033[2Jok", 1);
    EXPECT_NE(hosted::console_text().find("wsemul_vt100_output_c0c1: ESC in kernel output ignored\n"), std::string::npos);
    EXPECT_EQ(scr.row_trimmed(0), "[2Jok");
    EXPECT_EQ(scr.attr(0, 0), make_attr(7, 0, 0)) << "the kernel's attribute";
    // A user sequence cut by kernel text goes on after it.
    out("\033[2;1H\033[");
    out("k", 1);
    out("3Cu");
    EXPECT_EQ(scr.row_trimmed(1), "k   u");
}

TEST_F(vt100, key_strings) {
    start();
    struct key_case { uint32_t keysym; bool appl; const char* want; };
    const key_case cases[] = {
        {0xf235, false, "5"},
        {0xf235, true, "\033Ou"},
        {0xf300, false, "\033[11~"},
        {0xf353, false, "\033[34~"},
        {0xf291, false, "\033OP"},
        {0xf384, false, "\033[A"},
        {0xf29f, false, "\033[3~"},
        {0xf38a, false, "\033[28~"},
        {0xf00d, true, "\r"},              // Return still works in keypad mode
        {0xf3a0, false, ""},
    };
    for (const auto& c : cases) {
        // The keypad mode outlasts a case, so each one sets it explicitly.
        out(c.appl ? "\033=" : "\033>");
        const char* s = nullptr;
        int n = wsemul_vt100_ops.translate(edp, c.keysym, &s);
        // translate returns a length and may leave the pointer null when it is 0.
        EXPECT_EQ(std::string(s != nullptr ? s : "", static_cast<size_t>(n)), c.want) << std::hex << c.keysym;
    }
    out("\033[?1h");
    const char* s;
    int n = wsemul_vt100_ops.translate(edp, 0xf387, &s);
    EXPECT_EQ(std::string(s, static_cast<size_t>(n)), "\033OC") << "application cursor keys";
}

// No name selects the VT100 emulation, but an unknown name gives null, which a caller has to
// expect.
TEST(wsemul, pick_by_name) {
    EXPECT_EQ(wsemul_pick(nullptr), &wsemul_vt100_ops);
    EXPECT_EQ(wsemul_pick("dumb"), &wsemul_dumb_ops);
    EXPECT_EQ(wsemul_pick("vt220"), nullptr);
}

TEST(wsemul_dumb, plain_text_with_a_few_controls) {
    hosted::sched_reset();
    kernel_memory_once();
    fake_screen scr(3, 10);
    wsscreen_descr type{"3x10", 10, 3, &fake_emulops, 8, 16, 0};
    void* e = wsemul_dumb_ops.attach(0, &type, &scr, 0, 0, nullptr, 0);
    auto out = [&](const std::string& s) {
        wsemul_dumb_ops.output(e, reinterpret_cast<const uint8_t*>(s.data()), static_cast<unsigned>(s.size()), 0);
    };
    // The tab case stays on row 0, which scrolls away at the second of the two line feeds.
    // Backspace lets y overwrite x, and the column stays 1, where the ESC is drawn as an ordinary
    // glyph.
    out("ab\tc\r\nx\by\n\n\033[z");
    EXPECT_EQ(scr.row_trimmed(0), "y") << "the first line scrolled away";
    EXPECT_EQ(scr.row_trimmed(1), "");
    EXPECT_EQ(scr.row_trimmed(2), " \033[z") << "a line feed keeps the column; no sequences";
    // Output resumes at column 4: 0 to 5 fill the line, and 6 wraps and scrolls the screen up by
    // one.
    out("0123456789Q");
    EXPECT_EQ(scr.row_trimmed(1), " \033[z012345");
    EXPECT_EQ(scr.row_trimmed(2), "6789Q") << "wrapped at the last column";
    out("\f");
    EXPECT_EQ(scr.row_trimmed(0), "");
    EXPECT_EQ(scr.cursor_row, 0);
    unsigned r, c;
    wsemul_dumb_ops.detach(e, &r, &c);
    hosted::fibers_reset();
}

}  // namespace

namespace {

// The console's instance before its display attaches: no memory yet, so no tables.
TEST(vt100_console, works_without_tables_before_attach) {
    fake_screen scr(5, 20);
    wsscreen_descr type{"5x20", 20, 5, &fake_emulops, 8, 16, ALL_CAPS};
    // The cursor is passed as column 3, then row 1. The instance is a global, which is why its
    // address can be compared.
    void* e = wsemul_vt100_ops.cnattach(&type, &scr, 3, 1, make_attr(7, 0, 0));
    EXPECT_EQ(e, &wsemul_vt100_console_emuldata);
    auto out = [&](const std::string& s, int kernel) {
        wsemul_vt100_ops.output(e, reinterpret_cast<const uint8_t*>(s.data()), static_cast<unsigned>(s.size()), kernel);
    };
    out("a\tb", 1);
    EXPECT_EQ(scr.row_trimmed(1), "   a    b") << "starts at the driver's cursor; tabs every 8";
    EXPECT_EQ(scr.attr(1, 3), make_attr(WSCOL_WHITE, WSCOL_BLACK, WSATTR_WSCOLORS)) << "the kernel's colours";
    // The position request has no terminal to answer to, as cnattach takes no callback, and must
    // do no harm. q ends at column 10, and the tab goes on to 16 in spite of the tab string.
    out("\033(0q\033P2$t5\033\\\033[6n\t", 0);
    EXPECT_EQ(scr.glyph(1, 9), static_cast<unsigned>('q')) << "no line-drawing table yet: unchanged";
    EXPECT_EQ(wsemul_vt100_console_emuldata.ccol, 16) << "no tab table: still every 8";
}

}  // namespace
