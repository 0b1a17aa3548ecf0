// The attached iha of iha_fixture.h.
#include "tests/host/dev/storage/iha_fixture.h"

#include "arch/i386/intr.h"
#include "dev/scsipi/scsiconf.h"

// Supplies the autoconfiguration tables and stubs for a kernel with one iha board and a SCSI bus
// below it, and ties the chip model to the fixture's DMA memory and interrupt line.
cfdriver iha_cd = {nullptr, "iha", DV_DULL, 0};

namespace {
constexpr int16_t none[] = {-1};
constexpr int16_t at_board[] = {0, -1};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const channel_locnames[] = {"channel", nullptr};
constexpr const char* const no_names[] = {nullptr};
}  // namespace

// Parent lists hold indices into this table and end at -1: at_board names row 0, the board, which
// is also the sole root.
cfdata config_table[] = {
    {&iha_pci_ca, &iha_cd, 0, FSTATE_NOTFOUND, any_loc, 0, none, no_names},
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

void iha_fixture::SetUp() {
    reset_world(&iha_cd, iha_model::base, iha_model::span);
    sc = nullptr;
    chip.dma = &dma;
    chip.irq = iha_irq;
    chip.attach();
}

// A test that never attached has no handler to hand over.
void iha_fixture::TearDown() { drop_world(sc != nullptr ? sc->sc_ih : nullptr); }

std::string iha_fixture::attach(uint16_t product, bool pin) {
    std::string text;
    // Product 0x9400 gives the id 0x94001101, with the vendor in the low half.
    sc = reinterpret_cast<iha_softc*>(attach_board("iha", 5, 0x1101u | uint32_t(product) << 16, iha_irq, pin, text));
    if (sc != nullptr) chan = &sc->sc_channel;
    return text;
}

}  // namespace storagetest
