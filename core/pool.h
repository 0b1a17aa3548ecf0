// Pools of fixed-size items carved from whole pages, and caches of constructed objects.
//
// Rules:
// - The pool code takes no lock of its own. A pool used at interrupt time must be called with
//   the interrupt level raised (at least to the level of every handler that uses it) around
//   every call on it, pool_get and pool_put alike; a pool used only by processes needs no level.
// - pool_get may sleep only when PR_WAITOK is passed: process context only.
// - Pools whose allocator is pool_allocator_kernel must not be used at interrupt time.
// - Items carry no header: an item's page is found by masking its address (headers inside the
//   page) or through an 8-bucket hash (headers off the page, items of 1/16 page or more).
#pragma once

#include <cstdint>

#include "core/lib/queue.h"
#include "core/time.h"
#include "core/util.h"

struct pool;
struct pool_cache;

// Flags of pool_get; other bits go to the page allocator.
enum : int {
    PR_NOWAIT = 0,
    PR_WAITOK = 0x2,                   // may sleep for an item or a page
    PR_LIMITFAIL = 0x100,              // fail at the hard limit even when waiting is allowed
};

// Creation flags (kept in pr_roflags).
enum : uint32_t {
    PR_PHINPAGE = 0x40,                // the page header lies in the page's last bytes
    PR_LOGGING = 0x80,                 // logging requested (reported only)
};

// State flags (pr_flags).
enum : uint32_t {
    PR_WANTED = 0x4,                   // a thread sleeps waiting for an item
};

// Allocator flags.
enum : uint32_t {
    PA_INITIALIZED = 0x1,
    PA_WANT = 0x2,                     // a page request failed and nothing could be reclaimed
};

constexpr int PHPOOL_HASH_SIZE = 8;
constexpr int PCG_NOBJECTS = 16;

struct pool_item {                     // a free item's first 8 bytes
    dlist_link<pool_item> pi_list;     // on its page's ph_itemlist
};

struct pool_page_header {              // 40 bytes: the last 40 bytes of an on-page page
    dlist_link<pool_page_header> ph_pagelist;
    dlist_head<pool_item> ph_itemlist;         // free items
    list_link<pool_page_header> ph_hashlist;   // hash bucket links (off page only)
    int ph_nmissing;                           // items handed out from this page
    char* ph_page;
    timeval ph_time;                           // when the page last became idle
};
static_assert(size_is<pool_page_header, 40>());
using pool_page_hash = list_head<pool_page_header, &pool_page_header::ph_hashlist>;

struct pool_allocator {
    void* (*pa_alloc)(pool* pp, int flags);    // a page or null
    void (*pa_free)(pool* pp, void* page);
    uint32_t pa_pagesz;                        // 0: 4096
    dlist_head<pool> pa_list;                  // pools using this allocator
    uint32_t pa_flags;
    uintptr_t pa_pagemask;                     // ~(page size - 1)
    int pa_pageshift;
};

using pool_drain_hook = void (*)(void* arg, int flags);

struct pool {
    dlist_link<pool> pr_poollist;              // on pool_list
    dlist_head<pool_page_header> pr_pagelist;
    pool_page_header* pr_curpage;              // first page with a free item, or null
    dlist_head<pool_cache> pr_cachelist;
    uint32_t pr_size;
    uint32_t pr_align;
    uint32_t pr_itemoffset;
    uint32_t pr_minitems;                      // low-water mark, items
    uint32_t pr_minpages;                      // low-water mark, pages
    uint32_t pr_maxpages;                      // high-water mark, pages; all ones: unlimited
    uint32_t pr_npages;
    uint32_t pr_itemsperpage;
    uint32_t pr_nitems;                        // free items
    uint32_t pr_nout;                          // items handed out
    uint32_t pr_hardlimit;                     // all ones: unlimited
    pool_allocator* pr_alloc;
    dlist_link<pool> pr_alloc_list;            // on the allocator's list
    pool_drain_hook pr_drain_hook;
    void* pr_drain_hook_arg;
    const char* pr_wchan;                      // name and wait message
    uint32_t pr_flags;                         // PR_WANTED
    uint32_t pr_roflags;                       // creation flags
    pool_page_hash pr_hashtab[PHPOOL_HASH_SIZE];
    uint32_t pr_maxcolor;
    uint32_t pr_curcolor;
    uint32_t pr_phoffset;                      // header offset inside the page
    const char* pr_hardlimit_warning;
    timeval pr_hardlimit_ratecap;
    timeval pr_hardlimit_warning_last;
    unsigned long pr_nget;
    unsigned long pr_nfail;
    unsigned long pr_nput;
    unsigned long pr_npagealloc;
    unsigned long pr_npagefree;
    unsigned long pr_hiwat;                    // most pages ever held
    unsigned long pr_nidle;                    // pages with no item out
};

struct pool_cache_group {
    dlist_link<pool_cache_group> pcg_list;
    uint32_t pcg_avail;                        // objects held, 0 to 16
    void* pcg_objects[PCG_NOBJECTS];
};

using pool_ctor = int (*)(void* arg, void* object, int flags);
using pool_dtor = void (*)(void* arg, void* object);

struct pool_cache {
    dlist_link<pool_cache> pc_poollist;        // on the pool's cache list
    dlist_head<pool_cache_group> pc_grouplist;
    pool_cache_group* pc_allocfrom;
    pool_cache_group* pc_freeto;
    pool* pc_pool;
    pool_ctor pc_ctor;
    pool_dtor pc_dtor;
    void* pc_arg;
    unsigned long pc_hits;
    unsigned long pc_misses;
    unsigned long pc_ngroups;
    unsigned long pc_nitems;
};

extern dlist_head<pool> pool_list;
extern pool* pool_drain_cursor;
extern int pool_idle_seconds;                  // 10
extern pool_allocator pool_allocator_kmem;     // pages of kmem_map; the default
extern pool_allocator pool_allocator_kernel;   // pages of kernel_map; process context only
extern pool phpool;                            // off-page headers
extern pool pcgpool;                           // cache groups

void pool_init(pool* pp, uint32_t size, uint32_t align, uint32_t ioff, uint32_t flags,
               const char* wchan, pool_allocator* palloc);
// Every item must have been returned.
void pool_destroy(pool* pp);
// Caller holds the pool's level. May sleep only with PR_WAITOK.
void* pool_get(pool* pp, int flags);
// Caller holds the pool's level. Never sleeps.
void pool_put(pool* pp, void* v);
void pool_put_item(pool* pp, void* v);
void pool_set_lowat(pool* pp, uint32_t n);
void pool_set_hiwat(pool* pp, uint32_t n);
void pool_set_hardlimit(pool* pp, uint32_t n, const char* warnmess, int ratecap);
void pool_set_drain_hook(pool* pp, pool_drain_hook fn, void* arg);
int pool_preload(pool* pp, uint32_t n);
// The page daemon's entry: reclaims idle pages of one pool per call.
void pool_drain(void* arg);
bool pool_reclaim_idle(pool* pp);
void pool_print_state(pool* pp, const char* modif);
void pool_print_with(pool* pp, const char* modif, void (*pr)(const char*, ...));
int pool_check_pages(pool* pp, const char* label);

// Pool caches: same level rules as the pool underneath.
void pool_cache_init(pool_cache* pc, pool* pp, pool_ctor ctor, pool_dtor dtor, void* arg);
void pool_cache_destroy(pool_cache* pc);
void* pool_cache_get(pool_cache* pc, int flags);
void pool_cache_put(pool_cache* pc, void* object);
void pool_cache_destruct_object(pool_cache* pc, void* object);
void pool_cache_invalidate(pool_cache* pc);
