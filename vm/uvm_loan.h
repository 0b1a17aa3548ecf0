// Page loaning: lending the pages behind a range of an address space, read-only, to the
// kernel (as page records with raised loan counts) or to anons, without copying them. A
// later write by the owner copies the page first (the fault handler breaks the loan).
//
// Rules:
// - Process context. The map is read-locked while pages are loaned and released around
//   every sleep; afterwards the timestamp is compared and the lookup repeated when it moved.
// - Every loaned page is write-protected in every mapping; a page loaned as a page is off
//   the paging queues.
#pragma once

#include "core/types.h"

struct uvm_faultinfo;
struct vm_anon;
struct vm_map;
struct vm_page;

enum : int { UVM_LOAN_TOANON = 0x1, UVM_LOAN_TOPAGE = 0x2 };

// Fills result with one anon or page per page of [start, start + len); 0, ENOENT (a page is
// not mapped) or EINVAL (a page cannot be loaned). A failure undoes every loan it made.
[[nodiscard]] int uvm_loan(vm_map* map, vaddr_t start, vsize_t len, void** result, int flags);
void uvm_unloan(void** result, int npages, int flags);
void uvm_unloananon(vm_anon** anons, int nanons);
void uvm_unloanpage(vm_page** pages, int npages);

// One page each: 1 loaned (map still locked), 0 map unlocked and the lookup must be
// repeated, -1 failure (map unlocked). *output advances past what was stored.
int uvm_loananon(uvm_faultinfo* ufi, void*** output, int flags, vm_anon* anon);
int uvm_loanuobj(uvm_faultinfo* ufi, void*** output, int flags, vaddr_t va);
int uvm_loanzero(uvm_faultinfo* ufi, void*** output, int flags);
