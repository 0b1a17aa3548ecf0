// Pools and pool caches.
//
// Rules:
// - No lock of its own: callers raise the level around every call on a pool used at interrupt
//   time. Internally "phpool" is used at IPL_CLOCK, "pcgpool" at IPL_VM; idle times are read
//   at IPL_CLOCK; the reclaim rotation, pool_drain and the wakeups of pool_page_free run at
//   IPL_VM.
// - Page list order: new pages at the head, pages that become full or wholly free at the end,
//   a full page that gets one item back at the head. The current page is the first page of
//   the list with a free item, or null.
// - pr_nitems counts free items of all pages; pr_nidle pages with no item handed out.
#include "core/pool.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/sleep.h"
#include "vm/uvm_km.h"

// Hands out fixed-size items cut from pages that a pool_allocator supplies, and keeps constructed
// objects in caches layered on top. pool_get takes an item from pr_curpage, adding a page through
// pool_new_page and pool_add_page when none is free; pool_put_item finds the page header from the
// item's address, puts the item back and may release an idle page. Caches hold their objects in
// groups, and the pool still counts those objects as handed out. Pools that share an allocator are
// linked together, so a shortage in one can reclaim idle pages of another. pool_init must come
// before other calls on a pool.
dlist_head<pool> pool_list;
// The pool the next pool_drain call will work on; null means start again at the head of pool_list.
pool* pool_drain_cursor;
// Whole seconds a page must have been idle before pool_reclaim_idle takes it. The release in
// pool_put_item does not wait for this.
int pool_idle_seconds = 10;
// Static storage starts out zero, and pool_init reads a pr_size of 0 here as the sign that phpool
// and pcgpool still have to be set up.
pool phpool;
pool pcgpool;

namespace {
constexpr uint32_t unlimited = 0xffffffffu;
constexpr uint32_t ph_onpage_size = sizeof(pool_page_header);

// Each constant names the link member one kind of list runs through. A pool has two, so it can be
// on pool_list and on its allocator's list at once.
constexpr auto page_link = &pool_page_header::ph_pagelist;
constexpr auto pool_link = &pool::pr_poollist;
constexpr auto alloc_link = &pool::pr_alloc_list;
constexpr auto cache_link = &pool_cache::pc_poollist;
constexpr auto group_link = &pool_cache_group::pcg_list;

void pages_insert_head(pool* pp, pool_page_header* ph) { dlist_insert_head<pool_page_header, page_link>(pp->pr_pagelist, ph); }
void pages_insert_tail(pool* pp, pool_page_header* ph) { dlist_insert_tail<pool_page_header, page_link>(pp->pr_pagelist, ph); }
void pages_remove(pool* pp, pool_page_header* ph) { dlist_remove<pool_page_header, page_link>(pp->pr_pagelist, ph); }

// Free items: taken from the head; a returned item goes to the head, a new page's items are
// appended in address order.
inline pool_item* items_take_first(pool_page_header* ph) {
    pool_item* pi = ph->ph_itemlist.first;
    if (pi == nullptr) return nullptr;
    // A free item's links live in the item's own memory. Taking it relinks only the head and the
    // new first item, so the item leaves with stale link words in it.
    ph->ph_itemlist.first = pi->pi_list.next;
    if (pi->pi_list.next) pi->pi_list.next->pi_list.prev = nullptr; else ph->ph_itemlist.last = nullptr;
    return pi;
}
inline void items_insert_head(pool_page_header* ph, pool_item* pi) {
    dlist_insert_head<pool_item, &pool_item::pi_list>(ph->ph_itemlist, pi);
}
inline void items_insert_tail(pool_page_header* ph, pool_item* pi) {
    dlist_insert_tail<pool_item, &pool_item::pi_list>(ph->ph_itemlist, pi);
}

// The page number picks the chain. The mask works as a modulus only while PHPOOL_HASH_SIZE is a
// power of two.
inline pool_page_hash& hash_bucket(pool* pp, const char* page) {
    return pp->pr_hashtab[(reinterpret_cast<uintptr_t>(page) >> pp->pr_alloc->pa_pageshift) &
                           (PHPOOL_HASH_SIZE - 1)];
}

void hash_insert(pool* pp, pool_page_header* ph) { hash_bucket(pp, ph->ph_page).insert_head(ph); }
void hash_remove(pool_page_header* ph) { pool_page_hash::remove(ph); }

// Masking the item's address gives its page, which requires pages aligned to their own size: with
// 4096-byte pages, 0xc0123a40 belongs to page 0xc0123000. An on-page header is then at a fixed
// offset; an off-page one is looked up in the pool's hash table, and null means that this pool
// does not own the page.
inline pool_page_header* page_header_of(pool* pp, void* v) {
    char* page = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(v) & pp->pr_alloc->pa_pagemask);
    if (pp->pr_roflags & PR_PHINPAGE) return reinterpret_cast<pool_page_header*>(page + pp->pr_phoffset);
    for (pool_page_header* ph = hash_bucket(pp, page).first; ph; ph = ph->ph_hashlist.next)
        if (ph->ph_page == page) return ph;
    return nullptr;
}

pool_page_header* first_page_with_item(pool* pp) {
    for (pool_page_header* ph = pp->pr_pagelist.first; ph; ph = ph->ph_pagelist.next)
        if (ph->ph_itemlist.first) return ph;
    return nullptr;
}

// pool_free_page calls this when the page is already gone, so an on-page header must not be
// touched here: the flag test comes first and reads only the pool.
void free_offpage_header(pool* pp, pool_page_header* ph) {
    if (pp->pr_roflags & PR_PHINPAGE) return;
    hash_remove(ph);
    uint32_t s = spl_raise(IPL_CLOCK);
    pool_put(&phpool, ph);
    spl_restore(s);
}

// The level keeps the clock from changing mono_time between the copying of its seconds and its
// microseconds.
timeval read_mono_time() {
    uint32_t s = spl_raise(IPL_CLOCK);
    timeval t = mono_time;
    spl_restore(s);
    return t;
}

// The page goes back before anyone is woken, so that a woken pool_get can find it. All waiting
// pools of the allocator are woken, since the page may serve any of them, and PA_WANT is then
// cleared; a pool that still finds nothing sets it again.
void pool_page_free(pool* pp, void* v) {
    pool_allocator* pa = pp->pr_alloc;
    pa->pa_free(pp, v);
    uint32_t s = spl_raise(IPL_VM);
    if (pa->pa_flags & PA_WANT) {
        for (pool* p = pa->pa_list.first; p; p = p->pr_alloc_list.next) {
            if (p->pr_flags & PR_WANTED) {
                p->pr_flags &= ~PR_WANTED;
                wakeup(p);
            }
        }
        pa->pa_flags &= ~PA_WANT;
    }
    spl_restore(s);
}

// Without PR_WAITOK the drain hook gets one chance to free something, then the allocator is tried
// once more. With PR_WAITOK the loop repeats as long as some other pool gives up a page. Null is
// possible in both cases.
void* pool_page_alloc(pool* pp, int flags) {
    pool_allocator* pa = pp->pr_alloc;
    for (;;) {
        if (void* v = pa->pa_alloc(pp, flags)) return v;
        if (!(flags & PR_WAITOK)) {
            if (pp->pr_drain_hook == nullptr) return nullptr;
            pp->pr_drain_hook(pp->pr_drain_hook_arg, flags);
            return pa->pa_alloc(pp, flags);
        }
        // Take idle pages from the allocator's other pools, starting where the last search
        // stopped, until one gives a page back or every pool has been asked once.
        bool freed = false;
        uint32_t s = spl_raise(IPL_VM);
        pool* start = pa->pa_list.first;
        if (start != nullptr) {
            do {
                // Moving the pool to the tail before asking it makes the list order remember where
                // the search stopped. With pools A, B, C, asking A leaves B, C, A; after three
                // fruitless moves A is first again and the loop ends.
                pool* p = pa->pa_list.first;
                dlist_remove<pool, alloc_link>(pa->pa_list, p);
                dlist_insert_tail<pool, alloc_link>(pa->pa_list, p);
                if (p != pp && pool_reclaim_idle(p)) {
                    freed = true;
                    break;
                }
            } while (pa->pa_list.first != start);
        }
        // PA_WANT lets pool_put_item release a page as soon as it becomes idle, and tells
        // pool_page_free to look for sleepers. The sleeping itself is left to pool_get.
        if (!freed) pa->pa_flags |= PA_WANT;
        spl_restore(s);
        if (!freed) return nullptr;
    }
}

// Both kinds of header are initialized here, since an on-page header is raw page memory and one
// from phpool comes uncleared. The page counts as idle until pool_get takes its first item.
void pool_add_page(pool* pp, char* page, pool_page_header* ph) {
    ph->ph_page = page;
    if (!(pp->pr_roflags & PR_PHINPAGE)) hash_insert(pp, ph);
    pages_insert_head(pp, ph);
    ph->ph_itemlist.first = ph->ph_itemlist.last = nullptr;
    ph->ph_nmissing = 0;
    // A zero stamp makes a page that has never been used look idle since time zero, so reclaiming
    // need not wait for it to age from now.
    ph->ph_time = timeval{};
    pp->pr_nidle++;

    // Successive pages start their items at different offsets, stepping by pr_align and wrapping
    // after pr_maxcolor, so that equal items of different pages do not all fall on the same cache
    // lines. The further shift puts the byte at pr_itemoffset within the first item, not the
    // item's start, on an alignment boundary.
    char* cp = page + pp->pr_curcolor;
    pp->pr_curcolor += pp->pr_align;
    if (pp->pr_curcolor > pp->pr_maxcolor) pp->pr_curcolor = 0;
    if (pp->pr_itemoffset != 0) cp += pp->pr_align - pp->pr_itemoffset;

    for (uint32_t n = pp->pr_itemsperpage; n > 0; --n, cp += pp->pr_size)
        items_insert_tail(ph, reinterpret_cast<pool_item*>(cp));
    pp->pr_nitems += pp->pr_itemsperpage;

    if (pp->pr_curpage == nullptr) pp->pr_curpage = ph;
    pp->pr_npages++;
    if (pp->pr_npages > pp->pr_hiwat) pp->pr_hiwat = pp->pr_npages;
}

// A page and its header, or null (the page is given back when no header can be had).
pool_page_header* pool_new_page(pool* pp, int flags, char** pagep) {
    auto* page = static_cast<char*>(pool_page_alloc(pp, flags));
    if (page == nullptr) return nullptr;
    pool_page_header* ph;
    if (pp->pr_roflags & PR_PHINPAGE) {
        ph = reinterpret_cast<pool_page_header*>(page + pp->pr_phoffset);
    } else {
        // phpool is shared by pools used at different interrupt levels, so it is entered at the
        // highest level any of them needs.
        uint32_t s = spl_raise(IPL_CLOCK);
        ph = static_cast<pool_page_header*>(pool_get(&phpool, flags));
        spl_restore(s);
        if (ph == nullptr) {
            pool_page_free(pp, page);
            return nullptr;
        }
    }
    *pagep = page;
    return ph;
}

// Adds pages until pr_nitems reaches pr_minitems, without sleeping. With 8 items per page, a
// minimum of 10 and 7 free, one page brings the count to 15 and ends the loop.
int pool_refill(pool* pp) {
    while (pp->pr_nitems < pp->pr_minitems) {
        char* page;
        pool_page_header* ph = pool_new_page(pp, PR_NOWAIT, &page);
        if (ph == nullptr) return ENOMEM;
        pool_add_page(pp, page, ph);
        pp->pr_npagealloc++;
    }
    return 0;
}

// Takes an idle page off the pool's lists; the caller returns the page and its header.
void pool_unlink_page(pool* pp, pool_page_header* ph) {
    // Subtracting a full page's worth of items is right only when none is handed out. pr_curpage
    // may still name this page afterwards, so callers recompute or clear it.
    pp->pr_nidle--;
    pp->pr_nitems -= pp->pr_itemsperpage;
    pages_remove(pp, ph);
    pp->pr_npages--;
    pp->pr_npagefree++;
}

void pool_free_page(pool* pp, pool_page_header* ph) {
    // The address is copied out first because an on-page header vanishes together with the page.
    char* page = ph->ph_page;
    pool_page_free(pp, page);
    free_offpage_header(pp, ph);
}

// Destructs every cached object back into the pool; with free_groups the groups go back to
// "pcgpool" too.
void pool_cache_empty_groups(pool_cache* pc, bool free_groups) {
    pool_cache_group* next;
    for (pool_cache_group* pcg = pc->pc_grouplist.first; pcg; pcg = next) {
        // Read before the group can go back to pcgpool, after which its links are no longer ours.
        next = pcg->pcg_list.next;
        while (pcg->pcg_avail > 0) {
            pc->pc_nitems--;
            void* object = pcg->pcg_objects[--pcg->pcg_avail];
            pcg->pcg_objects[pcg->pcg_avail] = nullptr;
            // pc_allocfrom is either null or a group with at least one object; pool_cache_get
            // takes from it without testing, so it must be dropped as the group runs empty.
            if (pcg->pcg_avail == 0 && pc->pc_allocfrom == pcg) pc->pc_allocfrom = nullptr;
            if (pc->pc_dtor) pc->pc_dtor(pc->pc_arg, object);
            pool_put(pc->pc_pool, object);
        }
        if (free_groups) {
            pc->pc_ngroups--;
            dlist_remove<pool_cache_group, group_link>(pc->pc_grouplist, pcg);
            if (pc->pc_freeto == pcg) pc->pc_freeto = nullptr;
            uint32_t s = spl_raise(IPL_VM);
            pool_put(&pcgpool, pcg);
            spl_restore(s);
        }
    }
}

void pool_cache_release(pool_cache* pc) { pool_cache_empty_groups(pc, true); }

// The two allocators differ in the map their pages come from: kmem_map here, kernel_map with
// kernel_object below. PR_WAITOK is passed on as the last argument.
void* pool_page_alloc_kmem(pool*, int flags) {
    return reinterpret_cast<void*>(uvm_km_alloc_poolpage(kmem_map, nullptr, (flags & PR_WAITOK) != 0));
}
void pool_page_free_kmem(pool*, void* v) { uvm_km_free_poolpage(kmem_map, reinterpret_cast<vaddr_t>(v)); }
void* pool_page_alloc_kernel(pool*, int flags) {
    return reinterpret_cast<void*>(uvm_km_alloc_poolpage(kernel_map, kernel_object, (flags & PR_WAITOK) != 0));
}
void pool_page_free_kernel(pool*, void* v) { uvm_km_free_poolpage(kernel_map, reinterpret_cast<vaddr_t>(v)); }
}  // namespace

pool_allocator pool_allocator_kmem = {
    .pa_alloc = pool_page_alloc_kmem, .pa_free = pool_page_free_kmem, .pa_pagesz = 0,
    .pa_list = {}, .pa_flags = 0, .pa_pagemask = 0, .pa_pageshift = 0,
};
pool_allocator pool_allocator_kernel = {
    .pa_alloc = pool_page_alloc_kernel, .pa_free = pool_page_free_kernel, .pa_pagesz = 0,
    .pa_list = {}, .pa_flags = 0, .pa_pagemask = 0, .pa_pageshift = 0,
};

// Computes the page layout and links the pool up, but allocates no page; the first pool_get,
// pool_preload or pool_set_lowat does that. The storage must not be a pool already in use, because
// it is zeroed and linked in anew.
void pool_init(pool* pp, uint32_t size, uint32_t align, uint32_t ioff, uint32_t flags,
               const char* wchan, pool_allocator* palloc) {
    if (palloc == nullptr) palloc = &pool_allocator_kmem;
    // The first pool on an allocator fills in its derived fields. The page size must be a power of
    // two, or neither the mask nor the shift would describe a page.
    if (!(palloc->pa_flags & PA_INITIALIZED)) {
        if (palloc->pa_pagesz == 0) palloc->pa_pagesz = 4096;
        palloc->pa_list = {};
        palloc->pa_pagemask = ~uintptr_t(palloc->pa_pagesz - 1);
        palloc->pa_pageshift = __builtin_ctz(palloc->pa_pagesz);
        palloc->pa_flags |= PA_INITIALIZED;
    }
    if (align == 0) align = 4;
    // A free item has to hold its own list links, so smaller requests are enlarged.
    if (size < sizeof(pool_item)) size = sizeof(pool_item);
    size = round_up(size, 4);

    memset(pp, 0, sizeof *pp);
    pp->pr_size = size;
    pp->pr_align = align;
    pp->pr_itemoffset = ioff % align;
    pp->pr_maxpages = unlimited;
    pp->pr_hardlimit = unlimited;
    pp->pr_roflags = flags;
    pp->pr_wchan = wchan;
    pp->pr_alloc = palloc;

    uint32_t usable;
    // Small items share the page with its header, placed at the very end. From a sixteenth of a
    // page upwards (256 bytes of 4096) the header comes from phpool, since on the page it could
    // cost a whole item. phpool's own items must stay below that bound, or it would need itself to
    // get a header.
    if (size < palloc->pa_pagesz / 16) {
        pp->pr_roflags |= PR_PHINPAGE;
        usable = palloc->pa_pagesz - ph_onpage_size;
        pp->pr_phoffset = usable;
    } else {
        pp->pr_roflags &= ~PR_PHINPAGE;
        usable = palloc->pa_pagesz;
        pp->pr_phoffset = 0;
    }
    // The item offset's shift comes out of the slack before colouring may use it: otherwise
    // the last item of a page with the largest colour would overlap an on-page header.
    uint32_t shift = (align - ioff % align) % align;
    // For size 640, align 32, ioff 4 and 4096-byte pages the shift is 28, 6 items fit in the
    // remaining 4068 bytes, and the 228 left over allow colours up to 224. The worst case ends at
    // 224 + 28 + 3840 = 4092, still inside the page.
    pp->pr_itemsperpage = (usable - shift) / size;
    pp->pr_maxcolor = ((usable - shift - pp->pr_itemsperpage * size) / align) * align;
    pp->pr_curcolor = 0;

    // Whichever pool is initialized first brings up the two internal ones. The nested calls do not
    // recurse further, because phpool's pr_size was set above before this test is reached again.
    if (phpool.pr_size == 0) {
        pool_init(&phpool, sizeof(pool_page_header), 0, 0, 0, "phpool", nullptr);
        pool_init(&pcgpool, sizeof(pool_cache_group), 0, 0, 0, "pcgpool", nullptr);
    }
    dlist_insert_tail<pool, pool_link>(pool_list, pp);
    dlist_insert_tail<pool, alloc_link>(palloc->pa_list, pp);
}

// Leaving the allocator's list first keeps shortage searches and wakeups away from a pool being
// torn down. Every item must have been returned by now: pages are freed without looking at
// ph_nmissing.
void pool_destroy(pool* pp) {
    dlist_remove<pool, alloc_link>(pp->pr_alloc->pa_list, pp);
    while (pp->pr_cachelist.first) pool_cache_destroy(pp->pr_cachelist.first);
    while (pool_page_header* ph = pp->pr_pagelist.first) {
        pool_unlink_page(pp, ph);
        pool_free_page(pp, ph);
    }
    pp->pr_curpage = nullptr;
    dlist_remove<pool, pool_link>(pool_list, pp);
    // Otherwise the next pool_drain would follow a pointer to a dead pool.
    if (pool_drain_cursor == pp) pool_drain_cursor = nullptr;
}

// Each pass of the loop checks the limit and pr_curpage afresh, because a drain hook, a page
// allocation or a sleep may have let others change the pool. The item is returned uncleared.
void* pool_get(pool* pp, int flags) {
    if (flags & PR_WAITOK) assert_may_sleep();
    for (;;) {
        if (pp->pr_nout == pp->pr_hardlimit) [[unlikely]] {
            if (pp->pr_drain_hook) {
                pp->pr_drain_hook(pp->pr_drain_hook_arg, flags);
                if (pp->pr_nout < pp->pr_hardlimit) continue;
            }
            // PR_LIMITFAIL makes the hard limit fail even a caller that may sleep; it does not
            // affect the wait for pages further down.
            if ((flags & PR_WAITOK) && !(flags & PR_LIMITFAIL)) {
                pp->pr_flags |= PR_WANTED;
                (void)timed_sleep(pp, 0, pp->pr_wchan, 0, nullptr);
                continue;
            }
            if (pp->pr_hardlimit_warning &&
                rate_check(&pp->pr_hardlimit_warning_last, &pp->pr_hardlimit_ratecap))
                log(3, "%s\n", pp->pr_hardlimit_warning);
            pp->pr_nfail++;
            return nullptr;
        }

        pool_page_header* ph = pp->pr_curpage;
        if (ph != nullptr) [[likely]] {
            pool_item* pi = items_take_first(ph);
            if (pi == nullptr) panic("pool_get: %s: page empty", pp->pr_wchan);
            pp->pr_nitems--;
            pp->pr_nout++;
            // With 8 items per page, ph_nmissing going from 0 to 1 ends the page's idle state, and
            // going from 7 to 8 empties its free list, which sends it to the tail and moves
            // pr_curpage on.
            if (ph->ph_nmissing == 0) pp->pr_nidle--;
            ph->ph_nmissing++;
            if (ph->ph_itemlist.first == nullptr) {
                if (pp->pr_pagelist.last != ph) {
                    pages_remove(pp, ph);
                    pages_insert_tail(pp, ph);
                }
                pp->pr_curpage = first_page_with_item(pp);
            }
            pp->pr_nget++;
            // A failed refill is ignored: the caller's item is already in hand, and the next
            // pool_get below the minimum tries again.
            if (pp->pr_nitems < pp->pr_minitems) (void)pool_refill(pp);
            return pi;
        }

        char* page;
        if (pool_page_header* nph = pool_new_page(pp, flags, &page)) {
            pool_add_page(pp, page, nph);
            pp->pr_npagealloc++;
            continue;
        }
        // An item may have come back while the page allocation slept or ran a drain hook, so look
        // again before failing or going to sleep.
        if (pp->pr_curpage != nullptr) continue;
        if (!(flags & PR_WAITOK)) {
            pp->pr_nfail++;
            return nullptr;
        }
        pp->pr_flags |= PR_WANTED;
        (void)timed_sleep(pp, 0, pp->pr_wchan, 0, nullptr);
    }
}

// Returns the item to its page, then does one of four things: wakes waiters, handles a page that
// became idle, handles one that was full, or leaves a partly used page where it is.
void pool_put_item(pool* pp, void* v) {
    pool_page_header* ph = page_header_of(pp, v);
    if (ph == nullptr) panic("pool_put: %s: page header missing", pp->pr_wchan);

    items_insert_head(ph, static_cast<pool_item*>(v));
    ph->ph_nmissing--;
    pp->pr_nput++;
    pp->pr_nitems++;
    pp->pr_nout--;
    if (pp->pr_curpage == nullptr) pp->pr_curpage = ph;

    if (pp->pr_flags & PR_WANTED) {
        pp->pr_flags &= ~PR_WANTED;
        // The return below skips the idle handling, so the count has to be kept right here.
        if (ph->ph_nmissing == 0) pp->pr_nidle++;
        wakeup(pp);
        return;
    }

    if (ph->ph_nmissing == 0) {
        pp->pr_nidle++;
        // An idle page is released at once when the pool is above its high-water mark or the
        // allocator is short. Otherwise it goes to the tail, where partly used pages ahead of it
        // are preferred and it can age until reclaimed.
        if (pp->pr_npages > pp->pr_maxpages || (pp->pr_alloc->pa_flags & PA_WANT)) {
            pool_unlink_page(pp, ph);
            pool_free_page(pp, ph);
        } else {
            if (pp->pr_pagelist.last != ph) {
                pages_remove(pp, ph);
                pages_insert_tail(pp, ph);
            }
            ph->ph_time = read_mono_time();
        }
        // Needed in both cases: pr_curpage may name the page just freed, or the one just moved
        // behind others that have items.
        pp->pr_curpage = first_page_with_item(pp);
    } else if (uint32_t(ph->ph_nmissing) == pp->pr_itemsperpage - 1) {
        // Just one item back means the page was full until now. For 8 items per page ph_nmissing
        // is 7 here. Pages of a single item never get this far, as their count drops straight to
        // 0.
        pages_remove(pp, ph);
        pages_insert_head(pp, ph);
        pp->pr_curpage = ph;
    }
}

void pool_put(pool* pp, void* v) { pool_put_item(pp, v); }

// Rounds up to whole pages: 10 items at 8 per page make pr_minpages 2. The item minimum drives
// refilling, and both minimums hold pool_reclaim_idle back.
void pool_set_lowat(pool* pp, uint32_t n) {
    pp->pr_minitems = n;
    pp->pr_minpages = n == 0 ? 0 : (n + pp->pr_itemsperpage - 1) / pp->pr_itemsperpage;
    if (pp->pr_nitems < pp->pr_minitems) (void)pool_refill(pp);
}

// Frees nothing by itself; surplus pages go as pool_put_item finds them idle. With n of 0 every
// page that becomes idle there is over the mark.
void pool_set_hiwat(pool* pp, uint32_t n) {
    pp->pr_maxpages = n == 0 ? 0 : (n + pp->pr_itemsperpage - 1) / pp->pr_itemsperpage;
}

// ratecap is the interval in seconds handed to rate_check for the warning. The limit also becomes
// the high-water mark, replacing an earlier pool_set_hiwat value.
void pool_set_hardlimit(pool* pp, uint32_t n, const char* warnmess, int ratecap) {
    pp->pr_hardlimit = n;
    pp->pr_hardlimit_warning = warnmess;
    pp->pr_hardlimit_ratecap = timeval{ratecap, 0};
    pp->pr_hardlimit_warning_last = timeval{};
    pool_set_hiwat(pp, n);
}

// The hook runs when pool_get meets the hard limit, when a page allocation that may not wait
// fails, and with flags 0 before reclaiming. pool_get rereads the pool afterwards, so the hook may
// put items back.
void pool_set_drain_hook(pool* pp, pool_drain_hook fn, void* arg) {
    pp->pr_drain_hook = fn;
    pp->pr_drain_hook_arg = arg;
}

int pool_preload(pool* pp, uint32_t n) {
    uint32_t npages = (n + pp->pr_itemsperpage - 1) / pp->pr_itemsperpage;
    while (npages-- > 0) {
        char* page;
        pool_page_header* ph = pool_new_page(pp, PR_NOWAIT, &page);
        if (ph == nullptr) break;
        pool_add_page(pp, page, ph);
        pp->pr_npagealloc++;
        // Each page obtained raises the minimum, so reclaiming will not take the preloaded stock
        // away again; the maximum is then lifted above it if necessary.
        pp->pr_minpages++;
    }
    if (pp->pr_minpages >= pp->pr_maxpages) pp->pr_maxpages = pp->pr_minpages + 1;
    return 0;
}

// Returns true only if at least one page was given back. The hook and the caches go first, since
// objects held in a cache keep their pages from being idle.
bool pool_reclaim_idle(pool* pp) {
    if (pp->pr_drain_hook) pp->pr_drain_hook(pp->pr_drain_hook_arg, 0);
    for (pool_cache* pc = pp->pr_cachelist.first; pc; pc = pc->pc_poollist.next) pool_cache_release(pc);

    timeval now = read_mono_time();
    dlist_head<pool_page_header> reclaimed{};
    pool_page_header* next;
    for (pool_page_header* ph = pp->pr_pagelist.first; ph; ph = next) {
        next = ph->ph_pagelist.next;
        if (pp->pr_npages <= pp->pr_minpages) break;
        // Taking this page would leave fewer than pr_minitems free items, and the same holds for
        // any later page.
        if (pp->pr_nitems < pp->pr_minitems + pp->pr_itemsperpage) break;
        if (ph->ph_nmissing != 0) continue;
        int32_t dsec = now.tv_sec - ph->ph_time.tv_sec;
        // Counts completed seconds only: idle since 100.9 and now 110.2 gives 10 - 1 = 9, which is
        // still too young for a limit of 10.
        if (now.tv_usec < ph->ph_time.tv_usec) --dsec;
        if (dsec < pool_idle_seconds) continue;
        pool_unlink_page(pp, ph);
        // The page link is free once the page is off the pool's list, so it serves for this
        // private list. Freeing waits until the walk is over and pr_curpage is valid again.
        dlist_insert_tail<pool_page_header, page_link>(reclaimed, ph);
    }
    pp->pr_curpage = first_page_with_item(pp);
    if (reclaimed.first == nullptr) return false;
    for (pool_page_header* ph = reclaimed.first; ph; ph = next) {
        next = ph->ph_pagelist.next;
        pool_free_page(pp, ph);
    }
    return true;
}

// Handles one pool per call, so repeated calls work through pool_list in turn. The cursor moves on
// before the reclaim starts.
void pool_drain(void*) {
    uint32_t s = spl_raise(IPL_VM);
    pool* pp = pool_drain_cursor ? pool_drain_cursor : pool_list.first;
    if (pp != nullptr) {
        pool_drain_cursor = pp->pr_poollist.next;
        (void)pool_reclaim_idle(pp);
    }
    spl_restore(s);
}

void pool_print_state(pool* pp, const char* modif) {
    uint32_t s = spl_raise(IPL_VM);
    pool_print_with(pp, modif, printf);
    spl_restore(s);
}

void pool_print_with(pool* pp, const char* modif, void (*pr)(const char*, ...)) {
    if (pp == nullptr) {
        pr("Must specify a pool to print.\n");
        return;
    }
    bool print_pages = false, print_log = false, print_cache = false;
    // Option letters stand at every second position, so "p/c" selects pages and caches while the
    // separator is skipped. The break stops the step of two from jumping over the terminator of an
    // odd-length string.
    for (const char* m = modif; m && *m; m += 2) {
        if (*m == 'p') print_pages = true;
        if (*m == 'l') print_log = true;
        if (*m == 'c') print_cache = true;
        if (m[1] == '\0') break;
    }
    pr("POOL %s: size %u, align %u, ioff %u, roflags 0x%08x\n", pp->pr_wchan, pp->pr_size,
       pp->pr_align, pp->pr_itemoffset, pp->pr_roflags);
    pr("\talloc %p\n", static_cast<void*>(pp->pr_alloc));
    pr("\tminitems %u, minpages %u, maxpages %u, npages %u\n", pp->pr_minitems, pp->pr_minpages,
       pp->pr_maxpages, pp->pr_npages);
    pr("\titemsperpage %u, nitems %u, nout %u, hardlimit %u\n", pp->pr_itemsperpage, pp->pr_nitems,
       pp->pr_nout, pp->pr_hardlimit);
    pr("\n\tnget %lu, nfail %lu, nput %lu\n", pp->pr_nget, pp->pr_nfail, pp->pr_nput);
    pr("\tnpagealloc %lu, npagefree %lu, hiwat %u, nidle %lu\n", pp->pr_npagealloc,
       pp->pr_npagefree, unsigned(pp->pr_hiwat), pp->pr_nidle);
    if (print_pages) {
        if (pp->pr_pagelist.first) pr("\n\tpage list:\n");
        for (pool_page_header* ph = pp->pr_pagelist.first; ph; ph = ph->ph_pagelist.next)
            pr("\t\tpage %p, nmissing %d, time %lu,%lu\n", static_cast<void*>(ph->ph_page),
               ph->ph_nmissing, static_cast<unsigned long>(ph->ph_time.tv_sec),
               static_cast<unsigned long>(ph->ph_time.tv_usec));
        if (pp->pr_curpage)
            pr("\tcurpage %p\n", static_cast<void*>(pp->pr_curpage->ph_page));
        else
            pr("\tno current page\n");
    }
    if (print_log) {
        pr("\n");
        if (!(pp->pr_roflags & PR_LOGGING)) pr("\tno log\n");
    }
    if (print_cache) {
        for (pool_cache* pc = pp->pr_cachelist.first; pc; pc = pc->pc_poollist.next) {
            pr("\tcache %p: allocfrom %p freeto %p\n", static_cast<void*>(pc),
               static_cast<void*>(pc->pc_allocfrom), static_cast<void*>(pc->pc_freeto));
            pr("\t    hits %lu misses %lu ngroups %lu nitems %lu\n", pc->pc_hits, pc->pc_misses,
               pc->pc_ngroups, pc->pc_nitems);
            for (pool_cache_group* pcg = pc->pc_grouplist.first; pcg; pcg = pcg->pcg_list.next) {
                pr("\t\tgroup %p: avail %d\n", static_cast<void*>(pcg), int(pcg->pcg_avail));
                for (void* o : pcg->pcg_objects) pr("\t\t\t%p\n", o);
            }
        }
    }
}

// Returns 1 at the first header or free item whose address lies outside the page it is listed
// under, 0 if all agree. It only reads the lists, and a null label just omits the prefix.
int pool_check_pages(pool* pp, const char* label) {
    uintptr_t mask = pp->pr_alloc->pa_pagemask;
    for (pool_page_header* ph = pp->pr_pagelist.first; ph; ph = ph->ph_pagelist.next) {
        char* page = ph->ph_page;
        if (pp->pr_roflags & PR_PHINPAGE) {
            auto head_page = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(ph) & mask);
            if (head_page != page) {
                if (label) printf("%s: ", label);
                printf("pool(%p:%s): page inconsistency: page %p; at page head addr %p (p %p)\n",
                       static_cast<void*>(pp), pp->pr_wchan, static_cast<void*>(page),
                       static_cast<void*>(ph), static_cast<void*>(head_page));
                return 1;
            }
        }
        int n = 0;
        for (pool_item* pi = ph->ph_itemlist.first; pi; pi = pi->pi_list.next, ++n) {
            auto item_page = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(pi) & mask);
            if (item_page != page) {
                if (label) printf("%s: ", label);
                printf("pool(%p:%s): page inconsistency: page %p; item ordinal %d; addr %p (p %p)\n",
                       static_cast<void*>(pp), pp->pr_wchan, static_cast<void*>(page), n,
                       static_cast<void*>(pi), static_cast<void*>(item_page));
                return 1;
            }
        }
    }
    return 0;
}

// Linking the cache to its pool lets pool_reclaim_idle empty it and pool_destroy tear it down, so
// its storage must stay valid until pool_cache_destroy.
void pool_cache_init(pool_cache* pc, pool* pp, pool_ctor ctor, pool_dtor dtor, void* arg) {
    memset(pc, 0, sizeof *pc);
    pc->pc_pool = pp;
    pc->pc_ctor = ctor;
    pc->pc_dtor = dtor;
    pc->pc_arg = arg;
    dlist_insert_tail<pool_cache, cache_link>(pp->pr_cachelist, pc);
}

void pool_cache_destroy(pool_cache* pc) {
    pool_cache_empty_groups(pc, true);
    dlist_remove<pool_cache, cache_link>(pc->pc_pool->pr_cachelist, pc);
}

// Destructs the cached objects but keeps the empty groups, ready for later puts.
void pool_cache_invalidate(pool_cache* pc) { pool_cache_empty_groups(pc, false); }

// A hit returns an object as it was put, without running the constructor. Only a miss constructs,
// and if the constructor fails the raw item goes back to the pool without the destructor and the
// caller gets null.
void* pool_cache_get(pool_cache* pc, int flags) {
    pool_cache_group* pcg = pc->pc_allocfrom;
    if (pcg == nullptr) {
        for (pcg = pc->pc_grouplist.first; pcg && pcg->pcg_avail == 0; pcg = pcg->pcg_list.next) {}
        pc->pc_allocfrom = pcg;
    }
    if (pcg == nullptr) {
        pc->pc_misses++;
        void* object = pool_get(pc->pc_pool, flags);
        if (object != nullptr && pc->pc_ctor && pc->pc_ctor(pc->pc_arg, object, flags) != 0) {
            pool_put(pc->pc_pool, object);
            return nullptr;
        }
        return object;
    }
    pc->pc_hits++;
    pc->pc_nitems--;
    void* object = pcg->pcg_objects[--pcg->pcg_avail];
    pcg->pcg_objects[pcg->pcg_avail] = nullptr;
    if (pcg->pcg_avail == 0) pc->pc_allocfrom = nullptr;
    return object;
}

// pc_freeto is either null or a group with room, so the store at the end needs no bounds test; it
// is cleared as soon as the group fills up.
void pool_cache_put(pool_cache* pc, void* object) {
    pool_cache_group* pcg = pc->pc_freeto;
    if (pcg == nullptr) {
        for (pcg = pc->pc_grouplist.first; pcg && pcg->pcg_avail == PCG_NOBJECTS;
             pcg = pcg->pcg_list.next) {}
        pc->pc_freeto = pcg;
    }
    if (pcg == nullptr) {
        uint32_t s = spl_raise(IPL_VM);
        pcg = static_cast<pool_cache_group*>(pool_get(&pcgpool, PR_NOWAIT));
        spl_restore(s);
        if (pcg == nullptr) {
            // With no group to be had the object cannot be cached. It is destructed and returned
            // to the pool instead, so a put never fails or waits for memory.
            pool_cache_destruct_object(pc, object);
            return;
        }
        memset(pcg, 0, sizeof *pcg);
        pc->pc_ngroups++;
        dlist_insert_tail<pool_cache_group, group_link>(pc->pc_grouplist, pcg);
        // If pc_freeto was set in the meantime, that group is used and the new one stays on the
        // list, empty, for a later scan to find.
        if (pc->pc_freeto == nullptr) pc->pc_freeto = pcg;
        pcg = pc->pc_freeto;
    }
    pc->pc_nitems++;
    pcg->pcg_objects[pcg->pcg_avail++] = object;
    if (pcg->pcg_avail == PCG_NOBJECTS) pc->pc_freeto = nullptr;
}

void pool_cache_destruct_object(pool_cache* pc, void* object) {
    if (pc->pc_dtor) pc->pc_dtor(pc->pc_arg, object);
    pool_put(pc->pc_pool, object);
}
