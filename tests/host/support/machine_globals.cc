// Machine-layer globals that kernel-only files define in the kernel image; the hosted tests
// get definitions here (weak where a test's own machine fakes define them too, so the test's
// always wins). The VM counters live in
// vm_counters.cc, so that a test pulling in the scheduler does not pull in these globals too.
#include "tests/host/support/hosted.h"

extern "C" int idle_zero_enable;
[[gnu::weak]] int idle_zero_enable;
extern "C" uint32_t cpu_signature;         // recorded by the entry code; tests set it
[[gnu::weak]] uint32_t cpu_signature;

// The version line the machine start-up prints.
extern const char version[];
const char version[] = "Mirast 0.1 (GENERIC) #0: hosted\n";

// The kernel's built-in file-system list names every file system; a hosted test registers
// the types it uses itself (vfs_attach), so that the vnode layer does not pull them all in.
#include "fs/vfs/mount.h"
vfsops* const vfs_list_initial[] = {nullptr};

// The buffer count the machine start-up sizes.
[[gnu::weak]] int nbuf;

// The machine system call the native table holds; the kernel images link arch/i386/gdt_md.cc.
struct proc;
[[gnu::weak]] int sys_arch_control(proc*, const void*, int32_t*) { return 22; }

// Raw transfers: the buffer-header pool (initialised by the tests that use it), wiring of the
// fake user memory (nothing to do) and its mapping into "kernel space" (the host pointer).
#include "core/pool.h"
#include "vm/uvm.h"
#include "vm/uvm_buf.h"
#include "arch/i386/vm_machdep.h"
[[gnu::weak]] pool bufpool;
[[gnu::weak]] int uvm_vslock(proc*, vaddr_t, vsize_t, int) { return 0; }
[[gnu::weak]] void uvm_vsunlock(proc*, vaddr_t, vsize_t) {}
[[gnu::weak]] void uvm_swapin(proc*) {}
[[gnu::weak]] void vmapbuf(buf* bp, vsize_t len) {
    uint8_t* host = hosted::user_memory_ptr(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bp->b_data)), len);
    if (host != nullptr) bp->b_data = reinterpret_cast<char*>(host);
}
[[gnu::weak]] void vunmapbuf(buf*, vsize_t) {}

// The machine sysctl node is kernel-only (it reads the loader's records and the page tables).
#include <cstddef>
[[gnu::weak]] int machdep_sysctl(int*, uint32_t, void*, size_t*, void*, size_t, proc*) { return 45; }

// The log device is kernel-only (its test builds it in): elsewhere it stays closed, and log
// output goes to the console too.
[[gnu::weak]] int log_open;
[[gnu::weak]] void log_wakeup() {}
#include "core/subr_log.h"
[[gnu::weak]] int logopen(dev_t, int, int, proc*) { return 6; }
[[gnu::weak]] int logclose(dev_t, int, int, proc*) { return 0; }
[[gnu::weak]] int logread(dev_t, uio*, int) { return 6; }
[[gnu::weak]] int logpoll(dev_t, int, proc*) { return 0; }
[[gnu::weak]] int logioctl(dev_t, uint32_t, void*, int, proc*) { return 6; }

// Tests that reach the autoconfiguration code only through a driver's device entries (the
// SCSI bus control device is in the device switch) and have no configuration of their own:
// an empty table and nothing to configure. A test's own table and hooks take their place.
#include "core/subr_autoconf.h"
[[gnu::weak]] cfdata config_table[] = {{nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr}};
[[gnu::weak]] extern const int16_t config_root_table[] = {-1};
[[gnu::weak]] void configure() {}
[[gnu::weak]] void cpu_device_register(device*, void*) {}
