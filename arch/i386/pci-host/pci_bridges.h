// Host bridges (pchb: chipset fix-ups, an AGP child, a second root bus) and PCI-ISA bridges
// (pcib: the ISA bus, once every function of its PCI bus is known); the Cypress 82C693
// index/data register access.
//
// Rules:
// - Start-up only, apart from the Cypress accessors, which run at IPL_CLOCK so that the
//   index write and the data access stay together.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/subr_autoconf.h"

extern const cfattach pchb_ca;
extern const cfattach pcib_ca;

int pchb_match(device* parent, cfdata* cf, void* aux);
void pchb_attach(device* parent, device* self, void* aux);
int pchb_print(void* aux, const char* parent_name);
int pchb_agp_print(void* aux, const char* parent_name);

int pcib_match(device* parent, cfdata* cf, void* aux);
void pcib_attach(device* parent, device* self, void* aux);
void pcib_callback(device* self);
int pcib_print(void* aux, const char* parent_name);

struct cy82c693_handle {
    bus_space_tag cyh_tag;
    bus_space_handle cyh_handle;           // index port at +0, data port at +1
    int cyh_initialized;
};
// The shared handle, or null when the ports cannot be mapped.
const cy82c693_handle* cy82c693_init(bus_space_tag t);
uint8_t cy82c693_read(const cy82c693_handle* cyh, int reg);
void cy82c693_write(const cy82c693_handle* cyh, int reg, uint8_t value);
