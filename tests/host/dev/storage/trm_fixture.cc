// The attached trm of trm_fixture.h.
#include "tests/host/dev/storage/trm_fixture.h"

#include "arch/i386/intr.h"
#include "dev/scsipi/scsiconf.h"

// Supplies the autoconfiguration tables and stubs the driver links with, and brings one board up
// and down per test. SetUp resets the world before the chip claims its ports; attach then sets sc,
// and TearDown passes on the interrupt handle when sc is set and null otherwise.
cfdriver trm_cd = {nullptr, "trm", DV_DULL, 0};

namespace {
constexpr int16_t none[] = {-1};
constexpr int16_t at_board[] = {0, -1};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const channel_locnames[] = {"channel", nullptr};
constexpr const char* const no_names[] = {nullptr};
}  // namespace

cfdata config_table[] = {
    {&trm_ca, &trm_cd, 0, FSTATE_NOTFOUND, any_loc, 0, none, no_names},
    {&scsibus_ca, &scsibus_cd, 0, FSTATE_STAR, any_loc, 0, at_board, channel_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}
extern "C" {
uint32_t boot_flags;
}

namespace storagetest {

void trm_fixture::SetUp() {
    reset_world(&trm_cd, trm_model::base, trm_model::span);
    sc = nullptr;
    chip.dma = &dma;
    chip.irq = trm_irq;
    chip.attach();
}

void trm_fixture::TearDown() { drop_world(sc != nullptr ? sc->sc_ih : nullptr); }

std::string trm_fixture::attach(bool pin) {
    std::string text;
    // Vendor 0x1de1 fills the low half and device 0x0391 the high half, giving 0x03911de1.
    sc = reinterpret_cast<trm_softc*>(attach_board("trm", 6, 0x1de1u | 0x0391u << 16, trm_irq, pin, text));
    if (sc != nullptr) chan = &sc->sc_channel;
    return text;
}

}  // namespace storagetest
