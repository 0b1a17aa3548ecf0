// The keyboard controller on the ISA bus: the probe by self test, attach (adopting the
// console's controller record when the console uses it) and the per-slot interrupts.
//
// Rules:
// - Match and attach run during configuration, in process context.
#include "arch/i386/intr.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/pckbc/pckbcvar.h"

namespace {
constexpr bus_addr_t IO_KBD = 0x60;
constexpr bus_size_t KBCMDP = 4;           // the command port's offset from the data port
constexpr int KBD_IRQ = 1, AUX_IRQ = 12;

const char* const slot_names[PCKBC_NSLOTS] = {"kbd", "aux"};

// Both ports, one byte each; false with nothing mapped.
bool pckbc_isa_map(bus_space_tag iot, bus_space_handle* ioh_d, bus_space_handle* ioh_c) {
    if (i386_memio_map(iot, IO_KBD, 1, 0, ioh_d) != 0) return false;
    if (i386_memio_map(iot, IO_KBD + KBCMDP, 1, 0, ioh_c) != 0) {
        i386_memio_unmap(iot, *ioh_d, 1);
        return false;
    }
    return true;
}
}  // namespace

cfdriver pckbc_cd = {nullptr, "pckbc", DV_DULL, 0};
constinit const cfattach pckbc_isa_ca = {
    .ca_devsize = sizeof(pckbc_isa_softc), .ca_match = pckbc_isa_match, .ca_attach = pckbc_isa_attach,
    .ca_detach = nullptr, .ca_activate = nullptr,
};

int pckbc_isa_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr) return 0;
    if (ia->ia_nio < 1) return 0;
    if (ia->ia_io[0].ir_addr != ISACF_PORT_DEFAULT && ia->ia_io[0].ir_addr != static_cast<int>(IO_KBD)) return 0;
    if (ia->ia_niomem > 0 && ia->ia_iomem[0].ir_addr != -1) return 0;
    if (ia->ia_nirq < 1) return 0;
    if (ia->ia_irq[0].ir_irq != ISACF_IRQ_DEFAULT && ia->ia_irq[0].ir_irq != KBD_IRQ) return 0;
    if (ia->ia_ndrq > 0 && ia->ia_drq[0].ir_drq != ISACF_DRQ_DEFAULT) return 0;

    if (!pckbc_is_console(ia->ia_iot, IO_KBD)) {
        pckbc_internal t;
        memset(&t, 0, sizeof t);
        t.t_iot = ia->ia_iot;
        if (!pckbc_isa_map(t.t_iot, &t.t_ioh_d, &t.t_ioh_c)) return 0;
        (void)pckbc_poll_byte(&t, PCKBC_KBD_SLOT, 0);
        bool ok = pckbc_send_byte(t.t_iot, t.t_ioh_c, KBC_SELFTEST) != 0;
        if (ok) {
            int res = pckbc_poll_byte(&t, PCKBC_KBD_SLOT, 0);
            if (res != KBC_SELFTEST_OK) {
                printf("kbc selftest: %x\n", res);
                ok = false;
            }
        }
        i386_memio_unmap(t.t_iot, t.t_ioh_c, 1);
        i386_memio_unmap(t.t_iot, t.t_ioh_d, 1);
        if (!ok) return 0;
    }
    ia->ia_nio = 1;
    ia->ia_io[0].ir_addr = static_cast<int>(IO_KBD);
    ia->ia_io[0].ir_size = 5;
    ia->ia_niomem = 0;
    ia->ia_nirq = 0;
    ia->ia_ndrq = 0;
    return 1;
}

void pckbc_isa_attach(device*, device* self, void* aux) {
    auto* isc = reinterpret_cast<pckbc_isa_softc*>(self);
    pckbc_softc* sc = &isc->sc_pckbc;
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_nirq == 1) {
        isc->sc_irq[PCKBC_KBD_SLOT] = isc->sc_irq[PCKBC_AUX_SLOT] = ia->ia_irq[0].ir_irq;
    } else if (ia->ia_nirq == 2) {
        isc->sc_irq[PCKBC_KBD_SLOT] = ia->ia_irq[0].ir_irq;
        isc->sc_irq[PCKBC_AUX_SLOT] = ia->ia_irq[1].ir_irq;
    } else {
        isc->sc_irq[PCKBC_KBD_SLOT] = KBD_IRQ;
        isc->sc_irq[PCKBC_AUX_SLOT] = AUX_IRQ;
    }
    isc->sc_ic = ia->ia_ic;
    sc->intr_establish = pckbc_isa_intr_establish;

    pckbc_internal* t;
    if (pckbc_is_console(ia->ia_iot, IO_KBD)) {
        t = &pckbc_consdata;
        pckbc_console_attached = 1;
    } else {
        bus_space_handle ioh_d, ioh_c;
        if (!pckbc_isa_map(ia->ia_iot, &ioh_d, &ioh_c)) panic("pckbc_attach: couldn't map");
        t = static_cast<pckbc_internal*>(malloc(sizeof(pckbc_internal), M_DEVBUF, M_ZERO));
        t->t_iot = ia->ia_iot;
        t->t_ioh_d = ioh_d;
        t->t_ioh_c = ioh_c;
        t->t_addr = IO_KBD;
        t->t_cmdbyte = KC8_CPU;
        callout_init(&t->t_cleanup);
    }
    t->t_sc = sc;
    sc->id = t;
    printf("\n");
    pckbc_common_attach(sc);
}

void pckbc_isa_intr_establish(pckbc_softc* sc, int slot) {
    auto* isc = reinterpret_cast<pckbc_isa_softc*>(sc);
    intr_handler* ih = isa_intr_establish(isc->sc_ic, isc->sc_irq[slot], IST_EDGE, IPL_TTY, pckbcintr, sc);
    if (ih == nullptr)
        printf("%s: unable to establish interrupt for %s slot\n", sc->sc_dv.dev_name, slot_names[slot]);
    else
        printf("%s: using irq %d for %s slot\n", sc->sc_dv.dev_name, isc->sc_irq[slot], slot_names[slot]);
}
