// Start-up of the VM system: the page array, the map code, the kernel map and its object,
// the physical map's managed state, the kernel allocator's map, the pagers and the page hash.
//
// Rules:
// - Runs once from main, cold, before anything allocates kernel memory.
#include "vm/uvm.h"

#include "arch/i386/pmap.h"
#include "core/kprintf.h"
#include "core/malloc.h"
#include "vm/uvm_amap.h"
#include "vm/uvm_anon.h"
#include "vm/uvm_aobj.h"
#include "vm/uvm_km.h"
#include "vm/uvm_map.h"
#include "vm/uvm_meter.h"
#include "vm/uvm_page.h"
#include "vm/uvm_pager.h"

void uvm_init() {
    if (uvmexp.page_size == 0) panic("uvm_init: page size not set");
    // The machine start-up has already loaded the segments and set the colours; only the
    // state built below starts from zero.
    uvm_globals fresh{};
    uvm = fresh;
    vaddr_t kvm_start, kvm_end;
    uvm_page_bootstrap(&kvm_start, &kvm_end);
    uvm_map_init();
    uvm_km_init(kvm_start, kvm_end);
    pmap_init();
    kmem_map_init();
    uvm_pager_init();
    amap_init();
    uvm_anon_init();
    uvm_page_physrehash();
    uao_create(KERNEL_OBJECT_SIZE, UAO_FLAG_KERNSWAP);
    load_average.fscale = LOADAVG_FSCALE;
}
