// Self-tests of the DP8390 boards' configuration: every row of the ne, we and ec drivers is
// in the table with its locators and, on a machine without such boards, none attached; the
// ISA probes of those rows, run again as the bus runs them, take a small part of a second.
// Also the NE2000 clone the emulator offers on ISA, read where an RTL8019 identifies itself.
#include "bus/isa/isavar.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/subr_autoconf.h"
#include "dev/nic/dp8390var.h"
#include "dev/nic/if_ecvar.h"
#include "dev/nic/if_wevar.h"
#include "dev/nic/ne2000var.h"
#include "dev/nic/rtl80x9reg.h"
#include "arch/i386/intr.h"
#include "net/if_var.h"
#include "tests/kernel/ktest.h"

namespace {

struct row_case {
    const cfattach* ca;
    const char* driver;
    int unit;
    int16_t fstate;
    const char* parent;                    // the first parent's driver, or null for none
    int nlocs;
    int locs[ISACF_NLOCS];
};
//                                                              port   size iomem    iosiz irq      drq      drq2
const row_case rows[] = {
    {&ne_isa_ca, "ne", 0, FSTATE_NOTFOUND, "isa", 7, {0x280, 0, LOC_ANY, 0, 9, LOC_ANY, LOC_ANY}},
    {&ne_isa_ca, "ne", 1, FSTATE_NOTFOUND, "isa", 7, {0x300, 0, LOC_ANY, 0, 10, LOC_ANY, LOC_ANY}},
    {&ne_pci_ca, "ne", 2, FSTATE_STAR, "pci", 2, {LOC_ANY, LOC_ANY}},
    {&ne_isapnp_ca, "ne", 2, FSTATE_STAR, nullptr, 6, {LOC_ANY, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY}},
    {&we_isa_ca, "we", 0, FSTATE_NOTFOUND, "isa", 7, {0x280, 0, 0xd0000, 0, 9, LOC_ANY, LOC_ANY}},
    {&we_isa_ca, "we", 1, FSTATE_NOTFOUND, "isa", 7, {0x300, 0, 0xcc000, 0, 10, LOC_ANY, LOC_ANY}},
    {&ec_ca, "ec", 0, FSTATE_NOTFOUND, "isa", 7, {0x250, 0, 0xd8000, 0, 9, LOC_ANY, LOC_ANY}},
};

cfdata* find_row(const row_case& r) {
    for (cfdata* cf = config_table; cf->cf_driver != nullptr; ++cf)
        if (cf->cf_attach == r.ca && cf->cf_unit == r.unit && strcmp(cf->cf_driver->cd_name, r.driver) == 0) return cf;
    return nullptr;
}

uint64_t ticks_now() {
    spl_guard s(IPL_CLOCK);
    return *static_cast<volatile uint64_t*>(&hardclock_ticks);
}

}  // namespace

KTEST(dp8390_rows_without_boards) {
    ktest_clock_start();
    uint64_t probe_ticks = 0;
    for (const row_case& r : rows) {
        cfdata* cf = find_row(r);
        KTEST_CHECK(cf != nullptr);
        if (cf == nullptr) continue;
        KTEST_CHECK(cf->cf_fstate == r.fstate);     // never attached
        for (int i = 0; i < r.nlocs; ++i) KTEST_CHECK(cf->cf_loc[i] == r.locs[i]);
        KTEST_CHECK(cf->cf_locnames[r.nlocs] == nullptr);
        if (r.parent == nullptr) {
            KTEST_CHECK(cf->cf_parents[0] == -1);
        } else {
            KTEST_CHECK(cf->cf_parents[0] >= 0);
            if (cf->cf_parents[0] >= 0)
                KTEST_CHECK(strcmp(config_table[cf->cf_parents[0]].cf_driver->cd_name, r.parent) == 0);
        }
        if (strcmp(r.parent != nullptr ? r.parent : "", "isa") != 0) continue;
        // The row's probe again, with the arguments the bus builds from its locators.
        isa_io io{cf->cf_loc[ISACF_PORT], 0};
        isa_iomem iomem{cf->cf_loc[ISACF_IOMEM], cf->cf_loc[ISACF_IOSIZ]};
        isa_irq irq{cf->cf_loc[ISACF_IRQ]};
        isa_drq drq[2] = {{cf->cf_loc[ISACF_DRQ]}, {cf->cf_loc[ISACF_DRQ2]}};
        isa_attach_args ia{};
        ia.ia_iot = I386_BUS_SPACE_IO;
        ia.ia_memt = I386_BUS_SPACE_MEM;
        ia.ia_io = &io;
        ia.ia_nio = 1;
        ia.ia_iomem = &iomem;
        ia.ia_niomem = 1;
        ia.ia_irq = &irq;
        ia.ia_nirq = 1;
        ia.ia_drq = drq;
        ia.ia_ndrq = 2;
        const uint64_t start = ticks_now();
        KTEST_CHECK(cf->cf_attach->ca_match(nullptr, cf, &ia) == 0);
        probe_ticks += ticks_now() - start;
    }
    for (cfdriver* cd : {&ne_cd, &we_cd, &ec_cd})
        for (int u = 0; u < cd->cd_ndevs; ++u) KTEST_CHECK(cd->cd_devs[u] == nullptr);
    for (const char* name : {"ne0", "ne1", "ne2", "we0", "we1", "ec0"}) KTEST_CHECK(ifunit(name) == nullptr);
    const uint64_t ms = probe_ticks * 1000 / static_cast<uint64_t>(hz);
    printf("dp8390 rows: the ISA probes took %d ms\n", static_cast<int>(ms));
    KTEST_CHECK(ms < 250);
}

// The emulator's ISA board on page 0, stopped: what registers 10 and 11 read.
KTEST(nic_ne_page0_id) {
    ifnet* ifp = ifunit("ne0");
    KTEST_CHECK(ifp != nullptr);
    if (ifp == nullptr) return;
    auto* sc = static_cast<dp8390_softc*>(ifp->if_softc);
    spl_guard s(IPL_NET);
    NIC_PUT(sc, ED_P0_CR, ED_CR_PAGE_0 | ED_CR_STP);
    const uint8_t id0 = NIC_GET(sc, RTL0_8019ID0), id1 = NIC_GET(sc, RTL0_8019ID1);
    printf("ne0: page 0 registers 10 and 11 read 0x%02x 0x%02x\n", id0, id1);
    KTEST_CHECK(!(id0 == RTL0_8019ID0_VALUE && id1 == RTL0_8019ID1_VALUE));
}
