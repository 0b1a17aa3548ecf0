// Weak stand-ins for what the VM system calls in parts of the kernel that do not exist yet:
// the page daemon's wait and swap slots. Every definition is weak, so the real routine wins as
// soon as it is linked.
#include "arch/i386/vm_machdep.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/pool.h"
#include "core/types.h"
#include "vm/uvm_buf.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_swap.h"
#include "vm/uvm.h"

// Without a page daemon nothing would ever free memory for the waiter.
[[gnu::weak]] void uvm_wait(const char* wmsg) { panic("uvm_wait: out of memory (%s)", wmsg); }

// No swap devices yet: nothing is ever stored, every read fails.
[[gnu::weak]] void uvm_swap_free(int, int) {}
[[gnu::weak]] void uvm_swap_markbad(int, int) {}
[[gnu::weak]] int uvm_swap_get(vm_page*, int, int) { return EIO; }

// User memory cannot be paged out yet: wiring has nothing to do; nothing is ever swapped.
[[gnu::weak]] int uvm_vslock(proc*, vaddr_t, vsize_t, int) { return 0; }
[[gnu::weak]] void uvm_vsunlock(proc*, vaddr_t, vsize_t) {}
[[gnu::weak]] void uvm_swapin(proc*) {}
// Without the map lookup no kernel range is known to be accessible: refuse.
[[gnu::weak]] bool uvm_kernacc(vaddr_t, vsize_t, int) { return false; }
