// Weak stand-ins for the process-table and process-argument exports until they are built:
// both answer "not supported".
#include "core/sysctl.h"

#include "core/param.h"

[[gnu::weak]] int sysctl_proc_table(int*, uint32_t, void*, size_t*) { return EOPNOTSUPP; }
[[gnu::weak]] int sysctl_proc_args(int*, uint32_t, void*, size_t*, proc*) { return EOPNOTSUPP; }
