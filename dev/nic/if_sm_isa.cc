// The sm driver: the ISA front end of the smc91cxx core. It recognises an SMC91C9x at the
// configured port by the bank-select register's fixed high byte, the I/O base the chip
// reports and a known chip id. See smc91cxxvar.h.
//
// Rules:
// - Match and attach run during autoconfiguration.
#include "arch/i386/intr.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "dev/nic/smc91cxxvar.h"

// Probes and attaches an ISA network adapter: the match step reads chip registers through a
// temporary mapping, and attach maps the port again and hands the softc to the shared smc91cxx
// code. The two meet only in the isa_attach_args: a successful match narrows the resource lists
// there, and attach takes its port and IRQ from them. From then on interrupts go straight to
// smc91cxx_intr.
constinit const cfattach sm_isa_ca = {
    .ca_devsize = sizeof(sm_isa_softc),
    .ca_match = sm_isa_match,
    .ca_attach = sm_isa_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

int sm_isa_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_nio < 1 || ia->ia_nirq < 1 || ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr) return 0;
    const int port = ia->ia_io[0].ir_addr;
    if (port == ISACF_PORT_DEFAULT || ia->ia_irq[0].ir_irq == ISACF_IRQ_DEFAULT) return 0;
    bus_space_tag t = ia->ia_iot;
    bus_space_handle h;
    if (i386_memio_map(t, static_cast<bus_addr_t>(port), SMC_IOSIZE, 0, &h) != 0) return 0;
    int rv = 0;
    if ((bus_space_read_2(t, h, BANK_SEL_REG_W) & BSR_DETECT_MASK) == BSR_DETECT_VALUE) {
        // The fixed high byte must still read back after a bank write, since one matching read
        // could be chance.
        bus_space_write_2(t, h, BANK_SEL_REG_W, 0);
        if ((bus_space_read_2(t, h, BANK_SEL_REG_W) & BSR_DETECT_MASK) == BSR_DETECT_VALUE) {
            bus_space_write_2(t, h, BANK_SEL_REG_W, 1);
            // Register bits 8 to 12 carry port bits 5 to 9: 0x1800 >> 3 gives 0x300, which matches
            // only a configured port of 0x300.
            if (((bus_space_read_2(t, h, BASE_ADDR_REG_W) >> 3) & 0x3e0) == port) {
                bus_space_write_2(t, h, BANK_SEL_REG_W, 3);
                const int id = (bus_space_read_2(t, h, REVISION_REG_W) & REV_CHIPID_MASK) >> REV_CHIPID_SHIFT;
                rv = smc91cxx_idstrs[id] != nullptr ? 1 : 0;
            }
        }
    }
    if (rv) {
        ia->ia_nio = 1;
        ia->ia_io[0].ir_size = SMC_IOSIZE;
        ia->ia_nirq = 1;
        ia->ia_niomem = 0;
        ia->ia_ndrq = 0;
    }
    // Released after a match too, so attach has to map the range itself.
    i386_memio_unmap(t, h, SMC_IOSIZE);
    return rv;
}

void sm_isa_attach(device*, device* self, void* aux) {
    auto* isc = reinterpret_cast<sm_isa_softc*>(self);
    smc91cxx_softc* sc = &isc->sc_smc;
    auto* ia = static_cast<isa_attach_args*>(aux);
    printf("\n");
    bus_space_handle h;
    if (i386_memio_map(ia->ia_iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), SMC_IOSIZE, 0, &h) != 0)
        panic("sm_isa_attach: can't map i/o space");
    // Tag, handle and enabled flag are stored first, because smc91cxx_attach reaches the chip
    // through the softc alone.
    sc->sc_bst = ia->ia_iot;
    sc->sc_bsh = h;
    sc->sc_flags |= SMC_FLAGS_ENABLED;
    smc91cxx_attach(sc, nullptr);
    isc->sc_ih = isa_intr_establish(ia->ia_ic, ia->ia_irq[0].ir_irq, IST_EDGE, IPL_NET, smc91cxx_intr, sc);
    if (isc->sc_ih == nullptr) printf("%s: couldn't establish interrupt handler\n", self->dev_name);
}
