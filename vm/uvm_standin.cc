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

// Without a page daemon nothing would ever free memory for the waiter.
[[gnu::weak]] void uvm_wait(const char* wmsg) { panic("uvm_wait: out of memory (%s)", wmsg); }

// No swap devices yet: nothing is ever stored, every read fails.
[[gnu::weak]] void uvm_swap_free(int, int) {}
[[gnu::weak]] void uvm_swap_markbad(int, int) {}
[[gnu::weak]] int uvm_swap_get(vm_page*, int, int) { return EIO; }
