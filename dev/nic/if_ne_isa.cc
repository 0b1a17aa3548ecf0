// The ne driver's ISA front end: an NE1000 or NE2000 board at the configured port and
// interrupt, found by the back end's detection; and the attach steps it shares with the
// Plug-and-Play front end. See ne2000var.h.
//
// Rules:
// - Match and attach run during autoconfiguration. A failed step prints its line and
//   leaves the device without an interface; nothing mapped before it is unmapped. No
//   interrupt is established for a board whose back end did not attach.
#include "arch/i386/intr.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "dev/nic/ne2000var.h"
#include "dev/nic/rtl80x9reg.h"
#include "dev/nic/rtl80x9var.h"

constinit const cfattach ne_isa_ca = {
    .ca_devsize = sizeof(ne2000_softc),
    .ca_match = ne_isa_match,
    .ca_attach = ne_isa_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr int NE_ISA_PORT_ALIGN = 32;      // the boards decode 32 ports on a 32-port boundary
}  // namespace

int ne_isa_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_nio < 1 || ia->ia_nirq < 1 || ia->ia_pnpname != nullptr) return 0;
    const int port = ia->ia_io[0].ir_addr;
    if (port == ISACF_PORT_DEFAULT || ia->ia_irq[0].ir_irq == ISACF_IRQ_DEFAULT) return 0;
    if (port % NE_ISA_PORT_ALIGN != 0) return 0;

    bus_space_tag nict = ia->ia_iot;
    bus_space_handle nich, asich;
    if (i386_memio_map(nict, static_cast<bus_addr_t>(port), NE2000_NPORTS, 0, &nich) != 0) return 0;
    int rv = 0;
    if (i386_memio_subregion(nict, nich, NE2000_ASIC_OFFSET, NE2000_ASIC_NPORTS, &asich) == 0)
        rv = ne2000_detect(nict, nich, nict, asich);
    if (rv != 0) {
        ia->ia_nio = 1;
        ia->ia_io[0].ir_size = NE2000_NPORTS;
        ia->ia_nirq = 1;
        ia->ia_niomem = 0;
        ia->ia_ndrq = 0;
    }
    i386_memio_unmap(nict, nich, NE2000_NPORTS);
    return rv;
}

void ne_isa_attach(device*, device* self, void* aux) {
    auto* nsc = reinterpret_cast<ne2000_softc*>(self);
    auto* ia = static_cast<isa_attach_args*>(aux);
    printf("\n");
    bus_space_handle nich;
    if (i386_memio_map(ia->ia_iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), NE2000_NPORTS, 0, &nich) != 0) {
        printf("%s: can't map i/o space\n", self->dev_name);
        return;
    }
    ne_isa_attach_board(nsc, ia->ia_iot, nich, ia->ia_ic, ia->ia_irq[0].ir_irq, IST_EDGE);
}

void ne_isa_attach_board(ne2000_softc* nsc, bus_space_tag nict, bus_space_handle nich, void* ic, int irq, int ist) {
    dp8390_softc* dsc = &nsc->sc_dp8390;
    const char* name = dsc->sc_dev.dev_name;
    bus_space_handle asich;
    if (i386_memio_subregion(nict, nich, NE2000_ASIC_OFFSET, NE2000_ASIC_NPORTS, &asich) != 0) {
        printf("%s: can't subregion i/o space\n", name);
        return;
    }
    dsc->sc_regt = nict;
    dsc->sc_regh = nich;
    nsc->sc_asict = nict;
    nsc->sc_asich = asich;

    const char* typestr;
    switch (ne2000_detect(nict, nich, nict, asich)) {
    case NE2000_TYPE_NE1000: typestr = "NE1000"; break;
    case NE2000_TYPE_NE2000:
        typestr = "NE2000";
        // An RTL8019 shows its identification on page 0.
        bus_space_write_1(nict, nich, ED_P0_CR, ED_CR_PAGE_0 | ED_CR_STP);
        if (bus_space_read_1(nict, nich, RTL0_8019ID0) == RTL0_8019ID0_VALUE &&
            bus_space_read_1(nict, nich, RTL0_8019ID1) == RTL0_8019ID1_VALUE) {
            typestr = "NE2000 (RTL8019)";
            dsc->mediachange = rtl80x9_mediachange;
            dsc->mediastatus = rtl80x9_mediastatus;
            dsc->init_card = rtl80x9_init_card;
            dsc->media_init = rtl80x9_media_init;
        }
        break;
    default:
        printf("%s: where did the card go?!\n", name);
        return;
    }
    printf("%s: %s Ethernet\n", name, typestr);

    // The interface is always powered.
    dsc->sc_enabled = 1;
    if (ne2000_attach(nsc, nullptr) != 0) return;   // it printed why; nothing may interrupt

    nsc->sc_ih = isa_intr_establish(ic, irq, ist, IPL_NET, dp8390_intr, dsc);
    if (nsc->sc_ih == nullptr) printf("%s: couldn't establish interrupt handler\n", name);
}
