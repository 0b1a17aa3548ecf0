// The ai driver: the StarLAN front end of the i82586 core.
#pragma once

#include <cstdint>

#include "dev/nic/i82586var.h"

struct ai_softc {
    i82586_softc sc_ie;
    bus_space_tag sc_regt;
    bus_space_handle sc_regh;
    uint8_t card_rev;
    uint8_t card_type;                     // 0 StarLAN 10, 1 EN100, 2 StarLAN Fiber
    intr_handler* sc_ih;
};

extern const char* const ai_type_names[3];
extern const cfattach ai_ca;
extern cfdriver ai_cd;
int ai_match(device* parent, cfdata* cf, void* aux);
void ai_attach(device* parent, device* self, void* aux);
