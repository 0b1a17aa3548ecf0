// The aic core's ISA and Plug-and-Play front ends (aic6360var.h): a board at a fixed port and
// IRQ, and the Adaptec Plug-and-Play cards by their logical identifiers.
//
// Rules:
// - Match and attach run during configuration. A failed step prints its line and leaves
//   the device without a SCSI bus.
#include "arch/i386/intr.h"
#include "bus/isa/isapnpvar.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "dev/storage/aic6360reg.h"
#include "dev/storage/aic6360var.h"

constinit const cfattach aic_isa_ca = {
    .ca_devsize = sizeof(aic_softc), .ca_match = aic_isa_match, .ca_attach = aic_isa_attach, .ca_detach = nullptr,
    .ca_activate = nullptr,
};
constinit const cfattach aic_isapnp_ca = {
    .ca_devsize = sizeof(aic_softc), .ca_match = aic_isapnp_match, .ca_attach = aic_isapnp_attach,
    .ca_detach = nullptr, .ca_activate = nullptr,
};

namespace {
constexpr isapnp_matchinfo aic_isapnp_devlogic[] = {{"ADP1520", 0}, {"ADP1502", 0}, {"ADP1505", 0}, {"ADP1530", 0}};
constexpr isapnp_devinfo aic_isapnp_devinfo = {aic_isapnp_devlogic, 4, nullptr, 0};
}  // namespace

int aic_isa_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_nio < 1 || ia->ia_nirq < 1 || ia->ia_pnpname != nullptr) return 0;
    if (ia->ia_io[0].ir_addr == ISACF_PORT_DEFAULT || ia->ia_irq[0].ir_irq == ISACF_IRQ_DEFAULT) return 0;
    bus_space_handle ioh;
    if (i386_memio_map(ia->ia_iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), AIC_NPORTS, 0, &ioh) != 0)
        return 0;
    int found = aic_find(ia->ia_iot, ioh);
    i386_memio_unmap(ia->ia_iot, ioh, AIC_NPORTS);
    if (!found) return 0;
    ia->ia_nio = 1;
    ia->ia_io[0].ir_size = AIC_NPORTS;
    ia->ia_niomem = 0;
    ia->ia_nirq = 1;
    ia->ia_ndrq = 0;
    return 1;
}

void aic_isa_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<aic_softc*>(self);
    auto* ia = static_cast<isa_attach_args*>(aux);
    printf("\n");
    sc->sc_iot = ia->ia_iot;
    if (i386_memio_map(ia->ia_iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), AIC_NPORTS, 0, &sc->sc_ioh) != 0) {
        printf("%s: can't map i/o space\n", self->dev_name);
        return;
    }
    if (!aic_find(sc->sc_iot, sc->sc_ioh)) {
        printf("%s: aic_find failed", self->dev_name);
        return;
    }
    if (isa_intr_establish(ia->ia_ic, ia->ia_irq[0].ir_irq, IST_EDGE, IPL_BIO, aicintr, sc) == nullptr) {
        printf("%s: couldn't establish interrupt\n", self->dev_name);
        return;
    }
    aicattach(sc);
}

int aic_isapnp_match(device*, cfdata*, void* aux) {
    int variant;
    int r = isapnp_devmatch(static_cast<isapnp_attach_args*>(aux), &aic_isapnp_devinfo, &variant);
    return r != 0 && variant == 0 ? r : 0;
}

void aic_isapnp_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<aic_softc*>(self);
    auto* ipa = static_cast<isapnp_attach_args*>(aux);
    printf("\n");
    if (isapnp_config(ipa->ipa_iot, ipa->ipa_memt, ipa) != 0) {
        printf("%s: error in region allocation\n", self->dev_name);
        return;
    }
    sc->sc_iot = ipa->ipa_iot;
    sc->sc_ioh = ipa->ipa_io[0].h;
    if (!aic_find(sc->sc_iot, sc->sc_ioh)) {
        printf("%s: couldn't find device\n", self->dev_name);
        return;
    }
    aicattach(sc);
    // The interrupt of the type its resource description chose.
    if (isa_intr_establish(ipa->ipa_ic, ipa->ipa_irq[0].num, ipa->ipa_irq[0].flags >> 4, IPL_BIO, aicintr, sc) ==
        nullptr)
        printf("%s: couldn't establish interrupt\n", self->dev_name);
}
