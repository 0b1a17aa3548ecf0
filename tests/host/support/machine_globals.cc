// Machine-layer globals and counters that kernel-only files define in the kernel image; the
// hosted tests get plain definitions.
#include "tests/host/support/hosted.h"

#include "vm/uvm_page.h"

extern "C" int idle_zero_enable;
int idle_zero_enable;

void uvm_count_switch() {}

// The VM counters, for tests that run without the VM library (which defines the real ones).
[[gnu::weak]] uvmexp_t uvmexp;

// The machine system call the native table holds; the kernel images link arch/i386/gdt_md.cc.
struct proc;
[[gnu::weak]] int sys_arch_control(proc*, const void*, int32_t*) { return 22; }
