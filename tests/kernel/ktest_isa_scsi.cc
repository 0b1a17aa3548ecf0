// Self-test of the ISA SCSI board rows on a machine without such boards: the sea and aic rows
// are in the table with their locators and never attached, their matches (run again as the
// ISA bus runs them) refuse, and no 8 KB window of the option-ROM area, where the machine's
// own ROMs live, holds a sea board's signature. All of it takes a small part of a second.
#include "arch/i386/intr.h"
#include "arch/i386/machdep.h"
#include "bus/isa/isavar.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/subr_autoconf.h"
#include "dev/storage/aic6360var.h"
#include "dev/storage/seavar.h"
#include "tests/kernel/ktest.h"

namespace {

uint64_t ticks_now() {
    spl_guard s(IPL_CLOCK);
    return *static_cast<volatile uint64_t*>(&hardclock_ticks);
}

// The row of `ca`, checked against its locators; its match run again as the bus runs it must
// refuse. The row, or null.
cfdata* check_row(const cfattach* ca, const cfdriver& cd, int locator, int value, int line) {
    cfdata* cf = nullptr;
    for (cfdata* c = config_table; c->cf_driver != nullptr; ++c)
        if (c->cf_attach == ca) cf = c;
    KTEST_CHECK(cf != nullptr);
    if (cf == nullptr) return nullptr;
    KTEST_CHECK(cf->cf_fstate == FSTATE_NOTFOUND);
    KTEST_CHECK(cf->cf_loc[locator] == value && cf->cf_loc[ISACF_IRQ] == line);
    KTEST_CHECK(cf->cf_parents[0] >= 0 && strcmp(config_table[cf->cf_parents[0]].cf_driver->cd_name, "isa") == 0);
    for (int u = 0; u < cd.cd_ndevs; ++u) KTEST_CHECK(cd.cd_devs[u] == nullptr);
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
    KTEST_CHECK(cf->cf_attach->ca_match(nullptr, cf, &ia) == 0);
    return cf;
}

}  // namespace

KTEST(isa_scsi_rows_without_boards) {
    ktest_clock_start();
    const uint64_t start = ticks_now();
    (void)check_row(&sea_ca, sea_cd, ISACF_IOMEM, 0xc8000, 5);
    (void)check_row(&aic_isa_ca, aic_cd, ISACF_PORT, 0x340, 11);
    int windows = 0, found = 0;
    for (uint32_t pa = 0xc0000; pa < 0xf0000; pa += SEA_WINDOW_SIZE, ++windows)
        if (sea_find_type(I386_BUS_SPACE_MEM, isa_hole_addr(pa)) != SEA_TYPE_NONE) ++found;
    const uint64_t ms = (ticks_now() - start) * 1000 / static_cast<uint64_t>(hz);
    printf("isa scsi rows: %d windows searched, %d signatures, %d ms\n", windows, found, static_cast<int>(ms));
    KTEST_CHECK(found == 0);
    KTEST_CHECK(ms < 250);
}
