// Bus space: the machine's I/O-port and memory address spaces as extents, from which
// drivers and start-up reserve the ranges they use.
#pragma once

struct extent;

extern extent* ioport_ex;                  // "ioport": ports 0 - 0xffff
extern extent* iomem_ex;                   // "iomem": physical addresses 0 - 0xffffffff
// Creates both extents in fixed storage; called once by init386 before memory is sized.
void i386_bus_space_init();
