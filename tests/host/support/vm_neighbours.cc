// For tests that link kernel code reading the VM system's globals without the VM library
// itself (the buffer cache's page-daemon check, the vnode table's page counters, program
// loading's vnode attach): zeroed records, and no vnode pager. Weak: the VM library's own
// definitions win where it is linked.
#include "tests/host/support/hosted.h"

#include "core/kprintf.h"
#include "vm/uvm_meter.h"
#include "vm/uvm_page.h"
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
// The page engine is part of the VM library: a test without it has no pages to move.
[[gnu::weak]] int genfs_getpages(void*) { return EIO; }
[[gnu::weak]] int genfs_putpages(void*) { return 0; }
// Without the VM library a file has no pages to drop when its size changes.
[[gnu::weak]] void uvm_vnp_setsize(vnode*, int64_t) {}
