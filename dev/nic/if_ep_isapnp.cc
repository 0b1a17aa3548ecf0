// The ep driver's ISA Plug-and-Play front end: the TCM5051 and the 3C509 models in
// Plug-and-Play mode, on the resources the Plug-and-Play bus assigns. See elink3var.h.
//
// Rules:
// - Autoconfiguration context. A failed ep_config withdraws the interrupt handler.
#include "arch/i386/intr.h"
#include "bus/isa/isapnpvar.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/nic/elink3var.h"

// Matches a Plug-and-Play logical device by its ID and attaches the shared ep core to it. Attach
// first has the bus allocate the assigned resources, then copies the I/O handle into the softc,
// hooks ep_intr, and hands over to ep_config with the chip family picked from the ID.
constinit const cfattach ep_isapnp_ca = {
    .ca_devsize = sizeof(ep_softc),
    .ca_match = ep_isapnp_match,
    .ca_attach = ep_isapnp_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr isapnp_matchinfo ep_isapnp_devlogic[] = {
    {"TCM5051", 0}, {"TCM5090", 0}, {"TCM5091", 0}, {"TCM5094", 0}, {"TCM5095", 0}, {"TCM5098", 0},
};
// The 6 is the row count of ep_isapnp_devlogic and must change with it.
constexpr isapnp_devinfo ep_isapnp_ids = {ep_isapnp_devlogic, 6, nullptr, 0};
}  // namespace

int ep_isapnp_match(device*, cfdata*, void* aux) {
    int variant = 0;
    const int r = isapnp_devmatch(static_cast<isapnp_attach_args*>(aux), &ep_isapnp_ids, &variant);
    // A hit counts only while variant is 0 or less; a positive variant turns it into 0.
    return r && variant > 0 ? 0 : r;
}

void ep_isapnp_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<ep_softc*>(self);
    auto* ipa = static_cast<isapnp_attach_args*>(aux);
    const char* name = self->dev_name;
    printf("\n");
    if (isapnp_config(ipa->ipa_iot, ipa->ipa_memt, ipa) != 0) {
        printf("%s: error in region allocation\n", name);
        return;
    }
    printf("%s: %s %s\n", name, ipa->ipa_devident, ipa->ipa_devclass);
    sc->sc_iot = ipa->ipa_iot;
    sc->sc_ioh = ipa->ipa_io[0].h;
    sc->bustype = ELINK_BUS_ISA;
    sc->sc_ih = isa_intr_establish(ipa->ipa_ic, ipa->ipa_irq[0].num, ipa->ipa_irq[0].flags >> 4, IPL_NET, ep_intr, sc);
    sc->enable = nullptr;
    sc->disable = nullptr;
    sc->enabled = 1;
    // Eight bytes cover the seven characters and the terminating NUL, so only the exact ID picks
    // the Corkscrew family; TCM5090 differs at its sixth character and gets the 3C509 family.
    const uint16_t chipset = memcmp(ipa->ipa_devlogic, "TCM5051", 8) == 0 ? ELINK_CHIPSET_CORKSCREW : ELINK_CHIPSET_3C509;
    if (ep_config(sc, chipset, nullptr) != 0 && sc->sc_ih != nullptr) {
        intr_disestablish(ipa->ipa_ic, sc->sc_ih);
        sc->sc_ih = nullptr;
    }
}
