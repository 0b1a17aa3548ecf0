// The machine-dependent halves of memory-disk attach and open: unit 0 is the root image
// carried in the kernel's data, and opening it for a file system means a single-user start.
#include "arch/i386/machdep.h"
#include "core/format_bytes.h"
#include "core/kprintf.h"
#include "dev/md/md.h"

void md_attach_hook(int unit, md_conf* md) {
    if (unit != 0) return;
    md->md_addr = reinterpret_cast<uint32_t>(md_root_image);
    md->md_size = md_root_size;
    md->md_type = MD_KMEM_FIXED;
    char pbuf[9];
    format_bytes(pbuf, sizeof pbuf, md_root_size);
    printf("md%d: internal %s image area\n", unit, pbuf);
}

void md_open_hook(int unit, md_conf*) {
    if (unit == 0) boot_flags |= RB_SINGLE;
}
