// Weak stand-ins for the file side of a core dump, until the vnode layer and the executable
// formats' core writers exist: every directory takes core files, and writing one is not
// supported yet (so a core-writing signal ends the process without a core).
#include "core/kern_sig.h"
#include "core/param.h"

[[gnu::weak]] int core_dump_cwd_check(proc*) { return 0; }
[[gnu::weak]] int core_dump_to_file(proc*, const char*) { return EOPNOTSUPP; }
