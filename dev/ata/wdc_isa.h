// The ATA controller on fixed ISA ports: its autoconfiguration records, for the
// configuration table's "wdc" rows under "isa" (port 0x1f0 irq 14, port 0x170 irq 15).
#pragma once

#include "core/subr_autoconf.h"

extern cfdriver wdc_cd;
extern const cfattach wdc_isa_ca;

// aux: isa_attach_args. 1 when drives answered at the row's ports.
int wdc_isa_match(device* parent, cfdata* cf, void* aux);
void wdc_isa_attach(device* parent, device* self, void* aux);
