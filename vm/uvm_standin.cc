// Weak stand-ins for what the VM system calls in parts of the kernel that do not exist yet:
// the page daemon's wait, amaps, the fault handler's unwiring, swap slots, the buffer cache's
// completion routines. Every definition is weak, so the real routine wins as soon as it is
// linked.
#include "arch/i386/vm_machdep.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/pool.h"
#include "core/types.h"
#include "vm/uvm_amap.h"
#include "vm/uvm_buf.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_swap.h"
#include "vm/uvm.h"

// Without a page daemon nothing would ever free memory for the waiter.
[[gnu::weak]] void uvm_wait(const char* wmsg) { panic("uvm_wait: out of memory (%s)", wmsg); }

[[gnu::weak]] vm_amap* amap_alloc(vaddr_t, vaddr_t, int) { panic("amap_alloc: no amaps yet"); }
[[gnu::weak]] void amap_extend(vm_map_entry*, vsize_t) { panic("amap_extend: no amaps yet"); }
[[gnu::weak]] void amap_splitref(vm_aref*, vm_aref*, vaddr_t) {
    panic("amap_splitref: no amaps yet");
}
[[gnu::weak]] void amap_unref(vm_amap*, uint32_t, uint32_t, int) {
    panic("amap_unref: no amaps yet");
}
[[gnu::weak]] int32_t amap_refs(const vm_amap*) { return 1; }
[[gnu::weak]] void uvm_fault_unwire_locked(vm_map*, vaddr_t, vaddr_t) {}

// No swap devices yet: nothing is ever stored, every read fails.
[[gnu::weak]] void uvm_swap_free(int, int) {}
[[gnu::weak]] void uvm_swap_markbad(int, int) {}
[[gnu::weak]] int uvm_swap_get(vm_page*, int, int) { return EIO; }

// biodone's stand-in is the memory disk's (dev/md/md_standin.cc).
[[gnu::weak]] pool bufpool;
[[gnu::weak]] void vwakeup(buf*) {}
[[gnu::weak]] void (*bioops_iodone)(buf*) = nullptr;

// User memory cannot be paged out yet: wiring has nothing to do; nothing is ever swapped.
[[gnu::weak]] int uvm_vslock(proc*, vaddr_t, vsize_t, int) { return 0; }
[[gnu::weak]] void uvm_vsunlock(proc*, vaddr_t, vsize_t) {}
[[gnu::weak]] void uvm_swapin(proc*) {}
// Without the map lookup no kernel range is known to be accessible: refuse.
[[gnu::weak]] bool uvm_kernacc(vaddr_t, vsize_t, int) { return false; }
