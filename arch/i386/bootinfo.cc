// Lookup of the boot loader's records in the copy the entry code kept.
#include "arch/i386/bootinfo.h"

void* bootinfo_lookup_in(const uint8_t* area, uint32_t type) {
    uint32_t count = *reinterpret_cast<const uint32_t*>(area);
    uint32_t off = 4;
    for (uint32_t i = 0; i < count; ++i) {
        // The entry code only keeps records that fit; never read past the area anyway.
        if (off + sizeof(btinfo_common) > BOOTINFO_AREA_SIZE) return nullptr;
        auto* rec = reinterpret_cast<const btinfo_common*>(area + off);
        if (rec->type == type) return const_cast<btinfo_common*>(rec);
        if (rec->len == 0) return nullptr;
        off += rec->len;
    }
    return nullptr;
}

void* bootinfo_lookup(uint32_t type) { return bootinfo_lookup_in(bootinfo_area, type); }

alignas(4) uint8_t bootinfo_area[BOOTINFO_AREA_SIZE];

// Called by the entry code with paging off and physical addresses: it must touch nothing but
// its arguments (no globals, no calls), so the loops stay loops.
[[gnu::optimize("no-tree-loop-distribute-patterns")]]
void bootinfo_copy(uint8_t* area, const uint32_t* list) {
    uint32_t n = list[0];
    auto* count = reinterpret_cast<uint32_t*>(area);
    *count = n;
    uint32_t off = 4;
    for (uint32_t i = 0; i < n; ++i) {
        auto* rec = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(list[1 + i]));
        uint32_t len = *reinterpret_cast<const uint32_t*>(rec);
        if (len > BOOTINFO_AREA_SIZE - off) {
            *count -= n - i;               // this record and the rest are dropped
            return;
        }
        for (uint32_t j = 0; j < len; ++j) area[off + j] = rec[j];
        off += len;
    }
}
