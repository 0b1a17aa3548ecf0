/*
 * Feeds hand-made firmware memory descriptions to the i386 memory layout code and checks the
 * clusters, page totals, segments and console text that come back. The first tests build clusters,
 * either from a memory map record through layout_from or from two BIOS sizes. The later ones start
 * from ready-made clusters, turn them into page-numbered segments and carve a message buffer off
 * the highest one. The reservation log, refuse_start and the captured console are shared between
 * tests, so they are cleared or restored around each use.
 */
#include "tests/host/support/hosted.h"

#include "arch/i386/bootinfo.h"
#include "arch/i386/mem_layout.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"

namespace {

struct entry { uint64_t addr, size; uint32_t type; };

// A memory map record built from entries.
struct memmap {
    // Packed image: a 12-byte header of total length, type and entry count, then 20 bytes per
    // entry. Two entries give 52 bytes, and the length field counts the header too. The fields go
    // in by memcpy because the 8-byte addresses start at offset 12 and a compiler's struct could
    // add padding.
    std::vector<uint8_t> bytes;
    explicit memmap(std::initializer_list<entry> es) {
        bytes.resize(12 + 20 * es.size());
        uint32_t len = static_cast<uint32_t>(bytes.size()), type = BTINFO_MEMMAP,
                 n = static_cast<uint32_t>(es.size());
        memcpy(&bytes[0], &len, 4);
        memcpy(&bytes[4], &type, 4);
        memcpy(&bytes[8], &n, 4);
        size_t o = 12;
        for (const entry& e : es) {
            memcpy(&bytes[o], &e.addr, 8);
            memcpy(&bytes[o + 8], &e.size, 8);
            memcpy(&bytes[o + 16], &e.type, 4);
            o += 20;
        }
    }
    // The pointer refers into bytes, so it is valid only while this memmap lives. A temporary
    // passed to layout_from lasts until that call's full expression ends.
    const btinfo_memmap* rec() const { return reinterpret_cast<const btinfo_memmap*>(bytes.data()); }
};

std::vector<std::pair<uint64_t, uint64_t>> reserved;
// The default of all ones matches no entry used here, so nothing is refused until a test sets it.
uint64_t refuse_start = ~0ull;             // a reservation starting here fails
bool record_reserve(uint64_t start, uint64_t end) {
    if (start == refuse_start) return false;
    reserved.push_back({start, end});
    return true;
}

// Clears the reservation log and console first, so both describe this call alone afterwards. It
// leaves refuse_start as it is, which lets a test set that beforehand.
mem_layout layout_from(const memmap& m) {
    reserved.clear();
    hosted::console_clear();
    mem_layout ml{};
    ml.reserve = record_reserve;
    mem_layout_from_map(ml, m.rec());
    return ml;
}

// Turns start and size into start and exclusive end, the form the expected ranges use.
std::vector<std::pair<uint64_t, uint64_t>> clusters_of(const mem_layout& ml) {
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (int i = 0; i < ml.count; ++i) v.push_back({ml.clusters[i].start, ml.clusters[i].start + ml.clusters[i].size});
    return v;
}

using ranges = std::vector<std::pair<uint64_t, uint64_t>>;

}  // namespace

TEST(mem_layout, memory_map_entries_become_clusters) {
    struct map_case {
        const char* name;
        memmap map;
        ranges want;
        const char* warning;               // substring expected on the console, or null
    };
    // Starts round up and ends round down to 4096 bytes: 0x9fc00 becomes 0x9f000, and 0x200000 to
    // 0x200800 holds no whole page and vanishes. The entry over the hole runs from 0x9f000 to
    // 0x110000 and loses 0xa0000 to 0x100000.
    const map_case cases[] = {
        {"ordinary PC map", memmap{{0, 0x9fc00, 1}, {0x9fc00, 0x400, 2}, {0xf0000, 0x10000, 2},
                                   {0x100000, 0x7ee0000, 1}},
         {{0, 0x9f000}, {0x100000, 0x7fe0000}}, nullptr},
        {"entry ending exactly at 4 GB is cut at 0xfffff000", memmap{{0xf0000000, 0x10000000, 1}},
         {{0xf0000000, 0xfffff000}}, nullptr},
        {"entry ending past 4 GB is skipped", memmap{{0x100000, 0x1000000, 1}, {0xf0000000, 0x20000000, 1}},
         {{0x100000, 0x1100000}}, "WARNING: skipping large memory map entry: 0xf0000000/0x20000000/0x1\n"},
        {"entry over the compatibility hole is split", memmap{{0x9f000, 0x71000, 1}},
         {{0x9f000, 0xa0000}, {0x100000, 0x110000}},
         "WARNING: memory map entry overlaps with ``Compatibility Holes'': 0x9f000/0x71000/0x1\n"},
        {"duplicate entries count once", memmap{{0x100000, 0x100000, 1}, {0x100000, 0x100000, 1}},
         {{0x100000, 0x200000}}, nullptr},
        {"unaligned ends are rounded inwards", memmap{{0x100800, 0x1800, 1}, {0x200000, 0x800, 1}},
         {{0x101000, 0x102000}}, nullptr},
        {"ACPI and other types give no RAM", memmap{{0x100000, 0x100000, 3}, {0x300000, 0x1000, 4}, {0x400000, 0x1000, 2}},
         {}, nullptr},
        {"at most five clusters", memmap{{0x100000, 0x1000, 1}, {0x200000, 0x1000, 1}, {0x300000, 0x1000, 1},
                                         {0x400000, 0x1000, 1}, {0x500000, 0x1000, 1}, {0x600000, 0x1000, 1}},
         {{0x100000, 0x101000}, {0x200000, 0x201000}, {0x300000, 0x301000}, {0x400000, 0x401000},
          {0x500000, 0x501000}},
         "WARNING: too many memory segments"},
    };
    for (const auto& c : cases) {
        mem_layout ml = layout_from(c.map);
        EXPECT_EQ(clusters_of(ml), c.want) << c.name;
        // Both totals are derived from the expected ranges, so a case with no clusters also
        // requires physmem and avail_end to be zero.
        uint64_t pages = 0, top = 0;
        for (auto& r : c.want) {
            pages += (r.second - r.first) / 4096;
            top = std::max(top, r.second);
        }
        EXPECT_EQ(ml.physmem, pages) << c.name;
        EXPECT_EQ(ml.avail_end, top) << c.name;
        // A warning is matched as a substring, while a null warning demands a completely empty
        // console.
        if (c.warning) EXPECT_NE(hosted::console_text().find(c.warning), std::string::npos) << c.name << ": " << hosted::console_text();
        else EXPECT_EQ(hosted::console_text(), "") << c.name;
    }
}

TEST(mem_layout, iomem_reservation_covers_ram_and_acpi_and_failure_skips_the_entry) {
    // Type 3 is reserved but yields no cluster, type 1 does both, and type 2 does neither.
    mem_layout ml = layout_from(memmap{{0x100000, 0x100000, 3}, {0x300000, 0x2000, 1}, {0x400000, 0x1000, 2}});
    EXPECT_EQ(reserved, (ranges{{0x100000, 0x200000}, {0x300000, 0x302000}}));
    EXPECT_EQ(clusters_of(ml), (ranges{{0x300000, 0x302000}}));

    refuse_start = 0x300000;
    ml = layout_from(memmap{{0x300000, 0x2000, 1}, {0x500000, 0x1000, 1}});
    // Restored at once because refuse_start is global and would otherwise affect later layouts.
    refuse_start = ~0ull;
    EXPECT_EQ(clusters_of(ml), (ranges{{0x500000, 0x501000}}));
    EXPECT_NE(hosted::console_text().find(
                  "WARNING: CAN'T ALLOCATE MEMORY SEGMENT (0x300000/0x2000/0x1) FROM IOMEM EXTENT MAP!\n"),
              std::string::npos);
}

TEST(mem_layout, bios_sizes_when_there_is_no_map) {
    struct bios_case { uint32_t base_kb, ext_kb; ranges want; const char* warning; };
    // Extended memory starts at 1 MB, so 15360 KB ends exactly at 16 MB. The 16000 KB case is cut
    // back to that point, dropping 640 KB, while 15360 and 16384 are kept whole. A base of 639 KB
    // ends at 0x9fc00 and rounds down to 0x9f000.
    const bios_case cases[] = {
        {640, 130048, {{0, 0xa0000}, {0x100000, 0x100000 + 130048ull * 1024}}, nullptr},
        {639, 16000, {{0, 0x9f000}, {0x100000, 0x100000 + 15360ull * 1024}},
         "Warning: ignoring 640 KB of remapped memory\n"},
        {640, 15360, {{0, 0xa0000}, {0x100000, 0x100000 + 15360ull * 1024}}, nullptr},
        {640, 16384, {{0, 0xa0000}, {0x100000, 0x100000 + 16384ull * 1024}}, nullptr},
    };
    for (const auto& c : cases) {
        hosted::console_clear();
        mem_layout ml{};
        mem_layout_from_bios(ml, c.base_kb, c.ext_kb);
        EXPECT_EQ(clusters_of(ml), c.want) << c.ext_kb;
        EXPECT_EQ(ml.avail_end, c.want[1].second) << c.ext_kb;
        // The first range starts at 0, so its end is also its size. This check and the one before
        // it need exactly two ranges in each case.
        EXPECT_EQ(ml.physmem, (c.want[0].second + c.want[1].second - c.want[1].first) / 4096) << c.ext_kb;
        EXPECT_EQ(hosted::console_text(), c.warning ? c.warning : "") << c.ext_kb;
    }
}

namespace {
// Segment bounds are page numbers, not byte addresses: 0x9f stands for 0x9f000.
std::vector<std::tuple<uint32_t, uint32_t, int>> segments_of(const mem_segments& s) {
    std::vector<std::tuple<uint32_t, uint32_t, int>> v;
    for (int i = 0; i < s.count; ++i) v.emplace_back(s.seg[i].start, s.seg[i].end, s.seg[i].free_list);
    return v;
}
// The second cluster stores a size, hence the subtraction; top must lie above 0x100000.
mem_layout two_clusters(uint64_t top) {
    mem_layout ml{};
    ml.clusters[0] = {0, 0x9f000};
    ml.clusters[1] = {0x100000, top - 0x100000};
    ml.count = 2;
    ml.avail_end = top;
    return ml;
}
}  // namespace

TEST(mem_layout, segments_skip_the_kernel_and_split_at_16mb) {
    using segs = std::vector<std::tuple<uint32_t, uint32_t, int>>;
    // Reused across builds: the expected lists hold just the latest segments, so a build has to
    // start afresh.
    mem_segments s;
    // 16 MB exactly: everything on the default list.
    mem_segments_build(two_clusters(0x1000000), 0x2000, 0x500000, s);
    EXPECT_EQ(segments_of(s), (segs{{2, 0x9f, 0}, {0x500, 0x1000, 0}}));
    // 128 MB: the part below 16 MB on list 1, the rest on list 0.
    mem_segments_build(two_clusters(0x8000000), 0x2000, 0x4ff800, s);
    EXPECT_EQ(segments_of(s), (segs{{2, 0x9f, 1}, {0x500, 0x1000, 1}, {0x1000, 0x8000, 0}}));
    // A first cluster that does not start at 0 while containing avail_start.
    mem_layout bad = two_clusters(0x1000000);
    // Still ends at 0x9f000 and contains 0x2000, so the nonzero start alone triggers the panic.
    bad.clusters[0] = {0x1000, 0x9e000};
    EXPECT_EQ(hosted::expect_panic([&] { mem_segments_build(bad, 0x2000, 0x500000, s); }),
              "init386: memory doesn't start at 0");
}

TEST(mem_layout, message_buffer_comes_from_the_top) {
    using segs = std::vector<std::tuple<uint32_t, uint32_t, int>>;
    mem_segments s;
    mem_segments_build(two_clusters(0x8000000), 0x2000, 0x500000, s);
    uint64_t end = 0x8000000;
    uint32_t pa = 0;
    hosted::console_clear();
    // On entry end must equal the end of a segment; the call lowers it and shortens that segment.
    // Here two pages go, moving the last page bound from 0x8000 to 0x7ffe.
    EXPECT_EQ(mem_msgbuf_carve(s, end, &pa), 8192u);
    EXPECT_EQ(pa, 0x8000000u - 8192);
    EXPECT_EQ(end, 0x8000000u - 8192);
    EXPECT_EQ(std::get<1>(segments_of(s).back()), 0x7ffeu);
    EXPECT_EQ(hosted::console_text(), "");

    // A highest segment of one page: a 4096-byte buffer, the segment gone, the next highest
    // segment's end is the new avail_end.
    mem_layout ml = two_clusters(0x1000000);
    // Lies beyond a gap, so once this page is used up the end drops from 0x2001000 to 0x1000000,
    // not merely by 4096.
    ml.clusters[2] = {0x2000000, 0x1000};
    ml.count = 3;
    ml.avail_end = 0x2001000;
    mem_segments_build(ml, 0x2000, 0x500000, s);
    end = ml.avail_end;
    EXPECT_EQ(mem_msgbuf_carve(s, end, &pa), 4096u);
    EXPECT_EQ(pa, 0x2000000u);
    EXPECT_EQ(end, 0x1000000u);
    EXPECT_EQ(segments_of(s), (segs{{2, 0x9f, 1}, {0x500, 0x1000, 1}}));
    EXPECT_EQ(hosted::console_text(), "WARNING: 8192 bytes not available for msgbuf in last cluster (4096 used)\n");

    // No remaining segment ends here, the highest one stopping at 0x1000000, so the search fails.
    end = 0x3000000;
    EXPECT_EQ(hosted::expect_panic([&] { mem_msgbuf_carve(s, end, &pa); }), "init386: can't find end of memory");
}
