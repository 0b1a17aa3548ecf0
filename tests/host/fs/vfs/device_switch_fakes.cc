// What the device switches' drivers need below them when a test links the switches (kernfs
// finds the root device's character node through them): the memory disk's root image and
// the machine halves of the memory devices.
#include <cstdint>

#include "arch/i386/mem.h"
#include "core/uio.h"

uint32_t md_root_size = 0;
alignas(16) uint8_t md_root_image[512];
int mm_md_phys_rw(uio*) { return 14; }
int mm_md_kmem_rw(uio*) { return 14; }
