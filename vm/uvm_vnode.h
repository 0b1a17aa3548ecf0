// The vnode pager: every vnode's embedded memory object pages through the file system's
// VOP_GETPAGES and VOP_PUTPAGES; the page finder the file systems collect a range with; and
// the two calls a file system makes when a file's size changes or a range must be zeroed.
//
// Rules:
// - Process context; attaching, sizing and finding pages may sleep.
// - An object's references are the vnode's use references.
#pragma once

#include <cstdint>

#include "core/types.h"

struct uvm_object;
struct vm_page;
struct vnode;

// Flags of uvn_findpages.
enum : int {
    UFP_ALL = 0x00,                        // every position, sleeping as needed
    UFP_NOWAIT = 0x01,                     // never sleep for a busy page or for memory
    UFP_NOALLOC = 0x02,                    // only pages already resident
    UFP_NOCACHE = 0x04,                    // only pages not resident: resident ones are skipped
    UFP_NORDONLY = 0x08,                   // skip read-only pages
    UFP_DIRTYONLY = 0x10,                  // only modified pages; stop at the first not taken
    UFP_BACKWARD = 0x20,                   // walk from the last position down
};

// vp's memory object (the caller holds the vnode; no reference is taken), its size learned
// at the first attach; null for a block device that is not a disk or whose size cannot be
// found. May sleep.
uvm_object* uvn_attach(vnode* vp, uint32_t prot);
void uvn_reference(uvm_object* uobj);
void uvn_detach(uvm_object* uobj);
[[nodiscard]] int uvn_get(uvm_object* uobj, int64_t offset, vm_page** pps, int* npagesp,
                          int centeridx, int access_type, int advice, int flags);
// end 0: up to the end of the file.
[[nodiscard]] int uvn_put(uvm_object* uobj, int64_t start, int64_t end, int flags);
// Fills the empty positions of pps[0 .. *npagesp) with busy pages of [offset, ...) (with
// UFP_BACKWARD offset is that of the last position); returns the pages taken and leaves in
// *npagesp the positions visited. May sleep unless UFP_NOWAIT.
int uvn_findpages(uvm_object* uobj, int64_t offset, int* npagesp, vm_page** pps, int flags);
// The file's size becomes newsize; pages wholly past it are written or dropped and freed.
void uvm_vnp_setsize(vnode* vp, int64_t newsize);
// Zeroes [off, off + len) of the file through its cache windows.
void uvm_vnp_zerorange(vnode* vp, int64_t off, uint32_t len);
