// The aha core's ISA front end: AHA-154x boards at a fixed port, the IRQ and DRQ read from
// the board. See ahavar.h.
#include "dev/storage/ahavar.h"

#include "arch/i386/intr.h"
#include "arch/i386/isa/isa_machdep.h"
#include "bus/isa/isadmavar.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "core/util.h"

// Ties a fixed-port ISA slot to the core: match tries the probe at the configured ports, and
// attach maps them again, probes once more, cascades the DMA channel, installs the interrupt
// handler and hands over to aha_attach. The softc's port and DMA handles must be set before the
// handler is installed, since aha_intr reads them.
constinit const cfattach aha_isa_ca = {
    .ca_devsize = sizeof(aha_softc),
    .ca_match = aha_isa_match,
    .ca_attach = aha_isa_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

int aha_isa_match(device*, cfdata*, void* aux) {
    return mbox_isa_match(static_cast<isa_attach_args*>(aux), AHA_NPORTS,
                          [](bus_space_tag iot, bus_space_handle ioh, int* irq, int* drq) {
                              // The probe has no softc yet, so the result lands in a local and
                              // only the IRQ and DRQ are passed on.
                              aha_probe_data apd{};
                              if (!aha_find(iot, ioh, &apd)) return false;
                              *irq = apd.sc_irq;
                              *drq = apd.sc_drq;
                              return true;
                          });
}

// Autoconfiguration context.
void aha_isa_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<aha_softc*>(self);
    auto* ia = static_cast<isa_attach_args*>(aux);
    const char* name = self->dev_name;
    printf("\n");
    bus_space_tag iot = ia->ia_iot;
    bus_space_handle ioh;
    if (i386_memio_map(iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), AHA_NPORTS, 0, &ioh) != 0) {
        printf("%s: can't map i/o space\n", name);
        return;
    }
    // The ports go back on any failure: the boards of other drivers share these addresses.
    undo unmap([&] { i386_memio_unmap(iot, ioh, AHA_NPORTS); });
    sc->sc_iot = iot;
    sc->sc_ioh = ioh;
    sc->sc_dmat = ia->ia_dmat;
    aha_probe_data apd{};
    // Probed again because nothing from match is kept; this also leaves the board freshly reset.
    if (!aha_find(iot, ioh, &apd)) {
        printf("%s: aha_find failed\n", name);
        return;
    }
    // A value of -1 means the board has no DMA channel set, and there is nothing to cascade.
    if (apd.sc_drq != -1) {
        if (int error = _isa_dmacascade(&ia->ia_ic->ic_dmastate, apd.sc_drq); error != 0) {
            printf("%s: unable to cascade DRQ, error = %d\n", name, error);
            return;
        }
    }
    sc->sc_ih = isa_intr_establish(ia->ia_ic, apd.sc_irq, IST_EDGE, IPL_BIO, aha_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt\n", name);
        return;
    }
    // From here the handler is installed and reads these ports, so they must stay mapped whatever
    // aha_attach finds.
    unmap.keep();
    aha_attach(sc, &apd);
}
