// Address spaces: creation, sharing, replacement at exec, freeing, and the copy made at fork
// with its copy-on-write set-up.
//
// Rules:
// - Process context; everything here may sleep.
// - Fork holds the parent's write lock for the whole copy, so the parent's entries cannot
//   change while their copy-on-write state is set up.
#include "arch/i386/pmap.h"
#include "core/lib/libkern.h"
#include "core/pool.h"
#include "core/proc.h"
#include "core/proc_deps.h"
#include "core/sleep.h"
#include "vm/uvm_amap.h"
#include "vm/uvm_map.h"
#include "vm/uvm_param.h"

namespace {
pool uvm_vmspace_pool;                     // "vmsppl"

// Write-protects [start, end) in pm: protection without write, or no mapping at all when
// nothing else remains.
void pmap_write_protect(pmap* pm, vaddr_t start, vaddr_t end, uint32_t prot) {
    prot &= ~VM_PROT_WRITE;
    if (prot & (VM_PROT_READ | VM_PROT_EXECUTE)) pmap_protect_range(pm, start, end, prot);
    else pmap_remove(pm, start, end);
}

uint32_t entry_pages(const vm_map_entry* e) { return atop(e->end - e->start); }

// A copy of old at the end of the new map, wired nowhere, holding its own references.
vm_map_entry* fork_entry(vm_map* new_map, const vm_map_entry* old, int amap_flags) {
    vm_map_entry* ne = uvm_mapent_alloc(new_map);
    uvm_map_entry_copy(ne, old);
    ne->wired_count = 0;
    if (ne->aref.ar_amap != nullptr)
        amap_ref(ne->aref.ar_amap, ne->aref.ar_pageoff, entry_pages(ne), amap_flags);
    uvm_map_entry_reference(ne);
    uvm_map_entry_link(new_map, new_map->header.prev, ne);
    return ne;
}
}  // namespace

void uvmspace_pool_init() {
    pool_init(&uvm_vmspace_pool, sizeof(vmspace), 0, 0, 0, "vmsppl", &pool_allocator_kernel);
}

vmspace* uvmspace_alloc(vaddr_t min, vaddr_t max) {
    assert_may_sleep();
    auto* vm = static_cast<vmspace*>(pool_get(&uvm_vmspace_pool, PR_WAITOK));
    uvmspace_init(vm, nullptr, min, max);
    return vm;
}

void uvmspace_init(vmspace* vm, pmap* pm, vaddr_t min, vaddr_t max) {
    memset(vm, 0, sizeof(*vm));
    uvm_map_setup(&vm->map, min, max, VM_MAP_PAGEABLE);
    if (pm != nullptr) pmap_reference(pm);
    else pm = pmap_create();
    vm->map.map_pmap = pm;
    vm->space_refs = 1;
}

void uvmspace_share(proc* p1, proc* p2) {
    p2->p_vmspace = p1->p_vmspace;
    ++p1->p_vmspace->space_refs;
}

void uvmspace_unshare(proc* p) {
    vmspace* ovm = p->p_vmspace;
    if (ovm->space_refs == 1) return;
    vmspace* nvm = uvmspace_fork(ovm);
    pmap_deactivate(p);
    p->p_vmspace = nvm;
    pmap_activate(p);
    uvmspace_free(ovm);
}

void uvmspace_exec(proc* p, vaddr_t start, vaddr_t end) {
    assert_may_sleep();
    vmspace* ovm = p->p_vmspace;
    vm_map* map = &ovm->map;
    if (ovm->space_refs == 1) {
        // Alone in it: empty the map and give it the new bounds; the pmap stays.
        vm_map_lock(map);
        map->flags &= ~VM_MAP_WIREFUTURE;
        vm_map_unlock(map);
        uvm_unmap(map, vm_map_min(map), vm_map_max(map));
        vm_map_lock(map);
        map->header.start = start;
        map->header.end = end;
        vm_map_unlock(map);
        return;
    }
    vmspace* nvm = uvmspace_alloc(start, end);
    pmap_deactivate(p);
    p->p_vmspace = nvm;
    pmap_activate(p);
    uvmspace_free(ovm);
}

void uvmspace_free(vmspace* vm) {
    assert_may_sleep();
    if (--vm->space_refs > 0) return;
    vm_map* map = &vm->map;
    // The map is never unlocked again: it goes with the record.
    vm_map_lock(map);
    if (map->nentries != 0) {
        vm_map_entry* dead;
        uvm_unmap_remove(map, vm_map_min(map), vm_map_max(map), &dead);
        if (dead != nullptr) uvm_unmap_detach(dead, 0);
    }
    pmap_destroy(map->map_pmap);
    map->map_pmap = nullptr;
    pool_put(&uvm_vmspace_pool, vm);
}

vmspace* uvmspace_fork(vmspace* vm1) {
    assert_may_sleep();
    vm_map* old_map = &vm1->map;
    // Pages a transfer holds must not become copy-on-write under it.
    vm_map_lock_unpinned(old_map);
    vmspace* vm2 = uvmspace_alloc(vm_map_min(old_map), vm_map_max(old_map));
    memcpy(&vm2->resident_pages, &vm1->resident_pages,
           sizeof(*vm1) - offsetof(vmspace, resident_pages));
    vm_map* new_map = &vm2->map;

    for (vm_map_entry* old = old_map->header.next; old != &old_map->header; old = old->next) {
        switch (old->inheritance) {
        case UVM_INH_NONE:
            break;
        case UVM_INH_SHARE:
            // There must be an amap to share before the child takes a reference on it.
            if (old->etype & UVM_ET_NEEDSCOPY)
                amap_copy(old_map, old, AMAP_WAITOK, false, 0, 0);
            fork_entry(new_map, old, AMAP_SHARED);
            break;
        case UVM_INH_COPY: {
            vm_map_entry* ne = fork_entry(new_map, old, 0);
            ne->etype |= UVM_ET_COPYONWRITE | UVM_ET_NEEDSCOPY;
            vm_amap* amap = old->aref.ar_amap;
            if (amap != nullptr && ((amap->amap_flags & AMAP_SHARED) || old->wired_count != 0))
                amap_copy(new_map, ne, AMAP_WAITOK, false, 0, 0);
            if (old->wired_count != 0) {
                // The parent cannot take write faults on wired memory: copy the pages now.
                if (amap != nullptr) amap_cow_now(new_map, ne);
            } else if (amap != nullptr && (old->etype & UVM_ET_NEEDSCOPY) == 0) {
                if (old->max_protection & VM_PROT_WRITE)
                    pmap_write_protect(old_map->map_pmap, old->start, old->end, old->protection);
                old->etype |= UVM_ET_NEEDSCOPY;
            }
            break;
        }
        }
    }
    new_map->size = old_map->size;
    vm_map_unlock(old_map);
    return vm2;
}

// What the resource limits use: the stack's size and opening or closing stack pages.
uint32_t vmspace_stack_pages(vmspace* vm) { return static_cast<uint32_t>(vm->stack_pages); }

int vmspace_protect(vmspace* vm, vaddr_t start, vsize_t size, int prot) {
    return uvm_map_protect(&vm->map, start, start + size, static_cast<uint32_t>(prot), false);
}
