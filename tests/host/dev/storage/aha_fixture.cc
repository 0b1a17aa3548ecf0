// The attached aha of aha_fixture.h.
#include "tests/host/dev/storage/aha_fixture.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "dev/scsipi/scsiconf.h"

// Supplies the autoconfiguration tables and kernel hooks that the aha driver needs in a hosted
// test, and attaches the driver to the board model through either bus front end. SetUp() links the
// model to its DMA memory and to the wrapped delay(), after which attach_isa() or attach_pnp()
// places the model on its ports, runs the front end and records the softc. Both return just the
// console text printed by that attach. TearDown() cuts the links again, which lets next_case()
// replace the models between the two.
cfdriver aha_cd = {nullptr, "aha", DV_DULL, 0};

namespace {
constexpr int16_t none[] = {-1};
// Indexes into config_table: a scsibus may sit below row 0 or row 1, and -1 ends the list.
constexpr int16_t at_boards[] = {0, 1, -1};
//                              port   size iomem    iosiz irq      drq      drq2
constexpr int isa_locs[] = {0x330, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
// Values are matched to pnp_locnames by position, so the two must keep the same order.
constexpr int pnp_locs[] = {LOC_ANY, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const isa_locnames[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};
constexpr const char* const pnp_locnames[] = {"port", "size", "iomem", "iosiz", "irq", "drq", nullptr};
constexpr const char* const channel_locnames[] = {"channel", nullptr};
// The delay wrapper is a free function and finds the current fixture's model through this pointer,
// which is null between tests.
storagetest::aha_model* the_model = nullptr;
}  // namespace

// Row order matters: the attach functions use rows 0 and 1 by index, and at_boards names the same
// two as parents.
cfdata config_table[] = {
    {&aha_isa_ca, &aha_cd, 0, FSTATE_NOTFOUND, isa_locs, 0, none, isa_locnames},
    {&aha_isapnp_ca, &aha_cd, 1, FSTATE_STAR, pnp_locs, 0, none, pnp_locnames},
    {&scsibus_ca, &scsibus_cd, 0, FSTATE_STAR, any_loc, 0, at_boards, channel_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
const int16_t config_root_table[] = {-1};
void configure() {}
void cpu_device_register(device*, void*) {}
extern "C" {
uint32_t boot_flags;
}

// Waiting is the model's clock moving on.
extern "C" void __wrap__Z5delayj(uint32_t usec) {
    // Reached through the linker's wrapping of the mangled name of delay(unsigned int). A delay
    // outside a test has no clock to advance and returns at once.
    if (the_model != nullptr) the_model->advance(usec);
}

namespace storagetest {

void aha_fixture::SetUp() {
    nictest::isa_world_reset();
    hosted::intr_reset(0);
    adapter_world_fresh();
    // Attaching can change a row's state and a starred row's unit number, so both are restored for
    // the next case.
    config_table[0].cf_fstate = FSTATE_NOTFOUND;
    config_table[1].cf_unit = 1;
    for (cfdriver* cd : {&aha_cd, &scsibus_cd}) {
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    }
    sc = nullptr;
    chan = nullptr;
    ipa = {};
    // The board's addresses are three bytes wide, so bus pages must lie below 16 MB.
    dma.bus24 = true;
    // Set again on every SetUp(), because next_case() assigns a fresh model without the pointer.
    model.dma = &dma;
    the_model = &model;
    nictest::isa_dma_init(&dma.tag);
}

void aha_fixture::TearDown() {
    drop_requests();
    adapter_world_drop();
    the_model = nullptr;
}

std::string aha_fixture::attach_isa(int port, int irq, int drq) {
    // The base must be set before attach(), which claims the ports there.
    model.base = uint16_t(port);
    model.attach();
    isadma.attach();
    nictest::isa_args a(port, LOC_ANY, 0, irq, drq);
    size_t m = mark();
    cold = 1;                              // the bus's probe stays queued
    device* d = nictest::isa_probe_attach(&config_table[0], a);
    cold = 0;
    if (d != nullptr) {
        sc = reinterpret_cast<aha_softc*>(d);
        chan = &sc->sc_channel;
    }
    return since(m);
}

std::string aha_fixture::attach_pnp(const char* logic, int irq, int drq) {
    model.attach();
    isadma.attach();
    size_t m = mark();
    strcpy(ipa.ipa_devlogic, logic);
    ipa.ipa_iot = I386_BUS_SPACE_IO;
    ipa.ipa_memt = I386_BUS_SPACE_MEM;
    ipa.ipa_dmat = &dma.tag;
    ipa.ipa_ic = nictest::isa_ic();
    ipa.ipa_nio = 1;
    // Equal bounds leave the front end no choice but the model's own port.
    ipa.ipa_io[0].minbase = ipa.ipa_io[0].maxbase = model.base;
    ipa.ipa_io[0].length = 4;
    ipa.ipa_nirq = 1;
    ipa.ipa_irq[0].num = uint8_t(irq);
    // The same line as a mask: IRQ 11 becomes 0x0800.
    ipa.ipa_irq[0].bits = uint16_t(1u << irq);
    ipa.ipa_irq[0].flags = 0x01 | IST_EDGE << 4;
    // With -1 the DRQ count stays at the zero SetUp() gave it.
    if (drq >= 0) {
        ipa.ipa_ndrq = 1;
        ipa.ipa_drq[0].num = uint8_t(drq);
        ipa.ipa_drq[0].bits = uint16_t(1u << drq);
    }
    // config_attach() does not ask the driver for a match, so that is done here first.
    if (config_table[1].cf_attach->ca_match(nictest::isa_bus(), &config_table[1], &ipa) <= 0) return "no match";
    cold = 1;
    device* d = config_attach(nictest::isa_bus(), &config_table[1], &ipa, nullptr);
    cold = 0;
    if (d != nullptr) {
        sc = reinterpret_cast<aha_softc*>(d);
        chan = &sc->sc_channel;
    }
    return since(m);
}

}  // namespace storagetest
