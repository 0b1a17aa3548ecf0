// The ep driver's attachments, for the configuration table: kept apart from the driver's
// record so that the table need not see the chip's command names, which the 3c90x driver's
// registers share.
#pragma once

#include "core/subr_autoconf.h"

extern const cfattach ep_isa_ca, ep_isapnp_ca, ep_pci_ca;
extern cfdriver ep_cd;
