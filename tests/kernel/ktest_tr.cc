// Self-test of the token-ring rows on a machine without such adapters: tr0 at 0xa20 and tr1
// at 0xa24 with their shared RAM, the open ISA row from unit 2 and the Plug-and-Play row
// are in the table, nothing attached, and the probes, run again as the ISA bus runs them
// (the 3C319 scan of the ID port for another bus, the IBM probes at both ports), find
// nothing, print nothing and take well under a second of guest time.
#include "arch/i386/clock.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/subr_autoconf.h"
#include "core/time.h"
#include "dev/nic/tropicvar.h"
#include "net/if_var.h"
#include "tests/kernel/ktest.h"

namespace {

struct row_want {
    const cfattach* ca;
    int unit;
    int16_t fstate;
    const char* parent;                    // null: no parent row
    int nlocs;
    int locs[ISACF_NLOCS];
};
//                                                  port     size iomem    iosiz irq      drq      drq2
const row_want rows[] = {
    {&tr_isa_ca, 0, FSTATE_NOTFOUND, "isa", 7, {0xa20, 0, 0xd8000, 0, LOC_ANY, LOC_ANY, LOC_ANY}},
    {&tr_isa_ca, 1, FSTATE_NOTFOUND, "isa", 7, {0xa24, 0, 0xd0000, 0, LOC_ANY, LOC_ANY, LOC_ANY}},
    {&tr_isa_ca, 2, FSTATE_STAR, "isa", 7, {LOC_ANY, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY}},
    {&tr_isapnp_ca, 2, FSTATE_STAR, nullptr, 6, {LOC_ANY, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY}},
};

cfdata* row_of(const cfattach* ca, int unit) {
    for (cfdata* cf = config_table; cf->cf_driver != nullptr; ++cf)
        if (cf->cf_attach == ca && cf->cf_unit == unit) return cf;
    return nullptr;
}

void forget_bus(elink_bus_list* l, int bus) {
    for (elink_done_bus* e = l->first; e != nullptr; e = elink_bus_list::next(e)) {
        if (e->ed_bus != bus) continue;
        elink_bus_list::remove(e);
        free(e, M_DEVBUF);
        return;
    }
}

}  // namespace

KTEST(token_ring_rows_without_boards) {
    ktest_clock_start();
    for (const row_want& w : rows) {
        cfdata* cf = row_of(w.ca, w.unit);
        KTEST_CHECK(cf != nullptr);
        if (cf == nullptr) continue;
        KTEST_CHECK(strcmp(cf->cf_driver->cd_name, "tr") == 0 && cf->cf_fstate == w.fstate);
        for (int i = 0; i < w.nlocs; ++i) KTEST_CHECK(cf->cf_loc[i] == w.locs[i]);
        KTEST_CHECK(cf->cf_locnames[w.nlocs] == nullptr);
        if (w.parent == nullptr) {
            KTEST_CHECK(cf->cf_parents[0] == -1);
        } else {
            KTEST_CHECK(cf->cf_parents[0] >= 0 && strcmp(config_table[cf->cf_parents[0]].cf_driver->cd_name, w.parent) == 0);
        }
    }
    for (int u = 0; u < tr_cd.cd_ndevs; ++u) KTEST_CHECK(tr_cd.cd_devs[u] == nullptr);
    KTEST_CHECK(ifunit("tr0") == nullptr && ifunit("tr1") == nullptr);
    KTEST_CHECK(trtcm_ncards == 0);

    // The 3C319 scan again, for a bus number no bus has, as the first probe on it runs.
    device bus{};
    bus.dev_unit = 78;
    isa_io io{LOC_ANY, 0};
    isa_iomem mem{LOC_ANY, 0};
    isa_irq irq{LOC_ANY};
    isa_attach_args ia{};
    ia.ia_iot = I386_BUS_SPACE_IO;
    ia.ia_memt = I386_BUS_SPACE_MEM;
    ia.ia_io = &io;
    ia.ia_nio = 1;
    ia.ia_iomem = &mem;
    ia.ia_niomem = 1;
    ia.ia_irq = &irq;
    ia.ia_nirq = 1;
    const int64_t start = ktest_usec_now();
    KTEST_CHECK(tr_isa_probe(&bus, row_of(&tr_isa_ca, 2), &ia) == 0);
    KTEST_CHECK(trtcm_ncards == 0);
    // The IBM probes at both ports, each row as the ISA bus offers it.
    device* isa0 = ktest_device_named("isa0");
    KTEST_CHECK(isa0 != nullptr);
    if (isa0 != nullptr)
        for (int unit : {0, 1}) (void)isa_search(isa0, row_of(&tr_isa_ca, unit), nullptr);
    const int64_t took = ktest_usec_now() - start;
    printf("token_ring_rows_without_boards: probes took %d us\n", static_cast<int>(took));
    KTEST_CHECK(took < 200000);
    KTEST_CHECK(row_of(&tr_isa_ca, 0)->cf_fstate == FSTATE_NOTFOUND && row_of(&tr_isa_ca, 1)->cf_fstate == FSTATE_NOTFOUND);
    KTEST_CHECK(ktest_device_named("tr0") == nullptr && ktest_device_named("tr1") == nullptr);
    // The made-up bus's entries go again, so that the test leaves the lists as it found them.
    forget_bus(&trtcm_buses, bus.dev_unit);
    forget_bus(&elink_reset_buses, bus.dev_unit);
}
