// The attached trm of trm_fixture.h.
#include "tests/host/dev/storage/trm_fixture.h"

#include "tests/host/support/pit_model.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/scsipi/scsiconf.h"

cfdriver trm_cd = {nullptr, "trm", DV_DULL, 0};

namespace {
constexpr int16_t none[] = {-1};
constexpr int16_t at_board[] = {0, -1};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const channel_locnames[] = {"channel", nullptr};
constexpr const char* const no_names[] = {nullptr};
std::vector<scsipi_xfer_mode> modes;
int unmaps = 0;
bool bar_fails = false;
fake_function* fn = nullptr;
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

extern "C" int __wrap__Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_(pci_attach_args*, int reg, int type, int,
                                                                     bus_space_tag* tagp, bus_space_handle* handlep,
                                                                     bus_addr_t* basep, bus_size_t* sizep) {
    EXPECT_EQ(reg, 0x10);
    EXPECT_EQ(type, PCI_MAPREG_TYPE_IO);
    if (bar_fails) return 1;
    if (tagp) *tagp = I386_BUS_SPACE_IO;
    if (handlep) *handlep = storagetest::trm_model::base;
    if (basep) *basep = storagetest::trm_model::base;
    if (sizep) *sizep = storagetest::trm_model::span;
    return 0;
}
extern "C" void __wrap__Z16i386_memio_unmapjjj(bus_space_tag, bus_space_handle h, bus_size_t) {
    EXPECT_EQ(h, storagetest::trm_model::base);
    ++unmaps;
}
extern "C" void __wrap__Z18scsipi_async_eventP14scsipi_channel20scsipi_async_event_tPv(scsipi_channel*,
                                                                                      scsipi_async_event_t ev,
                                                                                      void* arg) {
    if (ev == ASYNC_XFER_MODE) modes.push_back(*static_cast<scsipi_xfer_mode*>(arg));
}

namespace storagetest {

std::vector<scsipi_xfer_mode>& trm_mode_reports() { return modes; }
int trm_bar_unmaps() { return unmaps; }
bool& trm_bar_map_fails() { return bar_fails; }

void trm_fixture::SetUp() {
    if (kmem_map == nullptr) kmem_map_init();
    hosted::pit_fast_attach();
    hosted::console_clear();
    hosted::intr_reset(0);
    hosted::clock_start();
    device_list.init();
    interrupt_config_queue.init();
    config_pending = 0;
    pci_mode = 1;
    cold = 0;
    modes.clear();
    unmaps = 0;
    bar_fails = false;
    config_table[0].cf_fstate = FSTATE_NOTFOUND;
    config_table[1].cf_unit = 0;
    for (cfdriver* cd : {&trm_cd, &scsibus_cd}) {
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    }
    sc = nullptr;
    dma.split_pages = true;
    chip.dma = &dma;
    chip.irq = trm_irq;
    chip.attach();
}

void trm_fixture::TearDown() {
    drop_requests();
    if (sc != nullptr && sc->sc_ih != nullptr) pci_intr_disestablish(nullptr, sc->sc_ih);
    interrupt_config_queue.init();
    config_pending = 0;
    hosted::intr_reset(0xffffffffu);
    cold = 1;
}

std::string trm_fixture::attach(bool pin) {
    uint32_t id = 0x1de1u | 0x0391u << 16;
    fake_function& f = pci.add(0, 6, 0, id, 0x01000002u);
    fn = &f;
    f.regs[PCI_INTERRUPT_REG / 4] = (pin ? 0x0100u : 0) | trm_irq;
    pa = {};
    pa.pa_iot = I386_BUS_SPACE_IO;
    pa.pa_memt = I386_BUS_SPACE_MEM;
    pa.pa_dmat = &dma.tag;
    pa.pa_flags = PCI_FLAGS_IO_ENABLED;
    pa.pa_device = 6;
    pa.pa_tag = pci_mode1_tag(0, 6, 0);
    pa.pa_id = id;
    pa.pa_class = 0x01000002u;
    pa.pa_intrpin = pin ? 1 : 0;
    pa.pa_intrline = trm_irq;
    pa.pa_rawintrpin = pa.pa_intrpin;
    size_t start = mark();
    cold = 1;
    device* d = config_root_found("trm", &pa);
    cold = 0;
    sc = reinterpret_cast<trm_softc*>(d);
    if (sc != nullptr) chan = &sc->sc_channel;
    return console_since(start);
}

uint32_t trm_fixture::pci_command() const { return fn != nullptr ? fn->regs[PCI_COMMAND_STATUS_REG / 4] : 0; }

}  // namespace storagetest
