// The attached adv of adv_fixture.h.
#include "tests/host/dev/storage/adv_fixture.h"

#include "tests/host/support/intr_model.h"
#include "tests/host/support/pit_model.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/callout.h"
#include "dev/scsipi/scsiconf.h"

// Supplies what the autoconfiguration code needs to attach one board in a test: the driver record,
// a small configuration table, and replacements for mapping and unmapping the PCI register window.
// SetUp puts the interrupt, device and microcode state back to a known start. An attach call then
// places the chip model at its ports, runs the probe with cold set, and returns the console text
// printed meanwhile. TearDown stops timers and the interrupt before the shared adapter state is
// dropped.
cfdriver adv_cd = {nullptr, "adv", DV_DULL, 0};

namespace {
constexpr int16_t none[] = {-1};
constexpr int16_t at_board[] = {0, 2, -1};
constexpr int any_loc[] = {LOC_ANY};
constexpr int isa_locs[] = {LOC_ANY, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
constexpr const char* const channel_locnames[] = {"channel", nullptr};
constexpr const char* const no_names[] = {nullptr};
constexpr uint16_t pci_window = 0xe400;
int unmaps = 0;
}  // namespace

// Row order matters: SetUp resets rows 0 and 2 as the boards and row 1 as the bus, attach_isa
// passes row 2 by address, and at_board names 0 and 2 as the bus's possible parents.
cfdata config_table[] = {
    {&adv_pci_ca, &adv_cd, 0, FSTATE_NOTFOUND, any_loc, 0, none, no_names},
    {&scsibus_ca, &scsibus_cd, 0, FSTATE_STAR, any_loc, 0, at_board, channel_locnames},
    {&adv_isa_ca, &adv_cd, 0, FSTATE_NOTFOUND, isa_locs, 0, none, no_names},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}
extern "C" {
uint32_t boot_flags;
}

extern "C" int __wrap__Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_(pci_attach_args*, int reg, int type, int,
                                                                     bus_space_tag* tagp, bus_space_handle* handlep,
                                                                     bus_addr_t* basep, bus_size_t* sizep) {
    EXPECT_EQ(reg, 0x10);
    EXPECT_EQ(type, PCI_MAPREG_TYPE_IO);
    if (tagp) *tagp = I386_BUS_SPACE_IO;
    if (handlep) *handlep = pci_window;
    if (basep) *basep = pci_window;
    if (sizep) *sizep = 16;
    return 0;
}
extern "C" void __real__Z16i386_memio_unmapjjj(bus_space_tag, bus_space_handle, bus_size_t);
// The window handed out by the replaced mapping call was never really mapped, so its unmapping is
// only counted; other handles go on to the real function.
extern "C" void __wrap__Z16i386_memio_unmapjjj(bus_space_tag t, bus_space_handle h, bus_size_t s) {
    if (h == pci_window) {
        ++unmaps;
        return;
    }
    __real__Z16i386_memio_unmapjjj(t, h, s);
}

namespace storagetest {

int adv_bar_unmaps() { return unmaps; }

void adv_fixture::SetUp() {
    hosted::intr_reset(0);
    adapter_world_fresh();
    pci_mode = 1;
    unmaps = 0;
    // A row that has attached no longer counts as not found, so without this a second attach in
    // one test would find no free board row.
    for (int i : {0, 2}) config_table[i].cf_fstate = FSTATE_NOTFOUND;
    config_table[1].cf_unit = 0;
    for (cfdriver* d : {&adv_cd, &scsibus_cd}) {
        d->cd_devs = nullptr;
        d->cd_ndevs = 0;
    }
    dma.split_pages = true;
    sc = nullptr;
    fn_ = nullptr;
    chip.eeprom = asc_eeprom_image();
    mcode = asc_test_mcode();
    use_mcode(mcode, asc_word_sum(mcode));
}

void adv_fixture::TearDown() {
    drop_requests();
    // A failed attach leaves sc set but sc_ih null and its control area already freed, so the CCBs
    // may be walked only when sc_ih is set.
    if (sc != nullptr && sc->sc_ih != nullptr) {
        spl_guard s(IPL_HIGH);
        for (adv_ccb& c : sc->sc_control->ccbs) callout_stop(&c.ccb_watchdog);
    }
    if (sc != nullptr && sc->sc_ih != nullptr) intr_disestablish(nullptr, sc->sc_ih);
    adapter_world_drop();
    asc_mcode_image = {nullptr, 0, ASC_MCODE_SHIPPED_CHKSUM};
}

void adv_fixture::use_mcode(const std::vector<uint8_t>& image, uint32_t sum) {
    // Only the pointer is kept, so the vector must outlive the attach; a test may still change its
    // bytes afterwards and leave the sum as it was.
    asc_mcode_image = {image.empty() ? nullptr : image.data(), uint16_t(image.size()), sum};
}

uint32_t adv_fixture::pci_command() const { return fn_ != nullptr ? fn_->regs[PCI_COMMAND_STATUS_REG / 4] : 0; }

uint32_t adv_fixture::pci_conf(int reg) const { return fn_ != nullptr ? fn_->regs[reg / 4] : 0; }

std::string adv_fixture::attach_pci(uint16_t product, int revision) {
    chip.base = pci_window;
    chip.attach();
    uint32_t id = PCI_VENDOR_ADVSYS | uint32_t(product) << 16;
    uint32_t class_reg = 0x01000000u | uint32_t(revision);
    fn_ = &pci.add(0, 5, 0, id, class_reg);
    // Pin 1 goes in bits 8 to 15 and the line in the low byte, so IRQ 10 gives 0x010a.
    fn_->regs[PCI_INTERRUPT_REG / 4] = 0x0100u | uint32_t(chip.irq);
    pa = {};
    pa.pa_iot = I386_BUS_SPACE_IO;
    pa.pa_memt = I386_BUS_SPACE_MEM;
    pa.pa_dmat = &dma.tag;
    pa.pa_flags = PCI_FLAGS_IO_ENABLED;
    pa.pa_device = 5;
    pa.pa_tag = pci_mode1_tag(0, 5, 0);
    pa.pa_id = id;
    pa.pa_class = class_reg;
    pa.pa_intrpin = 1;
    pa.pa_intrline = chip.irq;
    pa.pa_rawintrpin = 1;
    size_t m = mark();
    cold = 1;                              // the bus's probe stays queued
    sc = reinterpret_cast<adv_softc*>(config_root_found("adv", &pa));
    cold = 0;
    if (sc != nullptr) chan = &sc->sc_channel;
    return since(m);
}

std::string adv_fixture::attach_isa(int port, int port_loc, int irq, int drq) {
    nictest::isa_world_reset();            // (the PCI configuration ports and the timer go too)
    hosted::pit_fast_attach();
    nictest::isa_dma_init(&dma.tag);
    chip.base = uint16_t(port);
    chip.attach();
    isadma.attach();
    nictest::isa_args a(port_loc, LOC_ANY, 0, irq, drq);
    size_t m = mark();
    cold = 1;
    sc = reinterpret_cast<adv_softc*>(nictest::isa_probe_attach(&config_table[2], a));
    cold = 0;
    if (sc != nullptr) chan = &sc->sc_channel;
    return since(m);
}

}  // namespace storagetest
