// The file-data windows: fixed-size ranges of kernel addresses, each mapping a window-aligned
// piece of one file's memory object, through which the file systems copy file data.
//
//     uint32_t len = resid;
//     void* win = ubc_alloc(&vp->v_uobj, offset, &len, UBC_READ);   // len cut at the window end
//     ... copy len bytes from win ...                               // faults map the pages
//     ubc_release(win, 0);
//
// Rules:
// - Process context. ubc_alloc may sleep until a window is free and, with UBC_FAULTBUSY, in
//   the file system; touching a window may sleep in the fault hook.
// - A window in use (referenced) is never recycled; released windows stay hashed to their
//   piece with their mappings, on the LRU queue, until the queue's head is taken for another.
#pragma once

#include <cstdint>

#include "core/lib/queue.h"
#include "core/types.h"
#include "vm/uvm_object.h"

struct uvm_faultinfo;

// Tunables: the number of windows and their size (1 << ubc_winshift bytes).
extern int ubc_nwins;
extern int ubc_winshift;
extern int ubc_winsize;

// ubc_alloc flags.
enum : int { UBC_READ = 0x1, UBC_WRITE = 0x2, UBC_FAULTBUSY = 0x4 };
// ubc_window flags.
enum : uint32_t {
    UMAP_PAGES_LOCKED = 0x1,               // the pages were fetched busy by ubc_alloc; ubc_release frees them
    UMAP_MAPPING_CACHED = 0x2,             // translations from an earlier use may remain
};

struct ubc_window {                        // fields in this order
    uvm_object* uobj;                      // the object whose piece is mapped, or none
    int64_t offset;                        // window-aligned offset of the piece
    int64_t writeoff;                      // the range of the window being written (0 when not)
    uint32_t writelen;
    int32_t refcount;
    uint32_t flags;                        // UMAP_*
    list_link<ubc_window> hash;            // on its bucket while it holds a piece
    list_link<ubc_window> inactive;        // on the LRU queue while unreferenced
    // With UMAP_PAGES_LOCKED: bit i set when page i of the window was handed out busy. Pages
    // the copy faulted in itself are not the release's to unbusy.
    uint32_t lockedpages;
};
static_assert(size_is<ubc_window, 52>() && offsetof(ubc_window, refcount) == 24);

using ubc_hash_list = list_head<ubc_window, &ubc_window::hash>;
using ubc_lru_queue = tailq_head<ubc_window, &ubc_window::inactive>;

struct ubc_object_t {
    uvm_object uobj;                       // a kernel object of the UBC pager: never freed
    vaddr_t kva;                           // first address of the window range
    ubc_window* umap;                      // ubc_nwins windows
    ubc_hash_list* hash;                   // buckets of (object, offset)
    uint32_t hashmask;
    ubc_lru_queue* inactive;               // one queue: released windows, least recent first
};
extern ubc_object_t ubc_object;

// Builds the windows and maps their range into kernel_map; once, at start-up.
void ubc_init();
// The kernel address of offset inside its window of uobj's piece; *lenp is cut so that it
// does not pass the window's end. May sleep.
void* ubc_alloc(uvm_object* uobj, int64_t offset, uint32_t* lenp, int flags);
// Ends a use of the window holding va (flags are ignored).
void ubc_release(void* va, int flags);
// The fault hook of the window range; called by uvm_fault with the map read-locked, returns
// with it unlocked. May sleep.
[[nodiscard]] int ubc_fault(uvm_faultinfo* ufi, vaddr_t va, vm_page** pps, int npages,
                            int centeridx, int fault_type, int access_type, int flags);
// The window holding uobj's piece at the window-aligned offset, or null.
ubc_window* ubc_find_mapping(uvm_object* uobj, int64_t offset);
