// The memory wait every allocator that may sleep uses: wake the page daemon, sleep until it
// has freed memory.
//
// Rules: process context. The check and the sleep happen at the block-I/O level, so no I/O
// completion slips in between them.
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "vm/uvm_deps.h"
#include "vm/uvm_page.h"

void uvm_wait(const char* wmsg) {
    spl_guard s(IPL_BIO);
    int timo = 0;
    if (curproc == uvm.pagedaemon_proc && uvmexp.paging_pages == 0) {
        printf("pagedaemon: deadlock detected!\n");
        timo = hz / 8;
    }
    wakeup(&uvm.pagedaemon);
    (void)timed_sleep(&uvmexp.free_pages, PVM | PNORELOCK, wmsg, timo, nullptr);
}
