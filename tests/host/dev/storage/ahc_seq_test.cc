// The sequencer loader over synthetic programs: the patch walk (nested rows, if/else pairs
// through the never condition), jump relocation, download constants, the two encodings,
// and the restart that rebuilds the chip's free list.
#include "tests/host/dev/storage/ahc_fixture.h"

namespace ahctest {
namespace {

constexpr uint32_t op(uint32_t opcode, uint32_t imm) { return opcode << 27 | imm; }
constexpr uint32_t jmp(uint32_t addr) { return 8u << 27 | addr << 17; }

// Markers in the immediates: 0x10 + index for plain words; jumps name targets.
constexpr uint32_t words[] = {
    op(0, 0x10), jmp(6), op(1, 0x12), op(2, 0x13), op(3, 0x14), op(4, 0x15),
    op(6, 0x16), jmp(2), op(0, 0x18), op(5, 0x19), op(0, 0x1a), jmp(9), jmp(5),
};
constexpr ahc_patch patches[] = {
    {ahc_patch_twin, ahc_patch_pack(2, 2, 1)},      // 2-3 only on two-channel chips
    {ahc_patch_wide, ahc_patch_pack(4, 1, 2)},      // if wide: 4 ...
    {ahc_patch_never, ahc_patch_pack(5, 1, 1)},     // ... else 5
    {ahc_patch_ultra2, ahc_patch_pack(8, 3, 2)},    // 8-10 only on Ultra2 chips,
    {ahc_patch_paging, ahc_patch_pack(9, 1, 1)},    //   9 within it only with paging
};
constexpr ahc_program program = {words, 13, patches, 5};

uint32_t address_of(uint32_t w, bool ultra2) { return ultra2 ? (w >> 17) & 0x3ff : (w >> 16) & 0x1ff; }
uint32_t opcode_of(uint32_t w, bool ultra2) { return ultra2 ? (w >> 27) & 0xf : (w >> 25) & 0xf; }

class ahc_seq : public ahc_fixture {
protected:
    std::vector<uint32_t> load(uint32_t features, uint32_t flags) {
        EXPECT_EQ(alloc({.chip = AHC_AIC7880 | AHC_PCI, .features = features, .flags = flags}), 0);
        ahc_seqprog = &program;
        sc->features = features;           // the reset's findings are not wanted here
        sc->flags = flags;
        (void)ahc_init_scb_data(sc);
        chip.seqram.clear();
        EXPECT_EQ(ahc_loadseq(sc), 0);
        std::vector<uint32_t> out;
        for (size_t i = 0; i + 3 < chip.seqram.size(); i += 4)
            out.push_back(chip.seqram[i] | chip.seqram[i + 1] << 8 | chip.seqram[i + 2] << 16 |
                          static_cast<uint32_t>(chip.seqram[i + 3]) << 24);
        return out;
    }
};

// Each case: the markers of the kept words in order, and for each jump the marker of the
// word it must land on.
TEST_F(ahc_seq, patch_walk_and_relocation) {
    struct row {
        const char* name;
        uint32_t features, flags;
        std::vector<uint32_t> kept;        // original indexes downloaded
        std::vector<std::pair<uint32_t, uint32_t>> jumps;   // jump index -> index it lands on
    };
    const row rows[] = {
        {"narrow, one channel, no Ultra2", 0, AHC_PAGESCBS, {0, 1, 5, 6, 7, 11, 12},
         {{1, 6}, {7, 5}, {11, 11}, {12, 5}}},
        {"wide", AHC_WIDE, 0, {0, 1, 4, 6, 7, 11, 12}, {{1, 6}, {7, 4}, {11, 11}, {12, 6}}},
        {"twin Ultra2 with paging", AHC_TWIN | AHC_ULTRA2, AHC_PAGESCBS, {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12},
         {{1, 6}, {7, 2}, {11, 9}, {12, 5}}},
        {"Ultra2 without paging", AHC_ULTRA2, 0, {0, 1, 5, 6, 7, 8, 10, 11, 12}, {{1, 6}, {7, 5}, {11, 10}, {12, 5}}},
    };
    for (const row& r : rows) {
        next_case();
        bool u2 = r.features & AHC_ULTRA2;
        std::vector<uint32_t> got = load(r.features, r.flags);
        ASSERT_EQ(got.size(), r.kept.size()) << r.name;
        std::vector<uint32_t> new_of(13, ~0u);
        for (size_t k = 0; k < r.kept.size(); ++k) new_of[r.kept[k]] = static_cast<uint32_t>(k);
        for (size_t k = 0; k < r.kept.size(); ++k) {
            uint32_t orig = words[r.kept[k]];
            uint32_t w = got[k];
            EXPECT_EQ(opcode_of(w, u2), (orig >> 27) & 0xf) << r.name << " word " << k;
            EXPECT_EQ(w & 0xff, orig & 0xff) << r.name << " word " << k;
        }
        for (auto [j, lands] : r.jumps) {
            uint32_t w = got[new_of[j]];
            EXPECT_EQ(address_of(w, u2), new_of[lands]) << r.name << ": jump at " << j;
        }
    }
}

// Ultra2 words keep the full format with odd parity; the others are compressed, bit 31 and
// the parity absent.
TEST_F(ahc_seq, encodings) {
    std::vector<uint32_t> u2 = load(AHC_ULTRA2, 0);
    for (uint32_t w : u2) EXPECT_EQ(__builtin_popcount(w) & 1, 1) << std::hex << w;
    next_case();
    std::vector<uint32_t> plain = load(0, 0);
    for (uint32_t w : plain) EXPECT_EQ(w >> 29, 0u) << std::hex << w;
    // A two-operand word: source 8-15, destination 16-23, return bit 24, opcode 25-28.
    static constexpr uint32_t one[] = {op(2, 0x5a) | 0x34u << 8 | 0x56u << 17 | 1u << 26};
    static constexpr ahc_program p1 = {one, 1, nullptr, 0};
    ahc_seqprog = &p1;
    EXPECT_EQ(ahc_convert_instr(sc, 0, nullptr), 0x5au | 0x34u << 8 | 0x56u << 16 | 1u << 24 | 2u << 25);
    sc->features |= AHC_ULTRA2;
    uint32_t full = one[0] | ((__builtin_popcount(one[0]) & 1) ? 0 : 1u << 31);
    EXPECT_EQ(ahc_convert_instr(sc, 0, nullptr), full);
}

// Bit 31 on input selects a download constant for the immediate (not for opcode 5).
TEST_F(ahc_seq, download_constants) {
    static constexpr uint32_t w[] = {op(1, 2) | 1u << 31, op(5, 2) | 1u << 31};
    static constexpr ahc_program p = {w, 2, nullptr, 0};
    ASSERT_EQ(alloc({}), 0);
    ahc_seqprog = &p;
    sc->features = 0;
    const uint8_t consts[4] = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(ahc_convert_instr(sc, 0, consts), 0x33u | 1u << 25);
    EXPECT_EQ(ahc_convert_instr(sc, 1, consts), 0x02u | 5u << 25);
    static constexpr uint32_t bad[] = {op(7, 0)};
    static constexpr ahc_program pb = {bad, 1, nullptr, 0};
    ahc_seqprog = &pb;
    EXPECT_EQ(hosted::expect_panic([&] { (void)ahc_convert_instr(sc, 0, consts); }),
              "Unknown opcode encountered in seq program");
}

// The download is framed by the loading and loaded controls, then the restart puts every
// slot whose tag is free on the chip's free list and starts the program at 0.
TEST_F(ahc_seq, download_frame_and_restart) {
    chip.slots = 4;
    std::string text = bring_up();
    ASSERT_EQ(init_result, 0) << text;
    ASSERT_GE(chip.seqctl_writes.size(), 3u);
    EXPECT_EQ(chip.seqctl_writes[0], 0xb1);
    EXPECT_EQ(chip.seqctl_writes[1], 0xb0);
    EXPECT_EQ(chip.seqctl_writes[2], 0x12);
    EXPECT_EQ(chip.seqram.size(), 4u * 4);   // the fixture's five words, one dropped
    // Slot 2 is busy; a restart leaves it off the free list.
    chip.slot_byte(2, 0x19) = 5;
    ahc_seq_restart(sc);
    std::vector<int> chain;
    for (int s = chip.reg(0x40); s != 0xff && chain.size() < 8; s = chip.slot_byte(s, 0x1a)) chain.push_back(s);
    EXPECT_EQ(chain, (std::vector<int>{3, 1, 0}));
    EXPECT_FALSE(chip.paused());
}

}  // namespace
}  // namespace ahctest
