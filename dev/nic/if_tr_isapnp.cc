// The tr driver's ISA Plug-and-Play front end: the IBM and 3C319 adapters on the resources
// the Plug-and-Play bus assigns. See tropicvar.h.
//
// Rules:
// - Autoconfiguration context. A failed reset or attach gives the regions back and
//   establishes no interrupt.
#include "arch/i386/intr.h"
#include "bus/isa/isapnpvar.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/nic/tropicvar.h"

constinit const cfattach tr_isapnp_ca = {
    .ca_devsize = sizeof(tr_softc),
    .ca_match = tr_isapnp_match,
    .ca_attach = tr_isapnp_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr isapnp_matchinfo tr_isapnp_devlogic[] = {{"IBM0000", 0}, {"TCM3190", 0}};
constexpr isapnp_devinfo tr_isapnp_ids = {tr_isapnp_devlogic, 2, nullptr, 0};
}  // namespace

int tr_isapnp_match(device*, cfdata*, void* aux) {
    int variant = 0;
    const int r = isapnp_devmatch(static_cast<isapnp_attach_args*>(aux), &tr_isapnp_ids, &variant);
    return r && variant != 0 ? 0 : r;
}

void tr_isapnp_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<tr_softc*>(self);
    auto* ipa = static_cast<isapnp_attach_args*>(aux);
    const char* name = self->dev_name;
    printf("\n");
    if (isapnp_config(ipa->ipa_iot, ipa->ipa_memt, ipa) != 0) {
        printf("%s: error in region allocation\n", name);
        return;
    }
    printf("%s: %s %s\n", name, ipa->ipa_devident, ipa->ipa_devclass);
    // Both windows, the ports and the interrupt are needed: a card describing less gets none.
    if (ipa->ipa_nio < 1 || ipa->ipa_nmem < 2 || ipa->ipa_nirq < 1) {
        printf("%s: missing resources\n", name);
        isapnp_unconfig(ipa->ipa_iot, ipa->ipa_memt, ipa);
        return;
    }
    sc->sc_piot = ipa->ipa_iot;
    sc->sc_pioh = ipa->ipa_io[0].h;
    // The 3C319 lists its window first and its shared RAM second; the IBM adapter the reverse.
    const bool tcm = strcmp(ipa->ipa_devlogic, "TCM3190") == 0;
    const isapnp_region& mmio = ipa->ipa_mem[tcm ? 0 : 1];
    const isapnp_region& sram = ipa->ipa_mem[tcm ? 1 : 0];
    sc->sc_memt = ipa->ipa_memt;
    sc->sc_mmioh = mmio.h;
    sc->sc_sramh = sram.h;
    sc->sc_srambase = sram.base;
    sc->sc_memsize = sc->sc_mapsize = sram.length;
    sc->sc_memreserved = 0;
    sc->sc_aca = TR_ACA_OFFSET;
    if (tr_reset(sc) == 0 && tr_attach(sc) == 0) {
        sc->sc_ih = isa_intr_establish(ipa->ipa_ic, ipa->ipa_irq[0].num, ipa->ipa_irq[0].flags >> 4, IPL_NET, tr_int, sc);
        return;
    }
    isapnp_unconfig(ipa->ipa_iot, ipa->ipa_memt, ipa);
}
