// Autoconfiguration state; see core/autoconf.h.
#include "core/autoconf.h"

#include "core/setroot.h"

int cold = 1;
device* root_device;
dev_t root_device_number = NODEV;      // chosen by setroot (core/setroot.h)
