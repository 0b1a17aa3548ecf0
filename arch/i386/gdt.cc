// The dynamic global descriptor table; see gdt.h.
#include "arch/i386/gdt.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"

int gdt_size;
int gdt_count;
int gdt_next;
int gdt_free;
segment_descriptor* gdt_dynamic;

namespace {

constexpr int SLOTS_PER_PAGE = PAGE_SIZE / 8;

bool slot_is_free(int slot) { return (gdt_dynamic[slot].b[5] & 0x1f) == 0; }
void slot_clear(int slot) { gdt_dynamic[slot].b[5] = 0; }
int slot_link(int slot) { return gdt_dynamic[slot].b[2] | gdt_dynamic[slot].b[3] << 8; }
void slot_set_link(int slot, int next) {
    gdt_dynamic[slot].b[2] = static_cast<uint8_t>(next);
    gdt_dynamic[slot].b[3] = static_cast<uint8_t>(next >> 8);
}
uint32_t slot_va(int slot) { return reinterpret_cast<uint32_t>(&gdt_dynamic[slot]); }

struct compact_state {
    int cursor;
};

void compact_one(int* sel, int which, void* arg) {
    auto* st = static_cast<compact_state*>(arg);
    int slot = (*sel >> 3) & 0x1fff;
    // A selector whose descriptor is already free belongs to a holder in the middle of
    // giving its slot back: there is nothing to move.
    if (*sel == 0 || slot < gdt_count || slot_is_free(slot)) return;
    while (!slot_is_free(st->cursor)) {
        if (++st->cursor >= gdt_count) panic("gdt_compact botch %d", which);
    }
    gdt_dynamic[st->cursor] = gdt_dynamic[slot];
    slot_clear(slot);
    *sel = st->cursor << 3;
}

}  // namespace

// Runs once, from process 0's TSS set-up; may not fail.
void gdt_init() {
    gdt_size = MINGDTSIZ;
    gdt_count = NGDT;
    gdt_next = NGDT;
    gdt_free = GNULL_SEL;
    uint32_t va = gdt_md_reserve();
    if (!gdt_md_back_page(va, false)) panic("gdt_init: no pages");
    gdt_dynamic = reinterpret_cast<segment_descriptor*>(va);
    memcpy(gdt_dynamic, gdt, NGDT * sizeof(segment_descriptor));
    gdt = gdt_dynamic;
    gdt_md_load(va, 0xffff);
}

// May sleep (lock, page allocation).
int gdt_get_slot() {
    gdt_md_lock();
    int slot;
    if (gdt_free != GNULL_SEL) {
        slot = gdt_free;
        gdt_free = slot_link(slot);
    } else {
        if (gdt_next != gdt_count) panic("gdt_get_slot botch 1");
        if (gdt_next >= gdt_size) {
            if (gdt_size >= MAXGDTSIZ) panic("gdt_get_slot botch 2");
            gdt_grow();
        }
        slot = gdt_next++;
    }
    ++gdt_count;
    gdt_md_unlock();
    return slot;
}

// Called with the lock held; sleeps for memory when none is free.
void gdt_grow() {
    int old = gdt_size;
    gdt_size *= 2;
    for (int s = old; s < gdt_size; s += SLOTS_PER_PAGE) gdt_md_back_page(slot_va(s), true);
}

// Called with the lock held, after compaction: the upper half holds no descriptor.
void gdt_shrink() {
    int old = gdt_size;
    gdt_size /= 2;
    for (int s = gdt_size; s < old; s += SLOTS_PER_PAGE) gdt_md_release_page(slot_va(s));
}

void gdt_put_slot(int slot) {
    gdt_md_lock();
    --gdt_count;
    slot_clear(slot);
    if (gdt_size > MINGDTSIZ && gdt_count <= gdt_size / 4) {
        gdt_compact();
        gdt_shrink();
    } else {
        slot_set_link(slot, gdt_free);
        gdt_free = slot;
    }
    gdt_md_unlock();
}

// The holder gives up its selector before the slot goes back: the release may compact,
// and compaction walks every process, the reaped one included (it stays on the zombie list
// until it is waited for).
void gdt_release_selector(int* sel) {
    int slot = (*sel >> 3) & 0x1fff;
    *sel = 0;
    gdt_put_slot(slot);
}

// Moves every descriptor at or above gdt_count into a free slot below it. Processes that
// exited but are not yet reaped still hold their TSS slots and are moved too; otherwise
// the check that the upper part is empty would fail.
void gdt_compact() {
    compact_state st{NGDT};
    gdt_md_for_each_selector(compact_one, &st);
    for (int s = st.cursor; s < gdt_count; ++s)
        if (slot_is_free(s)) panic("gdt_compact botch 3");
    for (int s = gdt_count; s < gdt_size; ++s)
        if (!slot_is_free(s)) panic("gdt_compact botch 4");
    gdt_next = gdt_count;
    gdt_free = GNULL_SEL;
}

bool gdt_check() {
    int used = 0;
    for (int s = NGDT; s < gdt_next; ++s) used += !slot_is_free(s);
    for (int s = gdt_next; s < gdt_size; ++s)
        if (!slot_is_free(s)) return false;
    int listed = 0;
    for (int s = gdt_free; s != GNULL_SEL; s = slot_link(s)) {
        if (s < NGDT || s >= gdt_next || !slot_is_free(s) || ++listed > gdt_size) return false;
    }
    return NGDT + used == gdt_count && used + listed == gdt_next - NGDT;
}
