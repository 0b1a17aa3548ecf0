#include "tests/host/support/hosted.h"

#include "arch/i386/gdt.h"
#include "arch/i386/segments.h"
#include "core/lib/libkern.h"

// The fixture's stand-ins for the VM and process layers.
namespace {
alignas(4096) segment_descriptor reservation[MAXGDTSIZ];
segment_descriptor boot_gdt[NGDT];
std::set<uint32_t> backed;                 // page addresses with a page behind them
int fail_backing;                          // refuse this many non-waiting backings
uint32_t loaded_base, loaded_limit;
struct holder { int tss_sel = 0; int ldt_sel = 0; bool walked = true; };
std::vector<holder> holders;
}  // namespace

segment_descriptor* gdt = boot_gdt;

uint32_t gdt_md_reserve() { return reinterpret_cast<uint32_t>(reservation); }
bool gdt_md_back_page(uint32_t va, bool wait) {
    if (!wait && fail_backing > 0) {
        --fail_backing;
        return false;
    }
    EXPECT_EQ(backed.count(va), 0u) << "page backed twice";
    memset(reinterpret_cast<void*>(va), 0, 4096);
    backed.insert(va);
    return true;
}
void gdt_md_release_page(uint32_t va) {
    EXPECT_EQ(backed.erase(va), 1u) << "releasing an unbacked page";
    memset(reinterpret_cast<void*>(va), 0xa5, 4096);   // what a reused page would hold
}
void gdt_md_load(uint32_t base, uint32_t limit) {
    loaded_base = base;
    loaded_limit = limit;
}
void gdt_md_lock() {}
void gdt_md_unlock() {}
void gdt_md_for_each_selector(void (*fn)(int*, int, void*), void* arg) {
    for (holder& h : holders) {
        if (!h.walked) continue;
        fn(&h.tss_sel, 1, arg);
        if (h.ldt_sel) fn(&h.ldt_sel, 2, arg);
    }
}

namespace {

void fresh_table() {
    memset(reservation, 0xa5, sizeof reservation);
    backed.clear();
    holders.clear();
    fail_backing = 0;
    for (int i = 1; i < NGDT; ++i) boot_gdt[i].b[5] = static_cast<uint8_t>(0x80 | 0x13), boot_gdt[i].b[0] = static_cast<uint8_t>(i);
    gdt = boot_gdt;
    gdt_init();
}

// What gdt_tss_alloc does, with a recognisable base: the holder's number.
int alloc_tss(int tag) {
    int slot = gdt_get_slot();
    i386_set_segment(&gdt_dynamic[slot], static_cast<uint32_t>(tag), 795, SDT_SYS386TSS, 0, 0, 0);
    holders.push_back({slot << 3});
    return slot;
}

void release(size_t h) {
    int sel = holders[h].tss_sel;
    holders[h].walked = false;             // reaped: no longer holds the slot
    holders[h].tss_sel = 0;
    gdt_put_slot(sel >> 3);
}

// What the reaper does: the process gives its slot back while it is still on the zombie
// list (the walk still sees it); it leaves the list only when it is waited for.
void reap(size_t h) {
    gdt_release_selector(&holders[h].tss_sel);
    holders[h].walked = false;
}

}  // namespace

void i386_set_segment(segment_descriptor* sd, uint32_t base, uint32_t limit, int type, int dpl,
                      int def32, int gran) {
    memset(sd, 0, sizeof *sd);
    sd->b[0] = static_cast<uint8_t>(limit);
    sd->b[1] = static_cast<uint8_t>(limit >> 8);
    sd->b[2] = static_cast<uint8_t>(base);
    sd->b[3] = static_cast<uint8_t>(base >> 8);
    sd->b[4] = static_cast<uint8_t>(base >> 16);
    sd->b[5] = static_cast<uint8_t>(type | dpl << 5 | 0x80);
    sd->b[6] = static_cast<uint8_t>((limit >> 16) | (def32 ? 0x40 : 0) | (gran ? 0x80 : 0));
    sd->b[7] = static_cast<uint8_t>(base >> 24);
}

TEST(gdt, init_copies_the_static_slots_and_loads_the_whole_reservation) {
    fresh_table();
    EXPECT_EQ(gdt_size, MINGDTSIZ);
    EXPECT_EQ(gdt_count, NGDT);
    EXPECT_EQ(gdt_next, NGDT);
    EXPECT_EQ(gdt_free, 0);
    EXPECT_EQ(gdt, reservation);
    EXPECT_EQ(memcmp(reservation, boot_gdt, sizeof boot_gdt), 0);
    EXPECT_EQ(loaded_base, reinterpret_cast<uint32_t>(reservation));
    EXPECT_EQ(loaded_limit, 0xffffu);
    EXPECT_EQ(backed.size(), 1u);
    EXPECT_TRUE(gdt_check());

    fail_backing = 1;
    EXPECT_EQ(hosted::expect_panic([] { gdt_init(); }), "gdt_init: no pages");
}

TEST(gdt, freed_slots_are_reused_first_and_the_513th_slot_doubles_the_table) {
    fresh_table();
    int a = alloc_tss(1), b = alloc_tss(2);
    EXPECT_EQ(a, 18);
    EXPECT_EQ(b, 19);
    release(0);
    EXPECT_EQ(gdt_free, 18);
    EXPECT_EQ(alloc_tss(3), 18);           // before gdt_next moves on
    EXPECT_EQ(gdt_next, 20);
    EXPECT_TRUE(gdt_check());

    while (gdt_next < MINGDTSIZ) alloc_tss(4);
    EXPECT_EQ(gdt_size, MINGDTSIZ);
    EXPECT_EQ(backed.size(), 1u);
    EXPECT_EQ(alloc_tss(5), 512);
    EXPECT_EQ(gdt_size, 1024);
    EXPECT_EQ(backed.size(), 2u);
    EXPECT_EQ(gdt_count, 513);
    EXPECT_TRUE(gdt_check());
}

TEST(gdt, release_to_a_quarter_compacts_and_halves_but_never_below_one_page) {
    fresh_table();
    for (int i = 0; i < 600; ++i) alloc_tss(1000 + i);     // slots 18..617
    ASSERT_EQ(gdt_size, 1024);
    // Release the low ones, keeping every tenth and the high ones, until a quarter is left.
    for (size_t h = 0; h < holders.size() && gdt_count > 260; ++h)
        if (h % 10 != 0) release(h);
    EXPECT_EQ(gdt_size, 1024);
    size_t h = 0;
    while (gdt_size == 1024) {
        while (!holders[h].walked || h % 10 == 0) ++h;
        release(h);
    }
    EXPECT_EQ(gdt_size, MINGDTSIZ);
    EXPECT_EQ(backed.size(), 1u);
    EXPECT_EQ(gdt_next, gdt_count);
    EXPECT_EQ(gdt_free, 0);
    EXPECT_TRUE(gdt_check());
    // Every remaining holder's selector moved with its descriptor, below gdt_count.
    for (size_t i = 0; i < holders.size(); ++i) {
        if (!holders[i].walked) continue;
        int slot = holders[i].tss_sel >> 3;
        EXPECT_LT(slot, gdt_count);
        EXPECT_EQ(segment_base(gdt_dynamic[slot]), 1000 + i);
        EXPECT_EQ(segment_type(gdt_dynamic[slot]), SDT_SYS386TSS);
    }
    // A one-page table never shrinks.
    h = 0;
    while (gdt_count > NGDT + 1) {
        while (!holders[h].walked) ++h;
        release(h);
    }
    EXPECT_EQ(gdt_size, MINGDTSIZ);
    EXPECT_TRUE(gdt_check());
}

TEST(gdt, compaction_panics_when_a_slot_holder_is_not_accounted_for) {
    fresh_table();
    for (int i = 0; i < 600; ++i) alloc_tss(i);
    // A holder above the final count that the walk does not see (an unreaped process, if
    // the walk left zombies out): its descriptor stays in the upper half and the slot it
    // should have filled stays empty.
    holders[590].walked = false;
    std::string msg = hosted::expect_panic([] {
        size_t h = 0;
        while (gdt_size == 1024) {
            while (h == 590 || !holders[h].walked) ++h;
            release(h);
        }
    });
    EXPECT_EQ(msg, "gdt_compact botch 3");
}

// The reaped process is still walked when its slot goes back; a release that compacts must
// neither count it as a slot holder nor move its freed descriptor.
TEST(gdt, reaping_in_creation_or_reverse_order_compacts_and_halves) {
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "newest first" : "oldest first");
        fresh_table();
        for (int i = 0; i < 600; ++i) alloc_tss(1000 + i);
        ASSERT_EQ(gdt_size, 1024);
        for (size_t n = 0; n < holders.size() && gdt_size == 1024; ++n)
            reap(reverse ? holders.size() - 1 - n : n);
        EXPECT_EQ(gdt_size, MINGDTSIZ);
        EXPECT_TRUE(gdt_check());
        for (size_t i = 0; i < holders.size(); ++i) {
            if (!holders[i].walked) {
                EXPECT_EQ(holders[i].tss_sel, 0);
                continue;
            }
            int slot = holders[i].tss_sel >> 3;
            EXPECT_LT(slot, gdt_count);
            EXPECT_EQ(segment_base(gdt_dynamic[slot]), 1000 + i);
        }
    }
}

// A holder whose selector still names a slot already freed (released, not yet cleared) is
// skipped by compaction: the free descriptor stays where it is.
TEST(gdt, compaction_skips_a_selector_whose_slot_is_already_free) {
    fresh_table();
    for (int i = 0; i < 600; ++i) alloc_tss(1000 + i);
    size_t h = 0;
    while (gdt_count > 257) release(h++);
    // The last holder gives its slot back but still holds the selector when compaction runs.
    int last = holders.back().tss_sel;
    gdt_put_slot(last >> 3);
    EXPECT_EQ(gdt_size, MINGDTSIZ);
    EXPECT_EQ(holders.back().tss_sel, last);
    EXPECT_TRUE(gdt_check());
}
