// Self-test of the FDDI adapter's row on a machine without one: fpa* at pci with the dev and
// function locators is in the table, it matches only the DEC DEFPA, and nothing attached.
#include "bus/pci/pcivar.h"
#include "core/lib/libkern.h"
#include "core/subr_autoconf.h"
#include "dev/nic/pdqvar.h"
#include "net/if_var.h"
#include "tests/kernel/ktest.h"

KTEST(fddi_row_without_boards) {
    cfdata* row = nullptr;
    for (cfdata* cf = config_table; cf->cf_driver != nullptr; ++cf)
        if (cf->cf_attach == &fpa_ca) row = cf;
    KTEST_CHECK(row != nullptr);
    if (row == nullptr) return;
    KTEST_CHECK(strcmp(row->cf_driver->cd_name, "fpa") == 0 && row->cf_fstate == FSTATE_STAR && row->cf_unit == 0);
    KTEST_CHECK(row->cf_loc[0] == LOC_ANY && row->cf_loc[1] == LOC_ANY);
    KTEST_CHECK(strcmp(row->cf_locnames[0], "dev") == 0 && strcmp(row->cf_locnames[1], "function") == 0 &&
                row->cf_locnames[2] == nullptr);
    bool at_pci = false;
    for (const int16_t* p = row->cf_parents; *p >= 0; ++p)
        at_pci = at_pci || strcmp(config_table[*p].cf_driver->cd_name, "pci") == 0;
    KTEST_CHECK(at_pci);

    pci_attach_args pa{};
    struct {
        uint32_t id;
        int match;
    } ids[] = {{0x000f1011, 1}, {0x00101011, 0}, {0x000f8086, 0}};
    for (auto& c : ids) {
        pa.pa_id = c.id;
        KTEST_CHECK(fpa_match(nullptr, row, &pa) == c.match);
    }
    for (int u = 0; u < fpa_cd.cd_ndevs; ++u) KTEST_CHECK(fpa_cd.cd_devs[u] == nullptr);
    KTEST_CHECK(ifunit("fpa0") == nullptr);
}
