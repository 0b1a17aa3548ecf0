// The ne driver's ISA Plug-and-Play front end: NE2000-compatible cards by logical or
// compatible identifier, on the resources the Plug-and-Play bus assigns. See ne2000var.h.
//
// Rules:
// - Match and attach run during configuration, from the Plug-and-Play bus's scan. A failed
//   step prints its line and leaves the device without an interface.
#include "arch/i386/intr.h"
#include "bus/isa/isapnpvar.h"
#include "core/kprintf.h"
#include "dev/nic/ne2000var.h"

constinit const cfattach ne_isapnp_ca = {
    .ca_devsize = sizeof(ne2000_softc),
    .ca_match = ne_isapnp_match,
    .ca_attach = ne_isapnp_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr isapnp_matchinfo ne_isapnp_devlogic[] = {{"@@@1980", 0}};
constexpr isapnp_matchinfo ne_isapnp_devcompat[] = {{"PNP80D6", 0}};
constexpr isapnp_devinfo ne_isapnp_devinfo = {
    ne_isapnp_devlogic, 1, ne_isapnp_devcompat, 1,
};
}  // namespace

int ne_isapnp_match(device*, cfdata*, void* aux) {
    int variant;
    return isapnp_devmatch(static_cast<isapnp_attach_args*>(aux), &ne_isapnp_devinfo, &variant);
}

void ne_isapnp_attach(device*, device* self, void* aux) {
    auto* nsc = reinterpret_cast<ne2000_softc*>(self);
    auto* ipa = static_cast<isapnp_attach_args*>(aux);
    printf("\n");
    if (isapnp_config(ipa->ipa_iot, ipa->ipa_memt, ipa) != 0) {
        printf("%s: can't configure isapnp resources\n", self->dev_name);
        return;
    }
    // The first I/O range is the board's 32 ports; the interrupt the first one, of the type
    // its resource description chose.
    ne_isa_attach_board(nsc, ipa->ipa_iot, ipa->ipa_io[0].h, ipa->ipa_ic, ipa->ipa_irq[0].num,
                        ipa->ipa_irq[0].flags >> 4);
}
