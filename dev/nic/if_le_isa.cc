// The NE2100 and BICC Isolan front ends of the LANCE driver: the board devices with their
// LANCE probe, and the `le` child's attach (ports, station address PROM, DMA memory, the DMA
// channel in cascade mode, the edge-triggered interrupt, the Am7990 layer). See if_le_isa.h.
//
// Rules:
// - Match and attach run during autoconfiguration. The child's attach panics when the ports
//   its parent's probe found cannot be mapped again; any other failure before the interface
//   exists prints one line and undoes the earlier steps in reverse order.
// - The CSR routines and the interrupt run at IPL_NET.
#include "dev/nic/if_le_isa.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "arch/i386/isa/isa_machdep.h"
#include "bus/isa/isadmavar.h"
#include "core/kprintf.h"
#include "core/util.h"
#include "dev/nic/am7990var.h"
#include "dev/nic/lancereg.h"

//                                          name           ports  RAP   RDP  PROM stride
constinit const le_isa_params ne2100_params = {"NE2100", 24, 0x12, 0x10, 0, 1};
constinit const le_isa_params bicc_params = {"BICC Isolan", 16, 0x0e, 0x0c, 0, 2};

constinit const cfattach nele_ca = {
    .ca_devsize = sizeof(device),
    .ca_match = nele_match,
    .ca_attach = nele_bicc_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};
constinit const cfattach bicc_ca = {
    .ca_devsize = sizeof(device),
    .ca_match = bicc_match,
    .ca_attach = nele_bicc_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};
constinit const cfattach le_nele_ca = {
    .ca_devsize = sizeof(le_isa_softc),
    .ca_match = le_isa_match,
    .ca_attach = le_nele_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};
constinit const cfattach le_bicc_ca = {
    .ca_devsize = sizeof(le_isa_softc),
    .ca_match = le_isa_match,
    .ca_attach = le_bicc_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {

le_isa_softc* le_isa_of(lance_softc* sc) { return reinterpret_cast<le_isa_softc*>(sc); }

}  // namespace

uint16_t le_isa_rdcsr(lance_softc* sc, uint16_t port) {
    le_isa_softc* lesc = le_isa_of(sc);
    bus_space_write_2(lesc->sc_iot, lesc->sc_ioh, static_cast<bus_size_t>(lesc->sc_rap), port);
    return bus_space_read_2(lesc->sc_iot, lesc->sc_ioh, static_cast<bus_size_t>(lesc->sc_rdp));
}

void le_isa_wrcsr(lance_softc* sc, uint16_t port, uint16_t val) {
    le_isa_softc* lesc = le_isa_of(sc);
    bus_space_write_2(lesc->sc_iot, lesc->sc_ioh, static_cast<bus_size_t>(lesc->sc_rap), port);
    bus_space_write_2(lesc->sc_iot, lesc->sc_ioh, static_cast<bus_size_t>(lesc->sc_rdp), val);
}

// ---- The boards. Autoconfiguration.

bool le_isa_chip_answers(bus_space_tag iot, bus_space_handle ioh, bus_size_t rap, bus_size_t rdp) {
    bus_space_write_2(iot, ioh, rap, LE_CSR0);
    bus_space_write_2(iot, ioh, rdp, LE_C0_STOP);
    delay(100);
    bus_space_write_2(iot, ioh, rap, LE_CSR0);
    return bus_space_read_2(iot, ioh, rdp) == LE_C0_STOP;
}

int le_isa_probe(isa_attach_args* ia, const le_isa_params* p, int flags) {
    if (ia->ia_nio < 1 || ia->ia_nirq < 1 || ia->ia_ndrq < 1) return 0;
    if (ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr) return 0;
    int port = ia->ia_io[0].ir_addr, irq = ia->ia_irq[0].ir_irq, drq = ia->ia_drq[0].ir_drq;
    if (port == ISACF_PORT_DEFAULT || irq == ISACF_IRQ_DEFAULT) return 0;
    bool no_drq = drq == ISACF_DRQ_DEFAULT;
    if (no_drq && (flags & LE_ISA_FLAG_NODRQ) == 0) return 0;

    bus_space_tag iot = ia->ia_iot;
    bus_space_handle ioh;
    auto size = static_cast<bus_size_t>(p->iosize);
    if (i386_memio_map(iot, static_cast<bus_addr_t>(port), size, 0, &ioh) != 0) return 0;
    auto rap = static_cast<bus_size_t>(p->rap), rdp = static_cast<bus_size_t>(p->rdp);

    int rv = 0;
    if (le_isa_chip_answers(iot, ioh, rap, rdp)) {
        bus_space_write_2(iot, ioh, rap, LE_CSR3);
        bus_space_write_2(iot, ioh, rdp, 0);
        rv = 1;
        ia->ia_nio = 1;
        ia->ia_io[0].ir_size = p->iosize;
        ia->ia_nirq = 1;
        ia->ia_ndrq = no_drq ? 0 : 1;
        ia->ia_niomem = 0;
    }
    i386_memio_unmap(iot, ioh, size);
    return rv;
}

int nele_match(device*, cfdata* cf, void* aux) {
    return le_isa_probe(static_cast<isa_attach_args*>(aux), &ne2100_params, cf->cf_flags);
}

int bicc_match(device*, cfdata* cf, void* aux) {
    return le_isa_probe(static_cast<isa_attach_args*>(aux), &bicc_params, cf->cf_flags);
}

void nele_bicc_attach(device*, device* self, void* aux) {
    printf("\n");
    (void)config_found(self, aux, nullptr);
}

// ---- The `le` child.

int le_isa_match(device*, cfdata*, void*) { return 1; }

void le_nele_attach(device* parent, device* self, void* aux) {
    le_isa_attach(parent, reinterpret_cast<le_isa_softc*>(self), static_cast<isa_attach_args*>(aux), &ne2100_params);
}

void le_bicc_attach(device* parent, device* self, void* aux) {
    le_isa_attach(parent, reinterpret_cast<le_isa_softc*>(self), static_cast<isa_attach_args*>(aux), &bicc_params);
}

void le_isa_attach(device*, le_isa_softc* lesc, isa_attach_args* ia, const le_isa_params* p) {
    lance_softc* sc = &lesc->sc_am7990;
    const char* name = sc->sc_dev.dev_name;
    bus_space_tag iot = ia->ia_iot;
    auto iosize = static_cast<bus_size_t>(p->iosize);

    printf(": %s Ethernet\n", p->name);
    bus_space_handle ioh;
    if (i386_memio_map(iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), iosize, 0, &ioh) != 0)
        panic("%s: can't map io", name);
    undo unmap_regs([&] { i386_memio_unmap(iot, ioh, iosize); });

    for (int i = 0; i < ETHER_ADDR_LEN; ++i)
        sc->sc_enaddr[i] = bus_space_read_1(iot, ioh, static_cast<bus_size_t>(p->macstart + i * p->macstride));
    lesc->sc_iot = iot;
    lesc->sc_ioh = ioh;
    lesc->sc_rap = p->rap;
    lesc->sc_rdp = p->rdp;
    lesc->sc_dmat = ia->ia_dmat;

    bus_dma_segment seg;
    if (lance_dmamem_setup(sc, lesc->sc_dmat, LE_ISA_MEMSIZE, &seg, &lesc->sc_dmam) != 0) return;
    undo free_mem([&] { lance_dmamem_release(sc, lesc->sc_dmat, &seg, &lesc->sc_dmam); });

    sc->sc_conf3 = 0;
    sc->sc_rdcsr = le_isa_rdcsr;
    sc->sc_wrcsr = le_isa_wrcsr;
    sc->sc_hwinit = nullptr;

    // The chip masters the bus through its DMA request line.
    if (ia->ia_ndrq > 0 && ia->ia_drq[0].ir_drq != ISACF_DRQ_DEFAULT) {
        if (int error = _isa_dmacascade(&ia->ia_ic->ic_dmastate, ia->ia_drq[0].ir_drq); error != 0) {
            printf("%s: unable to cascade DRQ, error = %d\n", name, error);
            return;
        }
    }

    lesc->sc_ih = isa_intr_establish(ia->ia_ic, ia->ia_irq[0].ir_irq, IST_EDGE, IPL_NET, le_isa_intredge, sc);

    printf("%s", name);
    if (am7990_config(sc) != 0) {
        if (lesc->sc_ih != nullptr) intr_disestablish(ia->ia_ic, lesc->sc_ih);
        lesc->sc_ih = nullptr;
        return;
    }
    free_mem.keep();
    unmap_regs.keep();
}

int le_isa_intredge(void* arg) {
    int rv = 0;
    // A chip that reads all ones always says it interrupts: served a bounded number of times.
    for (int round = 0; round < LE_INTR_ROUNDS; ++round) {
        if (am7990_intr(arg) == 0) break;
        rv = 1;
    }
    return rv;
}
