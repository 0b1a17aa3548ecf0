// The controller fixture (ata_fixture.h) and the configuration table of the ATA tests.
#include "tests/host/dev/ata/ata_fixture.h"

extern "C" {
// Builds a fresh wdc controller with one channel over the task-file model for each ATA test, and
// supplies the configuration table through which wd disks attach to it. SetUp resets the simulated
// machine before wiring the channel, and attach() then runs the driver's probe and returns what it
// printed.
uint32_t boot_flags;
}

namespace {
constexpr int16_t no_parents[] = {-1};
constexpr int16_t wdc_parent[] = {0, -1};
constexpr int any_locators[] = {LOC_ANY, LOC_ANY};
constexpr const char* const ata_locnames[] = {"channel", "drive", nullptr};
cfdriver fake_wdc_cd = {nullptr, "wdc", DV_DULL, 0};
const cfattach fake_wdc_ca = {sizeof(wdc_softc), nullptr, nullptr, nullptr, nullptr};
}  // namespace

// The wd row's parent list names row 0, the wdc row, and the null row ends the table.
cfdata config_table[] = {
    {&fake_wdc_ca, &fake_wdc_cd, 0, FSTATE_FOUND, any_locators, 0, no_parents, ata_locnames},
    {&wd_ca, &wd_cd, 0, FSTATE_STAR, any_locators, 0, wdc_parent, ata_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
const int16_t config_root_table[] = {-1};
void configure() {}
void cpu_device_register(device*, void*) {}

namespace ata_test {

void ata_fixture::SetUp() {
    if (kmem_map == nullptr) kmem_map_init();
    hosted::ports_reset();
    m = channel_model{};
    wdc = wdc_softc{};
    ch = wdc_channel{};
    q = channel_queue{};
    hosted::console_clear();
    hosted::intr_reset(0);
    hosted::clock_start();
    disk_init();
    env.buffers(8, 2);
    cold = 1;
    wdc_xfer_pool_init();
    wd_cd.cd_devs = nullptr;
    wd_cd.cd_ndevs = 0;
    // Restarts unit numbering, so the first disk of each test is unit 0.
    config_table[1].cf_unit = 0;
    m.attach();
    wire_channel(m, wdc, ch, q, chans, 1);
    callout_init(&ch.ch_callout);
}

void ata_fixture::TearDown() {
    // The callouts live in the fixture and the disks' softcs, so none may stay queued once the
    // test is over.
    callout_stop(&ch.ch_callout);
    for (int i = 0; i < wd_cd.cd_ndevs; ++i)
        if (auto* w = reinterpret_cast<wd_softc*>(wd_cd.cd_devs[i])) callout_stop(&w->sc_restart_ch);
    cold = 1;
    hosted::intr_reset(0xffffffffu);
}

std::string ata_fixture::attach() {
    size_t start = hosted::console_text().size();
    wdcattach(&ch);
    return hosted::console_text().substr(start);
}

}  // namespace ata_test
