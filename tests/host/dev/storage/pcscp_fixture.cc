// The attached pcscp of pcscp_fixture.h.
#include "tests/host/dev/storage/pcscp_fixture.h"

#include "tests/host/dev/storage/pci_adapter.h"

#include "tests/host/support/pit_model.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/scsipi/scsiconf.h"

// The name must match the string attach() gives config_root_found, which picks the root row by
// driver name.
cfdriver pcscp_cd = {nullptr, "pcscp", DV_DULL, 0};

// ---- Autoconfiguration: the board at the root, a SCSI bus below it.
namespace {
constexpr int16_t none[] = {-1};
// Parents are listed as row indexes ending in -1: the bus hangs below row 0, the board.
constexpr int16_t at_board[] = {0, -1};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const channel_locnames[] = {"channel", nullptr};
constexpr const char* const no_names[] = {nullptr};

}  // namespace

// The order matters: at_board, config_root_table and SetUp all refer to the board as row 0. Its
// state lets it attach once, while the starred bus row can be used repeatedly. The null row ends
// the table.
cfdata config_table[] = {
    {&pcscp_ca, &pcscp_cd, 0, FSTATE_NOTFOUND, any_loc, 0, none, no_names},
    {&scsibus_ca, &scsibus_cd, 0, FSTATE_STAR, any_loc, 0, at_board, channel_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
const int16_t config_root_table[] = {0, -1};
// Nothing to do here, as attach() starts autoconfiguration itself.
void configure() {}
void cpu_device_register(device*, void*) {}
extern "C" {
uint32_t boot_flags;
}

namespace storagetest {

std::vector<scsipi_xfer_mode>& mode_reports() { return adapter_mode_reports(); }
bool& bar_map_fails() { return pci_bar_map_fails(); }
int bar_unmap_count() { return pci_bar_unmaps(); }

void pcscp_fixture::SetUp() {
    // The kernel map is made once per process and reused by later tests.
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
    // The mapping hands out the model's own port range, so the driver's register accesses land on
    // the model.
    pci_adapter_window(am53c974_model::base, am53c974_model::span);
    adapter_mode_reports().clear();
    config_table[0].cf_fstate = FSTATE_NOTFOUND;
    config_table[0].cf_flags = 0;
    for (cfdriver* cd : {&pcscp_cd, &scsibus_cd}) {
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    }
    // Both stay null until attach() succeeds, and TearDown relies on that to skip what was never
    // set up.
    esc = nullptr;
    sc = nullptr;
    chip.dma = &dma;
    // attach() puts the same number in the interrupt register and the attach arguments, so the
    // line the model raises is the one the driver is told to use.
    chip.irq = board_irq;
    chip.attach();
}

// Timers stop before anything else because they live inside the requests and the softc; one still
// pending after requests.clear() would point at freed memory. The inner block ends the raised
// interrupt level before the handler is removed.
void pcscp_fixture::TearDown() {
    {
        spl_guard s(IPL_BIO);
        for (request& r : requests) callout_stop(&r.xs.timer);
        if (sc != nullptr) callout_stop(&sc->sc_watchdog);
    }
    // The handler can be null even with a device present, when attaching stopped before the
    // interrupt was established.
    if (esc != nullptr && esc->sc_ih != nullptr) pci_intr_disestablish(nullptr, esc->sc_ih);
    // Requests point at their periphs, so they are dropped first.
    requests.clear();
    for (scsipi_periph* p : periphs) drop_periph(p);
    periphs.clear();
    // Discards a bus probe still queued, which would otherwise refer to this test's devices.
    interrupt_config_queue.init();
    config_pending = 0;
    hosted::intr_reset(0xffffffffu);
    cold = 1;
}

std::string pcscp_fixture::attach(const pcscp_board& b) {
    dma.scatter = b.scatter;
    // Vendor in the low half and product in the high half, giving 0x20201022; the subsystem
    // register below is packed the same way.
    uint32_t id = 0x1022u | 0x2020u << 16;
    fake_function& f = pci.add(0, 4, 0, id, 0x01000010u);
    f.regs[PCI_SUBSYS_ID_REG / 4] = b.subvendor | 0x1100u << 16;
    f.regs[PCI_INTERRUPT_REG / 4] = (b.pin ? 0x0100u : 0) | board_irq;
    pa = {};
    pa.pa_iot = I386_BUS_SPACE_IO;
    pa.pa_memt = I386_BUS_SPACE_MEM;
    pa.pa_dmat = &dma.tag;
    pa.pa_flags = PCI_FLAGS_IO_ENABLED;
    pa.pa_device = 4;
    pa.pa_tag = pci_mode1_tag(0, 4, 0);
    pa.pa_id = id;
    pa.pa_class = 0x01000010u;
    pa.pa_intrpin = b.pin ? 1 : 0;
    pa.pa_intrline = board_irq;
    pa.pa_rawintrpin = pa.pa_intrpin;
    size_t start = mark();
    cold = 1;                              // the bus's probe waits for interrupts to work
    device* d = config_root_found("pcscp", &pa);
    cold = 0;
    esc = reinterpret_cast<pcscp_softc*>(d);
    // The null check is needed because the address of a member of a null softc need not be null.
    sc = esc != nullptr ? &esc->sc_ncr53c9x : nullptr;
    return console_since(start);
}

// Needs an attached board, since `sc` is dereferenced. The periph is remembered so that TearDown
// can drop it.
scsipi_periph* pcscp_fixture::periph(int target, int lun) {
    scsipi_periph* p = make_periph(&sc->sc_channel, target, lun);
    periphs.push_back(p);
    return p;
}

request& pcscp_fixture::make(scsipi_periph* p, std::vector<uint8_t> cdb, size_t len, uint32_t flags, size_t offset) {
    // The adapter is given the address of r.xs, so an element must stay in place while later
    // requests are added.
    request& r = requests.emplace_back();
    r.prepare(p, cdb, len, flags, offset);
    return r;
}

// Calls the adapter's request entry directly, so the counting the SCSI middle layer does before a
// transfer is done here: one more command sent on the periph, one opening fewer on the adapter.
void pcscp_fixture::submit(request& r) {
    scsipi_periph* p = r.xs.periph;
    ++p->sent;
    --sc->sc_adapter.openings;
    sc->sc_adapter.request(&sc->sc_channel, REQ_RUN_XFER, &r.xs);
}

request& pcscp_fixture::read10(scsipi_periph* p, uint32_t lba, uint16_t blocks, uint32_t flags, size_t offset) {
    // Lengths assume 512-byte blocks: 8 blocks make a 4096-byte transfer.
    return run(p, read10_cdb(lba, blocks), size_t(blocks) * 512, flags | XFER_DATA_IN, offset);
}

request& pcscp_fixture::write10(scsipi_periph* p, uint32_t lba, uint16_t blocks, const std::vector<uint8_t>& data,
                                uint32_t flags, size_t offset) {
    request& r = make(p, write10_cdb(lba, blocks), size_t(blocks) * 512, flags | XFER_DATA_OUT, offset);
    // The data must be in the buffer before submit, as the transfer may start at once. Longer data
    // is cut to the request's length; shorter data leaves the rest of the buffer as prepare made
    // it.
    memcpy(r.data, data.data(), std::min(data.size(), r.len));
    submit(r);
    return r;
}

// Searches from the newest report back, so a renegotiated mode hides earlier ones; null means no
// report for that target. The pointer is into the shared vector, so use it before another report
// is added.
const scsipi_xfer_mode* pcscp_fixture::reported_mode(int t) const {
    const std::vector<scsipi_xfer_mode>& modes = adapter_mode_reports();
    for (auto it = modes.rbegin(); it != modes.rend(); ++it)
        if (it->xm_target == t) return &*it;
    return nullptr;
}

}  // namespace storagetest
