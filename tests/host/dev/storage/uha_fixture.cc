// The attached uha of uha_fixture.h.
#include "tests/host/dev/storage/uha_fixture.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/kern_clock.h"
#include "dev/scsipi/scsiconf.h"

// Supplies the configuration tables and hooks that autoconfiguration needs, and sets up and takes
// down the world around one uha board model. SetUp() clears the shared ISA, interrupt and adapter
// state and points the_model at the fixture's model, so that a driver's delay moves that model's
// clock. attach_isa() then probes the first table row and keeps the softc. TearDown() drops the
// requests before the adapter world they ran in.
cfdriver uha_cd = {nullptr, "uha", DV_DULL, 0};

namespace {
constexpr int16_t none[] = {-1};
constexpr int16_t at_board[] = {0, -1};
//                              port   size iomem    iosiz irq      drq      drq2
constexpr int isa_locs[] = {0x330, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const isa_locnames[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};
constexpr const char* const channel_locnames[] = {"channel", nullptr};
storagetest::uha_model* the_model = nullptr;
}  // namespace

cfdata config_table[] = {
    {&uha_isa_ca, &uha_cd, 0, FSTATE_NOTFOUND, isa_locs, 0, none, isa_locnames},
    {&scsibus_ca, &scsibus_cd, 0, FSTATE_STAR, any_loc, 0, at_board, channel_locnames},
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
    if (the_model != nullptr) the_model->advance(usec);
}

namespace storagetest {

void uha_fixture::SetUp() {
    nictest::isa_world_reset();
    hosted::intr_reset(0);
    adapter_world_fresh();
    // The table outlives a test and an attach marks its row as found, so the row is made available
    // again.
    config_table[0].cf_fstate = FSTATE_NOTFOUND;
    for (cfdriver* cd : {&uha_cd, &scsibus_cd}) {
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    }
    sc = nullptr;
    chan = nullptr;
    dma.bus24 = true;
    model.dma = &dma;
    the_model = &model;
    nictest::isa_dma_init(&dma.tag);
}

void uha_fixture::TearDown() {
    drop_requests();
    adapter_world_drop();
    the_model = nullptr;
}

std::string uha_fixture::attach_isa(int port, int irq, int drq) {
    model.base = uint16_t(port);
    // Needs the base set just before, because the port handlers are registered for base to base +
    // 15.
    model.attach();
    isadma.attach();
    nictest::isa_args a(port, LOC_ANY, 0, irq, drq);
    size_t m = mark();
    cold = 1;                              // the bus's probe stays queued
    device* d = nictest::isa_probe_attach(&config_table[0], a);
    cold = 0;
    if (d != nullptr) {
        // Works because the device is the first member of the softc. After a failed probe both
        // pointers stay null, which tests check before using them.
        sc = reinterpret_cast<uha_softc*>(d);
        chan = &sc->sc_channel;
    }
    return since(m);
}

}  // namespace storagetest
