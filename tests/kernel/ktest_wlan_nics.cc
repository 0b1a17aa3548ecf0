// Self-test of the wireless drivers' rows on a machine without their cards: each row is in
// the configuration table with its locators and parent, no PHY row hangs below it, and
// nothing attached.
#include "core/lib/libkern.h"
#include "core/subr_autoconf.h"
#include "dev/nic/anvar.h"
#include "dev/nic/wivar.h"
#include "net/if_var.h"
#include "tests/kernel/ktest.h"

namespace {

struct row_want {
    const cfattach* ca;
    const char* driver;
    const char* parent;                    // null: no parent row
    int nlocs;
    int locs[6];
};
const row_want rows[] = {
    {&an_pci_ca, "an", "pci", 2, {LOC_ANY, LOC_ANY}},
    //                                  port     size iomem    iosiz irq      drq
    {&an_isapnp_ca, "an", nullptr, 6, {LOC_ANY, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY}},
    {&wi_pci_ca, "wi", "pci", 2, {LOC_ANY, LOC_ANY}},
};

cfdata* row_of(const cfattach* ca) {
    for (cfdata* cf = config_table; cf->cf_driver != nullptr; ++cf)
        if (cf->cf_attach == ca) return cf;
    return nullptr;
}

}  // namespace

KTEST(wlan_nic_rows_without_cards) {
    for (const row_want& w : rows) {
        cfdata* cf = row_of(w.ca);
        KTEST_CHECK(cf != nullptr);
        if (cf == nullptr) continue;
        KTEST_CHECK(strcmp(cf->cf_driver->cd_name, w.driver) == 0);
        KTEST_CHECK(cf->cf_unit == 0 && cf->cf_fstate == FSTATE_STAR);
        for (int i = 0; i < w.nlocs; ++i) KTEST_CHECK(cf->cf_loc[i] == w.locs[i]);
        KTEST_CHECK(cf->cf_locnames[w.nlocs] == nullptr);
        if (w.parent == nullptr)
            KTEST_CHECK(cf->cf_parents[0] == -1);
        else
            KTEST_CHECK(cf->cf_parents[0] >= 0 && strcmp(config_table[cf->cf_parents[0]].cf_driver->cd_name, w.parent) == 0);
        for (cfdata* phy = config_table; phy->cf_driver != nullptr; ++phy) {
            if (strcmp(phy->cf_driver->cd_name, "ukphy") != 0) continue;
            for (const int16_t* p = phy->cf_parents; *p >= 0; ++p) KTEST_CHECK(&config_table[*p] != cf);
        }
    }
    for (cfdriver* cd : {&an_cd, &wi_cd})
        for (int u = 0; u < cd->cd_ndevs; ++u) KTEST_CHECK(cd->cd_devs[u] == nullptr);
    for (const char* name : {"an0", "wi0"}) KTEST_CHECK(ifunit(name) == nullptr);
}
