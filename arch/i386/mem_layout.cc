// Physical memory layout at start-up; see mem_layout.h.
#include "arch/i386/mem_layout.h"

#include "arch/i386/bootinfo.h"
#include "arch/i386/machdep.h"
#include "core/format_bytes.h"
#include "core/kprintf.h"
#include "core/param.h"

namespace {
constexpr uint64_t HOLE_START = 0xa0000, HOLE_END = 0x100000;
constexpr uint64_t page_up(uint64_t v) { return (v + PAGE_MASK) & ~static_cast<uint64_t>(PAGE_MASK); }
constexpr uint64_t page_down(uint64_t v) { return v & ~static_cast<uint64_t>(PAGE_MASK); }
}  // namespace

void init386_add_mem_cluster(mem_layout& ml, uint64_t start, uint64_t end, uint32_t type) {
    if (end > FOUR_GB) {
        printf("WARNING: skipping large memory map entry: 0x%qx/0x%qx/0x%x\n", start, end - start,
               type);
        return;
    }
    if (end == FOUR_GB) end = 0xfffff000ull;
    if (end <= start) return;
    uint64_t first = page_up(start), last = page_down(end);
    for (int i = 0; i < ml.count; ++i)
        if (ml.clusters[i].start == first && ml.clusters[i].size == last - first) return;
    if (ml.reserve != nullptr && !ml.reserve(start, end)) {
        printf("WARNING: CAN'T ALLOCATE MEMORY SEGMENT (0x%qx/0x%qx/0x%x) FROM IOMEM EXTENT MAP!\n",
               start, end - start, type);
        return;
    }
    if (type != BIM_MEMORY) return;
    if (ml.count == MEM_CLUSTER_MAX) {
        // The table is full: the range stays reserved, but its pages are not used.
        printf("WARNING: too many memory segments; ignoring 0x%qx/0x%qx\n", start, end - start);
        return;
    }
    if (first >= last) return;
    ml.clusters[ml.count++] = {first, last - first};
    if (last > ml.avail_end) ml.avail_end = last;
    ml.physmem += static_cast<uint32_t>((last - first) >> PAGE_SHIFT);
}

void mem_layout_from_map(mem_layout& ml, const btinfo_memmap* map) {
    if (map == nullptr) return;
    for (uint32_t i = 0; i < map->num; ++i) {
        const bi_memmap_entry& e = map->entry[i];
        uint64_t addr = e.addr, size = e.size;
        uint32_t type = e.type;
        if (type != BIM_MEMORY && type != BIM_ACPI && type != BIM_NVS) continue;
        uint64_t start = addr, end = addr + size;
        if (start < HOLE_END && end > HOLE_START) {
            printf("WARNING: memory map entry overlaps with ``Compatibility Holes'': 0x%qx/0x%qx/0x%x\n",
                   start, size, type);
            init386_add_mem_cluster(ml, start, HOLE_START, type);
            init386_add_mem_cluster(ml, HOLE_END, end, type);
        } else {
            init386_add_mem_cluster(ml, start, end, type);
        }
    }
}

void mem_layout_from_bios(mem_layout& ml, uint32_t base_kb, uint32_t extended_kb) {
    uint64_t base = static_cast<uint64_t>(base_kb) * 1024;
    if (ml.reserve != nullptr && !ml.reserve(0, base))
        printf("WARNING: CAN'T ALLOCATE BASE MEMORY FROM IOMEM EXTENT MAP!\n");
    ml.clusters[0] = {0, page_down(base)};
    uint64_t ext = static_cast<uint64_t>(extended_kb) * 1024;
    if (ml.reserve != nullptr && !ml.reserve(HOLE_END, HOLE_END + ext))
        printf("WARNING: CAN'T ALLOCATE EXTENDED MEMORY FROM IOMEM EXTENT MAP!\n");
    // Some chipsets remap the memory under the 15-16 MB hole: it is not usable.
    if (extended_kb > 15360 && extended_kb < 16384) {
        char buf[9];
        format_bytes(buf, sizeof buf, static_cast<uint64_t>(extended_kb - 15360) * 1024);
        printf("Warning: ignoring %s of remapped memory\n", buf);
        extended_kb = 15360;
        ext = static_cast<uint64_t>(extended_kb) * 1024;
    }
    ml.clusters[1] = {HOLE_END, page_down(ext)};
    ml.count = 2;
    ml.avail_end = HOLE_END + ext;
    ml.physmem = static_cast<uint32_t>((ml.clusters[0].size + ml.clusters[1].size) >> PAGE_SHIFT);
}

namespace {
void add_segment(mem_segments& out, uint64_t start, uint64_t end, bool use_list1) {
    // Pieces on both sides of 16 MB go to their own free lists.
    if (use_list1 && start < ISA_DMA_LIMIT && end > ISA_DMA_LIMIT) {
        add_segment(out, start, ISA_DMA_LIMIT, use_list1);
        add_segment(out, ISA_DMA_LIMIT, end, use_list1);
        return;
    }
    if (start >= end) return;
    if (out.count == MEM_SEGMENT_MAX) panic("init386: too many physical segments");
    int list = use_list1 && end <= ISA_DMA_LIMIT ? 1 : 0;
    out.seg[out.count++] = {static_cast<uint32_t>(start >> PAGE_SHIFT),
                            static_cast<uint32_t>(end >> PAGE_SHIFT), list};
}
}  // namespace

void mem_segments_build(const mem_layout& ml, uint32_t avail_start, uint32_t first_avail,
                        mem_segments& out) {
    out.count = 0;
    bool use_list1 = ml.avail_end > ISA_DMA_LIMIT;
    uint64_t first = page_up(first_avail);
    for (int i = 0; i < ml.count; ++i) {
        uint64_t start = ml.clusters[i].start, end = start + ml.clusters[i].size;
        if (end <= avail_start) continue;
        if (start <= avail_start) {
            if (start != 0) panic("init386: memory doesn't start at 0");
            start = avail_start;
            if (start >= end) continue;
        }
        if (start <= HOLE_END && first <= end) {
            add_segment(out, start, HOLE_END < end ? HOLE_END : end, use_list1);
            add_segment(out, first, end, use_list1);
        } else {
            add_segment(out, start, end, use_list1);
        }
    }
}

uint32_t mem_msgbuf_carve(mem_segments& segs, uint64_t& avail_end, uint32_t* pa) {
    uint32_t end_page = static_cast<uint32_t>(avail_end >> PAGE_SHIFT);
    int i = 0;
    while (i < segs.count && segs.seg[i].end != end_page) ++i;
    if (i == segs.count) panic("init386: can't find end of memory");
    mem_segment& s = segs.seg[i];
    uint32_t want = MSGBUF_SIZE >> PAGE_SHIFT;
    uint32_t take = s.end - s.start < want ? s.end - s.start : want;
    s.end -= take;
    *pa = s.end << PAGE_SHIFT;
    if (s.start == s.end) {
        for (int j = i; j + 1 < segs.count; ++j) segs.seg[j] = segs.seg[j + 1];
        --segs.count;
    }
    uint32_t high = 0;
    for (int j = 0; j < segs.count; ++j)
        if (segs.seg[j].end > high) high = segs.seg[j].end;
    avail_end = static_cast<uint64_t>(high) << PAGE_SHIFT;
    uint32_t bytes = take << PAGE_SHIFT;
    if (bytes < MSGBUF_SIZE)
        printf("WARNING: %ld bytes not available for msgbuf in last cluster (%ld used)\n",
               static_cast<long>(MSGBUF_SIZE), static_cast<long>(bytes));
    return bytes;
}
