// Keymap expansion from key descriptions (layout chains, overrides, broken descriptions), the
// upper-case rule, and the compose table.
#include "tests/host/support/hosted.h"
#include "tests/host/support/kmem.h"

#include "core/malloc.h"
#include "dev/pckbc/pckbdvar.h"
#include "dev/wscons/wskbd_keymap.h"
#include "sys/errno.h"

namespace {

// The wrapped number marks the start of one key's entry in a description. The words after it, up
// to the next marker, belong to that key.
constexpr keysym_t KC(int n) { return ks_keycode(static_cast<uint32_t>(n)); }

// One map pointer is reused for several loads within a test. TearDown frees whatever it holds at
// the end, so a failed load has to leave it null or still pointing at a live block.
struct keymap_fixture : ::testing::Test {
    wscons_keymap* map = nullptr;
    int maplen = 0;
    void SetUp() override {
        if (kmem_map == nullptr) kmem_map_init();
    }
    void TearDown() override {
        if (map != nullptr) free(map, M_TEMP);
    }
};

TEST_F(keymap_fixture, us_map_expands_to_its_highest_key_plus_one) {
    wskbd_mapdata md = pckbd_keymapdata;
    ASSERT_EQ(wskbd_load_keymap(&md, &map, &maplen), 0);
    // The length is a count: 221 is the highest key described, so valid indexes run from 0 to 221.
    EXPECT_EQ(maplen, 222);
    EXPECT_EQ(map[30].group1[0], 'a');
    EXPECT_EQ(map[30].group1[1], 'A') << "one letter: its upper case is the shifted symbol";
    // KS_voidSymbol in the command slot means that the key runs no command. Key 59 below has both
    // a command and ordinary symbols.
    EXPECT_EQ(map[30].command, KS_voidSymbol);
    EXPECT_EQ(map[2].group1[1], '!');
    EXPECT_EQ(map[59].command, KS_Cmd_Screen0);
    EXPECT_EQ(map[59].group1[0], KS_f1);
    EXPECT_EQ(map[59].group1[1], KS_F1) << "function keys upcase to the shifted range";
    EXPECT_EQ(map[29].command, KS_Cmd1);
    EXPECT_EQ(map[29].group1[0], KS_Control_L);
    EXPECT_EQ(map[84].group1[0], KS_voidSymbol) << "keys in no description stay void";
    EXPECT_EQ(map[184].group1[1], KS_Multi_key);

    // The same entries by lookup, without expanding.
    wscons_keymap e;
    wskbd_get_mapentry(&md, 14, &e);
    EXPECT_EQ(e.command, KS_Cmd_ResetEmul);
    EXPECT_EQ(e.group1[0], KS_Delete);
    // Key 300 lies past the end of the description. The lookup reports no error for it; it fills
    // the entry with void symbols.
    wskbd_get_mapentry(&md, 300, &e);
    EXPECT_EQ(e.group1[0], KS_voidSymbol);
}

TEST_F(keymap_fixture, german_without_dead_keys_applies_us_then_german_then_its_own) {
    wskbd_mapdata md = {pckbd_keymapdata.keydesc, KB_DE | KB_NODEAD};
    ASSERT_EQ(wskbd_load_keymap(&md, &map, &maplen), 0);
    EXPECT_EQ(maplen, 222);
    EXPECT_EQ(map[30].group1[0], 'a') << "from the US base";
    EXPECT_EQ(map[21].group1[0], 'z') << "changed only by German";
    EXPECT_EQ(map[44].group1[0], 'y');
    EXPECT_EQ(map[26].group1[0], 0xfc);
    EXPECT_EQ(map[26].group1[1], 0xdc) << "u umlaut upper-cased";
    EXPECT_EQ(map[27].group2[0], '~') << "0x301 replaces the dead tilde";
    EXPECT_EQ(map[13].group1[0], KS_acute);
    EXPECT_EQ(map[184].group1[0], KS_Mode_switch);
    md.layout = KB_DE;
    // The second load goes into the same map pointer. Key 13 must turn back into a dead accent, so
    // nothing of the variant loaded before may survive.
    ASSERT_EQ(wskbd_load_keymap(&md, &map, &maplen), 0);
    EXPECT_EQ(map[13].group1[0], KS_dead_acute);
    EXPECT_EQ(map[27].group2[0], KS_dead_tilde);
}

TEST_F(keymap_fixture, danish_vowels_and_its_variant_without_dead_keys) {
    wskbd_mapdata md = {pckbd_keymapdata.keydesc, KB_DK};
    ASSERT_EQ(wskbd_load_keymap(&md, &map, &maplen), 0);
    EXPECT_EQ(map[26].group1[1], 0xc5);
    // The Danish pair 0xe6 on key 39 and 0xf8/0xd8 on key 40 is what the Norwegian check at the
    // end of this test finds exchanged.
    EXPECT_EQ(map[39].group1[0], 0xe6);
    EXPECT_EQ(map[40].group1[1], 0xd8);
    EXPECT_EQ(map[27].group1[0], KS_dead_diaeresis);
    md.layout = KB_DK | KB_NODEAD;
    ASSERT_EQ(wskbd_load_keymap(&md, &map, &maplen), 0);
    EXPECT_EQ(map[27].group1[0], 0xa8);
    EXPECT_EQ(map[13].group2[0], '|');

    // Swedish and Norwegian: four levels down to the US base.
    md.layout = KB_SV | KB_NODEAD;
    ASSERT_EQ(wskbd_load_keymap(&md, &map, &maplen), 0);
    EXPECT_EQ(map[39].group1[0], 0xf6);
    EXPECT_EQ(map[26].group1[0], 0xe5) << "from the Danish map";
    EXPECT_EQ(map[27].group1[0], 0xa8);
    EXPECT_EQ(map[30].group1[0], 'a');
    // Norwegian builds on Danish but swaps two vowels: key 39 goes from 0xe6 to 0xf8, and key 40
    // now gives 0xe6.
    md.layout = KB_NO;
    ASSERT_EQ(wskbd_load_keymap(&md, &map, &maplen), 0);
    EXPECT_EQ(map[39].group1[0], 0xf8);
    EXPECT_EQ(map[40].group1[0], 0xe6);
}

TEST_F(keymap_fixture, dvorak_with_caps_lock_and_control_exchanged) {
    // The two variant bits together select one layout. Control's command modifier KS_Cmd1 has to
    // move to key 58 along with the symbol, or command chords would stay on the old key.
    wskbd_mapdata md = {pckbd_keymapdata.keydesc, KB_US | KB_DVORAK | KB_SWAPCTRLCAPS};
    ASSERT_EQ(wskbd_load_keymap(&md, &map, &maplen), 0);
    EXPECT_EQ(map[16].group1[0], '\'');
    EXPECT_EQ(map[31].group1[1], 'O');
    EXPECT_EQ(map[58].group1[0], KS_Control_L);
    EXPECT_EQ(map[58].command, KS_Cmd1);
    EXPECT_EQ(map[29].group1[0], KS_Caps_Lock);
}

TEST_F(keymap_fixture, every_pc_layout_loads_and_keeps_the_us_keys_it_does_not_change) {
    const uint32_t layouts[] = {KB_US, KB_US | KB_SWAPCTRLCAPS, KB_US | KB_IOPENER,
                                KB_US | KB_IOPENER | KB_SWAPCTRLCAPS, KB_US | KB_DVORAK,
                                KB_US | KB_DVORAK | KB_SWAPCTRLCAPS, KB_DE, KB_DE | KB_NODEAD, KB_FR,
                                KB_FR | KB_SWAPCTRLCAPS, KB_IT, KB_ES, KB_DK, KB_DK | KB_NODEAD, KB_SV,
                                KB_SV | KB_NODEAD, KB_NO, KB_NO | KB_NODEAD};
    for (uint32_t layout : layouts) {
        // KB_METAESC is an option, not part of a layout's name. It has to be left out of the
        // search for a description, or each of these loads would fail with EINVAL.
        wskbd_mapdata md = {pckbd_keymapdata.keydesc, layout | KB_METAESC};
        ASSERT_EQ(wskbd_load_keymap(&md, &map, &maplen), 0) << std::hex << layout;
        EXPECT_EQ(maplen, 222) << std::hex << layout;
        // Return and Delete keep their US meaning in all these layouts, so finding them shows that
        // each chain reached the US base.
        EXPECT_EQ(map[28].group1[0], KS_Return) << std::hex << layout;
        EXPECT_EQ(map[211].group1[0], KS_Delete) << std::hex << layout;
    }
    wskbd_mapdata md = {pckbd_keymapdata.keydesc, KB_FR};
    ASSERT_EQ(wskbd_load_keymap(&md, &map, &maplen), 0);
    EXPECT_EQ(map[16].group1[0], 'a');
    // The French digit row is reversed: '1' needs shift on key 2, where the US map has '!'.
    EXPECT_EQ(map[2].group1[1], '1');
    md.layout = KB_ES;
    ASSERT_EQ(wskbd_load_keymap(&md, &map, &maplen), 0);
    EXPECT_EQ(map[39].group1[1], 0xd1);
}

// A three-level chain: 0x301 on 0x300 on 0x200.
constexpr keysym_t base_words[] = {KC(16), 'q', KC(17), 'w', KC(18), 'e', KC(20), 't'};
// An entry may carry one to four symbols, filling group1[0], group1[1], group2[0] and group2[1] in
// that order. Key 40 uses all four, so '4' ends up in group2[1].
constexpr keysym_t mid_words[] = {KC(17), 'z', KC(18), KS_dead_acute, KS_dead_grave, KC(40), '1', '2', '3', '4'};
// Key 300 is far above the others, so this short table alone decides the length of the expanded
// map.
constexpr keysym_t top_words[] = {KC(18), 'x', KC(300), 'y'};
// The fields are name, base name, word count and words. The count includes the key markers:
// mid_words has 2 + 3 + 5 = 10. Base 0 ends a chain, and the entry with name 0 ends the table.
constexpr wscons_keydesc chain_desc[] = {
    {0x200, 0, 8, base_words},
    {0x300, 0x200, 10, mid_words},
    {0x301, 0x300, 4, top_words},
    {0x302, 0x999, 2, top_words},         // its base does not exist
    {0, 0, 0, nullptr},
};

TEST_F(keymap_fixture, layouts_apply_from_the_last_base_to_the_layout_itself) {
    wskbd_mapdata md = {chain_desc, 0x301 | KB_METAESC};
    ASSERT_EQ(wskbd_load_keymap(&md, &map, &maplen), 0);
    EXPECT_EQ(maplen, 301) << "the highest key of the whole chain";
    EXPECT_EQ(map[16].group1[0], 'q') << "only in the base";
    EXPECT_EQ(map[17].group1[0], 'z') << "changed only by the middle layout";
    EXPECT_EQ(map[18].group1[0], 'x') << "the layout itself wins";
    EXPECT_EQ(map[40].group1[0], '1');
    EXPECT_EQ(map[40].group2[1], '4');
    // Only 'y' is given for this key, so the shifted symbol comes from the upper-case rule.
    EXPECT_EQ(map[300].group1[1], 'Y');

    wscons_keymap e;
    // A single lookup has to follow the same chain: key 17 is absent from 0x301 and found in
    // 0x300, while key 20 is found only in 0x200.
    wskbd_get_mapentry(&md, 17, &e);
    EXPECT_EQ(e.group1[0], 'z');
    wskbd_get_mapentry(&md, 20, &e);
    EXPECT_EQ(e.group1[0], 't');

    md.layout = 0x302;
    // 0x302 itself is in the table but its base is not; 0x777 below is not in the table at all.
    // Both are ordinary errors, not panics, because a layout number can come from a caller.
    EXPECT_EQ(wskbd_load_keymap(&md, &map, &maplen), EINVAL);
    md.layout = 0x777;
    EXPECT_EQ(wskbd_load_keymap(&md, &map, &maplen), EINVAL);
}

TEST_F(keymap_fixture, broken_descriptions_panic) {
    // A key has room for four symbols, so the fifth makes the entry invalid. The second table is
    // invalid because a symbol comes before any key marker.
    constexpr keysym_t five[] = {KC(2), 'a', 'b', 'c', 'd', 'e'};
    constexpr keysym_t no_marker[] = {'a', KC(2), 'b'};
    const wscons_keydesc bad[] = {{0x200, 0, 6, five}, {0x300, 0, 3, no_marker}, {0, 0, 0, nullptr}};
    wskbd_mapdata md = {bad, 0x200};
    // The message prints the layout name and a word of the entry in decimal: 512 is 0x200 and 97
    // is 'a'.
    EXPECT_EQ(hosted::expect_panic([&] { (void)wskbd_load_keymap(&md, &map, &maplen); }),
              "wskbd_load_keymap: 512(97): bad entry");
    EXPECT_EQ(hosted::expect_panic([&] {
                  wscons_keymap e;
                  wskbd_get_mapentry(&md, 2, &e);
              }),
              "wskbd_get_mapentry: 512(97): bad entry");
    md.layout = 0x300;
    EXPECT_EQ(hosted::expect_panic([&] { (void)wskbd_load_keymap(&md, &map, &maplen); }),
              "wskbd_load_keymap: 768(97): bad entry");

    // A chain that loops is cut off.
    const wscons_keydesc loop[] = {{0x200, 0x300, 2, base_words}, {0x300, 0x200, 2, base_words}, {0, 0, 0, nullptr}};
    // Each description names the other as its base. Their words are valid, so only the limit on
    // chain depth can stop the load.
    md = {loop, 0x200};
    EXPECT_EQ(hosted::expect_panic([&] { (void)wskbd_load_keymap(&md, &map, &maplen); }),
              "wskbd_load_keymap: 512: recursion too deep");
}

TEST(ksym_upcase, latin1_letters_only) {
    struct upcase_case { keysym_t in, out; };
    // Latin-1 letters move down by 0x20, as 0xe0 to 0xc0. Within that range 0xf7 is the division
    // sign, not a letter, and 0xff has no upper case in Latin-1. Values from 0x100 up stay as they
    // are, apart from the function keys.
    constexpr upcase_case cases[] = {
        {'a', 'A'}, {'z', 'Z'}, {'A', 'A'}, {'1', '1'}, {0xe9, 0xc9}, {0xf7, 0xf7}, {0xff, 0xff},
        {0xe0, 0xc0}, {0xfe, 0xde}, {KS_f1, KS_F1}, {KS_f20, KS_F20}, {KS_dead_acute, KS_dead_acute},
        {KS_KP_1, KS_KP_1}, {0x100, 0x100}, {KC(30), KC(30)},
    };
    for (const auto& c : cases) EXPECT_EQ(ksym_upcase(c.in), c.out) << std::hex << c.in;
}

TEST(wskbd_compose_value, pairs_in_order_only) {
    struct compose_case { keysym_t a, b, want; };
    constexpr compose_case cases[] = {
        {KS_dead_acute, 'e', 0xe9}, {'e', KS_dead_acute, KS_voidSymbol}, {KS_dead_acute, 'E', 0xc9},
        {KS_dead_diaeresis, 'y', 0xff}, {KS_dead_cedilla, 'c', 0xe7}, {KS_dead_tilde, 'N', 0xd1},
        {KS_dead_acute, KS_space, 0xb4}, {KS_dead_circumflex, KS_space, '^'}, {'"', 'u', 0xfc},
        {0xb4, 'Y', 0xdd}, {'*', 'a', 0xe5}, {'c', '/', 0xa2}, {'+', '+', '#'}, {'?', '?', 0xbf},
        {'~', 'O', 0xd5}, {0xb8, 'C', 0xc7}, {KS_dead_acute, 'x', KS_voidSymbol}, {'x', 'x', KS_voidSymbol},
    };
    for (const auto& c : cases) {
        // The buffer holds the two symbols in the order typed. The table is not symmetric: dead
        // acute then 'e' gives 0xe9, while 'e' then dead acute gives KS_voidSymbol.
        keysym_t buf[2] = {c.a, c.b};
        EXPECT_EQ(wskbd_compose_value(buf), c.want) << std::hex << c.a << " " << c.b;
    }
}

}  // namespace
