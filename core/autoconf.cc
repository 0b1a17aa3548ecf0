// Autoconfiguration state; see core/autoconf.h.
#include "core/autoconf.h"

int cold = 1;
device* root_device;
