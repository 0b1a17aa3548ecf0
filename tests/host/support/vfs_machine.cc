// Hosted machine layer of the buffer cache: page remapping between buffer windows.
#include "tests/host/support/hosted.h"

#include <cstring>

#include "arch/i386/vm_machdep.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"

// Buffer windows are plain host memory here, so moving the pages' mappings moves their
// bytes; the range left behind is filled with 0xdb, as an unmapped range would fault.
void pagemove(char* from, char* to, size_t size) {
    if (size & PAGE_MASK) panic("pagemove");
    memmove(to, from, size);
    memset(from, 0xdb, size);
}
