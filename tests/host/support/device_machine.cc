// Hosted defaults of the machine pieces that the drivers of the device switches reach: the
// built-in root image, the boot flags and the physical and kernel memory copies. Any test
// that links the switches gets them; a test that exercises one defines its own, which wins.
#include "tests/host/support/hosted.h"

#include "arch/i386/machdep.h"
#include "arch/i386/mem.h"
#include "core/param.h"
#include "core/uio.h"
#include "dev/md/md.h"

[[gnu::weak]] uint32_t boot_flags;
[[gnu::weak]] uint32_t md_root_size;
[[gnu::weak]] alignas(16) uint8_t md_root_image[512];
[[gnu::weak]] int mm_md_phys_rw(uio*) { return EFAULT; }
[[gnu::weak]] int mm_md_kmem_rw(uio*) { return EFAULT; }
