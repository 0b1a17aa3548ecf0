// The file side of a core dump for tests that do not link it (the real one, in the kernel
// image only, needs the whole vnode layer): every directory takes core files and none is
// written. The file holds just these routines so that a test defining its own recorders, or
// compiling the real file in, never pulls it.
#include "core/kern_sig.h"
#include "include/sys/errno.h"

int core_dump_cwd_check(proc*) { return 0; }
int core_dump_to_file(proc*, const char*) { return EOPNOTSUPP; }
