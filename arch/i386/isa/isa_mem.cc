// Bus-space allocations inside the ISA hole; see isa_machdep.h.
#include "arch/i386/isa/isa_machdep.h"

int isa_mem_alloc(bus_space_tag t, bus_size_t size, bus_size_t align, bus_addr_t boundary, int flags,
                  bus_addr_t* addrp, bus_space_handle* bshp) {
    return i386_memio_alloc(t, 0xa0000, 0xfffff, size, align, boundary, flags, addrp, bshp);
}

void isa_mem_free(bus_space_tag t, bus_space_handle bsh, bus_size_t size) { i386_memio_free(t, bsh, size); }
