// Hosted page source behind malloc and the pools: kmem_map and kernel_map pages.
//
// uvm_km_suballoc reserves host memory for kmem_map (kmem_map_pages pages); uvm_km_kmemalloc
// and the pool-page routines hand out page runs inside it, first fit, so addresses index the
// usage table as in the kernel. Pool pages of kernel_map come from hosted::page_alloc.
// The monotonic clock is the plain global mono_time: tests set it.
#pragma once

namespace hosted {
// Pages of kmem_map handed out and not yet freed.
int kmem_pages_outstanding();
// The next n page requests (kmem_map and kernel_map alike) succeed, later ones fail; -1 none.
void kmem_fail_after(int n);
// The next uvm_km_kmemalloc call that may wait sleeps on `chan` ("kmemwt") before it hands
// out pages, as a page shortage would; the test wakes it. Null: no such sleep.
void kmem_sleep_on_next(const volatile void* chan);
// Flags of the last uvm_km_kmemalloc call (pool-page calls pass their no-wait flag).
int kmem_last_flags();
// Pages handed out from kernel_map through uvm_km_alloc_poolpage and not yet freed.
int kernel_pages_outstanding();
}  // namespace hosted
