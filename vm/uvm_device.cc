// The device pager: the list of device objects, attach and detach under the hold flag, and
// the fault hook that enters the driver's page frames.
//
// Rules:
// - Process context. The allocation in udv_attach may sleep, so the list is searched again
//   after it; a record with UVM_DEVICE_HOLD set is waited for, never used.
// - udv_fault releases the map on every path.
#include "vm/uvm_device.h"

#include "arch/i386/pmap.h"
#include "conf/conf.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_fault.h"
#include "vm/uvm_map.h"
#include "vm/uvm_param.h"

extern const uvm_pagerops uvm_deviceops = {
    .pgo_init = udv_init,
    .pgo_reference = udv_reference,
    .pgo_detach = udv_detach,
    .pgo_fault = udv_fault,
    .pgo_get = nullptr,
    .pgo_put = nullptr,
};

udv_list_head udv_list;

namespace {

using mmap_fn = paddr_t (*)(dev_t, off_t, int);

uvm_device* udv_of(uvm_object* uobj) { return reinterpret_cast<uvm_device*>(uobj); }

// The driver's mapping routine, or null when the device cannot be mapped at all.
mmap_fn mmap_entry(dev_t dev) {
    uint32_t maj = dev_major(dev);
    if (maj >= static_cast<uint32_t>(NCHRDEV)) return nullptr;
    mmap_fn fn = cdevsw[maj].d_mmap;
    if (fn == nullptr || fn == nommap || fn == static_cast<mmap_fn>(enodev) ||
        fn == static_cast<mmap_fn>(nullop))
        return nullptr;
    return fn;
}

uvm_device* find_device(dev_t dev) {
    for (uvm_device* u = udv_list.first; u != nullptr; u = udv_list_head::next(u))
        if (u->u_device == dev) return u;
    return nullptr;
}

}  // namespace

void udv_init() { udv_list.init(); }

// Process context; may sleep for memory and for another attach or detach of the device.
uvm_object* udv_attach(dev_t dev, uint32_t prot, int64_t off, uint32_t size) {
    assert_may_sleep();
    mmap_fn mapfn = mmap_entry(dev);
    if (mapfn == nullptr || off < 0 || off > INT64_MAX - static_cast<int64_t>(size)) return nullptr;
    // The whole range must be mappable, not only the pages touched first.
    for (int64_t o = off; o < off + static_cast<int64_t>(size); o += PAGE_SIZE)
        if (mapfn(dev, o, static_cast<int>(prot)) == MMAP_NONE) return nullptr;

    for (;;) {
        if (uvm_device* u = find_device(dev)) {
            if (u->u_flags & UVM_DEVICE_HOLD) {
                u->u_flags |= UVM_DEVICE_WANTED;
                (void)timed_sleep(u, PVM, "udv_attach", 0, nullptr);
                continue;
            }
            ++u->u_obj.uo_refs;
            if (u->u_flags & UVM_DEVICE_WANTED) wakeup(u);
            u->u_flags &= ~(UVM_DEVICE_HOLD | UVM_DEVICE_WANTED);
            return &u->u_obj;
        }
        auto* u = static_cast<uvm_device*>(malloc(sizeof(uvm_device), M_TEMP, 0));
        // Another attach may have made the record while the allocation slept.
        if (find_device(dev) != nullptr) {
            free(u, M_TEMP);
            continue;
        }
        uvm_obj_init(&u->u_obj, &uvm_deviceops, 1);
        u->u_flags = 0;
        u->u_device = dev;
        udv_list.insert_head(u);
        return &u->u_obj;
    }
}

void udv_reference(uvm_object* uobj) { ++uobj->uo_refs; }

// Process context.
void udv_detach(uvm_object* uobj) {
    uvm_device* u = udv_of(uobj);
    for (;;) {
        if (uobj->uo_refs > 1) {
            --uobj->uo_refs;
            return;
        }
        if (!(u->u_flags & UVM_DEVICE_HOLD)) break;
        u->u_flags |= UVM_DEVICE_WANTED;
        (void)timed_sleep(u, PVM, "udv_detach", 0, nullptr);
    }
    udv_list_head::remove(u);
    if (u->u_flags & UVM_DEVICE_WANTED) wakeup(u);
    free(u, M_TEMP);
}

// Called by uvm_fault with the map read-locked; returns with it unlocked.
int udv_fault(uvm_faultinfo* ufi, vaddr_t vaddr, vm_page** pps, int npages, int centeridx,
              int, int access_type, int flags) {
    vm_map_entry* entry = ufi->entry;
    uvm_device* u = udv_of(entry->object.uvm_obj);
    if (entry->etype & UVM_ET_COPYONWRITE) {       // a private copy of device memory
        uvmfault_unlockmaps(ufi, false);
        return EIO;
    }
    mmap_fn mapfn = mmap_entry(u->u_device);
    int64_t off = entry->offset + static_cast<int64_t>(vaddr - entry->start);
    pmap* pm = vm_map_pmap(ufi->orig_map);
    int result = mapfn != nullptr ? 0 : EIO;
    for (int i = 0; mapfn != nullptr && i < npages; ++i, off += PAGE_SIZE) {
        if (!(flags & PGO_ALLPAGES) && i != centeridx) continue;
        if (pps[i] == PGO_DONTCARE) continue;
        paddr_t frame = mapfn(u->u_device, off, access_type);
        if (frame == MMAP_NONE) {
            result = EIO;
            break;
        }
        if (pmap_enter(pm, vaddr + (static_cast<vaddr_t>(i) << PAGE_SHIFT), frame << PAGE_SHIFT,
                       entry->protection, static_cast<int>(entry->protection) | PMAP_CANFAIL) != 0) {
            uvmfault_unlockmaps(ufi, false);
            uvm_wait("udv_fault");
            return ERESTART;
        }
    }
    uvmfault_unlockmaps(ufi, false);
    return result;
}
