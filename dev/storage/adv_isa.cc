// The adv core's ISA front end: AdvanSys ISA boards, at a configured port or at the first of
// the board's possible ports that shows the chip's signature. See advvar.h.
#include "arch/i386/intr.h"
#include "arch/i386/isa/isa_machdep.h"
#include "bus/isa/isadmavar.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "core/util.h"
#include "dev/storage/advvar.h"

constinit const cfattach adv_isa_ca = {
    .ca_devsize = sizeof(adv_softc),
    .ca_match = adv_isa_match,
    .ca_attach = adv_isa_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

constinit const uint16_t adv_isa_ioports[11] = {0x100, 0x110, 0x120, 0x130, 0x140, 0x150,
                                                0x190, 0x210, 0x230, 0x250, 0x330};

namespace {
// The chip's signature at `port`: true with the ports left mapped in *ioh.
bool probe_port(bus_space_tag iot, int port, bus_space_handle* ioh) {
    if (i386_memio_map(iot, bus_addr_t(port), ASC_NPORTS, 0, ioh) != 0) return false;
    if (AscFindSignature(iot, *ioh)) return true;
    i386_memio_unmap(iot, *ioh, ASC_NPORTS);
    return false;
}
}  // namespace

int adv_isa_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_nio < 1 || ia->ia_nirq < 1 || ia->ia_ndrq < 1) return 0;
    if (ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr) return 0;
    bus_space_tag iot = ia->ia_iot;
    bus_space_handle ioh;
    int port = ia->ia_io[0].ir_addr;
    if (port == ISACF_PORT_DEFAULT) {
        int found = -1;
        for (uint16_t p : adv_isa_ioports) {
            if (probe_port(iot, p, &ioh)) {
                found = p;
                break;
            }
        }
        if (found < 0) return 0;
        port = found;
    } else if (!probe_port(iot, port, &ioh)) {
        return 0;
    }
    bus_space_write_1(iot, ioh, ASC_CONTROL, ASC_CC_HALT);
    bus_space_write_2(iot, ioh, ASC_CMD, 0);
    int irq = AscReadChipIrq(iot, ioh, ASC_IS_ISA);
    int drq = AscReadIsaDmaChannel(iot, ioh);
    i386_memio_unmap(iot, ioh, ASC_NPORTS);
    if (ia->ia_irq[0].ir_irq != ISACF_IRQ_DEFAULT && ia->ia_irq[0].ir_irq != irq) return 0;
    if (ia->ia_drq[0].ir_drq != ISACF_DRQ_DEFAULT && ia->ia_drq[0].ir_drq != drq) return 0;
    ia->ia_nio = 1;
    ia->ia_io[0].ir_addr = port;
    ia->ia_io[0].ir_size = ASC_NPORTS;
    ia->ia_nirq = 1;
    ia->ia_irq[0].ir_irq = irq;
    ia->ia_ndrq = 1;
    ia->ia_drq[0].ir_drq = drq;
    ia->ia_niomem = 0;
    return 1;
}

// Autoconfiguration context. A failure prints its line and leaves the board unattached with
// its ports and interrupt given back.
void adv_isa_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<adv_softc*>(self);
    auto* ia = static_cast<isa_attach_args*>(aux);
    const char* name = self->dev_name;
    printf("\n");
    bus_space_tag iot = ia->ia_iot;
    bus_space_handle ioh;
    if (i386_memio_map(iot, bus_addr_t(ia->ia_io[0].ir_addr), ASC_NPORTS, 0, &ioh) != 0) {
        printf("%s: can't map i/o space\n", name);
        return;
    }
    undo unmap([&] { i386_memio_unmap(iot, ioh, ASC_NPORTS); });
    bus_space_write_1(iot, ioh, ASC_CONTROL, ASC_CC_HALT);
    bus_space_write_2(iot, ioh, ASC_CMD, 0);
    sc->sc_iot = iot;
    sc->sc_ioh = ioh;
    sc->sc_dmat = ia->ia_dmat;
    sc->bus_type = ASC_IS_ISA;
    sc->chip_version = bus_space_read_1(iot, ioh, ASC_CHIP_VERSION);
    if (adv_init(sc) != 0) {
        printf("%s: adv_init failed\n", name);
        return;
    }
    if (int error = _isa_dmacascade(&ia->ia_ic->ic_dmastate, ia->ia_drq[0].ir_drq); error != 0) {
        printf("%s: unable to cascade DRQ, error = %d\n", name, error);
        return;
    }
    sc->sc_ih = isa_intr_establish(ia->ia_ic, ia->ia_irq[0].ir_irq, IST_EDGE, IPL_BIO, adv_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt\n", name);
        return;
    }
    if (adv_attach(sc) != 0) {
        intr_disestablish(ia->ia_ic, sc->sc_ih);
        sc->sc_ih = nullptr;
        return;
    }
    unmap.keep();
}
