// The bha core's ISA front end: BusLogic boards at a fixed port. See bhavar.h.
#include "dev/storage/bhavar.h"

#include "arch/i386/intr.h"
#include "arch/i386/isa/isa_machdep.h"
#include "bus/isa/isadmavar.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/util.h"

constinit const cfattach bha_isa_ca = {
    .ca_devsize = sizeof(bha_softc),
    .ca_match = bha_isa_match,
    .ca_attach = bha_isa_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

int bha_isa_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_nio < 1 || ia->ia_ndrq < 1 || ia->ia_nirq < 1) return 0;
    if (ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr) return 0;
    int port = ia->ia_io[0].ir_addr;
    // A wildcard port is refused, as the probe below may reset whatever answers there.
    if (port == ISACF_PORT_DEFAULT) return 0;
    bus_space_tag iot = ia->ia_iot;
    bus_space_handle ioh;
    if (i386_memio_map(iot, static_cast<bus_addr_t>(port), BHA_NPORTS, 0, &ioh) != 0) return 0;
    bha_probe_data bpd{};
    int rv = bha_probe_inquire(iot, ioh, &bpd);
    // The mapping serves the probe alone; bha_isa_attach maps the ports again.
    i386_memio_unmap(iot, ioh, BHA_NPORTS);
    if (!rv) return 0;
    // A line fixed in the configuration has to match what the board reports; a wildcard takes the
    // board's own.
    if (ia->ia_irq[0].ir_irq != ISACF_IRQ_DEFAULT && ia->ia_irq[0].ir_irq != bpd.sc_irq) return 0;
    if (ia->ia_drq[0].ir_drq != ISACF_DRQ_DEFAULT && ia->ia_drq[0].ir_drq != bpd.sc_drq) return 0;
    ia->ia_nio = 1;
    ia->ia_io[0].ir_size = BHA_NPORTS;
    ia->ia_nirq = 1;
    ia->ia_irq[0].ir_irq = bpd.sc_irq;
    ia->ia_ndrq = 1;
    // May be -1, for a board that uses no DMA channel.
    ia->ia_drq[0].ir_drq = bpd.sc_drq;
    ia->ia_niomem = 0;
    return 1;
}

// Autoconfiguration context.
void bha_isa_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<bha_softc*>(self);
    auto* ia = static_cast<isa_attach_args*>(aux);
    const char* name = self->dev_name;
    printf("\n");
    bus_space_tag iot = ia->ia_iot;
    bus_space_handle ioh;
    if (i386_memio_map(iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), BHA_NPORTS, 0, &ioh) != 0) {
        printf("%s: can't map i/o space\n", name);
        return;
    }
    // The ports go back on any failure: the boards of other drivers share these addresses.
    undo unmap([&] { i386_memio_unmap(iot, ioh, BHA_NPORTS); });
    sc->sc_iot = iot;
    sc->sc_ioh = ioh;
    sc->sc_dmat = ia->ia_dmat;
    bha_probe_data bpd{};
    // Asked again of the board, which also leaves it freshly reset before bha_info sends its
    // commands.
    if (!bha_probe_inquire(iot, ioh, &bpd)) {
        printf("%s: bha_isa_attach failed\n", name);
        return;
    }
    sc->sc_dmaflags = 0;
    if (bpd.sc_drq == -1) {
        // A local-bus board masters the bus itself; early firmware cannot address above
        // 16 MB reliably.
        (void)bha_info(sc);
        // A text comparison over five bytes, the terminating zero included: "3.36" is below and
        // keeps sc_dmaflags at 0, while "3.37" and "4.22" get BUS_DMA_BUS1. The flags must be
        // settled before bha_attach, which allocates mailboxes and CCBs with them.
        if (memcmp(sc->sc_firmware, "3.37", 5) < 0)
            printf("%s: buggy VLB controller, disabling 32-bit DMA\n", name);
        else
            sc->sc_dmaflags = BUS_DMA_BUS1;
    } else if (int error = _isa_dmacascade(&ia->ia_ic->ic_dmastate, bpd.sc_drq); error != 0) {
        printf("%s: unable to cascade DRQ, error = %d\n", name, error);
        return;
    }
    // IPL_BIO has to be the level at which the command path guards its rings and CCB lists, or the
    // handler could run in the middle of a guarded change.
    sc->sc_ih = isa_intr_establish(ia->ia_ic, bpd.sc_irq, IST_EDGE, IPL_BIO, bha_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt\n", name);
        return;
    }
    // From here on the ports are kept even if bha_attach gives up, since the handler is
    // established and reads them.
    unmap.keep();
    bha_attach(sc);
}
