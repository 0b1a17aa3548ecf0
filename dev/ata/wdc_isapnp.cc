// IDE interfaces found by ISA Plug-and-Play (typically on sound cards): one channel whose
// command block is the device's 8-port range and whose control register is its other range.
//
// Rules:
// - Match and attach run during configuration, from the Plug-and-Play bus's deferred scan.
#include "arch/i386/intr.h"
#include "bus/isa/isapnpvar.h"
#include "core/kprintf.h"
#include "dev/ata/wdc_isa.h"

namespace {
constexpr isapnp_matchinfo wdc_isapnp_devlogic[] = {
    {"AZT0000", 0}, {"AZT0500", 0}, {"OPT0007", 0}, {"ESS0002", 0},
};
constexpr isapnp_matchinfo wdc_isapnp_devcompat[] = {
    {"PNP0600", 0},
};
constexpr isapnp_devinfo wdc_isapnp_devinfo = {
    wdc_isapnp_devlogic, sizeof wdc_isapnp_devlogic / sizeof wdc_isapnp_devlogic[0],
    wdc_isapnp_devcompat, sizeof wdc_isapnp_devcompat / sizeof wdc_isapnp_devcompat[0],
};
constexpr uint32_t WDC_ISAPNP_CMD_NPORTS = 8;
}  // namespace

constinit const cfattach wdc_isapnp_ca = {
    .ca_devsize = sizeof(wdc_isa_softc), .ca_match = wdc_isapnp_match, .ca_attach = wdc_isapnp_attach,
    .ca_detach = nullptr, .ca_activate = nullptr,
};

int wdc_isapnp_match(device*, cfdata*, void* aux) {
    auto* ipa = static_cast<isapnp_attach_args*>(aux);
    int variant;
    int rv = isapnp_devmatch(ipa, &wdc_isapnp_devinfo, &variant);
    if (rv != 0 && variant != 0) return 0;
    return rv;
}

// During configuration.
void wdc_isapnp_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<wdc_isa_softc*>(self);
    auto* ipa = static_cast<isapnp_attach_args*>(aux);
    const char* name = sc->sc_wdcdev.sc_dev.dev_name;
    wdc_channel* chp = &sc->sc_channel;
    printf("\n");
    if (ipa->ipa_nio != 2 || ipa->ipa_nirq != 1 || ipa->ipa_ndrq > 1 || ipa->ipa_nmem != 0 || ipa->ipa_nmem32 != 0) {
        printf("%s: unexpected configuration\n", name);
        return;
    }
    if (isapnp_config(ipa->ipa_iot, ipa->ipa_memt, ipa) != 0) {
        printf("%s: couldn't map registers\n", name);
        return;
    }
    printf("%s: %s %s\n", name, ipa->ipa_devident, ipa->ipa_devclass);
    // Whichever range the card lists first, the 8-port one is the command block.
    const int cmd = ipa->ipa_io[0].length == WDC_ISAPNP_CMD_NPORTS ? 0 : 1;
    chp->cmd_iot = chp->ctl_iot = ipa->ipa_iot;
    chp->cmd_ioh = ipa->ipa_io[cmd].h;
    chp->ctl_ioh = ipa->ipa_io[1 - cmd].h;
    chp->data32iot = chp->cmd_iot;
    chp->data32ioh = chp->cmd_ioh;
    if (!wdc_isa_channel_setup(sc)) return;
    sc->sc_ic = ipa->ipa_ic;
    sc->sc_drq = -1;
    sc->sc_ih = isa_intr_establish(ipa->ipa_ic, ipa->ipa_irq[0].num, ipa->ipa_irq[0].flags >> 4, IPL_BIO, wdcintr, chp);
    sc->sc_wdcdev.cap |= WDC_CAP_DATA16 | WDC_CAP_DATA32;
    sc->sc_wdcdev.PIO_cap = 0;
    wdcattach(chp);
}
