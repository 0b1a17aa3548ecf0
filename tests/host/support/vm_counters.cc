// The VM counters the scheduler touches, for hosted tests. The counters are a weak fallback:
// the VM library's strong definition wins whenever it is linked.
#include "tests/host/support/hosted.h"

#include "vm/uvm_page.h"

void uvm_count_switch() {}

// The VM counters, for tests that run without the VM library (which defines the real ones).
[[gnu::weak]] uvmexp_t uvmexp;
