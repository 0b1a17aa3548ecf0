// What the device switches' drivers need below them when a VM test reaches the tables: the
// memory disk's root image and the boot flags, and the machine halves of the memory devices.
#include "tests/host/support/hosted.h"

#include "arch/i386/mem.h"
#include "core/uio.h"

uint32_t boot_flags;
uint32_t md_root_size = 0;
alignas(16) uint8_t md_root_image[512];
int mm_md_phys_rw(uio*) { return EFAULT; }
int mm_md_kmem_rw(uio*) { return EFAULT; }
