// The device pager: one memory object per mapped character device, shared by every mapping
// of it; faults ask the driver's mmap entry for the page frame behind each offset and enter
// it directly, so a device has no pages in the page cache.
//
// Rules:
// - Process context. Attach and detach may sleep; UVM_DEVICE_HOLD serialises them for one
//   device and waiters sleep on the object with UVM_DEVICE_WANTED set.
// - The fault hook is called with the map read-locked and always releases it.
#pragma once

#include <cstdint>

#include "core/lib/queue.h"
#include "core/types.h"
#include "vm/uvm_object.h"

struct uvm_faultinfo;

enum : uint32_t {
    UVM_DEVICE_HOLD = 0x1,                 // an attach or detach works on the record
    UVM_DEVICE_WANTED = 0x2,               // someone sleeps until HOLD clears
};

struct uvm_device {                        // 40 bytes, fields in this order
    uvm_object u_obj;
    uint32_t u_flags;                      // UVM_DEVICE_*
    dev_t u_device;
    list_link<uvm_device> u_list;          // on udv_list
};
static_assert(size_is<uvm_device, 40>() && offsetof(uvm_device, u_flags) == 24);

using udv_list_head = list_head<uvm_device, &uvm_device::u_list>;
extern udv_list_head udv_list;

void udv_init();
// The object of dev with one more reference when every page of [off, off + size) can be
// mapped with prot; null when the device has no mapping routine or refuses a page. May sleep.
uvm_object* udv_attach(dev_t dev, uint32_t prot, int64_t off, uint32_t size);
void udv_reference(uvm_object* uobj);
// Drops a reference; the last one frees the object. May sleep.
void udv_detach(uvm_object* uobj);
// 0, EIO (a refused page or a copy-on-write mapping) or ERESTART (after waiting for memory).
[[nodiscard]] int udv_fault(uvm_faultinfo* ufi, vaddr_t vaddr, vm_page** pps, int npages,
                            int centeridx, int fault_type, int access_type, int flags);
