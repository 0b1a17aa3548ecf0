/*
 * Boot loader helpers are checked on data built in memory: a Multiboot block is turned into boot
 * records, a command line into flags, and an ELF image into a load plan. The record tests compare
 * raw bytes as well as fields, since the kernel's own copy and lookup code has to read the same
 * layout. The image tests begin with an acceptable kernel and spoil one aspect per case, expecting
 * a reason for the refusal.
 */
#include "tests/host/support/hosted.h"

#include "arch/i386/bootinfo.h"
#include "boot/bootinfo_build.h"
#include "boot/elf32.h"
#include "boot/kernel_image.h"

namespace {

// A synthetic Multiboot block with a memory map of `entries`.
struct mb_fixture {
    // mbi holds the address of map's storage, so map must not grow after construction, and a copy
    // of the fixture would still point at the original's entries. The cast of that pointer to
    // uint32_t compiles only where pointers are 32 bits wide.
    multiboot_info mbi{};
    std::vector<multiboot_mmap_entry> map;
    explicit mb_fixture(std::vector<multiboot_mmap_entry> entries) : map(std::move(entries)) {
        mbi.flags = MBI_MEMORY | MBI_MMAP;
        mbi.mem_lower = 639;
        mbi.mem_upper = 130048;
        mbi.mmap_addr = reinterpret_cast<uint32_t>(map.data());
        mbi.mmap_length = static_cast<uint32_t>(map.size() * sizeof(multiboot_mmap_entry));
    }
};

// The leading 20 is the entry's own size field, which by the Multiboot rules does not count
// itself: 8 bytes of address, 8 of length and 4 of type.
multiboot_mmap_entry mm(uint64_t addr, uint64_t len, uint32_t type) { return {20, addr, len, type}; }

TEST(loader_bootinfo, console_first_then_memory_map_with_exact_bytes) {
    mb_fixture f({mm(0, 0x9fc00, 1), mm(0x9fc00, 0x400, 2), mm(0x100000, 0x7ee0000, 1)});
    static bootinfo_builder b;
    ASSERT_EQ(bootinfo_build(b, f.mbi), 0u);
    ASSERT_EQ(b.list.count, 2u);

    // Length 32 and type 6 as little-endian words, then the text "pc"; the initialiser leaves the
    // remaining bytes zero, so the padding is compared too.
    const uint8_t want_console[32] = {32, 0, 0, 0, 6, 0, 0, 0, 'p', 'c'};
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(b.list.ptr[0]), want_console, 32), 0);

    auto* rec = reinterpret_cast<const uint8_t*>(b.list.ptr[1]);
    std::vector<uint8_t> want(12 + 3 * 20, 0);
    // Header words: total length 12 + 3 * 20 = 72, record type 9, and 3 entries.
    uint32_t hdr[3] = {12 + 3 * 20, 9, 3};
    std::memcpy(want.data(), hdr, 12);
    const uint64_t ranges[3][2] = {{0, 0x9fc00}, {0x9fc00, 0x400}, {0x100000, 0x7ee0000}};
    const uint32_t types[3] = {1, 2, 1};
    for (int i = 0; i < 3; ++i) {
        // Entries are packed at 20 bytes with no padding. For i = 1 the address is at offset 32,
        // the length at 40 and the type at 48.
        std::memcpy(want.data() + 12 + i * 20, &ranges[i][0], 8);
        std::memcpy(want.data() + 20 + i * 20, &ranges[i][1], 8);
        std::memcpy(want.data() + 28 + i * 20, &types[i], 4);
    }
    EXPECT_EQ(std::vector<uint8_t>(rec, rec + want.size()), want);

    // The kernel's copy of this list finds both records.
    alignas(4) uint8_t area[BOOTINFO_AREA_SIZE] = {};
    bootinfo_copy(area, reinterpret_cast<const uint32_t*>(&b.list));
    auto* m = static_cast<btinfo_memmap*>(bootinfo_lookup_in(area, BTINFO_MEMMAP));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->num, 3u);
    EXPECT_EQ(m->entry[2].size, 0x7ee0000u);
}

TEST(loader_bootinfo, no_memory_map_gives_console_only_and_huge_map_is_capped) {
    mb_fixture none({});
    // Without MBI_MMAP the map fields must be ignored, even though the fixture filled them in.
    none.mbi.flags = MBI_MEMORY;
    static bootinfo_builder b;
    EXPECT_EQ(bootinfo_build(b, none.mbi), 0u);
    EXPECT_EQ(b.list.count, 1u);

    std::vector<multiboot_mmap_entry> many(400, mm(0x100000, 0x1000, 1));
    mb_fixture big(many);
    // The builder is used a second time, so the build has to start its list over; otherwise ptr[1]
    // would not be the memory map read below.
    uint32_t dropped = bootinfo_build(b, big.mbi);
    // The 32-byte console record and the 12-byte map header come off the space first. Integer
    // division then discards a partial entry, and what does not fit is counted as dropped.
    uint32_t kept = (BI_RECORD_SPACE - 32 - 12) / 20;
    EXPECT_EQ(dropped, 400 - kept);
    EXPECT_EQ(static_cast<btinfo_memmap*>(reinterpret_cast<void*>(b.list.ptr[1]))->num, kept);
}

TEST(loader_bootinfo, boot_flags_from_the_command_line) {
    // Flags combine as bits, so "-a -s" and "-as" both give 1 | 2 = 3. A result of -1 means
    // refused, and then the parser must also have set bad.
    struct flag_case { const char* cmdline; int want; };
    const flag_case cases[] = {
        {"", 0}, {"-a", 1}, {"-s", 2}, {"-a -s", 3}, {"-as", 3}, {"  -s  ", 2},
        {"-x", -1}, {"single", -1}, {"-", -1}, {"-s extra", -1},
    };
    for (const auto& c : cases) {
        const char* bad = nullptr;
        EXPECT_EQ(parse_boot_flags(c.cmdline, &bad), c.want) << '"' << c.cmdline << '"';
        if (c.want < 0) {
            EXPECT_NE(bad, nullptr);
        }
    }
}

// A minimal kernel-like ELF image: one segment at 0xc0100000 / 0x100000.
struct elf_fixture {
    // The 52-byte ELF header comes first, with the single program header directly behind it.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(8192, 0);
    Elf32_Ehdr& eh() { return *reinterpret_cast<Elf32_Ehdr*>(bytes.data()); }
    Elf32_Phdr& ph() { return *reinterpret_cast<Elf32_Phdr*>(bytes.data() + 52); }
    elf_fixture() {
        const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
        std::memcpy(eh().e_ident, ident, 16);
        eh().e_type = ET_EXEC;
        eh().e_machine = EM_386;
        eh().e_entry = 0xc0100000;
        eh().e_phoff = 52;
        eh().e_phentsize = 32;
        eh().e_phnum = 1;
        // File bytes 0x1000 to 0x1800 lie inside the 0x2000-byte image. In memory the segment
        // takes 0x2000 bytes, so it ends at 0x102000, the value expected for plan.high.
        ph() = {PT_LOAD, 0x1000, 0xc0100000, 0x100000, 0x800, 0x2000, 5, 0x1000};
    }
};

TEST(loader_image, checks_refuse_broken_kernels_with_a_reason) {
    struct image_case {
        const char* name;
        std::function<void(elf_fixture&)> spoil;
        const char* want;          // null: accepted
    };
    const image_case cases[] = {
        {"good", [](elf_fixture&) {}, nullptr},
        {"not ELF", [](elf_fixture& f) { f.bytes[1] = 'X'; }, "not an ELF file"},
        {"64-bit", [](elf_fixture& f) { f.bytes[4] = 2; }, "not 32-bit"},
        {"wrong machine", [](elf_fixture& f) { f.eh().e_machine = 62; }, "not an i386"},
        {"headers outside", [](elf_fixture& f) { f.eh().e_phoff = 8190; }, "outside the module"},
        {"segment outside", [](elf_fixture& f) { f.ph().p_filesz = 0x1800; f.ph().p_memsz = 0x2000; }, "outside the module"},
        {"filesz > memsz", [](elf_fixture& f) { f.ph().p_memsz = 0x100; }, "larger in the file"},
        {"below 1 MB", [](elf_fixture& f) { f.ph().p_paddr = 0x80000; }, "outside usable memory"},
        {"over the limit", [](elf_fixture& f) { f.ph().p_paddr = 0xfff000; }, "outside usable memory"},
        {"entry not first", [](elf_fixture& f) { f.eh().e_entry = 0xc0100010; }, "not its first byte"},
        {"entry nowhere", [](elf_fixture& f) { f.eh().e_entry = 0x1000; }, "in no loadable segment"},
    };
    for (const auto& c : cases) {
        // A fresh image for each case keeps one spoiled field from affecting the next. For
        // example, "segment outside" needs file bytes up to 0x1000 + 0x1800 = 0x2800, beyond
        // 0x2000, and "over the limit" ends at 0xfff000 + 0x2000 = 0x1001000, beyond 0x1000000.
        elf_fixture f;
        c.spoil(f);
        kernel_plan plan{};
        const char* why = kernel_image_check(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()),
                                             0x100000, 0x1000000, &plan);
        if (c.want == nullptr) {
            EXPECT_EQ(why, nullptr) << c.name;
            EXPECT_EQ(plan.entry_phys, 0x100000u);
            EXPECT_EQ(plan.high, 0x102000u);
        } else {
            ASSERT_NE(why, nullptr) << c.name;
            EXPECT_NE(std::string(why).find(c.want), std::string::npos) << c.name << ": " << why;
        }
    }
}

}  // namespace
