// Extent maps and resource maps.
//
// Rules:
// - The region list stays sorted and non-overlapping: every range is checked against the
//   extent, and a size of 0 or a range whose end wraps is refused, before the list changes.
// - Descriptors of a fixed extent's storage always go back to its free list; pool
//   descriptors go back to the pool unless a thread is waiting for one.
#include "core/extent.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/pool.h"
#include "core/sleep.h"

namespace {
pool expool;
bool expool_initialized;
constexpr int extent_sleep_priority = PRIBIO;

void expool_init() {
    uint32_t s = spl_raise(IPL_CLOCK);
    if (!expool_initialized) {
        pool_init(&expool, sizeof(extent_region), 0, 0, 0, "extent", nullptr);
        expool_initialized = true;
    }
    spl_restore(s);
}

inline int sleep_priority(int flags) { return extent_sleep_priority | ((flags & EX_CATCH) ? PCATCH : 0); }

// skew + a multiple of the alignment, the first at or above v.
inline unsigned long extent_align(unsigned long v, unsigned long align, unsigned long skew) {
    return skew + ((v - skew + align - 1) & ~(align - 1));
}

extent_region* extent_get_descriptor(extent* ex, int flags) {
    if (flags & EX_WAITOK) assert_may_sleep();
    if (kmem_map == nullptr) flags &= ~EX_MALLOCOK;
    if (ex->ex_flags & EXF_FIXED) {
        for (;;) {
            if (extent_region* rp = ex->ex_freelist.first) {
                extent_region_list::remove(rp);
                return rp;
            }
            if (flags & EX_MALLOCOK) break;
            if (!(flags & EX_WAITOK)) return nullptr;
            ex->ex_flags |= EXF_FLWANTED;
            if (timed_sleep(&ex->ex_freelist, sleep_priority(flags), "extnt", 0, nullptr) != 0)
                return nullptr;
        }
    }
    if (!expool_initialized) expool_init();
    uint32_t s = spl_raise(IPL_CLOCK);
    auto* rp = static_cast<extent_region*>(pool_get(&expool, (flags & EX_WAITOK) ? PR_WAITOK : PR_NOWAIT));
    spl_restore(s);
    if (rp) rp->er_flags = ER_ALLOC;
    return rp;
}

void extent_put_descriptor(extent* ex, extent_region* rp) {
    bool to_pool = !(ex->ex_flags & EXF_FIXED) ||
                   ((rp->er_flags & ER_ALLOC) && !(ex->ex_flags & EXF_FLWANTED));
    if (to_pool) {
        uint32_t s = spl_raise(IPL_CLOCK);
        pool_put(&expool, rp);
        spl_restore(s);
    } else {
        ex->ex_freelist.insert_head(rp);
    }
    if (ex->ex_flags & EXF_FLWANTED) {
        ex->ex_flags &= ~EXF_FLWANTED;
        wakeup(&ex->ex_freelist);
    }
}

// Records [start, start + size) behind `after` (or first), merging with touching regions.
void extent_insert_region(extent* ex, unsigned long start, unsigned long size, extent_region* after,
                          extent_region* rp) {
    if (!(ex->ex_flags & EXF_NOCOALESCE)) {
        if (after == nullptr) {
            extent_region* first = ex->ex_regions.first;
            if (first && start + size == first->er_start) {
                first->er_start = start;
                extent_put_descriptor(ex, rp);
                return;
            }
        } else {
            bool appended = false;
            if (start == after->er_end + 1) {
                after->er_end += size;
                appended = true;
            }
            extent_region* next = after->er_link.next;
            if (next && start + size == next->er_start) {
                if (appended) {
                    after->er_end = next->er_end;
                    extent_region_list::remove(next);
                    extent_put_descriptor(ex, next);
                } else {
                    next->er_start = start;
                }
                appended = true;
            }
            if (appended) {
                extent_put_descriptor(ex, rp);
                return;
            }
        }
    }
    rp->er_start = start;
    rp->er_end = start + size - 1;
    if (after)
        extent_region_list::insert_after(after, rp);
    else
        ex->ex_regions.insert_head(rp);
}

// An allocation found no room: fails with EAGAIN unless the caller may wait for space, else
// sleeps until a free wakes it (0: search again). On failure the spare descriptor `rp` goes
// back.
int extent_wait_space(extent* ex, extent_region* rp, int flags) {
    if (flags & EX_WAITSPACE) assert_may_sleep();
    int error = EAGAIN;
    if (flags & EX_WAITSPACE) {
        ex->ex_flags |= EXF_WANTED;
        error = timed_sleep(ex, sleep_priority(flags), "extnt", 0, nullptr);
        if (error == 0) return 0;
    }
    extent_put_descriptor(ex, rp);
    return error;
}

// Whether [start, start + size) is a non-empty range that does not wrap past the top.
inline bool range_ok(unsigned long start, unsigned long size) { return size != 0 && start + (size - 1) >= start; }
}  // namespace

extent* extent_create(const char* name, unsigned long start, unsigned long end, malloc_type mtype,
                      void* storage, size_t storagesize, int flags) {
    extent* ex;
    if (storage != nullptr) {
        if (storagesize < sizeof(extent)) return nullptr;
        memset(storage, 0, storagesize);
        ex = static_cast<extent*>(storage);
        ex->ex_flags = EXF_FIXED;
        ex->ex_storage = storage;
        ex->ex_storagesize = storagesize;
        auto* rp = reinterpret_cast<extent_region*>(ex + 1);
        size_t n = (storagesize - sizeof(extent)) / sizeof(extent_region);
        for (size_t i = 0; i < n; ++i) ex->ex_freelist.insert_head(&rp[n - 1 - i]);
    } else {
        if (!expool_initialized) expool_init();
        ex = static_cast<extent*>(malloc(sizeof(extent), mtype, (flags & EX_WAITOK) ? 0 : M_NOWAIT));
        if (ex == nullptr) return nullptr;
        memset(ex, 0, sizeof *ex);
    }
    ex->ex_name = name;
    ex->ex_regions.first = nullptr;
    ex->ex_start = start;
    ex->ex_end = end;
    ex->ex_mtype = mtype;
    if (flags & EX_NOCOALESCE) ex->ex_flags |= EXF_NOCOALESCE;
    return ex;
}

void extent_destroy(extent* ex) {
    while (extent_region* rp = ex->ex_regions.first) {
        extent_region_list::remove(rp);
        extent_put_descriptor(ex, rp);
    }
    if (!(ex->ex_flags & EXF_FIXED)) free(ex, static_cast<malloc_type>(ex->ex_mtype));
}

int extent_alloc_region(extent* ex, unsigned long start, unsigned long size, int flags) {
    if (!range_ok(start, size)) return EINVAL;
    unsigned long end = start + size - 1;
    if (start < ex->ex_start || end > ex->ex_end) return EINVAL;

    extent_region* rp = extent_get_descriptor(ex, flags);
    if (rp == nullptr) return ENOMEM;
    for (;;) {
        extent_region* last = nullptr;
        extent_region* r;
        for (r = ex->ex_regions.first; r; r = r->er_link.next) {
            if (r->er_start > end) break;
            if (r->er_end < start) {
                last = r;
                continue;
            }
            break;                                 // overlaps
        }
        if (r == nullptr || r->er_start > end) {
            extent_insert_region(ex, start, size, last, rp);
            return 0;
        }
        if (int error = extent_wait_space(ex, rp, flags)) return error;
    }
}

int extent_alloc_subregion(extent* ex, unsigned long substart, unsigned long subend,
                           unsigned long size, unsigned long alignment, unsigned long skew,
                           unsigned long boundary, int flags, unsigned long* result) {
    if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0 || subend > ex->ex_end ||
        substart > subend)
        return EINVAL;
    extent_region* rp = extent_get_descriptor(ex, flags);
    if (rp == nullptr) return ENOMEM;

    const unsigned long boundary_skew = (flags & EX_BOUNDZERO) ? 0 : ex->ex_start;
    for (;;) {
        bool have_best = false;
        unsigned long bestovh = 0, beststart = 0;
        extent_region* bestlast = nullptr;
        unsigned long exend = ex->ex_end;
        unsigned long newstart = extent_align(substart, alignment, skew);
        if (newstart < ex->ex_start) {
            extent_put_descriptor(ex, rp);
            return EINVAL;
        }

        // Moves newstart past the next boundary when [newstart, newstart + size) crosses it.
        // false: the search fails. *moved tells the caller to test the gap again.
        auto apply_boundary = [&](bool* moved) {
            *moved = false;
            if (boundary == 0) return true;
            unsigned long dontcross = extent_align(newstart + 1, boundary, boundary_skew) - 1;
            if (dontcross < ex->ex_start) {
                dontcross = ex->ex_end;
            } else if (newstart + size - 1 > dontcross) {
                newstart = dontcross + 1;
                dontcross += boundary;
                *moved = true;
            }
            return !(newstart + size - 1 > ex->ex_end || dontcross < newstart);
        };
        auto consider = [&](unsigned long overhead, extent_region* last) {
            if ((flags & EX_FAST) || overhead == 0) return true;
            if (!have_best || overhead < bestovh) {
                have_best = true;
                bestovh = overhead;
                beststart = newstart;
                bestlast = last;
            }
            return false;
        };

        extent_region* last = nullptr;
        extent_region* r = ex->ex_regions.first;
        for (; r && r->er_start < newstart; r = r->er_link.next) last = r;
        bool found = false, failed = false;
        if (last && last->er_end >= newstart) {
            newstart = extent_align(last->er_end + 1, alignment, skew);
            if (newstart <= last->er_end) failed = true;   // wrapped past the top
        }
        for (; !failed && r; r = r->er_link.next) {
            // A region that begins at sub-end itself is still tested as a neighbour: the
            // tail test below would otherwise hand out its first unit a second time.
            if (r->er_start > subend) {
                exend = r->er_start;
                break;
            }
            auto gap_fits = [&] { return newstart + size > newstart && newstart + size <= r->er_start; };
            if (gap_fits()) {
                bool moved;
                bool ok = apply_boundary(&moved);
                if (moved && !gap_fits()) goto next_region;
                if (!ok) {
                    failed = true;
                    break;
                }
                if (consider(r->er_start - newstart - size, last)) {
                    found = true;
                    break;
                }
            }
        next_region:
            newstart = extent_align(r->er_end + 1, alignment, skew);
            if (newstart < r->er_end) {
                failed = true;
                break;
            }
            last = r;
        }
        if (!found && !failed) {
            auto tail_fits = [&] { return newstart + (size - 1) >= newstart && newstart + (size - 1) <= subend; };
            if (tail_fits()) {
                bool moved;
                bool ok = apply_boundary(&moved);
                if (ok && (!moved || tail_fits()) && consider(exend - newstart - (size - 1), last))
                    found = true;
            }
        }
        if (!found && !(flags & EX_FAST) && have_best) {
            newstart = beststart;
            last = bestlast;
            found = true;
        }
        if (found) {
            extent_insert_region(ex, newstart, size, last, rp);
            *result = newstart;
            return 0;
        }
        if (int error = extent_wait_space(ex, rp, flags)) return error;
    }
}

int extent_free(extent* ex, unsigned long start, unsigned long size, int flags) {
    if (!range_ok(start, size)) return EINVAL;
    unsigned long end = start + size - 1;
    bool coalesce = !(ex->ex_flags & EXF_NOCOALESCE);
    extent_region* nrp = nullptr;
    if (coalesce) {
        nrp = extent_get_descriptor(ex, flags);
        if (nrp == nullptr) return ENOMEM;
    }
    bool found = false;
    for (extent_region* rp = ex->ex_regions.first; rp; rp = rp->er_link.next) {
        if (rp->er_end < start) continue;
        if (rp->er_start > end) break;
        if (start == rp->er_start && end == rp->er_end) {
            extent_region_list::remove(rp);
            extent_put_descriptor(ex, rp);
            found = true;
            break;
        } else if (!coalesce) {
            continue;
        } else if (start == rp->er_start && end < rp->er_end) {
            rp->er_start = end + 1;
            found = true;
            break;
        } else if (end == rp->er_end && start > rp->er_start) {
            rp->er_end = start - 1;
            found = true;
            break;
        } else if (start > rp->er_start && end < rp->er_end) {
            nrp->er_start = end + 1;
            nrp->er_end = rp->er_end;
            rp->er_end = start - 1;
            extent_region_list::insert_after(rp, nrp);
            nrp = nullptr;
            found = true;
            break;
        }
    }
    if (!found) {
        extent_print(ex);
        printf("extent_free: start 0x%lx, end 0x%lx\n", start, end);
        panic("extent_free: region not found");
    }
    if (nrp) extent_put_descriptor(ex, nrp);
    if (ex->ex_flags & EXF_WANTED) {
        ex->ex_flags &= ~EXF_WANTED;
        wakeup(ex);
    }
    return 0;
}

void extent_print(const extent* ex) {
    if (ex == nullptr) panic("extent_print: NULL extent");
    printf("extent `%s' (0x%lx - 0x%lx), flags = 0x%x\n", ex->ex_name, ex->ex_start, ex->ex_end,
           ex->ex_flags);
    for (const extent_region* rp = ex->ex_regions.first; rp; rp = rp->er_link.next)
        printf("     0x%lx - 0x%lx\n", rp->er_start, rp->er_end);
}

namespace {
inline mapent* rm_first(resource_map* mp) { return reinterpret_cast<mapent*>(mp + 1); }

// Removes *ep, moving the later entries down one slot.
void rm_remove(resource_map* mp, mapent* ep) {
    for (; ep + 1 < mp->m_limit; ++ep) *ep = ep[1];
    mp->m_limit[-1] = mapent{0, 0};
}
}  // namespace

void rminit(resource_map* mp, long size, long addr, const char* name, int mapsize) {
    if (mapsize < 2 || addr <= 0 || size < 0) panic("rminit %s", name);
    mp->m_limit = reinterpret_cast<mapent*>(mp) + mapsize;
    mp->m_name = name;
    mapent* ep = rm_first(mp);
    ep->m_size = size;
    ep->m_addr = addr;
    for (++ep; ep < mp->m_limit; ++ep) ep->m_addr = 0;
}

long rmalloc(resource_map* mp, long size) {
    if (size < 0) panic("rmalloc %s", mp->m_name);
    if (size == 0) return 0;
    mapent* best = nullptr;
    for (mapent* ep = rm_first(mp); ep < mp->m_limit && ep->m_addr != 0; ++ep) {
        if (ep->m_size == size) {
            long addr = ep->m_addr;
            rm_remove(mp, ep);
            return addr;
        }
        if (ep->m_size > size && (best == nullptr || ep->m_size < best->m_size)) best = ep;
    }
    if (best == nullptr) return 0;
    long addr = best->m_addr;
    best->m_addr += size;
    best->m_size -= size;
    return addr;
}

void rmfree(resource_map* mp, long size, long addr) {
    if (size <= 0 || addr <= 0) panic("rmfree %s", mp->m_name);
    for (;;) {
        mapent* ep = rm_first(mp);
        for (; ep < mp->m_limit && ep->m_addr != 0; ++ep) {
            if (ep->m_addr + ep->m_size == addr) {
                ep->m_size += size;
                mapent* next = ep + 1;
                if (next < mp->m_limit && next->m_addr != 0) {
                    if (addr + size == next->m_addr) {
                        ep->m_size += next->m_size;
                        rm_remove(mp, next);
                    } else if (addr + size > next->m_addr) {
                        panic("rmfree %s", mp->m_name);
                    }
                }
                return;
            }
            if (addr + size == ep->m_addr) {
                ep->m_addr = addr;
                ep->m_size += size;
                return;
            }
            if (ep->m_addr > addr) {
                if (mp->m_limit[-1].m_addr != 0) break;          // table full
                for (mapent* e = mp->m_limit - 1; e > ep; --e) *e = e[-1];
                *ep = mapent{size, addr};
                return;
            }
        }
        if (ep < mp->m_limit && ep->m_addr == 0) {
            *ep = mapent{size, addr};
            return;
        }
        // No slot left: drop the smallest run, the new one when it is the smallest.
        mapent* small = rm_first(mp);
        for (mapent* e = small + 1; e < mp->m_limit && e->m_addr != 0; ++e)
            if (e->m_size < small->m_size) small = e;
        if (small->m_size > size) {
            printf("rmfree: map '%s' loses space (%ld)\n", mp->m_name, size);
            return;
        }
        printf("rmfree: map '%s' loses space (%ld)\n", mp->m_name, small->m_size);
        rm_remove(mp, small);
    }
}
