// Machine-layer globals and counters that kernel-only files define in the kernel image; the
// hosted tests get plain definitions, one each, so no link order decides a value. The VM
// counters are a weak fallback: the VM library's strong definition wins whenever it is linked.
#include "tests/host/support/hosted.h"

#include "vm/uvm_page.h"

extern "C" int idle_zero_enable;
int idle_zero_enable;
extern "C" uint32_t cpu_signature;         // recorded by the entry code; tests set it
uint32_t cpu_signature;

void uvm_count_switch() {}

// The buffer count the machine start-up sizes.
[[gnu::weak]] int nbuf;

// The VM counters, for tests that run without the VM library (which defines the real ones).
[[gnu::weak]] uvmexp_t uvmexp;
