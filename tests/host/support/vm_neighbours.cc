// For tests that link kernel code reading the VM system's globals without the VM library
// itself (the buffer cache's page-daemon check, the vnode table's page counters): zeroed
// records. Weak: the VM library's own definitions win where it is linked.
#include "tests/host/support/hosted.h"

#include "core/kprintf.h"
#include "vm/uvm_meter.h"
#include "vm/uvm_page.h"

[[gnu::weak]] uvmexp_t uvmexp;
[[gnu::weak]] uvm_globals uvm;
[[gnu::weak]] void uvm_wait(const char* wmsg) { panic("uvm_wait: out of memory (%s)", wmsg); }
// The load average stays 0 and the meter does nothing without the VM library.
[[gnu::weak]] loadavg load_average;
[[gnu::weak]] void uvm_meter() {}
