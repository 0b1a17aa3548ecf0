// The PCI bus device's switch entries and the pass-through of a function's registers for
// drivers' own device nodes.
#pragma once

#include <cstdint>

#include "arch/i386/pci-host/pci_machdep.h"
#include "core/types.h"

struct proc;

// The minor is the bus's unit number: ENXIO for a unit not attached.
int pciopen(dev_t dev, int flags, int mode, proc* p);
int pciclose(dev_t dev, int flags, int mode, proc* p);
// Bus information, and reads and writes (write needs FWRITE, else EBADF, and the superuser,
// else EPERM) of the register of any function; EINVAL for an address outside the bus or an offset that is not a multiple
// of 4 below 256; ENOTTY for other commands.
int pciioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
// The device cannot be mapped.
paddr_t pcimmap(dev_t dev, off_t offset, int prot);
// For the function named by the tag, for process p; a write needs FWRITE (else EBADF) and
// the superuser (else EPERM). EPASSTHROUGH for commands it does not know.
int pci_device_ioctl(pci_chipset_tag pc, pci_tag tag, uint32_t cmd, void* data, int flags, proc* p);
