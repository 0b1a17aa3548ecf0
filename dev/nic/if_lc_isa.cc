// The lc driver's ISA front end: the board found by its address ROM at the row's port, the
// memory window and IRQ it is configured for. See lemacvar.h.
//
// Rules:
// - Match and attach run during autoconfiguration; the match works on a scratch record
//   and unmaps what it mapped, the attach keeps its mappings.
// - A board disabled at attach gets no interrupt handler.
#include "arch/i386/intr.h"
#include "bus/isa/isavar.h"
#include "core/hooks.h"
#include "core/kprintf.h"
#include "dev/nic/lemacvar.h"

constinit const cfattach lc_isa_ca = {
    .ca_devsize = sizeof(lemac_softc),
    .ca_match = lc_isa_match,
    .ca_attach = lc_isa_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {

int lemac_isa_find(lemac_softc* sc, isa_attach_args* ia, bool attach) {
    if (ia->ia_nio < 1 || ia->ia_niomem < 1 || ia->ia_nirq < 1 || ia->ia_pnpname != nullptr ||
        ia->ia_pnpcompatnames != nullptr)
        return 0;
    const int port = ia->ia_io[0].ir_addr;
    if (port == LOC_ANY || (port % LEMAC_IOSIZE) != 0) return 0;
    sc->sc_iot = ia->ia_iot;
    sc->sc_memt = ia->ia_memt;
    if (i386_memio_map(sc->sc_iot, static_cast<bus_addr_t>(port), LEMAC_IOSIZE, 0, &sc->sc_ioh) != 0) {
        if (attach) printf(": can't map i/o space\n");
        return 0;
    }
    bool mem_mapped = false;
    uint32_t maddr = 0, msize = 0;
    int irq = 0, rv = 0;
    do {
        if (!lemac_port_check(sc->sc_iot, sc->sc_ioh)) break;
        lemac_info_get(sc->sc_iot, sc->sc_ioh, &maddr, &msize, &irq);
        if (ia->ia_iomem[0].ir_addr != LOC_ANY && uint32_t(ia->ia_iomem[0].ir_addr) != maddr) break;
        if (msize != 0) {
            if (i386_memio_map(sc->sc_memt, maddr, msize, 0, &sc->sc_memh) != 0) {
                if (attach) printf(": can't map mem space\n");
                break;
            }
            mem_mapped = true;
        }
        if (ia->ia_irq[0].ir_irq != LOC_ANY && ia->ia_irq[0].ir_irq != irq)
            printf("%s: overriding IRQ %d to %d\n", sc->sc_dv.dev_name, ia->ia_irq[0].ir_irq, irq);
        if (attach) {
            sc->sc_sh = shutdownhook_establish(lemac_shutdown, sc);
            if (sc->sc_sh == nullptr) printf("\n%s: warning: can't establish shutdown hook\n", sc->sc_dv.dev_name);
            lemac_ifattach(sc);
            if (sc->sc_flags & LEMAC_ALIVE)
                sc->sc_ih = isa_intr_establish(ia->ia_ic, irq, IST_EDGE, IPL_NET, lemac_intr, sc);
        }
        rv = 1;
    } while (false);
    if (rv) {
        ia->ia_nio = 1;
        ia->ia_io[0].ir_size = LEMAC_IOSIZE;
        ia->ia_niomem = 1;
        ia->ia_iomem[0] = {static_cast<int>(maddr), static_cast<int>(msize)};
        ia->ia_nirq = 1;
        ia->ia_irq[0].ir_irq = irq;
        ia->ia_ndrq = 0;
    }
    if (!attach || !rv) {
        if (mem_mapped) i386_memio_unmap(sc->sc_memt, sc->sc_memh, msize);
        i386_memio_unmap(sc->sc_iot, sc->sc_ioh, LEMAC_IOSIZE);
    }
    return rv;
}

}  // namespace

int lc_isa_match(device*, cfdata* cf, void* aux) {
    lemac_softc scratch{};
    snprintf(scratch.sc_dv.dev_name, sizeof scratch.sc_dv.dev_name, "%s%d", cf->cf_driver->cd_name, cf->cf_unit);
    return lemac_isa_find(&scratch, static_cast<isa_attach_args*>(aux), false);
}

void lc_isa_attach(device*, device* self, void* aux) {
    (void)lemac_isa_find(reinterpret_cast<lemac_softc*>(self), static_cast<isa_attach_args*>(aux), true);
}
