// The attached dpt of dpt_fixture.h.
#include "tests/host/dev/storage/dpt/dpt_fixture.h"

#include "arch/i386/intr.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/sdvar.h"

cfdriver dpt_cd = {nullptr, "dpt", DV_DULL, 0};

namespace {
// Parent lists hold row numbers of config_table and end with -1, so this one names no parent.
constexpr int16_t none[] = {-1};
constexpr int16_t at_board[] = {0, -1};
constexpr int16_t at_scsibus[] = {1, -1};
constexpr int any_loc[] = {LOC_ANY};
constexpr int any2[] = {LOC_ANY, LOC_ANY};
constexpr const char* const channel_locnames[] = {"channel", nullptr};
constexpr const char* const unit_locnames[] = {"target", "lun", nullptr};
constexpr const char* const no_names[] = {nullptr};
}  // namespace

// Row order matters: at_board points to row 0 and at_scsibus to row 1, so a row inserted above
// them would hang the bus or the disks under the wrong parent.
cfdata config_table[] = {
    {&dpt_pci_ca, &dpt_cd, 0, FSTATE_NOTFOUND, any_loc, 0, none, no_names},
    {&scsibus_ca, &scsibus_cd, 0, FSTATE_STAR, any_loc, 0, at_board, channel_locnames},
    {&sd_scsibus_ca, &sd_cd, 0, FSTATE_STAR, any2, 0, at_scsibus, unit_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}
extern "C" {
uint32_t boot_flags;
}
// Waits take no time.
extern "C" void __wrap__Z5delayj(uint32_t) {}
// A piece of the I/O window is the window's ports from the offset on.
int subregions = 0;
// The name is the mangled C++ one behind the linker's wrap prefix; extern "C" stops it being
// mangled again. A changed parameter list changes that name.
extern "C" int __wrap__Z20i386_memio_subregionjjjjPj(bus_space_tag, bus_space_handle bsh, bus_size_t offset,
                                                      bus_size_t, bus_space_handle* nbshp) {
    ++subregions;
    *nbshp = bsh + offset;
    return 0;
}

namespace dpttest {

void dpt_fixture::SetUp() {
    reset_world(&dpt_cd, dpt_model::base, dpt_model::span);
    // Disks of the previous case are forgotten, so numbering starts afresh.
    sd_cd.cd_devs = nullptr;
    sd_cd.cd_ndevs = 0;
    sc = nullptr;
    model.attach();
}

void dpt_fixture::TearDown() {
    if (sc != nullptr) {
        spl_guard s(IPL_BIO);
        // Timers are stopped before the requests holding them go away, at IPL_BIO so none is
        // handled meanwhile.
        for (auto& r : requests) callout_stop(&r.xs.timer);
    }
    drop_world(sc != nullptr ? sc->sc_ih : nullptr);
}

std::string dpt_fixture::attach(uint32_t id) {
    std::string text;
    sc = reinterpret_cast<dpt_softc*>(attach_board("dpt", 5, id, model.irq, true, text));
    // After a failed attach chan is left unset, as the channels may not be set up.
    if (sc != nullptr && sc->sc_ready) chan = &sc->sc_chans[0];
    return text;
}

}  // namespace dpttest
