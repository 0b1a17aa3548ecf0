// Machine-layer globals that kernel-only files define in the kernel image; the hosted tests
// get plain definitions, one each, so no link order decides a value. The VM counters live in
// vm_counters.cc, so that a test pulling in the scheduler does not pull in these globals too.
#include "tests/host/support/hosted.h"

extern "C" int idle_zero_enable;
int idle_zero_enable;
extern "C" uint32_t cpu_signature;         // recorded by the entry code; tests set it
uint32_t cpu_signature;
