// For tests that link kernel code reading the VM system's globals without the VM library
// itself (the buffer cache's page-daemon check, the vnode table's page counters, program
// loading's vnode attach): zeroed records, and no vnode pager. Weak: the VM library's own
// definitions win where it is linked.
#include "tests/host/support/hosted.h"

#include "core/kprintf.h"
#include "arch/i386/pmap.h"
#include "vm/uvm_km.h"
#include "vm/uvm_loan.h"
#include "vm/uvm_map.h"
#include "vm/uvm_meter.h"
#include "vm/uvm_page.h"
#include "vm/uvm_ubc.h"
#include "vm/uvm_vnode.h"
#include "fs/vfs/genfs.h"
#include "include/sys/errno.h"

[[gnu::weak]] uvmexp_t uvmexp;
[[gnu::weak]] uvm_globals uvm;
[[gnu::weak]] void uvm_wait(const char* wmsg) { panic("uvm_wait: out of memory (%s)", wmsg); }
[[gnu::weak]] uvm_object* uvn_attach(vnode*, uint32_t) { return nullptr; }
// The load average stays 0 and the meter does nothing without the VM library.
[[gnu::weak]] loadavg load_average;
[[gnu::weak]] void uvm_meter() {}
// Without the VM library no other address space can be read.
[[gnu::weak]] int uvm_io(vm_map*, uio*) { return EFAULT; }
[[gnu::weak]] void uvmspace_free(vmspace*) {}
[[gnu::weak]] int uvm_sysctl(int*, uint32_t, void*, size_t*, void*, size_t, proc*) { return EOPNOTSUPP; }
// The page engine is part of the VM library: a test without it has no pages to move.
[[gnu::weak]] int genfs_getpages(void*) { return EIO; }
[[gnu::weak]] int genfs_putpages(void*) { return 0; }
// Without the VM library a file has no pages to drop when its size changes, nor any to zero.
[[gnu::weak]] void uvm_vnp_setsize(vnode*, int64_t) {}
[[gnu::weak]] void uvm_vnp_zerorange(vnode*, int64_t, uint32_t) {}
// File systems set up their page-engine part whether or not the engine is linked.
[[gnu::weak]] void genfs_node_init(vnode* vp, const genfs_ops* ops) {
    genfs_node* gp = VTOG(vp);
    gp->g_op = ops;
    lock_init(&gp->g_glock, 8, "glock", 0, 0);
}
[[gnu::weak]] int genfs_gop_write(vnode*, vm_page**, int, int) { return EIO; }
// No pages are ever handed out without the VM library, so none is activated or unbusied;
// a file-data window is a fault of the test.
[[gnu::weak]] void uvm_pageactivate(vm_page*) {}
[[gnu::weak]] void uvm_page_unbusy(vm_page**, int) {}
[[gnu::weak]] void* ubc_alloc(uvm_object*, int64_t, uint32_t*, int) {
    panic("ubc_alloc: file-data windows need the VM library");
    return nullptr;
}
[[gnu::weak]] void ubc_release(void*, int) {}
// The socket code under FIFOs reaches the mbuf map and page loans; without the VM library
// there is no map to take clusters from and nothing is ever loaned.
[[gnu::weak]] vm_map* mb_map;
[[gnu::weak]] pmap kernel_pmap_store;
[[gnu::weak]] int uvm_loan(vm_map*, vaddr_t, vsize_t, void**, int) { return EFAULT; }
[[gnu::weak]] void uvm_unloan(void**, int, int) {}
[[gnu::weak]] vm_page* uvm_phys_to_page(paddr_t) { return nullptr; }
[[gnu::weak]] void pmap_kernel_enter(vaddr_t, paddr_t, uint32_t) {}
[[gnu::weak]] void pmap_kernel_remove(vaddr_t, vsize_t) {}
[[gnu::weak]] bool pmap_va_to_pa(pmap*, vaddr_t, paddr_t*) { return false; }

// Swap is part of the VM library: without it the drum has no devices and swapctl no lists.
#include "vm/uvm_swap.h"
[[gnu::weak]] void swstrategy(buf*) { panic("swstrategy: no swap in this test"); }
[[gnu::weak]] int swread(dev_t, uio*, int) { return ENXIO; }
[[gnu::weak]] int swwrite(dev_t, uio*, int) { return ENXIO; }
[[gnu::weak]] int sys_swapctl(proc*, const sys_swapctl_args*, int32_t*) { return ENOSYS; }
