// Weak stand-ins for what the VM system calls in parts of the kernel that do not exist yet:
// the page daemon and its wait, the page-out completion thread and swap slots. Every
// definition is weak, so the real routine wins as soon as it is linked.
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

// Without a page daemon nothing would ever free memory for the waiter.
[[gnu::weak]] void uvm_wait(const char* wmsg) { panic("uvm_wait: out of memory (%s)", wmsg); }

// No swap devices yet: nothing is ever stored, every read fails.
[[gnu::weak]] void uvm_swap_free(int, int) {}
[[gnu::weak]] void uvm_swap_markbad(int, int) {}
[[gnu::weak]] int uvm_swap_get(vm_page*, int, int) { return EIO; }

// The page daemon and the page-out completion thread, until they exist: they wait on their
// channels and do nothing when woken.
[[gnu::weak]] void uvm_pagedaemon(void*) {
    for (;;) (void)timed_sleep(&uvm.pagedaemon, PVM, "pgdaemon", 0, nullptr);
}
[[gnu::weak]] void uvm_aiodone_daemon(void*) {
    static int aiodone_channel;
    for (;;) (void)timed_sleep(&aiodone_channel, PVM, "aiodoned", 0, nullptr);
}
