// Page loaning to the kernel and to anons, and ending loans.
//
// Rules:
// - Process context; sleeps only with the map unlocked.
// - A page's first loan write-protects it everywhere; later loans find it read-only.
#include "vm/uvm_loan.h"

#include "arch/i386/pmap.h"
#include "core/kern_synch.h"
#include "vm/uvm_amap.h"
#include "vm/uvm_anon.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_fault.h"
#include "vm/uvm_map.h"
#include "vm/uvm_object.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"

namespace {
// Clears the write bit in the page's mappings but leaves them in place, so reads go on undisturbed
// and the next write faults.
void write_protect(vm_page* pg) { (void)pmap_change_attrs(pg, 0, PTE_W); }

// Advances the caller's cursor as well as storing; uvm_loan later takes the distance from the
// start of result as the number of loans to undo.
void store(void*** output, void* v) {
    **output = v;
    ++*output;
}

// Wakes the page's waiters and makes it available again.
void page_release(vm_page* pg) {
    if (pg->flags & PG_WANTED) wakeup(pg);
    pg->flags &= ~(PG_BUSY | PG_WANTED);
}

// Loans the pages of the entry found from the fault address on; the number loaned, or -1.
int loan_entry(uvm_faultinfo* ufi, void*** output, int flags) {
    vm_map_entry* entry = ufi->entry;
    vaddr_t va = ufi->orig_rvaddr;
    int loaned = 0;
    for (vsize_t togo = ufi->size; togo != 0; togo -= PAGE_SIZE, va += PAGE_SIZE) {
        // The amap is asked first because an anon there overrides the object's page at the same
        // address.
        vm_anon* anon = entry->aref.ar_amap != nullptr
                            ? amap_lookup(&entry->aref, va - entry->start) : nullptr;
        int rv;
        if (anon != nullptr) rv = uvm_loananon(ufi, output, flags, anon);
        else if ((entry->etype & UVM_ET_OBJ) && entry->object.uvm_obj != nullptr)
            rv = uvm_loanuobj(ufi, output, flags, va);
        else if (entry->etype & UVM_ET_COPYONWRITE) rv = uvm_loanzero(ufi, output, flags);
        else {
            uvmfault_unlockmaps(ufi, false);
            rv = -1;
        }
        // The helper has already unlocked the map on both of these returns, so unlocking here
        // would release it twice. Pages loaned earlier in this call stay recorded through output.
        if (rv < 0) return -1;
        if (rv == 0) return loaned;
        ++loaned;
    }
    uvmfault_unlockmaps(ufi, false);
    return loaned;
}
}  // namespace

int uvm_loan(vm_map* map, vaddr_t start, vsize_t len, void** result, int flags) {
    assert_may_sleep();
    // Exactly one kind must be asked for; both bits together are refused as well.
    if (flags != UVM_LOAN_TOANON && flags != UVM_LOAN_TOPAGE) return EINVAL;
    start = page_trunc(start);
    len = page_round(len);
    void** output = result;
    int error = 0;
    while (len > 0) {
        uvm_faultinfo ufi{};
        ufi.orig_map = map;
        ufi.orig_rvaddr = start;
        ufi.orig_size = len;
        if (!uvmfault_lookup(&ufi, false)) {
            error = ENOENT;
            break;
        }
        int rv = loan_entry(&ufi, &output, flags);
        if (rv < 0) {
            error = EINVAL;
            break;
        }
        // Moves past what was loaned and looks up the rest again. With five pages wanted and a
        // sleep at the third, rv is 2 and len falls from 0x5000 to 0x3000. An rv of 0 repeats the
        // same address.
        start += ptoa(rv);
        len -= ptoa(rv);
    }
    if (error != 0 && output != result) uvm_unloan(result, static_cast<int>(output - result), flags);
    return error;
}

int uvm_loananon(uvm_faultinfo* ufi, void*** output, int flags, vm_anon* anon) {
    if (flags & UVM_LOAN_TOANON) {
        // A null page means the anon's data is not resident; raising the reference count is then
        // all the loan needs.
        vm_page* pg = anon->an_page;
        // The owner must fault before writing: its anon is now shared.
        if (pg != nullptr && (pg->pqflags & PQ_ANON) && anon->anon_refs == 1) write_protect(pg);
        ++anon->anon_refs;
        store(output, anon);
        return 1;
    }
    // Brings the page into memory if necessary. Every result but 0 comes back with the map
    // unlocked, which is why the returns below do not unlock it.
    int result = uvmfault_anonget(ufi, ufi->entry->aref.ar_amap, anon);
    if (result == ERESTART) return 0;
    if (result == EAGAIN) {
        timed_sleep(&second_channel, PVM, "loanagain", 0, nullptr);
        return 0;
    }
    if (result != 0) return -1;
    vm_page* pg = anon->an_page;
    // The test must come before the increment: a count of zero marks the first loan, the only one
    // that has to remove write access.
    if (pg->loan_count == 0) write_protect(pg);
    ++pg->loan_count;
    uvm_pagedequeue(pg);
    store(output, pg);
    return 1;
}

int uvm_loanuobj(uvm_faultinfo* ufi, void*** output, int flags, vaddr_t va) {
    vm_map_entry* entry = ufi->entry;
    uvm_object* uobj = entry->object.uvm_obj;
    // For an entry starting at 0x8000 with offset 0x2000, address 0xb000 lies at object offset
    // 0x5000.
    const int64_t off = entry->offset + static_cast<int64_t>(va - entry->start);
    vm_page* pg = nullptr;
    int npages = 1;
    // The first attempt runs under the map lock and takes only a page that is at hand. If there is
    // none, the second runs unlocked and may wait for I/O.
    int result = uobj->pgops->pgo_get != nullptr
        ? uobj->pgops->pgo_get(uobj, off, &pg, &npages, 0, VM_PROT_READ, UVM_ADV_NORMAL,
                               PGO_LOCKED)
        : EIO;
    if (result == 0 && pg == nullptr) result = EBUSY;    // not resident or busy
    if (result != 0 && result != EBUSY) {
        uvmfault_unlockmaps(ufi, false);
        return -1;
    }
    if (result == EBUSY) {
        uvmfault_unlockmaps(ufi, false);
        npages = 1;
        pg = nullptr;
        result = uobj->pgops->pgo_get(uobj, off, &pg, &npages, 0, VM_PROT_READ, UVM_ADV_NORMAL,
                                      PGO_SYNCIO);
        if (result == EAGAIN) {
            timed_sleep(&second_channel, PVM, "fltagain2", 0, nullptr);
            return 0;
        }
        if (result != 0) return -1;
        bool locked = uvmfault_relock(ufi);
        // While the map was unlocked the page may have been released, or a write may have put an
        // anon over it. In either case the object's page is no longer the one to lend.
        if (locked && ((pg->flags & PG_RELEASED) ||
                       (entry->aref.ar_amap != nullptr &&
                        amap_lookup(&entry->aref, va - entry->start) != nullptr))) {
            uvmfault_unlockmaps(ufi, false);
            locked = false;
        }
        if (!locked) {
            // The page is still busy on behalf of this call, so it must be let go before the
            // retry, or later users would wait on it forever.
            if (pg->flags & PG_WANTED) wakeup(pg);
            if (pg->flags & PG_RELEASED) {
                uvm_pagefree(pg);
            } else {
                uvm_pageactivate(pg);
                pg->flags &= ~(PG_BUSY | PG_WANTED);
            }
            return 0;
        }
    }

    if (flags & UVM_LOAN_TOPAGE) {
        if (pg->loan_count == 0) write_protect(pg);
        ++pg->loan_count;
        uvm_pagedequeue(pg);
        page_release(pg);
        store(output, pg);
        return 1;
    }
    // An anon already borrows this page, so it is shared by reference; the page's loan count stays
    // as it is.
    if (vm_anon* anon = pg->uanon) {
        ++anon->anon_refs;
        page_release(pg);
        store(output, anon);
        return 1;
    }
    vm_anon* anon = uvm_analloc();
    // No retry here: running out of anons fails the whole loan, and the page is let go first.
    if (anon == nullptr) {
        page_release(pg);
        uvmfault_unlockmaps(ufi, false);
        return -1;
    }
    // The page stays its object's; the anon holds it on loan.
    anon->an_page = pg;
    pg->uanon = anon;
    if (pg->loan_count == 0) write_protect(pg);
    ++pg->loan_count;
    uvm_pageactivate(pg);
    page_release(pg);
    store(output, anon);
    return 1;
}

// The new page is not entered in the map or its amap; it belongs to the loan alone.
int uvm_loanzero(uvm_faultinfo* ufi, void*** output, int flags) {
    if (flags & UVM_LOAN_TOANON) {
        for (;;) {
            bool no_anon;
            if (vm_anon* anon = uvm_analloc_page(UVM_PGA_ZERO, &no_anon)) {
                anon->an_page->flags &= ~(PG_BUSY | PG_FAKE);
                uvm_pageactivate(anon->an_page);
                store(output, anon);
                return 1;
            }
            uvmfault_unlockmaps(ufi, false);
            // Tells the two shortages apart: a missing page is worth waiting for, a missing anon
            // is a failure.
            if (no_anon) return -1;
            uvm_wait("loanzero2");
            if (!uvmfault_relock(ufi)) return 0;
        }
    }
    for (;;) {
        vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, UVM_PGA_ZERO);
        if (pg != nullptr) {
            pg->flags &= ~(PG_BUSY | PG_WANTED | PG_FAKE);
            // The loan is the page's only hold. When uvm_unloanpage brings the count to zero it
            // finds no object and no anon, and frees the page.
            pg->loan_count = 1;
            store(output, pg);
            return 1;
        }
        uvmfault_unlockmaps(ufi, false);
        uvm_wait("loanzero1");
        if (!uvmfault_relock(ufi)) return 0;
    }
}

// The flags must be those given to uvm_loan, because they decide whether the array is read as
// anons or as pages.
void uvm_unloan(void** result, int npages, int flags) {
    if (flags & UVM_LOAN_TOANON) uvm_unloananon(reinterpret_cast<vm_anon**>(result), npages);
    else uvm_unloanpage(reinterpret_cast<vm_page**>(result), npages);
}

void uvm_unloananon(vm_anon** anons, int nanons) {
    for (int i = 0; i < nanons; ++i)
        if (--anons[i]->anon_refs == 0) uvm_anfree(anons[i]);
}

void uvm_unloanpage(vm_page** pages, int npages) {
    for (int i = 0; i < npages; ++i) {
        vm_page* pg = pages[i];
        // Example: an object's page is lent to an anon and to the kernel, count 2, and then the
        // object lets go of it. This step makes it 1, the takeover below makes it 0, and the page
        // goes back on a queue as the anon's own.
        --pg->loan_count;
        // The object gave the page up: its anon takes it over, ending the anon's own loan.
        if (pg->uobject == nullptr && pg->uanon != nullptr && (pg->pqflags & PQ_ANON) == 0) {
            pg->pqflags |= PQ_ANON;
            --pg->loan_count;
        }
        if (pg->loan_count != 0) continue;
        // A page lent as a page was taken off the paging queues; one that still has an owner must
        // return there or it could never be paged out.
        if (pg->uobject != nullptr || pg->uanon != nullptr) uvm_pageactivate(pg);
        else uvm_pagefree(pg);
    }
}
