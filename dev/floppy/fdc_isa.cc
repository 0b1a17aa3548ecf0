// The floppy controller on fixed ISA ports: the row's port, interrupt and DMA channel; the
// chip's four ports at base+2..base+5 and its control register at base+7 (base+6 belongs to
// the first ATA channel).
//
// Rules:
// - Match and attach run during configuration; the match gives its ports back before it
//   returns.
#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "dev/floppy/fdvar.h"

cfdriver fdc_cd = {nullptr, "fdc", DV_DULL, 0};
constinit const cfattach fdc_isa_ca = {
    .ca_devsize = sizeof(fdc_softc), .ca_match = fdc_isa_match, .ca_attach = fdc_isa_attach,
    .ca_detach = nullptr, .ca_activate = nullptr,
};

namespace {
constexpr bus_size_t FDC_BASE_NPORTS = 6, FDC_SUBREGION = 2, FDC_SUB_NPORTS = 4;

void fdc_isa_reset(bus_space_tag iot, bus_space_handle ioh) {
    bus_space_write_1(iot, ioh, FDOUT, 0);
    delay(100);
    bus_space_write_1(iot, ioh, FDOUT, FDO_FRST);
}
}  // namespace

int fdc_isa_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_nio < 1 || ia->ia_nirq < 1 || ia->ia_ndrq < 1) return 0;
    if (ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr) return 0;
    if (ia->ia_io[0].ir_addr == ISACF_PORT_DEFAULT || ia->ia_irq[0].ir_irq == ISACF_IRQ_DEFAULT ||
        ia->ia_drq[0].ir_drq == ISACF_DRQ_DEFAULT)
        return 0;
    bus_space_tag iot = ia->ia_iot;
    bus_addr_t base = static_cast<bus_addr_t>(ia->ia_io[0].ir_addr);
    bus_space_handle baseioh, ioh, ctlioh;
    if (i386_memio_map(iot, base, FDC_BASE_NPORTS, 0, &baseioh) != 0) return 0;
    int rv = 0;
    if (i386_memio_subregion(iot, baseioh, FDC_SUBREGION, FDC_SUB_NPORTS, &ioh) == 0 &&
        i386_memio_map(iot, base + FDCTL_OFFSET, 1, 0, &ctlioh) == 0) {
        i386_memio_unmap(iot, ctlioh, 1);
        fdc_isa_reset(iot, ioh);
        if (out_fdc(iot, ioh, NE7CMD_SPECIFY) == 0 && out_fdc(iot, ioh, FDC_SPECIFY_SRT) == 0 &&
            out_fdc(iot, ioh, FDC_SPECIFY_HLT) == 0) {
            rv = 1;
            ia->ia_nio = 1;
            ia->ia_io[0].ir_size = FDC_NPORT;
            ia->ia_nirq = 1;
            ia->ia_ndrq = 1;
            ia->ia_niomem = 0;
        }
    }
    i386_memio_unmap(iot, baseioh, FDC_BASE_NPORTS);
    return rv;
}

void fdc_isa_attach(device*, device* self, void* aux) {
    auto* fdc = reinterpret_cast<fdc_softc*>(self);
    auto* ia = static_cast<isa_attach_args*>(aux);
    printf("\n");
    fdc->sc_iot = ia->ia_iot;
    fdc->sc_ic = ia->ia_ic;
    fdc->sc_drq = ia->ia_drq[0].ir_drq;
    bus_addr_t base = static_cast<bus_addr_t>(ia->ia_io[0].ir_addr);
    bus_space_handle baseioh;
    if (i386_memio_map(fdc->sc_iot, base, FDC_BASE_NPORTS, 0, &baseioh) != 0) {
        printf("%s: unable to map I/O space\n", fdc->sc_dev.dev_name);
        return;
    }
    if (i386_memio_subregion(fdc->sc_iot, baseioh, FDC_SUBREGION, FDC_SUB_NPORTS, &fdc->sc_ioh) != 0) {
        printf("%s: unable to subregion I/O space\n", fdc->sc_dev.dev_name);
        i386_memio_unmap(fdc->sc_iot, baseioh, FDC_BASE_NPORTS);
        return;
    }
    if (i386_memio_map(fdc->sc_iot, base + FDCTL_OFFSET, 1, 0, &fdc->sc_fdctlioh) != 0) {
        printf("%s: unable to map CTL I/O space\n", fdc->sc_dev.dev_name);
        i386_memio_unmap(fdc->sc_iot, baseioh, FDC_BASE_NPORTS);
        return;
    }
    fdc->sc_ih = isa_intr_establish(ia->ia_ic, ia->ia_irq[0].ir_irq, IST_EDGE, IPL_BIO, fdcintr, fdc);
    fdcattach(fdc);
}
