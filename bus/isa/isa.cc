// The ISA bus driver: turns each configuration row under "isa" into an attach record, lets
// the row's driver probe at those resources, attaches it when the probe succeeds, and prints
// ISA children's attach lines.
//
// Rules:
// - Start-up only, single-threaded.
#include "bus/isa/isavar.h"

#include "arch/i386/intr.h"
#include "arch/i386/isa/isa_machdep.h"
#include "arch/i386/mainbus.h"
#include "bus/isa/isadmavar.h"
#include "bus/isa/isapnpvar.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"

constinit const cfattach isa_ca = {
    .ca_devsize = sizeof(isa_softc),
    .ca_match = isa_match,
    .ca_attach = isa_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
// The resources of one row, as isa_search offers them.
struct isa_row_args {
    isa_attach_args ia;
    isa_io io[1];
    isa_iomem iomem[1];
    isa_irq irq[1];
    isa_drq drq[2];
};

void fill_row_args(isa_softc* sc, const cfdata* cf, isa_row_args* r) {
    memset(r, 0, sizeof *r);
    r->ia.ia_iot = sc->sc_iot;
    r->ia.ia_memt = sc->sc_memt;
    r->ia.ia_dmat = sc->sc_dmat;
    r->ia.ia_ic = sc->sc_ic;
    r->ia.ia_pnpname = nullptr;
    r->ia.ia_pnpcompatnames = nullptr;
    r->io[0] = {cf->cf_loc[ISACF_PORT], 0};
    r->iomem[0] = {cf->cf_loc[ISACF_IOMEM], cf->cf_loc[ISACF_IOSIZ]};
    // Line 2 is the cascade on the AT: boards wired to it interrupt on 9.
    r->irq[0].ir_irq = cf->cf_loc[ISACF_IRQ] == 2 ? 9 : cf->cf_loc[ISACF_IRQ];
    r->drq[0].ir_drq = cf->cf_loc[ISACF_DRQ];
    r->drq[1].ir_drq = cf->cf_loc[ISACF_DRQ2];
    r->ia.ia_io = r->io;
    r->ia.ia_nio = 1;
    r->ia.ia_iomem = r->iomem;
    r->ia.ia_niomem = 1;
    r->ia.ia_irq = r->irq;
    r->ia.ia_nirq = 1;
    r->ia.ia_drq = r->drq;
    r->ia.ia_ndrq = 2;
}

// Address ranges as "0x%x" or "0x%x-0x%x", comma-separated; ranges of size 0 are not printed.
template <class R>
void print_ranges(const char* label, const R* r, int n) {
    if (n <= 0) return;
    printf("%s", label);
    const char* sep = "";
    for (int i = 0; i < n; ++i) {
        if (r[i].ir_size == 0) continue;
        printf("%s0x%x", sep, r[i].ir_addr);
        if (r[i].ir_size > 1) printf("-0x%x", r[i].ir_addr + r[i].ir_size - 1);
        sep = ",";
    }
}

// Interrupt or DMA channel numbers, comma-separated; unknown ones are not printed.
template <class R>
void print_numbers(const char* label, const R* r, int n, int R::*field) {
    if (n <= 0) return;
    printf("%s", label);
    const char* sep = "";
    for (int i = 0; i < n; ++i) {
        if (r[i].*field == LOC_ANY) continue;
        printf("%s%d", sep, r[i].*field);
        sep = ",";
    }
}

// One locator against the record's value: a record without the value needs a wildcard row.
bool locator_ok(int loc, bool have, int value) {
    if (!have) return loc == LOC_ANY;
    return loc == LOC_ANY || loc == value;
}
}  // namespace

int isa_match(device*, cfdata* cf, void* aux) {
    auto* iba = static_cast<isabus_attach_args*>(aux);
    return strcmp(iba->iba_busname, cf->cf_driver->cd_name) == 0 ? 1 : 0;
}

void isa_attach(device* parent, device* self, void* aux) {
    auto* sc = reinterpret_cast<isa_softc*>(self);
    auto* iba = static_cast<isabus_attach_args*>(aux);

    sc->sc_knowndevs.init();
    sc->sc_dynamicdevs = 0;
    isa_attach_hook(parent, self, iba);
    printf("\n");
    sc->sc_iot = iba->iba_iot;
    sc->sc_memt = iba->iba_memt;
    sc->sc_dmat = iba->iba_dmat;
    sc->sc_ic = static_cast<isa_chipset*>(iba->iba_ic);

    isapnp_isa_attach_hook(sc);
    _isa_dmainit(&sc->sc_ic->ic_dmastate, sc->sc_iot, sc->sc_dmat, self);

    for (isa_knowndev* ik = sc->sc_knowndevs.first; ik != nullptr; ik = isa_knowndev_list::next(ik))
        if (ik->ik_claimedby == nullptr)
            ik->ik_claimedby = config_found(self, &ik->ik_args, isa_print, isa_submatch);
    if (!sc->sc_dynamicdevs) sc->sc_knowndevs.init();   // nothing is ever put on it here

    (void)config_search(isa_search, self, nullptr);
}

int isa_search(device* parent, cfdata* cf, void*) {
    auto* sc = reinterpret_cast<isa_softc*>(parent);
    for (;;) {
        isa_row_args r;
        fill_row_args(sc, cf, &r);
        if (cf->cf_attach->ca_match(parent, cf, &r.ia) <= 0) break;
        (void)config_attach(parent, cf, &r.ia, isa_print);
        // A wildcard-unit row may find further boards of its driver.
        if (cf->cf_fstate != FSTATE_STAR) break;
    }
    return 0;
}

int isa_print(void* aux, const char* parent_name) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (parent_name != nullptr) {
        if (ia->ia_pnpname != nullptr) printf("%s", ia->ia_pnpname);
        if (ia->ia_pnpcompatnames != nullptr) {
            printf(" (");
            for (const char* const* n = ia->ia_pnpcompatnames; *n != nullptr; ++n)
                printf("%s%s", n == ia->ia_pnpcompatnames ? "" : " ", *n);
            printf(")");
        }
        printf(" at %s", parent_name);
    }
    print_ranges(" port ", ia->ia_io, ia->ia_nio);
    print_ranges(" iomem ", ia->ia_iomem, ia->ia_niomem);
    print_numbers(" irq ", ia->ia_irq, ia->ia_nirq, &isa_irq::ir_irq);
    print_numbers(" drq ", ia->ia_drq, ia->ia_ndrq, &isa_drq::ir_drq);
    return UNCONF;
}

int isa_submatch(device* parent, cfdata* cf, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    const int* loc = cf->cf_loc;
    if (!locator_ok(loc[ISACF_PORT], ia->ia_nio > 0, ia->ia_nio > 0 ? ia->ia_io[0].ir_addr : 0))
        return 0;
    if (!locator_ok(loc[ISACF_IOMEM], ia->ia_niomem > 0,
                    ia->ia_niomem > 0 ? ia->ia_iomem[0].ir_addr : 0))
        return 0;
    if (!locator_ok(loc[ISACF_IRQ], ia->ia_nirq > 0, ia->ia_nirq > 0 ? ia->ia_irq[0].ir_irq : 0))
        return 0;
    for (int i = 0; i < 2; ++i)
        if (!locator_ok(loc[ISACF_DRQ + i], ia->ia_ndrq > i, ia->ia_ndrq > i ? ia->ia_drq[i].ir_drq : 0))
            return 0;
    return cf->cf_attach->ca_match(parent, cf, aux);
}

const char* isa_intr_typename(int type) {
    switch (type) {
    case IST_NONE: return "none";
    case IST_PULSE: return "pulsed";
    case IST_EDGE: return "edge-triggered";
    case IST_LEVEL: return "level-triggered";
    default: panic("isa_intr_typename: invalid type %d", type);
    }
}
