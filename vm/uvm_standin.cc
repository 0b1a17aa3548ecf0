// Weak stand-ins for the swap slots and swap I/O the VM system calls until swap exists.
// Every definition is weak, so the real routine wins as soon as it is linked.
#include "arch/i386/vm_machdep.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/pool.h"
#include "core/types.h"
#include "fs/vfs/buf.h"
#include "vm/uvm_deps.h"
#include "vm/uvm.h"
#include "vm/uvm_page.h"
#include "vm/uvm_swap.h"

// No swap devices yet: no slots are handed out, nothing is ever stored, every read fails.
[[gnu::weak]] int uvm_swap_alloc(int* nslots, bool) {
    *nslots = 0;
    return 0;
}
[[gnu::weak]] int uvm_swap_put(int, vm_page**, int, int) { return EIO; }
[[gnu::weak]] void uvm_swap_free(int, int) {}
[[gnu::weak]] void uvm_swap_markbad(int, int) {}
[[gnu::weak]] int uvm_swap_get(vm_page*, int, int) { return EIO; }
