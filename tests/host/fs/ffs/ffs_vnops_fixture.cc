// The VM start-up of the FFS vnode tests and the wrapped window calls: the hosted window
// range is host memory, so a window's pages are faulted in and copied into it when it is
// taken, and a write window's bytes are copied back to its pages (which are then modified,
// as the hardware's dirty bit would say) before it is released. Pages held busy for an
// overwrite get the rest of each page zeroed, as the real release does through the window.
#include "tests/host/fs/ffs/ffs_vnops_fixture.h"

#include "arch/i386/pmap.h"
#include "tests/host/support/vm_machine.h"
#include "vm/uvm_fault.h"
#include "vm/uvm_km.h"
#include "vm/uvm_map.h"
#include "vm/uvm_page.h"
#include "vm/uvm_pager.h"
#include "vm/uvm_param.h"
#include "vm/uvm_ubc.h"

namespace {
struct open_window { vaddr_t va; uint32_t len; int flags; };
std::vector<open_window> windows;

vaddr_t page_of(vaddr_t va) { return va & ~vaddr_t(PAGE_MASK); }
}  // namespace

ffs_vnops_detail::vm_first::vm_first() {
    vmtest::boot();
    hosted::vm_alias_kernel_mappings();
    static bool windows_built = false;
    if (!windows_built) {
        windows_built = true;
        ubc_init();
    }
}

extern "C" void* __real__Z9ubc_allocP10uvm_objectxPji(uvm_object*, int64_t, uint32_t*, int);
extern "C" void __real__Z11ubc_releasePvi(void*, int);

extern "C" void* __wrap__Z9ubc_allocP10uvm_objectxPji(uvm_object* uobj, int64_t off,
                                                     uint32_t* lenp, int flags) {
    void* win = __real__Z9ubc_allocP10uvm_objectxPji(uobj, off, lenp, flags);
    const vaddr_t va = reinterpret_cast<vaddr_t>(win);
    for (vaddr_t p = page_of(va); p < va + *lenp; p += PAGE_SIZE) {
        paddr_t pa;
        if (!hosted::vm_mapped(pmap_kernel(), p, &pa)) {
            const int access = (flags & UBC_WRITE) ? VM_PROT_WRITE : VM_PROT_READ;
            EXPECT_EQ(uvm_fault(kernel_map, p, 0, access), 0) << "window page fault";
            if (!hosted::vm_mapped(pmap_kernel(), p, &pa)) continue;
        }
        memcpy(reinterpret_cast<void*>(p), hosted::vm_phys_ptr(page_of(pa)), PAGE_SIZE);
    }
    windows.push_back({va, *lenp, flags});
    return win;
}

extern "C" void __wrap__Z11ubc_releasePvi(void* win, int flags) {
    const vaddr_t va = reinterpret_cast<vaddr_t>(win);
    for (auto it = windows.begin(); it != windows.end(); ++it) {
        if (it->va != va) continue;
        if (it->flags & UBC_WRITE) {
            const vaddr_t end = va + it->len;
            for (vaddr_t p = page_of(va); p < end; p += PAGE_SIZE) {
                paddr_t pa;
                if (!hosted::vm_mapped(pmap_kernel(), p, &pa)) continue;
                auto* host = reinterpret_cast<uint8_t*>(p);
                if (it->flags & UBC_FAULTBUSY) {
                    if (p < va) memset(host, 0, va - p);
                    if (p + PAGE_SIZE > end && end > p) memset(host + (end - p), 0, p + PAGE_SIZE - end);
                }
                memcpy(hosted::vm_phys_ptr(page_of(pa)), host, PAGE_SIZE);
                uvm_phys_to_page(page_of(pa))->flags &= ~PG_CLEAN;
            }
        }
        windows.erase(it);
        break;
    }
    __real__Z11ubc_releasePvi(win, flags);
}

// Asynchronous page transfers finish as if the "aiodoned" thread ran right after the disk's
// completion: nothing else would ever unbusy their pages here.
extern "C" void __real__Z15uvm_aio_biodoneP3buf(buf*);
extern "C" void __wrap__Z15uvm_aio_biodoneP3buf(buf* bp) {
    __real__Z15uvm_aio_biodoneP3buf(bp);
    while (buf* done = uvm_aio_done_take()) uvm_aio_aiodone(done);
}
