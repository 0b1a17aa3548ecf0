// The an driver's ISA Plug-and-Play front end: the card with logical ID AOL0001, on the
// resources the Plug-and-Play bus assigns. See anvar.h.
//
// Rules:
// - Autoconfiguration context. A card whose interrupt cannot be had is still attached; a
//   failed an_attach withdraws the interrupt handler.
#include "arch/i386/intr.h"
#include "bus/isa/isapnpvar.h"
#include "core/kprintf.h"
#include "dev/nic/anvar.h"

constinit const cfattach an_isapnp_ca = {
    .ca_devsize = sizeof(an_softc),
    .ca_match = an_isapnp_match,
    .ca_attach = an_isapnp_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr isapnp_matchinfo an_isapnp_devlogic[] = {{"AOL0001", 0}};
constexpr isapnp_devinfo an_isapnp_ids = {an_isapnp_devlogic, 1, nullptr, 0};
}  // namespace

int an_isapnp_match(device*, cfdata*, void* aux) {
    int variant = 0;
    const int r = isapnp_devmatch(static_cast<isapnp_attach_args*>(aux), &an_isapnp_ids, &variant);
    return r && variant != 0 ? 0 : r;
}

void an_isapnp_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<an_softc*>(self);
    auto* ipa = static_cast<isapnp_attach_args*>(aux);
    const char* name = self->dev_name;
    printf("\n");
    if (isapnp_config(ipa->ipa_iot, ipa->ipa_memt, ipa) != 0) {
        printf("%s: can't configure isapnp resources\n", name);
        return;
    }
    sc->sc_bt = ipa->ipa_iot;
    sc->sc_bh = ipa->ipa_io[0].h;
    printf("%s: %s %s\n", name, ipa->ipa_devident, ipa->ipa_devclass);
    sc->sc_enabled = 1;
    // A card without an interrupt resource gets no handler rather than one on a stale line.
    sc->sc_ih = ipa->ipa_nirq > 0 ? isa_intr_establish(ipa->ipa_ic, ipa->ipa_irq[0].num, ipa->ipa_irq[0].flags >> 4,
                                                       IPL_NET, an_intr, sc)
                                  : nullptr;
    if (sc->sc_ih == nullptr) printf("%s: couldn't establish interrupt handler\n", name);
    if (an_attach(sc) != 0) {
        printf("%s: failed to attach controller\n", name);
        if (sc->sc_ih != nullptr) {
            intr_disestablish(ipa->ipa_ic, sc->sc_ih);
            sc->sc_ih = nullptr;
        }
    }
}
