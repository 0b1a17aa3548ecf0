// Address-space operations for hosted test programs that do not link the VM system: no stack
// pages are in use and protection changes succeed without effect. (Programs that link the VM
// system get the real ones, which are then already defined when this library is searched.)
#include "tests/host/support/hosted.h"

#include "vm/uvm_map.h"

uint32_t vmspace_stack_pages(vmspace*) { return 0; }
int vmspace_protect(vmspace*, vaddr_t, vsize_t, int) { return 0; }
