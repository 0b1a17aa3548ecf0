// The USB keyboard's layouts: every row loads, the layouts it shares with the PC keyboard give
// the same symbols on the same physical keys, and the USB-only keys and rows.
#include "tests/host/support/hosted.h"
#include "tests/host/support/kmem.h"

#include "core/malloc.h"
#include "dev/pckbc/pckbdvar.h"
#include "dev/usb/ukbdvar.h"
#include "dev/wscons/wskbd_keymap.h"

namespace {
// Checks the keymap tables of the USB and PC keyboards purely as data, with no device or report
// involved. The entry helper looks up one key in one layout, and same decides whether two such
// entries agree. A layout word is a language, optionally combined with option bits such as
// KB_SWAPCTRLCAPS or KB_NODEAD. SetUp has to come first because loading a whole map allocates
// kernel memory.
struct ukbd_map_fixture : ::testing::Test {
    void SetUp() override {
        // The kernel map outlives a single test, so only the first test to find it null sets it
        // up.
        if (kmem_map == nullptr) kmem_map_init();
    }
    static wscons_keymap entry(const wskbd_mapdata& md, uint32_t layout, int key) {
        // Only the table comes from md; its default layout is replaced in a local copy, so the
        // exported data stays unchanged.
        wskbd_mapdata m = {md.keydesc, layout};
        wscons_keymap e;
        wskbd_get_mapentry(&m, key, &e);
        return e;
    }
};

// The command counts as well as the four symbols, so two keys that type alike but differ in their
// console command are not the same.
bool same(const wscons_keymap& a, const wscons_keymap& b) {
    return a.command == b.command && a.group1[0] == b.group1[0] && a.group1[1] == b.group1[1] &&
           a.group2[0] == b.group2[0] && a.group2[1] == b.group2[1];
}

TEST_F(ukbd_map_fixture, every_row_loads_and_the_default_is_us) {
    EXPECT_EQ(ukbd_keymapdata.layout, KB_US);
    int rows = 0;
    // A row with map_size 0 ends the table and is not counted.
    for (const wscons_keydesc* d = ukbd_keymapdata.keydesc; d->map_size != 0; ++d, ++rows) {
        wskbd_mapdata md = {ukbd_keymapdata.keydesc, d->name};
        wscons_keymap* map = nullptr;
        int maplen = 0;
        ASSERT_EQ(wskbd_load_keymap(&md, &map, &maplen), 0) << std::hex << d->name;
        // The length is the highest key code plus one: 0xe7 + 1 = 0xe8.
        EXPECT_EQ(maplen, 0xe8) << "up to right GUI, 0xe7";
        // The loaded map belongs to the caller, so each round frees its own.
        free(map, M_TEMP);
    }
    EXPECT_EQ(rows, 17);
}

TEST_F(ukbd_map_fixture, shared_layouts_type_alike_on_both_keyboards) {
    // Physical keys by their PC scan code and their USB usage id.
    const struct {
        // Scan code 43 appears twice because usages 0x31 and 0x32 must both match that one PC key.
        int pc, usage;
    } keys[] = {
        {1, 0x29},    {2, 0x1e},    {3, 0x1f},    {11, 0x27},   {12, 0x2d},   {13, 0x2e},  {14, 0x2a},
        {16, 0x14},   {21, 0x1c},   {26, 0x2f},   {27, 0x30},   {28, 0x28},   {29, 0xe0},  {30, 0x04},
        {39, 0x33},   {40, 0x34},   {41, 0x35},   {42, 0xe1},   {43, 0x31},   {43, 0x32},  {44, 0x1d},
        {50, 0x10},   {51, 0x36},   {52, 0x37},   {53, 0x38},   {56, 0xe2},   {57, 0x2c},  {58, 0x39},
        {59, 0x3a},   {68, 0x43},   {69, 0x53},   {71, 0x5f},   {83, 0x63},   {86, 0x64},  {88, 0x45},
        {127, 0x48},  {156, 0x58},  {157, 0xe4},  {181, 0x54},  {183, 0x46},  {184, 0xe6}, {199, 0x4a},
        {200, 0x52},  {211, 0x4c},  {219, 0xe3},  {221, 0x65},
    };
    const uint32_t layouts[] = {
        KB_US, KB_US | KB_SWAPCTRLCAPS, KB_DE, KB_DE | KB_NODEAD, KB_FR, KB_FR | KB_SWAPCTRLCAPS, KB_DK,
        KB_DK | KB_NODEAD, KB_IT, KB_SV, KB_SV | KB_NODEAD, KB_NO, KB_NO | KB_NODEAD, KB_ES,
    };
    for (uint32_t l : layouts)
        for (const auto& k : keys) {
            const wscons_keymap pc = entry(pckbd_keymapdata, l, k.pc);
            const wscons_keymap usb = entry(ukbd_keymapdata, l, k.usage);
            EXPECT_TRUE(same(pc, usb)) << std::hex << "layout 0x" << l << " usage 0x" << k.usage;
        }
    // Spot checks that the comparison sees real symbols.
    EXPECT_EQ(entry(ukbd_keymapdata, KB_US, 0x04).group1[0], 'a');
    // Usage 0x1c is y in the US layout, so z shows that the German row was applied.
    EXPECT_EQ(entry(ukbd_keymapdata, KB_DE, 0x1c).group1[0], 'z');
    EXPECT_EQ(entry(ukbd_keymapdata, KB_US, 0x29).command, KS_Cmd_Debugger);
    EXPECT_EQ(entry(ukbd_keymapdata, KB_US | KB_SWAPCTRLCAPS, 0x39).group1[0], KS_Control_L);
}

TEST_F(ukbd_map_fixture, usb_only_rows_and_keys) {
    EXPECT_EQ(entry(ukbd_keymapdata, KB_UK, 0x20).group1[1], 0xa3) << "shift 3 is the pound sign";
    EXPECT_EQ(entry(ukbd_keymapdata, KB_UK, 0x34).group1[1], '@');
    EXPECT_EQ(entry(ukbd_keymapdata, KB_UK, 0x32).group1[0], '#');
    EXPECT_EQ(entry(ukbd_keymapdata, KB_UK, 0x04).group1[0], 'a') << "from US";
    EXPECT_EQ(entry(ukbd_keymapdata, KB_JP, 0x87).group1[1], '_') << "the ro key";
    EXPECT_EQ(entry(ukbd_keymapdata, KB_JP, 0x2f).group1[0], '@');
    EXPECT_EQ(entry(ukbd_keymapdata, KB_JP, 0x88).group1[0], KS_Hiragana_Katakana);
    EXPECT_EQ(entry(ukbd_keymapdata, KB_JP | KB_SWAPCTRLCAPS, 0xe0).group1[0], KS_Caps_Lock);
    // The swap option must leave the rest of the Japanese row in place.
    EXPECT_EQ(entry(ukbd_keymapdata, KB_JP | KB_SWAPCTRLCAPS, 0x87).group1[1], '_');
    EXPECT_EQ(entry(ukbd_keymapdata, KB_US, 0xaa).group1[0], KS_voidSymbol) << "the PC's fake shift is no key";
}
}  // namespace
