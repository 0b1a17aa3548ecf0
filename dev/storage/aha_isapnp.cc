// The aha core's Plug-and-Play front end: a 154x whose resources the Plug-and-Play bus
// assigned. The board's own IRQ and DRQ must agree with the assignment. See ahavar.h.
#include "dev/storage/ahavar.h"

#include "arch/i386/intr.h"
#include "arch/i386/isa/isa_machdep.h"
#include "bus/isa/isadmavar.h"
#include "bus/isa/isapnpvar.h"
#include "core/kprintf.h"

// Attaches a board found by the Plug-and-Play bus: match compares device identifiers, and attach
// activates the assigned resources, probes the board and compares what it reports with the
// assignment. Only when IRQ and DRQ agree does it cascade the channel, install aha_intr and call
// aha_attach.
constinit const cfattach aha_isapnp_ca = {
    .ca_devsize = sizeof(aha_softc),
    .ca_match = aha_isapnp_match,
    .ca_attach = aha_isapnp_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr isapnp_matchinfo aha_isapnp_devlogic[] = {{"ADP1542", 0}};
constexpr isapnp_matchinfo aha_isapnp_devcompat[] = {{"PNP00A0", 0}};
// The two counts must follow the lengths of the arrays above, or added entries go unseen.
constexpr isapnp_devinfo aha_isapnp_devinfo = {aha_isapnp_devlogic, 1, aha_isapnp_devcompat, 1};
}  // namespace

int aha_isapnp_match(device*, cfdata*, void* aux) {
    int variant;
    int r = isapnp_devmatch(static_cast<isapnp_attach_args*>(aux), &aha_isapnp_devinfo, &variant);
    // A match counts only with variant 0, the number both table entries carry. The variant is read
    // only when a match was reported.
    return r != 0 && variant == 0 ? r : 0;
}

// Autoconfiguration context.
void aha_isapnp_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<aha_softc*>(self);
    auto* ipa = static_cast<isapnp_attach_args*>(aux);
    const char* name = self->dev_name;
    printf("\n");
    // Must succeed before the handles are copied, since the port handle is taken from the attach
    // arguments afterwards.
    if (isapnp_config(ipa->ipa_iot, ipa->ipa_memt, ipa) != 0) {
        printf("%s: error in region allocation\n", name);
        return;
    }
    sc->sc_iot = ipa->ipa_iot;
    sc->sc_ioh = ipa->ipa_io[0].h;
    sc->sc_dmat = ipa->ipa_dmat;
    aha_probe_data apd{};
    if (!aha_find(sc->sc_iot, sc->sc_ioh, &apd)) {
        printf("%s: aha_find failed\n", name);
        return;
    }
    if (ipa->ipa_ndrq == 0) {
        // With no channel assigned, the board must report none either; a board set to DRQ 5 would
        // otherwise use a channel that nobody set up.
        if (apd.sc_drq != -1) {
            printf("%s: no PnP drq, but card has one\n", name);
            return;
        }
    } else {
        int pnp = ipa->ipa_drq[0].num;
        // If the board reports 5 and the bus assigned 6, attach stops. A board reporting -1 fails
        // here too.
        if (apd.sc_drq != pnp) {
            printf("%s: card drq # (%d) != PnP # (%d)\n", name, apd.sc_drq, pnp);
            return;
        }
        if (int error = _isa_dmacascade(&ipa->ipa_ic->ic_dmastate, pnp); error != 0) {
            printf("%s: unable to cascade DRQ, error = %d\n", name, error);
            return;
        }
    }
    int irq = ipa->ipa_irq[0].num;
    // A handler on the assigned line would never hear a board that interrupts on another one.
    if (apd.sc_irq != irq) {
        printf("%s: card irq # (%d) != PnP # (%d)\n", name, apd.sc_irq, irq);
        return;
    }
    // The trigger type is taken from the assignment's flags, shifted down by four bits, where the
    // plain ISA front end always uses IST_EDGE.
    sc->sc_ih = isa_intr_establish(ipa->ipa_ic, irq, ipa->ipa_irq[0].flags >> 4, IPL_BIO, aha_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt\n", name);
        return;
    }
    aha_attach(sc, &apd);
}
