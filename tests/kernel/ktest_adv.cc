// Self-test of the AdvanSys narrow rows on a machine without such boards: the adv0 ISA row
// (every locator a wildcard) is never attached, and its match, run again as the ISA bus runs
// it, walks the whole port list and refuses in a small part of a second.
#include "arch/i386/intr.h"
#include "bus/isa/isavar.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/subr_autoconf.h"
#include "dev/storage/advvar.h"
#include "tests/kernel/ktest.h"

namespace {
uint64_t ticks_now() {
    spl_guard s(IPL_CLOCK);
    return *static_cast<volatile uint64_t*>(&hardclock_ticks);
}
}  // namespace

KTEST(adv_rows_without_boards) {
    ktest_clock_start();
    cfdata* isa_row = nullptr;
    cfdata* pci_row = nullptr;
    for (cfdata* c = config_table; c->cf_driver != nullptr; ++c) {
        if (c->cf_attach == &adv_isa_ca) isa_row = c;
        if (c->cf_attach == &adv_pci_ca) pci_row = c;
    }
    KTEST_CHECK(isa_row != nullptr && pci_row != nullptr);
    if (isa_row == nullptr || pci_row == nullptr) return;
    KTEST_CHECK(isa_row->cf_fstate == FSTATE_NOTFOUND && isa_row->cf_loc[ISACF_PORT] == -1);
    KTEST_CHECK(pci_row->cf_fstate == FSTATE_STAR && pci_row->cf_unit == 1);
    for (int u = 0; u < adv_cd.cd_ndevs; ++u) KTEST_CHECK(adv_cd.cd_devs[u] == nullptr);
    isa_io io{-1, 0};
    isa_irq irq{-1};
    isa_drq drq[1] = {{-1}};
    isa_attach_args ia{};
    ia.ia_iot = I386_BUS_SPACE_IO;
    ia.ia_memt = I386_BUS_SPACE_MEM;
    ia.ia_io = &io;
    ia.ia_nio = 1;
    ia.ia_irq = &irq;
    ia.ia_nirq = 1;
    ia.ia_drq = drq;
    ia.ia_ndrq = 1;
    const uint64_t start = ticks_now();
    int rv = 0;
    for (int i = 0; i < 10; ++i) rv |= isa_row->cf_attach->ca_match(nullptr, isa_row, &ia);
    const uint64_t ms = (ticks_now() - start) * 1000 / static_cast<uint64_t>(hz);
    printf("adv rows: %d ports probed, %d ms for ten matches\n", int(sizeof adv_isa_ioports / sizeof adv_isa_ioports[0]),
           static_cast<int>(ms));
    KTEST_CHECK(rv == 0);
    KTEST_CHECK(ms < 100);
}
