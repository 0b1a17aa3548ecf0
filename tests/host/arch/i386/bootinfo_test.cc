/*
 * Checks how the boot loader's records are packed into one fixed area and found there again by
 * type. Each test builds a loader list, a count followed by record addresses, and passes it to
 * bootinfo_copy. The area then holds a count word with the kept records directly behind it, and
 * bootinfo_lookup_in searches that copy, not the loader's list.
 */
#include "tests/host/support/hosted.h"

#include "arch/i386/bootinfo.h"

namespace {

// A record of `len` bytes of `type`, its body filled with `fill`.
std::vector<uint8_t> record(uint32_t type, uint32_t len, uint8_t fill) {
    // The length and type words take the first 8 bytes, so len must be at least 8; the length
    // counts them too.
    std::vector<uint8_t> r(len, fill);
    std::memcpy(r.data(), &len, 4);
    std::memcpy(r.data() + 4, &type, 4);
    return r;
}

struct loader_list {
    std::vector<std::vector<uint8_t>> recs;
    std::vector<uint32_t> words;
    // The words hold the addresses of the records' own buffers, so recs must stay unchanged while
    // the list is in use. The cast to 32 bits needs a 32-bit build.
    const uint32_t* build() {
        words.assign(1, static_cast<uint32_t>(recs.size()));
        for (auto& r : recs) words.push_back(reinterpret_cast<uint32_t>(r.data()));
        return words.data();
    }
};

TEST(bootinfo, copy_keeps_records_back_to_back_and_lookup_finds_them) {
    loader_list l;
    l.recs = {record(BTINFO_CONSOLE, 32, 0x11), record(BTINFO_MEMMAP, 52, 0x22), record(BTINFO_MEMMAP, 12, 0x33)};
    alignas(4) uint8_t area[BOOTINFO_AREA_SIZE] = {};
    bootinfo_copy(area, l.build());
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(area), 3u);
    EXPECT_EQ(std::memcmp(area + 4, l.recs[0].data(), 32), 0);
    EXPECT_EQ(std::memcmp(area + 36, l.recs[1].data(), 52), 0);
    EXPECT_EQ(bootinfo_lookup_in(area, BTINFO_CONSOLE), area + 4);
    EXPECT_EQ(bootinfo_lookup_in(area, BTINFO_MEMMAP), area + 36) << "the first of its type";
    EXPECT_EQ(bootinfo_lookup_in(area, BTINFO_BOOTDISK), nullptr);
}

TEST(bootinfo, records_that_do_not_fit_are_dropped_from_the_count) {
    struct overflow_case {
        const char* name;
        std::vector<uint32_t> lens;
        uint32_t want_count;
    };
    // After the count word and a 32-byte record, 4096 - 4 - 32 = 4060 bytes remain. The first
    // record that does not fit ends the copy, even if a later one would. A length of 0xfffffff0
    // added to offset 36 wraps to 20, which would pass a plain end-of-area comparison.
    const overflow_case cases[] = {
        {"second record overflows", {32, 4090}, 1},
        {"exactly fills the area", {32, 4096 - 4 - 32}, 2},
        {"one byte too many", {32, 4096 - 4 - 32 + 1}, 1},
        {"first overflows, later would fit", {5000, 32}, 0},
        {"length wraps the address space", {32, 0xfffffff0u, 32}, 1},
    };
    for (const auto& c : cases) {
        loader_list l;
        for (uint32_t len : c.lens)
            l.recs.push_back(len < 8192 ? record(BTINFO_CONSOLE, len, 0) : record(BTINFO_CONSOLE, 8, 0));
        // A wrapping length is written into a small record: the copy must refuse it unread.
        for (size_t i = 0; i < c.lens.size(); ++i)
            if (c.lens[i] >= 8192) std::memcpy(l.recs[i].data(), &c.lens[i], 4);
        alignas(4) uint8_t area[BOOTINFO_AREA_SIZE] = {};
        bootinfo_copy(area, l.build());
        EXPECT_EQ(*reinterpret_cast<uint32_t*>(area), c.want_count) << c.name;
    }
}

TEST(bootinfo, empty_list_and_lookup_on_empty_area) {
    uint32_t empty_list[1] = {0};
    alignas(4) uint8_t area[BOOTINFO_AREA_SIZE];
    // Old non-zero bytes show that the copy writes the count itself and that the lookup relies on
    // that count.
    std::memset(area, 0xee, sizeof area);
    bootinfo_copy(area, empty_list);
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(area), 0u);
    EXPECT_EQ(bootinfo_lookup_in(area, BTINFO_CONSOLE), nullptr);
}

}  // namespace
