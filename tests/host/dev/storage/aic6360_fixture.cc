// The attached aic of aic6360_fixture.h.
#include "tests/host/dev/storage/aic6360_fixture.h"

#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/support/pit_model.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "dev/scsipi/scsiconf.h"

// Supplies the autoconfiguration tables that the driver and the SCSI bus attach from, and brings
// the driver up on the chip model through the ISA row or the Plug-and-Play row. SetUp resets the
// shared world and these tables; attach or attach_pnp then claims the model's ports, runs match
// and attach, and keeps the softc and its channel for the transfer helpers. The tables are
// globals, so whatever an attach changes in them has to be put back before the next case.
cfdriver aic_cd = {nullptr, "aic", DV_DULL, 0};

namespace {
constexpr int16_t none[] = {-1};
constexpr int16_t at_boards[] = {0, 1, -1};
//                              port   size iomem    iosiz irq drq      drq2
constexpr int row0_loc[] = {0x340, 0, LOC_ANY, 0, 11, LOC_ANY, LOC_ANY};
constexpr int pnp_loc[] = {LOC_ANY, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const isa_locnames[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};
constexpr const char* const pnp_locnames[] = {"port", "size", "iomem", "iosiz", "irq", "drq", nullptr};
constexpr const char* const channel_locnames[] = {"channel", nullptr};
}  // namespace

// The numbers in at_boards are row indexes in this table: the SCSI bus row can attach below row 0
// or row 1, and -1 ends the list.
cfdata config_table[] = {
    {&aic_isa_ca, &aic_cd, 0, FSTATE_NOTFOUND, row0_loc, 0, none, isa_locnames},
    {&aic_isapnp_ca, &aic_cd, 1, FSTATE_STAR, pnp_loc, 0, none, pnp_locnames},
    {&scsibus_ca, &scsibus_cd, 0, FSTATE_STAR, any_loc, 0, at_boards, channel_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
const int16_t config_root_table[] = {-1};
void configure() {}
void cpu_device_register(device*, void*) {}
extern "C" {
uint32_t boot_flags;
}

namespace storagetest {

void aic_fixture::SetUp() {
    nictest::isa_world_reset();
    adapter_world_fresh();
    aic_debug = 0;
    // Attaching can mark a fixed row as found and advance the unit of a starred one. These values
    // repeat the table's initial ones, so a later case finds row 0 free again.
    config_table[0].cf_fstate = FSTATE_NOTFOUND;
    config_table[1].cf_unit = 1;
    config_table[2].cf_unit = 0;
    for (cfdriver* cd : {&aic_cd, &scsibus_cd}) {
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    }
    sc = nullptr;
    ipa = {};
}

void aic_fixture::TearDown() {
    drop_requests();
    adapter_world_drop();
}

std::string aic_fixture::attach() {
    chip.attach();
    size_t start = mark();
    nictest::isa_args a(&config_table[0]);
    cold = 1;                              // the bus's probe waits for interrupts to work
    device* d = nictest::isa_probe_attach(&config_table[0], a);
    cold = 0;
    // If nothing attached, sc keeps the null from SetUp. The cast relies on the device being the
    // first part of aic_softc.
    if (d != nullptr) {
        sc = reinterpret_cast<aic_softc*>(d);
        chan = &sc->sc_channel;
    }
    return console_since(start);
}

std::string aic_fixture::attach_pnp(const char* logic, uint8_t irq_flags) {
    chip.attach();
    size_t start = mark();
    strcpy(ipa.ipa_devlogic, logic);
    ipa.ipa_iot = I386_BUS_SPACE_IO;
    ipa.ipa_memt = I386_BUS_SPACE_MEM;
    ipa.ipa_ic = nictest::isa_ic();
    ipa.ipa_nio = 1;
    ipa.ipa_io[0].minbase = ipa.ipa_io[0].maxbase = chip.base;
    ipa.ipa_io[0].length = 32;
    ipa.ipa_nirq = 1;
    // One bit per IRQ: IRQ 11 becomes 1 << 11 = 0x800.
    ipa.ipa_irq[0].bits = static_cast<uint16_t>(1u << chip.irq);
    ipa.ipa_irq[0].flags = irq_flags;
    // config_attach takes a row that is already chosen, so match is asked separately here, and a
    // refusal returns before anything is attached.
    if (config_table[1].cf_attach->ca_match(nictest::isa_bus(), &config_table[1], &ipa) <= 0) return "no match";
    cold = 1;
    device* d = config_attach(nictest::isa_bus(), &config_table[1], &ipa, nullptr);
    cold = 0;
    if (d != nullptr) {
        sc = reinterpret_cast<aic_softc*>(d);
        chan = &sc->sc_channel;
    }
    return console_since(start);
}

}  // namespace storagetest
