// The memory devices of character major 2: physical memory (minor 0), kernel virtual memory
// (1), null (2), zero (12) and the I/O minor (14, nothing to read or write).
//
// Rules:
// - Process context; transfers may sleep in page faults. Readers and writers of physical
//   memory take turns through one lock ("mmrw").
#pragma once

#include <cstdint>

#include "core/types.h"

struct proc;
struct uio;

enum : uint32_t { MM_PHYS = 0, MM_KMEM = 1, MM_NULL = 2, MM_ZERO = 12, MM_IO = 14 };

int mmopen(dev_t dev, int flags, int mode, proc* p);
int mmclose(dev_t dev, int flags, int mode, proc* p);
int mmrw(dev_t dev, uio* uio, int flags);
int mmioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
paddr_t mmmmap(dev_t dev, off_t offset, int prot);

// The machine's halves (arch/i386/mem_md.cc): move the current iovec's bytes from the
// physical page at the offset, up to that page's end, through a reserved kernel page; or up
// to 65536 bytes at the kernel address of the offset once it is known accessible (else 14).
int mm_md_phys_rw(uio* uio);
int mm_md_kmem_rw(uio* uio);
