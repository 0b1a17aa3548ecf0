// Memory objects and their pager operations.
//
// Every memory object (vnode, anonymous object, device object, buffer-cache object) embeds a
// uvm_object first; the fault handler, the page daemon and the map code reach its pager only
// through its uvm_pagerops table.
#pragma once

#include <cstdint>

#include "vm/uvm_page.h"

struct uvm_pagerops;
struct uvm_faultinfo;

struct uvm_object {
    int vmobjlock;                         // 0: no spin locking on one processor
    const uvm_pagerops* pgops;
    pgobj_list memq;                       // resident pages
    int32_t uo_npages;
    int32_t uo_refs;                       // UVM_OBJ_KERN marks a kernel object
};

inline bool uvm_obj_is_kernel(const uvm_object* o) { return o->uo_refs == UVM_OBJ_KERN; }

inline void uvm_obj_init(uvm_object* o, const uvm_pagerops* ops, int32_t refs) {
    o->vmobjlock = 0;
    o->pgops = ops;
    o->memq.init();
    o->uo_npages = 0;
    o->uo_refs = refs;
}

// Pager flags of the get and put operations.
enum : int {
    PGO_CLEANIT = 0x1, PGO_SYNCIO = 0x2, PGO_DEACTIVATE = 0x4, PGO_FREE = 0x8,
    PGO_ALLPAGES = 0x10, PGO_LOCKED = 0x40, PGO_OVERWRITE = 0x200, PGO_PASTEOF = 0x400,
};
// An entry of a page array the caller does not want.
inline vm_page* const PGO_DONTCARE = reinterpret_cast<vm_page*>(-1);

// Six slots in this order; an empty slot is null and the caller tests it.
struct uvm_pagerops {
    void (*pgo_init)();
    void (*pgo_reference)(uvm_object*);
    void (*pgo_detach)(uvm_object*);
    int (*pgo_fault)(uvm_faultinfo*, vaddr_t, vm_page**, int, int, int, int, int);
    int (*pgo_get)(uvm_object*, int64_t, vm_page**, int*, int, int, int, int);
    int (*pgo_put)(uvm_object*, int64_t, int64_t, int);
};
