// Self-test of the sea row on a machine without such a board: the row is in the table with
// its locators and never attached, its match (run again as the ISA bus runs it) refuses, and
// no 8 KB window of the option-ROM area, where the machine's own ROMs live, holds a board's
// signature. The search takes a small part of a second.
#include "arch/i386/intr.h"
#include "arch/i386/machdep.h"
#include "bus/isa/isavar.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/subr_autoconf.h"
#include "dev/storage/seavar.h"
#include "tests/kernel/ktest.h"

namespace {

uint64_t ticks_now() {
    spl_guard s(IPL_CLOCK);
    return *static_cast<volatile uint64_t*>(&hardclock_ticks);
}

}  // namespace

KTEST(sea_row_without_board) {
    ktest_clock_start();
    cfdata* cf = nullptr;
    for (cfdata* c = config_table; c->cf_driver != nullptr; ++c)
        if (c->cf_attach == &sea_ca) cf = c;
    KTEST_CHECK(cf != nullptr);
    if (cf == nullptr) return;
    KTEST_CHECK(cf->cf_fstate == FSTATE_NOTFOUND);
    KTEST_CHECK(cf->cf_loc[ISACF_IOMEM] == 0xc8000 && cf->cf_loc[ISACF_IRQ] == 5);
    KTEST_CHECK(cf->cf_parents[0] >= 0 && strcmp(config_table[cf->cf_parents[0]].cf_driver->cd_name, "isa") == 0);
    for (int u = 0; u < sea_cd.cd_ndevs; ++u) KTEST_CHECK(sea_cd.cd_devs[u] == nullptr);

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
    int windows = 0, found = 0;
    for (uint32_t pa = 0xc0000; pa < 0xf0000; pa += SEA_WINDOW_SIZE, ++windows)
        if (sea_find_type(I386_BUS_SPACE_MEM, isa_hole_addr(pa)) != SEA_TYPE_NONE) ++found;
    const uint64_t ms = (ticks_now() - start) * 1000 / static_cast<uint64_t>(hz);
    printf("sea row: %d windows searched, %d signatures, %d ms\n", windows, found, static_cast<int>(ms));
    KTEST_CHECK(found == 0);
    KTEST_CHECK(ms < 250);
}
