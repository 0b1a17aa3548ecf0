// The device question of mmap: whether a character vnode is the zero device, whose mappings
// are plain anonymous memory. Kept apart because the device switch's header and the kernel
// library's placeholder routines cannot meet in one file.
#include "conf/conf.h"
#include "core/exec_deps.h"
#include "vm/uvm_mmap.h"

bool uvm_mmap_is_zero_device(const vnode* vp) { return dev_is_zero(vp->v_rdev()); }
