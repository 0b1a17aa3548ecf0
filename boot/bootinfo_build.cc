// Boot-information records built by the stand-in loader.
#include "boot/bootinfo_build.h"

#include "arch/i386/bootinfo.h"

namespace {
// The volatile stores keep the compiler from turning this loop into a call to memset.
void zero(void* p, uint32_t n) {
    auto* b = static_cast<volatile uint8_t*>(p);
    while (n--) *b++ = 0;
}
}  // namespace

void* bootinfo_add(bootinfo_builder& b, uint32_t type, uint32_t len) {
    // Rounding to a multiple of 4 (13 becomes 16) keeps each later record word-aligned, since the
    // space itself starts aligned. The header carries the rounded length.
    len = (len + 3) & ~3u;
    // b.used never exceeds BI_RECORD_SPACE, so the subtraction cannot wrap. A refused record
    // leaves the builder unchanged.
    if (b.list.count == BI_MAX_RECORDS || len > BI_RECORD_SPACE - b.used) return nullptr;
    void* rec = b.space + b.used;
    zero(rec, len);
    auto* h = static_cast<btinfo_common*>(rec);
    h->len = len;
    h->type = type;
    b.list.ptr[b.list.count++] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rec));
    b.used += len;
    return rec;
}

uint32_t bootinfo_build(bootinfo_builder& b, const multiboot_info& mbi) {
    b.list.count = 0;
    b.used = 0;
    auto* cons = static_cast<btinfo_console*>(bootinfo_add(b, BTINFO_CONSOLE, sizeof(btinfo_console)));
    // The record comes back zeroed, so only the two letters need storing.
    cons->devname[0] = 'p';
    cons->devname[1] = 'c';
    if (!(mbi.flags & MBI_MMAP)) return 0;

    // Count the entries, then size the record to what fits.
    uint32_t total = 0;
    // Each step is the entry's size plus 4 for the size word. With 48 bytes of 20-byte entries,
    // off goes 0, 24, 48 and total ends at 2.
    for (uint32_t off = 0; off + 4 <= mbi.mmap_length;) {
        auto* e = reinterpret_cast<const multiboot_mmap_entry*>(static_cast<uintptr_t>(mbi.mmap_addr + off));
        ++total;
        off += e->size + 4;
    }
    uint32_t room = (BI_RECORD_SPACE - b.used - offsetof(btinfo_memmap, entry)) / sizeof(bi_memmap_entry);
    uint32_t n = total < room ? total : room;
    auto* mm = static_cast<btinfo_memmap*>(
        bootinfo_add(b, BTINFO_MEMMAP, offsetof(btinfo_memmap, entry) + n * sizeof(bi_memmap_entry)));
    // With no record at all, every entry counts as dropped.
    if (mm == nullptr) return total;
    mm->num = n;
    uint32_t off = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // The walk repeats the counting loop's steps, and n is at most total, so it stays on
        // entries already counted.
        auto* e = reinterpret_cast<const multiboot_mmap_entry*>(static_cast<uintptr_t>(mbi.mmap_addr + off));
        mm->entry[i].addr = e->addr;
        mm->entry[i].size = e->len;
        mm->entry[i].type = e->type;
        off += e->size + 4;
    }
    return total - n;
}

int parse_boot_flags(const char* s, const char** bad) {
    int flags = 0;
    while (s && *s) {
        while (*s == ' ' || *s == '\t') ++s;
        if (*s == 0) break;
        const char* word = s;
        // A lone "-" has to be refused here, because the letter loop below would find nothing
        // wrong with it. s[1] is read only after a '-', so never past the terminator.
        bool ok = *s == '-' && s[1] != 0 && s[1] != ' ' && s[1] != '\t';
        int f = 0;
        for (++s; *s && *s != ' ' && *s != '\t'; ++s) {
            if (*s == 'a') f |= 1;
            else if (*s == 's') f |= 2;
            else ok = false;
        }
        if (!ok) {
            // This points into the caller's string. The word ends at the next blank or at the
            // terminator, not with a NUL of its own.
            if (bad) *bad = word;
            return -1;
        }
        flags |= f;
    }
    // A null, empty or blank string gives 0. "-as" and "-a -s" both give 3.
    return flags;
}
