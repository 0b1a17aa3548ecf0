// Physical page management: segments, the boot-time allocator, the page array, the free
// lists by colour, the paging queues and the page hash.
//
// Rules:
// - Free lists and free counters change only at the VM level (uvm_free_queues_lock).
// - Page allocation and freeing may happen from interrupt context; nothing here sleeps.
// - Before uvm_page_bootstrap only physload, physget and pageboot_alloc are allowed.
#include "vm/uvm_page.h"

#include "arch/i386/intr.h"
#include "arch/i386/pmap.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "vm/uvm_anon.h"
#include "vm/uvm_aobj.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_km.h"
#include "vm/uvm_object.h"
#include "vm/uvm_param.h"

// Tracks physical memory from the first boot-time frame to normal page allocation. Ranges loaded
// into vm_physmem first feed the boot allocator; the bootstrap then builds page records over what
// remains and queues the usable frames by free list and colour. A page goes from a free bucket to
// an owner, may be found through the page hash and sit on a paging queue, and returns to a bucket
// when freed. The state is shared through uvm and uvmexp, so a page's flags, queue and counters
// must change together. The page size is set first, then ranges are loaded, then the bootstrap
// runs.
vm_physseg vm_physmem[VM_PHYSSEG_MAX];
int vm_nphysseg;
uvmexp_t uvmexp;
uvm_globals uvm;
vaddr_t uvm_maxkaddr;

namespace {
pghash_bucket boot_bucket;                 // the page hash before kernel memory exists
vaddr_t virtual_space_start, virtual_space_end;
bool virtual_space_known;
bool buckets_from_boot = true;             // the first colour array came from pageboot_alloc
// Keeps the sweep position between calls, so idle zeroing resumes at the bucket where it last
// stopped. Recoloring can leave it as it is because the colour count only grows.
int idlezero_next_bucket;

// Adds the page number to the object's address, so neighbouring pages of one object land in
// neighbouring buckets. The mask works as a modulus only while the bucket count is a power of two.
// Offsets 4 GiB apart collide, which is harmless because lookups compare the full offset.
uint32_t page_hash(const uvm_object* obj, int64_t off) {
    return (reinterpret_cast<uintptr_t>(obj) + (static_cast<uint32_t>(off) >> PAGE_SHIFT)) &
           uvm.page_hashmask;
}

// Recognises an anonymous object by its pager table; page_insert and page_remove use it to keep
// anon_pages balanced.
bool is_aobj(const uvm_object* obj) { return obj->pgops == &aobj_pager; }

// Closes the gap by shifting later segments down, which keeps the size order but changes their
// indexes. A caller looping over segments has to stop or start again afterwards.
void seg_remove(int idx) {
    for (int i = idx; i + 1 < vm_nphysseg; ++i) vm_physmem[i] = vm_physmem[i + 1];
    --vm_nphysseg;
}

// Inserts a page in its object: hash bucket, counts and the object's list.
void page_insert(vm_page* pg, uvm_object* obj, int64_t off) {
    pg->uobject = obj;
    pg->offset = off;
    uvm.page_hash[page_hash(obj, off)].insert_tail(pg);
    if (is_aobj(obj)) ++uvmexp.anon_pages;
    obj->memq.insert_tail(pg);
    pg->flags |= PG_TABLED;
    ++obj->uo_npages;
}

// Takes a page out of its object (the inverse of page_insert).
void page_remove(vm_page* pg) {
    // The bucket is computed from the owner and offset still stored in the page, so callers clear
    // uobject only after this returns.
    uvm_object* obj = pg->uobject;
    uvm.page_hash[page_hash(obj, pg->offset)].remove(pg);
    if (is_aobj(obj)) --uvmexp.anon_pages;
    --obj->uo_npages;
    obj->memq.remove(pg);
    pg->flags &= ~PG_TABLED;
}

// Takes a page off the active or inactive queue.
void page_dequeue(vm_page* pg) {
    // Both tests go by the page's own flags, so a page on neither queue passes through unchanged.
    // PQ_ANON and the other bits are kept.
    if (pg->pqflags & PQ_ACTIVE) {
        uvm.page_active.remove(pg);
        pg->pqflags &= ~PQ_ACTIVE;
        --uvmexp.active_pages;
    }
    if (pg->pqflags & PQ_INACTIVE) {
        uvm.page_inactive.remove(pg);
        pg->pqflags &= ~PQ_INACTIVE;
        --uvmexp.inactive_pages;
    }
}

// The page's colour picks the bucket, so the mask and the arrays must already match each other
// when this is called.
pgflbucket& bucket_of(int fl, paddr_t pa) { return uvm.page_free[fl][uvm_page_color(pa)]; }

// Takes the first page of the first non-empty queue of one free list, colour by colour from
// the next colour to try.
vm_page* freelist_take(int fl, int first_queue) {
    // With 4 colours and 2 as the next one, the order is 2, 3, 0, 1. A page found in colour 0
    // counts as a miss and makes 1 the next start.
    int start = uvm.page_free_nextcolor;
    int color = start;
    do {
        pgflbucket& b = uvm.page_free[fl][color];
        for (int i = 0; i < 2; ++i) {
            // Taking the other queue as 1 - first_queue relies on the two queue indexes being 0
            // and 1. The preferred kind is a wish: a page of the other kind in this colour wins
            // over moving to the next colour.
            pglist& q = b.queues[i == 0 ? first_queue : 1 - first_queue];
            if (q.empty()) continue;
            vm_page* pg = q.first;
            // Only the queue changes here; the caller, still at the VM level, lowers free_pages
            // and zeroed_pages.
            q.remove(pg);
            if (color == start) {
                ++uvmexp.color_hits;
            } else {
                ++uvmexp.color_misses;
            }
            uvm.page_free_nextcolor = (color + 1) & uvmexp.color_mask;
            return pg;
        }
        color = (color + 1) & uvmexp.color_mask;
    } while (color != start);
    return nullptr;
}
}  // namespace

// The lock is a raised interrupt level, not a mutex. The returned value is the level to go back to
// and must be handed to the unlock call.
uint32_t uvm_free_queues_lock() { return spl_raise(IPL_VM); }
void uvm_free_queues_unlock(uint32_t s) { spl_restore(s); }

// Pages already being written out count towards free_min, since they will soon be free. The second
// test needs both shortages: below free_target, a well-filled inactive queue still keeps the
// daemon asleep.
void uvm_pagedaemon_wake_if_needed() {
    if (uvmexp.free_pages + uvmexp.paging_pages < uvmexp.free_min ||
        (uvmexp.free_pages < uvmexp.free_target &&
         uvmexp.inactive_pages < uvmexp.inactive_target))
        wakeup(&uvm.pagedaemon);
}

// The caller holds the VM level and has set phys_addr, from which both list and bucket are
// derived. PG_ZERO must be clear, as the page goes on the unknown-contents queue.
void uvm_page_free_enqueue(vm_page* pg) {
    bucket_of(uvm_page_freelist_of(pg), pg->phys_addr).queues[PGFL_UNKNOWN].insert_tail(pg);
    pg->pqflags = PQ_FREE;
    ++uvmexp.free_pages;
    // A free page that is not yet zeroed gives the idle loop work again, undoing the switch-off in
    // uvm_pageidlezero.
    if (uvmexp.zeroed_pages < uvmexp.free_pages) uvm.page_idle_zero = idle_zero_enable != 0;
}

void uvm_setpagesize() {
    if (uvmexp.page_size == 0) uvmexp.page_size = PAGE_SIZE;
    uvmexp.page_mask = uvmexp.page_size - 1;
    // A power of two shares no bit with itself minus one: 4096 & 4095 is 0, while 6144 & 6143 is
    // 4096. Without this test the shift loop below would find no match.
    if ((uvmexp.page_mask & uvmexp.page_size) != 0)
        panic("uvm_setpagesize: page size not a power of two");
    for (uvmexp.page_shift = 0; (1 << uvmexp.page_shift) != uvmexp.page_size;
         ++uvmexp.page_shift) {
    }
}

// Bounds are frame numbers with the end excluded. start to end is the range that gets page
// records; avail_start to avail_end is the part that may be handed out.
void uvm_page_physload(uint32_t start, uint32_t end, uint32_t avail_start, uint32_t avail_end,
                       int free_list) {
    if (uvmexp.page_size == 0) panic("uvm_page_physload: page size not set!");
    if (free_list >= VM_NFREELIST || free_list < 0)
        panic("uvm_page_physload: bad free list %d\n", free_list);
    if (start >= end) panic("uvm_page_physload: start >= end");
    // A full table is not fatal: the range is reported and its memory stays unused.
    if (vm_nphysseg == VM_PHYSSEG_MAX) {
        printf("uvm_page_physload: unable to load physical memory segment\n");
        printf("\t%d segments allocated, ignoring 0x%llx -> 0x%llx\n", VM_PHYSSEG_MAX,
               static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
        printf("\tincrease VM_PHYSSEG_MAX\n");
        return;
    }
    // Once a segment has its page records, the array is sized and carved up, so a new range could
    // get none.
    for (int i = 0; i < vm_nphysseg; ++i)
        if (vm_physmem[i].pgs != nullptr)
            panic("uvm_page_physload: tried to add RAM after vm_mem_init");
    // Largest first; equal sizes keep their order, the new one after them.
    int at = 0;
    while (at < vm_nphysseg && vm_physmem[at].end - vm_physmem[at].start >= end - start) ++at;
    for (int i = vm_nphysseg; i > at; --i) vm_physmem[i] = vm_physmem[i - 1];
    vm_physseg& s = vm_physmem[at];
    s = vm_physseg{};
    s.start = start;
    s.end = end;
    s.avail_start = avail_start;
    s.avail_end = avail_end;
    s.free_list = free_list;
    ++vm_nphysseg;
}

// Hands out one frame and removes it from its segment, so the bootstrap makes no record for it and
// uvm_phys_to_page finds nothing there. Walking backwards takes from the smallest segments first
// and spares the large ones.
bool uvm_page_physget(paddr_t* pa, int free_list) {
    if (uvm.page_init_done) panic("uvm_page_physget: called _after_ bootstrap");
    // First pass: this free list, only from a segment edge that is also a usable edge.
    for (int i = vm_nphysseg - 1; i >= 0; --i) {
        vm_physseg& s = vm_physmem[i];
        if (s.free_list != free_list) continue;
        if (s.avail_start == s.start && s.avail_start < s.avail_end) {
            *pa = ptoa(s.avail_start);
            ++s.avail_start;
            ++s.start;
            if (s.avail_start == s.end) {
                // The last segment may not vanish, since the bootstrap needs at least one to
                // describe.
                if (vm_nphysseg == 1) panic("vum_page_physget: out of memory!");
                seg_remove(i);
            }
            return true;
        }
        if (s.avail_end == s.end && s.avail_start < s.avail_end) {
            *pa = ptoa(s.avail_end - 1);
            --s.avail_end;
            --s.end;
            if (s.avail_end == s.start) {
                if (vm_nphysseg == 1) panic("uvm_page_physget: out of memory!");
                seg_remove(i);
            }
            return true;
        }
    }
    // Second pass: any segment with usable pages.
    for (int i = vm_nphysseg - 1; i >= 0; --i) {
        vm_physseg& s = vm_physmem[i];
        if (s.avail_start < s.avail_end) {
            *pa = ptoa(s.avail_start);
            ++s.avail_start;
            // Pulling start up to avail_start also drops the unusable frames below it from the
            // segment, so they lose their page records. That is why this pass runs only after the
            // edges have failed.
            s.start = s.avail_start;
            if (s.avail_start == s.end) {
                if (vm_nphysseg == 1) panic("uvm_page_physget: out of memory!");
                seg_remove(i);
            }
            return true;
        }
    }
    return false;
}

bool uvm_page_physget_anylist(paddr_t* pa) {
    return uvm_page_physget(pa, VM_FREELIST_DEFAULT) || uvm_page_physget(pa, VM_FREELIST_FIRST16);
}

// Gives mapped kernel memory that is not zeroed and has no matching release. Sizes are rounded up
// to whole pages, and any shortage panics because boot cannot go on without the memory.
vaddr_t uvm_pageboot_alloc(vsize_t size) {
    if (!virtual_space_known) {
        pmap_kva_bounds(&virtual_space_start, &virtual_space_end);
        virtual_space_start = page_round(virtual_space_start);
        virtual_space_end = page_trunc(virtual_space_end);
        virtual_space_known = true;
    }
    size = page_round(size);
    // Comparing the remaining space with size, rather than adding size to the start, avoids
    // wrapping past the top of the address space.
    if (virtual_space_start >= virtual_space_end || virtual_space_end - virtual_space_start < size)
        panic("uvm_pageboot_alloc: out of virtual space");
    vaddr_t addr = virtual_space_start;
    // The kernel's page tables must reach the end of the new range before the loop below enters
    // mappings in it.
    if (addr + size > uvm_maxkaddr) {
        uvm_maxkaddr = pmap_growkernel(addr + size);
        if (uvm_maxkaddr < addr + size) panic("uvm_pageboot_alloc: pmap_growkernel() failed");
    }
    virtual_space_start += size;
    for (vaddr_t va = addr; va < addr + size; va += PAGE_SIZE) {
        paddr_t pa;
        if (!uvm_page_physget_anylist(&pa)) panic("uvm_pageboot_alloc: out of memory");
        pmap_kernel_enter(va, pa, VM_PROT_READ | VM_PROT_WRITE);
    }
    return addr;
}

void uvm_page_buckets_init(int fl) {
    for (int c = 0; c < uvmexp.page_colors; ++c)
        for (pglist& q : uvm.page_free[fl][c].queues) q.init();
}

void uvm_page_bootstrap(vaddr_t* kvm_start, vaddr_t* kvm_end) {
    uvm.page_active.init();
    uvm.page_inactive.init();
    boot_bucket.init();
    // One static bucket with mask 0 serves as the whole hash, as every key then maps to index 0.
    // It lasts until uvm_page_physrehash replaces it.
    uvm.page_hash = &boot_bucket;
    uvm.page_nhash = 1;
    uvm.page_hashmask = 0;
    if (vm_nphysseg == 0) panic("uvm_page_bootstrap: no memory pre-allocated");

    uint32_t freepages = 0;
    for (int i = 0; i < vm_nphysseg; ++i) freepages += vm_physmem[i].end - vm_physmem[i].start;
    // A colour count recorded by an earlier uvm_page_recolor call is kept; otherwise there is a
    // single colour.
    if (uvmexp.page_colors == 0) uvmexp.page_colors = 1;
    uvmexp.color_mask = uvmexp.page_colors - 1;

    // The page array and the memory it describes fit together.
    uint32_t pagecount = static_cast<uint32_t>(
        (static_cast<uint64_t>(freepages + 1) * PAGE_SIZE) / (PAGE_SIZE + sizeof(vm_page)));
    // Both free lists share one block, list 0 first and list 1 page_colors buckets later.
    // uvm_page_recolor lays its block out the same way, so releasing the first pointer releases
    // both.
    size_t bucketbytes = 2 * uvmexp.page_colors * sizeof(pgflbucket);
    size_t total = bucketbytes + pagecount * sizeof(vm_page);
    // This call takes frames out of the segments, so the loop below sees smaller ranges than those
    // just counted. Were a record 64 bytes and a page 4096, 1000 frames would give 1001 * 4096 /
    // 4160 = 985 records; these fill 16 pages, leaving 984 frames to describe before the buckets
    // are counted.
    auto* base = reinterpret_cast<uint8_t*>(uvm_pageboot_alloc(total));
    memset(base, 0, total);
    auto* buckets = reinterpret_cast<pgflbucket*>(base);
    uvm.page_free[0] = buckets;
    uvm.page_free[1] = buckets + uvmexp.page_colors;
    uvm_page_buckets_init(0);
    uvm_page_buckets_init(1);
    buckets_from_boot = true;
    auto* pages = reinterpret_cast<vm_page*>(base + bucketbytes);

    // The records are zeroed: freeing one only has to queue it.
    uint32_t spl = uvm_free_queues_lock();
    for (int i = 0; i < vm_nphysseg; ++i) {
        vm_physseg& s = vm_physmem[i];
        uint32_t n = s.end - s.start;
        // Checks the estimate against the real segments before any record past the end of the
        // array is written.
        if (n > pagecount) panic("uvm_page_bootstrap: page array too small");
        s.pgs = pages;
        s.lastpg = pages + n - 1;
        pages += n;
        pagecount -= n;
        for (uint32_t j = 0; j < n; ++j) {
            vm_page* pg = &s.pgs[j];
            pg->phys_addr = ptoa(s.start + j);
            // Frames outside the usable part get a record and can be looked up, but they are
            // neither counted as managed nor put on a free list.
            if (s.start + j >= s.avail_start && s.start + j < s.avail_end) {
                ++uvmexp.managed_pages;
                uvm_page_free_enqueue(pg);
            }
        }
    }
    uvm_free_queues_unlock(spl);

    *kvm_start = page_round(virtual_space_start);
    *kvm_end = page_trunc(virtual_space_end);
    // These two are thresholds on free_pages in uvm_pagealloc_strat: at 5 or fewer ordinary
    // requests fail, at 1 or fewer only the page daemon may go on.
    uvmexp.reserve_pagedaemon = 1;
    uvmexp.reserve_kernel = 5;
    // Each limit is its percentage below expressed in 256ths and rounded down: 10% is 25, 5% is
    // 12, 80% is 204. Change the two together.
    uvmexp.anon_min = 25, uvmexp.exec_min = 12, uvmexp.file_min = 25;
    uvmexp.anon_min_pct = 10, uvmexp.exec_min_pct = 5, uvmexp.file_min_pct = 10;
    uvmexp.anon_max = 204, uvmexp.exec_max = 76, uvmexp.file_max = 128;
    uvmexp.anon_max_pct = 80, uvmexp.exec_max_pct = 30, uvmexp.file_max_pct = 50;
    uvm.page_idle_zero = idle_zero_enable != 0;
    // From here uvm_page_physget panics, and uvm_page_recolor moves real pages instead of just
    // noting the count.
    uvm.page_init_done = true;
}

void uvm_page_physrehash() {
    uint32_t usable = 0;
    for (int i = 0; i < vm_nphysseg; ++i)
        usable += vm_physmem[i].avail_end - vm_physmem[i].avail_start;
    // Rounds up to a power of two for the mask, aiming at about one page per bucket: 5000 usable
    // frames give 8192 buckets.
    uint32_t n = 1;
    while (n < usable) n <<= 1;
    auto* nb = reinterpret_cast<pghash_bucket*>(
        uvm_km_alloc1(kernel_map, n * sizeof(pghash_bucket), false));
    // Failure costs speed, not correctness, as the old table stays in use.
    if (nb == nullptr) {
        printf("uvm_page_physrehash: WARNING: could not grow page hash table\n");
        return;
    }
    for (uint32_t i = 0; i < n; ++i) nb[i].init();
    uint32_t s = uvm_free_queues_lock();
    pghash_bucket* old = uvm.page_hash;
    uint32_t oldn = uvm.page_nhash;
    // Table and mask are switched before the pages move because page_hash reads the global mask.
    // The raised level keeps interrupt code from searching a half-filled table.
    uvm.page_hash = nb;
    uvm.page_nhash = n;
    uvm.page_hashmask = n - 1;
    for (uint32_t i = 0; i < oldn; ++i) {
        while (vm_page* pg = old[i].remove_head())
            nb[page_hash(pg->uobject, pg->offset)].insert_tail(pg);
    }
    uvm_free_queues_unlock(s);
    // The boot bucket is a static object and must not be given to uvm_km_free.
    if (old != &boot_bucket)
        uvm_km_free(kernel_map, reinterpret_cast<vaddr_t>(old), oldn * sizeof(pghash_bucket));
}

void uvm_page_recolor(int ncolors) {
    // The count can only grow; equal or smaller requests do nothing. The mask derived from it
    // selects colours properly only for a power of two.
    if (ncolors <= uvmexp.page_colors) return;
    if (!uvm.page_init_done) {
        uvmexp.page_colors = ncolors;
        return;
    }
    auto* nb = static_cast<pgflbucket*>(
        malloc(2 * ncolors * sizeof(pgflbucket), M_VM_PAGE, M_NOWAIT));
    if (nb == nullptr) {
        printf("WARNING: unable to allocate %ld page color buckets\n",
               static_cast<long>(2 * ncolors));
        return;
    }
    uint32_t s = uvm_free_queues_lock();
    // The count is tested again because it may have changed before the level was raised; the
    // unused array is then released.
    if (ncolors <= uvmexp.page_colors) {
        uvm_free_queues_unlock(s);
        free(nb, M_VM_PAGE);
        return;
    }
    pgflbucket* old[VM_NFREELIST] = {uvm.page_free[0], uvm.page_free[1]};
    int oldcolors = uvmexp.page_colors;
    uvm.page_free[0] = nb;
    uvm.page_free[1] = nb + ncolors;
    uvmexp.page_colors = ncolors;
    uvmexp.color_mask = ncolors - 1;
    // Restarting at 0 keeps the next colour valid under the new mask.
    uvm.page_free_nextcolor = 0;
    for (int fl = 0; fl < VM_NFREELIST; ++fl) {
        uvm_page_buckets_init(fl);
        // Each page is placed by its colour under the new mask but keeps its queue index, so
        // zeroed pages stay on the zeroed queue and no counter changes.
        for (int c = 0; c < oldcolors; ++c)
            for (int q = 0; q < 2; ++q)
                while (vm_page* pg = old[fl][c].queues[q].remove_head())
                    bucket_of(fl, pg->phys_addr).queues[q].insert_tail(pg);
    }
    uvm_free_queues_unlock(s);
    // The first array came from uvm_pageboot_alloc, which malloc's free cannot take back, so it is
    // abandoned. Arrays from later calls are freed.
    if (!buckets_from_boot) free(old[0], M_VM_PAGE);
    buckets_from_boot = false;
}

// Returns the segment index and, if asked, the frame's place within it: frame 300 in a segment of
// 256 to 512 gives 44. On failure it returns -1 and leaves *offp untouched.
int vm_physseg_find(uint32_t frame, int* offp) {
    for (int i = 0; i < vm_nphysseg; ++i) {
        if (frame >= vm_physmem[i].start && frame < vm_physmem[i].end) {
            if (offp != nullptr) *offp = static_cast<int>(frame - vm_physmem[i].start);
            return i;
        }
    }
    return -1;
}

vm_page* uvm_phys_to_page(paddr_t pa) {
    int off;
    int seg = vm_physseg_find(atop(pa), &off);
    // Null covers both a frame outside the segments, such as device memory, and a call made before
    // the bootstrap assigned the records.
    if (seg < 0 || vm_physmem[seg].pgs == nullptr) return nullptr;
    return &vm_physmem[seg].pgs[off];
}

int uvm_page_freelist_of(const vm_page* pg) {
    int seg = vm_physseg_find(atop(pg->phys_addr), nullptr);
    return seg < 0 ? VM_FREELIST_DEFAULT : vm_physmem[seg].free_list;
}

// May be called at interrupt level; never sleeps.
vm_page* uvm_pagealloc_strat(uvm_object* obj, int64_t off, vm_anon* anon, int flags, int strat,
                             int free_list) {
    uint32_t s = uvm_free_queues_lock();
    // The wakeup comes before the reserve test, so a refused request still prompts the daemon to
    // free pages.
    uvm_pagedaemon_wake_if_needed();
    bool use_reserve = (flags & UVM_PGA_USERESERVE) || (obj != nullptr && uvm_obj_is_kernel(obj));
    // With the bootstrap values and 3 pages free, a kernel object or a UVM_PGA_USERESERVE request
    // succeeds and others get null. With 1 page free, the request must also come from the page
    // daemon itself, so that it can still work to free memory.
    if ((uvmexp.free_pages <= uvmexp.reserve_kernel && !use_reserve) ||
        (uvmexp.free_pages <= uvmexp.reserve_pagedaemon &&
         !(use_reserve && curproc != nullptr && curproc == uvm.pagedaemon_proc))) {
        uvm_free_queues_unlock(s);
        return nullptr;
    }
    int first_queue = (flags & UVM_PGA_ZERO) ? PGFL_ZEROS : PGFL_UNKNOWN;
    vm_page* pg = nullptr;
    switch (strat) {
    case UVM_PGA_STRAT_NORMAL:
        // List 0 is emptied before list 1 is touched, which saves the pages of list 1 for requests
        // that name it.
        pg = freelist_take(0, first_queue);
        if (pg == nullptr) pg = freelist_take(1, first_queue);
        break;
    case UVM_PGA_STRAT_ONLY:
        pg = freelist_take(free_list, first_queue);
        break;
    case UVM_PGA_STRAT_FALLBACK:
        pg = freelist_take(free_list, first_queue);
        if (pg == nullptr) pg = freelist_take(0, first_queue);
        if (pg == nullptr) pg = freelist_take(1, first_queue);
        break;
    default:
        panic("uvm_pagealloc_strat: bad strat %d", strat);
    }
    if (pg == nullptr) {
        uvm_free_queues_unlock(s);
        return nullptr;
    }
    --uvmexp.free_pages;
    // Read now because the flags are overwritten below, and the zeroed count must change at the VM
    // level.
    bool was_zero = pg->flags & PG_ZERO;
    if (was_zero) --uvmexp.zeroed_pages;
    bool must_zero = false;
    if (flags & UVM_PGA_ZERO) {
        if (was_zero) {
            ++uvmexp.zero_hits;
        } else {
            ++uvmexp.zero_misses;
            must_zero = true;
        }
    }
    // The page is on no list any more, so it can be set up, and zeroed if needed, with interrupts
    // allowed again.
    uvm_free_queues_unlock(s);

    pg->offset = off;
    pg->uobject = obj;
    pg->uanon = anon;
    // The new page is handed over busy, and the caller has to end that state. This assignment must
    // precede page_insert, which adds PG_TABLED to the flags.
    pg->flags = PG_BUSY | PG_CLEAN | PG_FAKE;
    pg->pqflags = 0;
    if (anon != nullptr) {
        anon->an_page = pg;
        pg->pqflags = PQ_ANON;
        ++uvmexp.anon_pages;
    } else if (obj != nullptr) {
        page_insert(pg, obj, off);
    }
    if (flags & UVM_PGA_ZERO) {
        // Zeroes the caller asked for are contents with no copy in backing store, so the page must
        // not count as clean.
        pg->flags &= ~PG_CLEAN;
        if (must_zero) pmap_zero_page(pg->phys_addr);
    }
    return pg;
}

// Moves a page between objects without touching its contents, wiring or paging queue. A null
// newobj leaves it with no owner.
void uvm_page_rename(vm_page* pg, uvm_object* newobj, int64_t newoff) {
    if (pg->uobject != nullptr) page_remove(pg);
    pg->uobject = nullptr;
    if (newobj != nullptr) page_insert(pg, newobj, newoff);
}

// May be called at interrupt level; never sleeps.
void uvm_pagefree(vm_page* pg) {
    // A loaned page loses its owner here but not its memory: while loans remain it just leaves the
    // paging queues, and a later call frees it.
    if (pg->loan_count != 0) {
        if (pg->uobject != nullptr) {
            page_remove(pg);
            pg->flags &= ~(PG_TABLED | PG_CLEAN);
            pg->uobject = nullptr;
        } else if (pg->uanon != nullptr) {
            // Without PQ_ANON the anon was itself a borrower, so its own loan ends. If the count
            // goes from 1 to 0 this way, the code carries on to the real free below. With PQ_ANON
            // it was the owner, and the borrowers' count stays.
            if ((pg->pqflags & PQ_ANON) == 0) --pg->loan_count;
            else pg->pqflags &= ~PQ_ANON;
            pg->uanon = nullptr;
        }
        if (pg->flags & PG_WANTED) wakeup(pg);
        pg->flags &= ~(PG_BUSY | PG_WANTED | PG_RELEASED);
        if (pg->loan_count != 0) {
            page_dequeue(pg);
            return;
        }
    }
    if (pg->uobject != nullptr) {
        page_remove(pg);
        pg->uobject = nullptr;
    } else if (pg->uanon != nullptr) {
        pg->uanon->an_page = nullptr;
        pg->uanon = nullptr;
        --uvmexp.anon_pages;
    }
    page_dequeue(pg);
    if (pg->wire_count != 0) {
        // wired_pages counts pages, not wirings, so a page wired three times lowers it by one.
        pg->wire_count = 0;
        --uvmexp.wired_pages;
    }
    // The contents are unknown after use; a leftover flag would upset zeroed_pages when the page
    // is next allocated.
    pg->flags &= ~PG_ZERO;

    uint32_t s = uvm_free_queues_lock();
    uvm_page_free_enqueue(pg);
    uvm_free_queues_unlock(s);
}

// Ends the busy state of a batch, skipping null and PGO_DONTCARE entries. A page marked
// PG_RELEASED while busy had its freeing put off until now, so it must not be used after this
// call.
void uvm_page_unbusy(vm_page** pgs, int npgs) {
    for (int i = 0; i < npgs; ++i) {
        vm_page* pg = pgs[i];
        if (pg == nullptr || pg == PGO_DONTCARE) continue;
        if (pg->flags & PG_WANTED) wakeup(pg);
        if (pg->flags & PG_RELEASED) {
            pg->flags &= ~PG_RELEASED;
            uvm_pagefree(pg);
        } else {
            pg->flags &= ~(PG_WANTED | PG_BUSY);
        }
    }
}

// Object and offset are both compared because different objects share buckets. The page is
// returned in whatever state it is in, so the caller has to check for PG_BUSY.
vm_page* uvm_pagelookup(uvm_object* obj, int64_t off) {
    for (vm_page* pg = uvm.page_hash[page_hash(obj, off)].first; pg != nullptr;
         pg = pg->hashq.next)
        if (pg->uobject == obj && pg->offset == off) return pg;
    return nullptr;
}

// The first wiring takes the page off the paging queues, out of the page daemon's reach; further
// ones just count and need matching unwire calls.
void uvm_pagewire(vm_page* pg) {
    if (pg->wire_count == 0) {
        page_dequeue(pg);
        ++uvmexp.wired_pages;
    }
    ++pg->wire_count;
}

// The count must be above zero on entry. The last unwire puts the page at the tail of the active
// queue, whichever queue it was on before wiring.
void uvm_pageunwire(vm_page* pg) {
    if (--pg->wire_count == 0) {
        uvm.page_active.insert_tail(pg);
        pg->pqflags |= PQ_ACTIVE;
        ++uvmexp.active_pages;
        --uvmexp.wired_pages;
    }
}

void uvm_pagedeactivate(vm_page* pg) {
    if (pg->pqflags & PQ_ACTIVE) {
        uvm.page_active.remove(pg);
        pg->pqflags &= ~PQ_ACTIVE;
        --uvmexp.active_pages;
    }
    // A page that is already inactive keeps its place instead of moving back to the tail.
    if ((pg->pqflags & PQ_INACTIVE) == 0) {
        uvm.page_inactive.insert_tail(pg);
        pg->pqflags |= PQ_INACTIVE;
        ++uvmexp.inactive_pages;
    }
}

void uvm_pageactivate(vm_page* pg) {
    // Dequeuing first means an already active page moves to the tail, as recently used. A wired
    // page ends up on no queue.
    page_dequeue(pg);
    if (pg->wire_count == 0) {
        uvm.page_active.insert_tail(pg);
        pg->pqflags |= PQ_ACTIVE;
        ++uvmexp.active_pages;
    }
}

void uvm_pagedequeue(vm_page* pg) { page_dequeue(pg); }

void uvm_pagezero(vm_page* pg) {
    pg->flags &= ~PG_CLEAN;
    pmap_zero_page(pg->phys_addr);
}

void uvm_pagecopy(vm_page* src, vm_page* dst) {
    dst->flags &= ~PG_CLEAN;
    pmap_copy_page(src->phys_addr, dst->phys_addr);
}

// Called by the idle loop with idle zeroing enabled; lowers the level around each page.
void uvm_pageidlezero() {
    uint32_t s = uvm_free_queues_lock();
    int first = idlezero_next_bucket;
    do {
        if (run_queue_mask != 0) break;
        if (uvmexp.zeroed_pages >= uvmexp.free_pages) {
            uvm.page_idle_zero = false;
            break;
        }
        for (int fl = 0; fl < VM_NFREELIST; ++fl) {
            pglist& unknown = uvm.page_free[fl][idlezero_next_bucket].queues[PGFL_UNKNOWN];
            pglist& zeros = uvm.page_free[fl][idlezero_next_bucket].queues[PGFL_ZEROS];
            while (run_queue_mask == 0 && !unknown.empty()) {
                vm_page* pg = unknown.remove_head();
                // While the level is lowered the page is off its queue and out of free_pages, so
                // an interrupt can neither allocate it nor see a count that differs from the
                // lists.
                --uvmexp.free_pages;
                uvm_free_queues_unlock(s);
                bool done = pmap_zero_page_idle(pg->phys_addr);
                s = uvm_free_queues_lock();
                // Zeroing was cut short, so the contents are still unknown: the page goes back
                // where it came from without PG_ZERO, and the sweep ends.
                if (!done) {
                    unknown.insert_head(pg);
                    ++uvmexp.free_pages;
                    ++uvmexp.zero_aborts;
                    uvm_free_queues_unlock(s);
                    return;
                }
                pg->flags |= PG_ZERO;
                zeros.insert_head(pg);
                ++uvmexp.free_pages;
                ++uvmexp.zeroed_pages;
            }
        }
        idlezero_next_bucket = (idlezero_next_bucket + 1) & uvmexp.color_mask;
    } while (idlezero_next_bucket != first);
    uvm_free_queues_unlock(s);
}

// Returns null when lists and counters agree, otherwise the first mismatch found. It takes no lock
// itself, so the free lists must not change while it walks them.
const char* uvm_page_check_freelists() {
    int32_t nfree = 0, nzero = 0;
    for (int fl = 0; fl < VM_NFREELIST; ++fl) {
        if (uvm.page_free[fl] == nullptr) continue;
        for (int c = 0; c < uvmexp.page_colors; ++c) {
            for (int q = 0; q < 2; ++q) {
                for (vm_page* pg = uvm.page_free[fl][c].queues[q].first; pg != nullptr;
                     pg = pg->pageq.next) {
                    // Tests for equality, not just the bit, so a page still marked as active,
                    // inactive or anonymous is caught too.
                    if (pg->pqflags != PQ_FREE) return "free page without only the free flag";
                    if (uvm_page_color(pg->phys_addr) != c) return "free page in the wrong colour";
                    if (uvm_page_freelist_of(pg) != fl) return "free page on the wrong free list";
                    if (((pg->flags & PG_ZERO) != 0) != (q == PGFL_ZEROS))
                        return "zero flag disagrees with the queue";
                    ++nfree;
                    if (q == PGFL_ZEROS) ++nzero;
                }
            }
        }
    }
    if (nfree != uvmexp.free_pages) return "free_pages differs from the free lists";
    if (nzero != uvmexp.zeroed_pages) return "zeroed_pages differs from the zeroed queues";
    return nullptr;
}
