// Weak stand-ins for the address-space operations that resource limits use, until they are
// built: no stack pages are in use and protection changes succeed without effect. The real
// definitions replace them.
#include "vm/uvm_map.h"

[[gnu::weak]] uint32_t vmspace_stack_pages(vmspace*) { return 0; }
[[gnu::weak]] int vmspace_protect(vmspace*, vaddr_t, vsize_t, int) { return 0; }
