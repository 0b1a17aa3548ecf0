// The SCRIPTS program as assembled: every block at its fixed byte offset, the interrupts
// raised where the driver expects them, the slots free, the words the load patches, and the
// code templates' relative calls landing on their targets. How the program behaves is shown
// by the other tests, which run it on the chip model.
#include "tests/host/support/hosted.h"

#include "dev/storage/siop_script.h"
#include "dev/storage/siopvar.h"

namespace {

uint32_t word(uint32_t byte_offset) { return siop_script.words[byte_offset / 4]; }
int32_t sext24(uint32_t v) { return static_cast<int32_t>(v << 8) >> 8; }
// The target of the relative transfer or wait at byte offset `at`.
uint32_t rel_target(uint32_t at) { return at + 8 + static_cast<uint32_t>(sext24(word(at + 4))); }

struct block {
    const char* name;
    uint32_t offset;
};
// The program's layout, as the driver relies on it.
constexpr block layout[] = {
    {"resumed", 0x000}, {"phase", 0x020}, {"woken", 0x058}, {"led1", 0x068}, {"sched", 0x070},
    {"slots", 0x0a0}, {"reselect", 0x1e0}, {"led2", 0x210}, {"wait", 0x218}, {"led3", 0x220},
    {"target_switch", 0x228}, {"target_slots", 0x238}, {"no_target", 0x2b0}, {"identify", 0x2b8},
    {"save_dp", 0x318}, {"msg_in", 0x328}, {"msg_dispatch", 0x338}, {"msg_ack", 0x388}, {"send_msg", 0x398},
    {"msg_out", 0x3a8}, {"command", 0x3c0}, {"status", 0x3d0}, {"data_in", 0x3e0}, {"data_out", 0x440},
    {"save_dsa", 0x4a0}, {"restore_dsa", 0x4e8}, {"disconnect", 0x530}, {"complete", 0x558},
    {"ext_header", 0x568}, {"ext_body", 0x580}, {"msg_buf", 0x598},
};

TEST(siop_script, every_block_lands_at_its_fixed_offset) {
    ASSERT_EQ(siop_script_nlabels, static_cast<int>(sizeof layout / sizeof layout[0]));
    for (const block& b : layout) {
        bool found = false;
        for (int i = 0; i < siop_script_nlabels; ++i) {
            if (std::string(siop_script_labels[i].name) != b.name) continue;
            found = true;
            EXPECT_EQ(siop_script_labels[i].offset, b.offset) << b.name;
        }
        EXPECT_TRUE(found) << b.name;
    }
    EXPECT_EQ(sizeof siop_script.words, 1440u);
}

TEST(siop_script, interrupts_are_raised_where_the_driver_expects_them) {
    struct raise {
        uint32_t at;
        uint32_t code;
        bool always;                       // unconditional (else data compare)
    };
    constexpr raise raises[] = {
        {0x050, 0xffff, true},  {0x060, 0xff83, false}, {0x2b0, 0xff80, true}, {0x350, 0xff01, false},
        {0x380, 0xff04, true},  {0x560, 0xff00, true},  {0x578, 0xff02, true}, {0x590, 0xff03, true},
    };
    for (const raise& r : raises) {
        EXPECT_EQ(word(r.at) >> 27, 0x98000000u >> 27) << std::hex << r.at;   // INT
        EXPECT_EQ(word(r.at + 4), r.code) << std::hex << r.at;
        EXPECT_EQ((word(r.at) & 0x000c0000) == 0x00080000, r.always) << std::hex << r.at;
    }
    // The message dispatch refuses everything but a disconnect (0x04) at 0x350.
    EXPECT_EQ(word(0x350) & 0x000c00ff, 0x00040004u);
    // The wait for reselection continues at 0x058 when signalled.
    EXPECT_EQ(word(0x218) >> 27, 0x50000000u >> 27);
    EXPECT_EQ(rel_target(0x218), 0x058u);
}

TEST(siop_script, slots_start_free_and_the_load_patches_only_the_message_buffer_moves) {
    for (int i = 0; i < SIOP_NSLOTS; ++i) {
        EXPECT_EQ(siop_script.words[40 + 2 * i], 0x80000000u) << i;
        EXPECT_EQ(siop_script.words[41 + 2 * i], 0u) << i;
    }
    for (int i = 0; i < SIOP_NTARGET_SLOTS; ++i) EXPECT_EQ(siop_script.words[142 + 2 * i], 0x800c00ffu) << i;
    for (uint32_t led : {0x068u, 0x210u, 0x220u}) EXPECT_EQ(word(led), 0x80000000u) << std::hex << led;
    ASSERT_EQ(SIOP_SCRIPT_NABS, 3);
    constexpr uint16_t moves[] = {175, 183, 191};
    for (int i = 0; i < SIOP_SCRIPT_NABS; ++i) {
        uint16_t w = siop_script_abs_words[i];
        EXPECT_EQ(w, moves[i]);
        EXPECT_EQ(siop_script.words[w], 0x598u);                           // + the script's address
        EXPECT_EQ(siop_script.words[w - 1], 0x0f000001u);                  // MOVE 1, WHEN MSG_IN
    }
}

TEST(siop_script, templates_call_their_own_words_and_jump_where_patched) {
    // Load-DSA code: both entries call words 0-8, which end in RETURN.
    for (uint32_t entry : {10u, 14u}) {
        uint32_t target = entry * 4 + 8 + static_cast<uint32_t>(sext24(siop_load_dsa_template[entry + 1]));
        EXPECT_EQ(target, 0u) << entry;
    }
    EXPECT_EQ(siop_load_dsa_template[8], 0x90080000u);
    EXPECT_EQ(siop_load_dsa_template[16], 0x43000028u);                    // SELECT ATN FROM 0x28
    EXPECT_EQ(siop_load_dsa_template[18], 0xc0000004u);                    // MEMORY MOVE 4
    EXPECT_EQ(siop_load_dsa_template[23], 0x80000000u);
    const uint8_t patched[] = {13, 17, 19, 20, 22};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(siop_load_dsa_patches[i], patched[i]);
    // LUN switch: entered at word 6, which calls word 0 and comes back to word 8.
    EXPECT_EQ(6 * 4 + 8 + sext24(siop_lun_switch_template[7]), 0);
    EXPECT_EQ(siop_lun_switch_template[10], 0x98080000u);
    EXPECT_EQ(siop_lun_switch_template[11], 0xff81u);
    // Tag switch: compares tags 0-15 in order, then refuses.
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(siop_tag_switch_template[2 + 2 * i], 0x800c0000u | i);
    EXPECT_EQ(siop_tag_switch_template[35], 0xff82u);
}

}  // namespace
