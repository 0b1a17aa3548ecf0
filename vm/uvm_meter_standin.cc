// Weak stand-ins for the load-average computation until it is built: the load stays 0.
// The real definitions replace them.
#include "vm/uvm_meter.h"

[[gnu::weak]] uint32_t sched_load_average = 0;
[[gnu::weak]] void uvm_meter() {}
[[gnu::weak]] loadavg load_average = {{0, 0, 0}, 2048};
