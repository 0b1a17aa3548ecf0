// The BIOS32 directory scan over a fake BIOS area, and the service look-up's checks.
#include "tests/host/support/hosted.h"

#include "arch/i386/bios32.h"

extern "C" {
// Virtual address of physical 0xa0000: a physical address p in the hole is reached at isa_hole_va
// + (p - 0xa0000).
uint32_t isa_hole_va = 0xc00a0000;
}

bios32_regs bios32_answer;
// Takes the place of the far call into the BIOS. It overwrites the caller's registers with
// bios32_answer, so a test must set that before it calls bios32_service; ebx has to be 0 on entry.
void bios32_call(const bios32_far_ptr*, bios32_regs* regs) {
    EXPECT_EQ(regs->ebx, 0u);
    *regs = bios32_answer;
}

namespace {

struct bios_area {
    // 128 KB cover physical 0xe0000 to 0xfffff. The zero fill means no signature is present until
    // header() writes one.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x20000);
    // A header at physical pa; a good checksum unless told otherwise.
    void header(uint32_t pa, uint32_t entry, uint8_t length, bool good_sum = true) {
        uint8_t* p = &bytes[pa - BIOS32_START];
        memcpy(p, "_32_", 4);
        memcpy(p + 4, &entry, 4);
        p[8] = 0;
        p[9] = length;
        p[10] = 0;
        // Byte 10 must be 0 while the sum is taken; it then brings all 16 bytes to 0 modulo 256.
        // For entry 0xfd26c and length 1 the bytes add up to 0x271, cut to 0x71, so byte 10
        // becomes 0x8f, or 0x90 for a bad sum.
        uint8_t sum = 0;
        for (int i = 0; i < 16; ++i) sum = static_cast<uint8_t>(sum + p[i]);
        p[10] = static_cast<uint8_t>(-sum + (good_sum ? 0 : 1));
    }
};

// The "found" line is printed before the entry is range-checked, so a rejected entry leaves two
// lines on the console and still returns 0.
TEST(bios32, scan_skips_bad_headers_and_checks_the_entry_range) {
    struct {
        const char* name;
        std::vector<std::tuple<uint32_t, uint32_t, uint8_t, bool>> headers;
        uint32_t want;
        const char* text;
    } cases[] = {
        {"none", {}, 0, ""},
        {"length 2 skipped", {{0xe0000, 0xf0000, 2, true}, {0xe0010, 0xfd26c, 1, true}}, 0xfd26c,
         "BIOS32 rev. 0 found at 0xfd26c\n"},
        {"bad checksum skipped", {{0xe0000, 0xf0000, 1, false}}, 0, ""},
        {"last entry allowed", {{0xf0000, 0xfffef, 1, true}}, 0xfffef,
         "BIOS32 rev. 0 found at 0xfffef\n"},
        {"entry 0xffff0 rejected, no further scan",
         {{0xe0000, 0xffff0, 1, true}, {0xe0010, 0xfd000, 1, true}}, 0,
         "BIOS32 rev. 0 found at 0xffff0\nBIOS32 entry point outside allowable range\n"},
        {"entry below the area rejected", {{0xe0000, 0xdffff, 1, true}}, 0,
         "BIOS32 rev. 0 found at 0xdffff\nBIOS32 entry point outside allowable range\n"},
        {"header at 0xffff0 not scanned", {{0xffff0, 0xf0000, 1, true}}, 0, ""},
    };
    for (auto& c : cases) {
        bios_area a;
        for (auto& [pa, entry, length, good] : c.headers) a.header(pa, entry, length, good);
        hosted::console_clear();
        EXPECT_EQ(bios32_find(a.bytes.data()), c.want) << c.name;
        EXPECT_EQ(hosted::console_text(), c.text) << c.name;
    }
}

TEST(bios32, service_answers_only_a_usable_entry) {
    bios32_far_ptr ep;
    bios32_entry_info info;
    bios32_entry = {};
    EXPECT_EQ(bios32_service(0x49435024, &ep, &info), 0);     // no directory

    bios32_entry = {isa_hole_va + 0x5d26c, 8};
    bios32_answer = {0, 0xf0000, 0x10000, 0x1234};
    ASSERT_EQ(bios32_service(0x49435024, &ep, &info), 1);
    // 0xf0000 + 0x1234 is physical 0xf1234, which lies 0x51234 above 0xa0000.
    EXPECT_EQ(ep.offset, isa_hole_va + 0x51234);
    EXPECT_EQ(ep.selector, 8);
    EXPECT_EQ(info.bei_base, 0xf0000u);
    EXPECT_EQ(info.bei_size, 0x10000u);
    EXPECT_EQ(info.bei_entry, 0xf1234u);

    bios32_answer = {0x80, 0xf0000, 0x10000, 0x1234};           // not present
    EXPECT_EQ(bios32_service(0x49435024, &ep, &info), 0);
    // 0xf0000 + 0xfff0 = 0xffff0, one past the highest entry the directory scan accepts.
    bios32_answer = {0, 0xf0000, 0x10000, 0xfff0};
    hosted::console_clear();
    EXPECT_EQ(bios32_service(0x49435024, &ep, &info), 0);
    EXPECT_EQ(hosted::console_text(),
              "bios32: entry point for service $PCI is outside allowable range\n");
    bios32_entry = {};
}

}  // namespace
