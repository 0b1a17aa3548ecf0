// Self-test of the rows of the ISA-era Ethernet drivers (ep, cs, sm, ef, ai, ix, el, eg,
// iy, lc, ate, fmv) on a machine without their boards: each row is in the configuration
// table with its locators and parent, the PHY rows hang below the ep and sm rows, nothing
// attached, and the probes, run again as the ISA bus runs them (a scan of the Etherlink ID
// port and of the 3C507 windows for another bus), find nothing, print nothing and take well
// under a second of guest time.
#include "arch/i386/clock.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/subr_autoconf.h"
#include "core/time.h"
#include "dev/nic/cs89x0var.h"
#include "dev/nic/elink3var.h"
#include "dev/nic/if_aivar.h"
#include "dev/nic/if_efvar.h"
#include "dev/nic/if_egvar.h"
#include "dev/nic/if_elvar.h"
#include "dev/nic/if_ixvar.h"
#include "dev/nic/if_iyvar.h"
#include "dev/nic/lemacvar.h"
#include "dev/nic/mb86960_isa.h"
#include "dev/nic/smc91cxxvar.h"
#include "net/if_var.h"
#include "tests/kernel/ktest.h"

namespace {

struct row_want {
    const cfattach* ca;
    const char* driver;
    int16_t fstate;
    const char* parent;                    // null: no parent row
    bool phys;                             // PHY rows below it
    int nlocs;
    int locs[ISACF_NLOCS];
};
//                                                                       port     size iomem    iosiz irq      drq      drq2
const row_want rows[] = {
    {&ep_isa_ca, "ep", FSTATE_STAR, "isa", true, 7, {LOC_ANY, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY}},
    {&ep_isapnp_ca, "ep", FSTATE_STAR, nullptr, true, 6, {LOC_ANY, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY}},
    {&ep_pci_ca, "ep", FSTATE_STAR, "pci", true, 2, {LOC_ANY, LOC_ANY}},
    {&cs_isa_ca, "cs", FSTATE_NOTFOUND, "isa", false, 7, {0x300, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY}},
    {&sm_isa_ca, "sm", FSTATE_NOTFOUND, "isa", true, 7, {0x300, 0, LOC_ANY, 0, 10, LOC_ANY, LOC_ANY}},
    {&ef_ca, "ef", FSTATE_NOTFOUND, "isa", false, 7, {0x360, 0, 0xd0000, 0, 7, LOC_ANY, LOC_ANY}},
    {&ai_ca, "ai", FSTATE_NOTFOUND, "isa", false, 7, {0x360, 0, 0xd0000, 0, 7, LOC_ANY, LOC_ANY}},
    {&ix_ca, "ix", FSTATE_NOTFOUND, "isa", false, 7, {0x300, 0, LOC_ANY, 0, 10, LOC_ANY, LOC_ANY}},
    {&el_ca, "el", FSTATE_NOTFOUND, "isa", false, 7, {0x300, 0, LOC_ANY, 0, 9, LOC_ANY, LOC_ANY}},
    {&eg_ca, "eg", FSTATE_NOTFOUND, "isa", false, 7, {0x280, 0, LOC_ANY, 0, 9, LOC_ANY, LOC_ANY}},
    {&iy_ca, "iy", FSTATE_NOTFOUND, "isa", false, 7, {0x360, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY}},
    {&lc_isa_ca, "lc", FSTATE_NOTFOUND, "isa", false, 7, {0x320, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY}},
    {&ate_ca, "ate", FSTATE_NOTFOUND, "isa", false, 7, {0x2a0, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY}},
    {&fmv_ca, "fmv", FSTATE_NOTFOUND, "isa", false, 7, {0x2a0, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY}},
};
// The rows with fixed ports, probed again.
const cfattach* const fixed_rows[] = {&cs_isa_ca, &sm_isa_ca, &ai_ca, &ix_ca, &el_ca, &eg_ca, &iy_ca, &lc_isa_ca, &ate_ca,
                                       &fmv_ca};

cfdata* row_of(const cfattach* ca) {
    for (cfdata* cf = config_table; cf->cf_driver != nullptr; ++cf)
        if (cf->cf_attach == ca) return cf;
    return nullptr;
}

}  // namespace

KTEST(isa_era_nic_rows_without_boards) {
    ktest_clock_start();
    for (const row_want& w : rows) {
        cfdata* cf = row_of(w.ca);
        KTEST_CHECK(cf != nullptr);
        if (cf == nullptr) continue;
        KTEST_CHECK(strcmp(cf->cf_driver->cd_name, w.driver) == 0);
        KTEST_CHECK(cf->cf_unit == 0 && cf->cf_fstate == w.fstate);
        for (int i = 0; i < w.nlocs; ++i) KTEST_CHECK(cf->cf_loc[i] == w.locs[i]);
        KTEST_CHECK(cf->cf_locnames[w.nlocs] == nullptr);
        if (w.parent == nullptr) {
            KTEST_CHECK(cf->cf_parents[0] == -1);
        } else {
            KTEST_CHECK(cf->cf_parents[0] >= 0 && strcmp(config_table[cf->cf_parents[0]].cf_driver->cd_name, w.parent) == 0);
        }
        // The generic PHY's row lists this row among its parents.
        bool phy_below = false;
        for (cfdata* phy = config_table; phy->cf_driver != nullptr; ++phy) {
            if (strcmp(phy->cf_driver->cd_name, "ukphy") != 0) continue;
            for (const int16_t* p = phy->cf_parents; *p >= 0; ++p)
                if (&config_table[*p] == cf) phy_below = true;
        }
        KTEST_CHECK(phy_below == w.phys);
    }
    for (cfdriver* cd : {&ep_cd, &cs_cd, &sm_cd, &ef_cd, &ai_cd, &ix_cd, &el_cd, &eg_cd, &iy_cd, &lc_cd, &ate_cd, &fmv_cd})
        for (int u = 0; u < cd->cd_ndevs; ++u) KTEST_CHECK(cd->cd_devs[u] == nullptr);
    for (const char* name : {"ep0", "cs0", "sm0", "ef0", "ai0", "ix0", "el0", "eg0", "iy0", "lc0", "ate0", "fmv0"})
        KTEST_CHECK(ifunit(name) == nullptr);
    KTEST_CHECK(ep_isa_ncards == 0);

    // The ID-port scan again, for a bus number no bus has, as the first probe on it runs.
    device bus{};
    bus.dev_unit = 77;
    isa_io io{LOC_ANY, 0};
    isa_irq irq{LOC_ANY};
    isa_attach_args ia{};
    ia.ia_iot = I386_BUS_SPACE_IO;
    ia.ia_memt = I386_BUS_SPACE_MEM;
    ia.ia_io = &io;
    ia.ia_nio = 1;
    ia.ia_irq = &irq;
    ia.ia_nirq = 1;
    const int64_t start = ktest_usec_now();
    KTEST_CHECK(ep_isa_probe(&bus, row_of(&ep_isa_ca), &ia) == 0);
    KTEST_CHECK(ep_isa_ncards == 0);
    // The 3C507's activation and its scan of the port range, for the same bus.
    isa_iomem mem{LOC_ANY, 0};
    ia.ia_iomem = &mem;
    ia.ia_niomem = 1;
    KTEST_CHECK(ef_isa_probe(&bus, row_of(&ef_ca), &ia) == 0);
    // The fixed-port probes again, each row as the ISA bus offers it.
    device* isa0 = ktest_device_named("isa0");
    KTEST_CHECK(isa0 != nullptr);
    if (isa0 != nullptr)
        for (const cfattach* ca : fixed_rows) (void)isa_search(isa0, row_of(ca), nullptr);
    const int64_t took = ktest_usec_now() - start;
    printf("isa_era_nic_rows_without_boards: probes took %d us\n", static_cast<int>(took));
    KTEST_CHECK(took < 200000);
    for (const cfattach* ca : fixed_rows) KTEST_CHECK(row_of(ca)->cf_fstate == FSTATE_NOTFOUND);
    KTEST_CHECK(ktest_device_named("cs0") == nullptr && ktest_device_named("sm0") == nullptr && ktest_device_named("ef0") == nullptr &&
                ktest_device_named("ai0") == nullptr && ktest_device_named("ix0") == nullptr &&
                ktest_device_named("el0") == nullptr && ktest_device_named("eg0") == nullptr &&
                ktest_device_named("iy0") == nullptr && ktest_device_named("lc0") == nullptr &&
                ktest_device_named("ate0") == nullptr && ktest_device_named("fmv0") == nullptr);
    // The made-up bus's entries go again, so that the test leaves the lists as it found them.
    for (elink_bus_list* l : {&elink_reset_buses, &ep_isa_buses}) {
        for (elink_done_bus* e = l->first; e != nullptr; e = elink_bus_list::next(e)) {
            if (e->ed_bus != bus.dev_unit) continue;
            elink_bus_list::remove(e);
            free(e, M_DEVBUF);
            break;
        }
    }
    for (ef_bus_state* b = ef_buses.first; b != nullptr; b = ef_bus_list::next(b)) {
        if (b->bus != &bus) continue;
        for (const ef_card& c : b->cards) KTEST_CHECK(c.state == EF_SLOT_FREE);
        ef_bus_list::remove(b);
        free(b, M_DEVBUF);
        break;
    }
}
