// Anonymous memory objects: pages without a backing file, zero until written, remembered in
// swap slots per page index once paged out. The kernel object is the one such object here.
//
// Rules:
// - Process context (the page daemon included); busy pages are waited for on their address.
// - Slot storage: an array for objects of at most 64 pages, else a hash of 16-slot clusters.
#pragma once

#include <cstdint>

#include "vm/uvm_object.h"
#include "core/lib/queue.h"

constexpr int UAO_SWHASH_CLUSTER_SHIFT = 4;
constexpr int UAO_SWHASH_CLUSTER_SIZE = 1 << UAO_SWHASH_CLUSTER_SHIFT;   // 16 slots
constexpr int UAO_SWHASH_THRESHOLD = UAO_SWHASH_CLUSTER_SIZE * 4;       // 64 pages
constexpr uint32_t UAO_SWHASH_MAXBUCKETS = 256;

struct uao_swhash_elt {
    list_link<uao_swhash_elt> list;
    int64_t tag;                           // page index / 16
    int32_t count;                         // non-zero slots
    int32_t slots[UAO_SWHASH_CLUSTER_SIZE];
};
static_assert(size_is<uao_swhash_elt, 84>());
using uao_swhash = tailq_head<uao_swhash_elt, &uao_swhash_elt::list>;

// aobj_flags.
enum : uint32_t { UAO_FLAG_NOSWAP = 0x8 };
// uao_create flags.
enum : int { UAO_FLAG_KERNOBJ = 0x1, UAO_FLAG_KERNSWAP = 0x2 };

struct uvm_aobj {
    uvm_object aobj_object;                // first: the object is the aobj
    int32_t object_pages;
    uint32_t aobj_flags;
    int32_t* swap_slots;                   // small objects
    uao_swhash* swap_hash;                 // large objects
    uint32_t swap_hash_mask;
    list_link<uvm_aobj> aobj_list_link;    // on uao_list
};

extern const uvm_pagerops aobj_pager;

void uao_init();
uvm_object* uao_create(vsize_t size, int flags);
int uao_find_swslot(uvm_object* uobj, int pageidx);
int uao_set_swslot(uvm_object* uobj, int pageidx, int slot);
void uao_dropswap(uvm_object* uobj, int pageidx);
void uao_reference(uvm_object* uobj);
void uao_detach(uvm_object* uobj);
int uao_get(uvm_object* uobj, int64_t offset, vm_page** pps, int* npagesp, int centeridx,
            int access_type, int advice, int flags);
int uao_flush(uvm_object* uobj, int64_t start, int64_t stop, int flags);
int uao_swap_off(int startslot, int endslot);
