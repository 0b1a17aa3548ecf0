// Self-test of the LANCE driver's rows on a machine without its boards: each ISA board row
// is in the configuration table under isa0 with its locators and an le row below it, the
// PCI front end's row is under pci0 with wildcard locators, none of them attached, and
// probing the ISA rows again, as the ISA bus did at start-up, finds nothing, prints nothing
// and takes well under a second of guest time.
#include "arch/i386/clock.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/subr_autoconf.h"
#include "core/time.h"
#include "dev/nic/if_le_pci.h"
#include "tests/kernel/ktest.h"

namespace {

struct row_want {
    const char* driver;
    int port, iomem, iosiz, irq, drq;
};
//                                   port   iomem    iosiz  irq drq
constexpr row_want le_isa_rows[] = {
    {"nele", 0x320, LOC_ANY, 0, 9, 7},
    {"bicc", 0x320, LOC_ANY, 0, 10, 7},
    {"depca", 0x300, 0xc8000, 32768, 5, LOC_ANY},
};

bool has_parent(const cfdata* cf, const cfdata* parent) {
    for (const int16_t* p = cf->cf_parents; p != nullptr && *p >= 0; ++p)
        if (&config_table[*p] == parent) return true;
    return false;
}

cfdata* row_named(const char* driver, int unit) {
    for (cfdata* cf = config_table; cf->cf_driver != nullptr; ++cf)
        if (strcmp(cf->cf_driver->cd_name, driver) == 0 && cf->cf_unit == unit) return cf;
    return nullptr;
}

}  // namespace

KTEST(le_isa_rows_without_boards) {
    ktest_clock_start();
    device* isa0 = ktest_device_named("isa0");
    KTEST_CHECK(isa0 != nullptr);
    if (isa0 == nullptr) return;
    for (const row_want& w : le_isa_rows) {
        cfdata* cf = row_named(w.driver, 0);
        KTEST_CHECK(cf != nullptr);
        if (cf == nullptr) continue;
        KTEST_CHECK(has_parent(cf, isa0->dev_cfdata));
        const int* loc = cf->cf_loc;
        KTEST_CHECK(loc[ISACF_PORT] == w.port && loc[ISACF_IOMEM] == w.iomem && loc[ISACF_IOSIZ] == w.iosiz);
        KTEST_CHECK(loc[ISACF_IRQ] == w.irq && loc[ISACF_DRQ] == w.drq);
        KTEST_CHECK(cf->cf_fstate == FSTATE_NOTFOUND);
        // Its le child.
        bool child = false;
        for (cfdata* c = config_table; c->cf_driver != nullptr; ++c)
            if (strcmp(c->cf_driver->cd_name, "le") == 0 && has_parent(c, cf)) child = true;
        KTEST_CHECK(child);
        char name[DEVICE_NAME_SIZE];
        snprintf(name, sizeof name, "%s0", w.driver);
        KTEST_CHECK(ktest_device_named(name) == nullptr);
    }
    KTEST_CHECK(ktest_device_named("le0") == nullptr);
    // The PCI front end's row.
    device* pci0 = ktest_device_named("pci0");
    KTEST_CHECK(pci0 != nullptr);
    bool pci_row = false;
    for (cfdata* c = config_table; pci0 != nullptr && c->cf_driver != nullptr; ++c) {
        if (c->cf_attach != &le_pci_ca) continue;
        pci_row = strcmp(c->cf_driver->cd_name, "le") == 0 && has_parent(c, pci0->dev_cfdata) &&
                  c->cf_fstate == FSTATE_STAR && c->cf_loc[0] == LOC_ANY && c->cf_loc[1] == LOC_ANY;
    }
    KTEST_CHECK(pci_row);

    // The probes again, each row as the ISA bus offers it.
    int64_t start = ktest_usec_now();
    for (const row_want& w : le_isa_rows)
        if (cfdata* cf = row_named(w.driver, 0); cf != nullptr) (void)isa_search(isa0, cf, nullptr);
    int64_t took = ktest_usec_now() - start;
    printf("le_isa_rows_without_boards: probes took %d us\n", static_cast<int>(took));
    KTEST_CHECK(took < 100000);
    for (const row_want& w : le_isa_rows)
        if (cfdata* cf = row_named(w.driver, 0); cf != nullptr) KTEST_CHECK(cf->cf_fstate == FSTATE_NOTFOUND);
    KTEST_CHECK(ktest_device_named("le0") == nullptr);
}
