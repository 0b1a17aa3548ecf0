// The unit array of the "pci" buses. The device search and the bus device (/dev/pci) find
// buses there; it is kept apart from the bus driver so that the device switch can reach it
// without bringing in enumeration.
#include "bus/pci/pcivar.h"

cfdriver pci_cd = {nullptr, "pci", DV_DULL, 0};
