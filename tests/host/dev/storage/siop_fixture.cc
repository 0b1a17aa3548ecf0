// The siop test world of siop_fixture.h.
#include "tests/host/dev/storage/siop_fixture.h"

#include "tests/host/support/sched.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/malloc.h"
#include "dev/scsipi/scsipi_all.h"
#include "dev/scsipi/sdvar.h"
#include "dev/storage/siopreg.h"

#include <algorithm>

extern "C" {
uint32_t boot_flags;
}
cfdriver siop_cd = {nullptr, "siop", DV_DULL, 0};

namespace {
constexpr int16_t no_parents[] = {-1};
constexpr int16_t at_siop[] = {0, -1};
constexpr int16_t at_scsibus[] = {1, -1};
constexpr int any1[] = {LOC_ANY};
constexpr int any2[] = {LOC_ANY, LOC_ANY};
constexpr const char* const no_names[] = {nullptr};
constexpr const char* const channel_locnames[] = {"channel", nullptr};
constexpr const char* const unit_locnames[] = {"target", "lun", nullptr};

sioptest::bar_plan plan;
sioptest::siop_model* model;
uint64_t delay_total;
}  // namespace

// Rows are addressed by index: the parent lists at_siop (0) and at_scsibus (1) name the siop and
// scsibus rows, and config_root_table starts at row 0. Moving a row means changing those lists
// too.
cfdata config_table[] = {
    {&siop_pci_ca, &siop_cd, 0, FSTATE_NOTFOUND, any1, 0, no_parents, no_names},
    {&scsibus_ca, &scsibus_cd, 0, FSTATE_STAR, any1, 0, at_siop, channel_locnames},
    {&sd_scsibus_ca, &sd_cd, 0, FSTATE_STAR, any2, 0, at_scsibus, unit_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}

// BAR 0x10 is the model's ports, 0x14 what the plan says, 0x18/0x1c the model's RAM.
extern "C" int __wrap__Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_(
    pci_attach_args*, int reg, int, int, bus_space_tag* tagp, bus_space_handle* handlep, bus_addr_t* basep,
    bus_size_t* sizep) {
    // Output pointers the caller left null are skipped; 0 reports success, where the failing paths
    // below return 1.
    auto set = [&](bus_space_tag t, bus_space_handle h, bus_addr_t b, bus_size_t s) {
        if (tagp) *tagp = t;
        if (handlep) *handlep = h;
        if (basep) *basep = b;
        if (sizep) *sizep = s;
        return 0;
    };
    switch (reg) {
    case 0x10:
        if (plan.io_fails) return 1;
        return set(I386_BUS_SPACE_IO, sioptest::siop_port_base, sioptest::siop_port_base, sioptest::siop_port_span);
    case 0x14:
        if (plan.mem_fails) return 1;
        return set(I386_BUS_SPACE_MEM, plan.mem_handle, 0xfebf0000, 0x400);
    case 0x18:
    case 0x1c:
        // A model without RAM refuses the mapping, so the size attach gives the model decides
        // whether the driver finds RAM on the chip.
        if (plan.ram_fails || model->ram.empty()) return 1;
        // The handle is the host address of the model's own bytes, so chip.ram must not be
        // reallocated once the driver holds it.
        return set(I386_BUS_SPACE_MEM, static_cast<bus_space_handle>(reinterpret_cast<uintptr_t>(model->ram.data())),
                   sioptest::siop_ram_bus, static_cast<bus_size_t>(model->ram.size()));
    default: return 1;
    }
}
// The name is the mangled signature of the wrapped routine, as the linker's wrap option expects; a
// changed parameter type changes the name, and this wrapper would then catch no calls.
extern "C" int __wrap__Z12pci_bar_typePvji(pci_chipset_tag, pci_tag, int reg) {
    if (reg == 0x14) return plan.type14;
    if (reg == 0x10) return PCI_MAPREG_TYPE_IO;
    return PCI_MAPREG_MEM_TYPE_32BIT;
}
extern "C" void __wrap__Z16i386_memio_unmapjjj(bus_space_tag, bus_space_handle, bus_size_t) { ++plan.unmaps; }
// Delays are summed instead of waited for; delayed_usec reads the total since SetUp.
extern "C" void __wrap__Z5delayj(uint32_t usec) { delay_total += usec; }

namespace sioptest {

bar_plan& bars() { return plan; }
uint64_t delayed_usec() { return delay_total; }

// Also run by next_case, so state outside the fixture object is put back here. The plan is cleared
// too: a test changes bars() after this and before attach.
void siop_fixture::SetUp() {
    if (kmem_map == nullptr) kmem_map_init();
    hosted::console_clear();
    hosted::intr_reset(0);
    hosted::clock_start();
    hosted::sched_reset();
    plan = {};
    delay_total = 0;
    model = &chip;
    device_list.init();
    for (cfdriver* cd : {&siop_cd, &scsibus_cd, &sd_cd}) {
        // With empty arrays units number from 0 again, which the console lines (siop0, sd0) and
        // attach's use of cd_devs[0] depend on.
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    }
    // The siop row is the one device row without FSTATE_STAR, so its state is put back for the
    // next attach.
    config_table[0].cf_fstate = FSTATE_NOTFOUND;
    pci_mode = 1;
    cold = 1;
}

// Timers are stopped first: one left pending would point into a transfer or unit of a finished
// case.
void siop_fixture::TearDown() {
    for (scsipi_xfer* xs : started) callout_stop(&xs->timer);
    for (scsipi_periph* p : made) callout_stop(&p->timer);
    hosted::sched_reset();
    cold = 1;
    hosted::intr_reset(0xffffffffu);
}

// TearDown has to run before the lists are cleared, because it walks them to stop timers. The chip
// is replaced, so behaviour set earlier is lost and has to be set after this call.
void siop_fixture::next_case() {
    TearDown();
    chip = siop_model{};
    dma = nictest::dma_model{};
    made.clear();
    started.clear();
    psc = nullptr;
    sc = nullptr;
    bus = nullptr;
    SetUp();
}

void siop_fixture::make_function(uint16_t product, uint8_t revision) {
    // The vendor is the low half and the product the high half: product 0x0012 gives 0x00121000.
    uint32_t id = 0x1000u | uint32_t(product) << 16;
    fake_function& f = pci.add(0, 4, 0, id, 0x01000000u | revision);
    f.regs[PCI_INTERRUPT_REG / 4] = 0x0100u | board_irq;
    pa = {};
    pa.pa_iot = I386_BUS_SPACE_IO;
    pa.pa_memt = I386_BUS_SPACE_MEM;
    pa.pa_dmat = &dma.tag;
    pa.pa_flags = PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED;
    pa.pa_device = 4;
    pa.pa_tag = pci_mode1_tag(0, 4, 0);
    pa.pa_id = id;
    pa.pa_class = 0x01000000u | revision;
    pa.pa_intrpin = 1;
    pa.pa_intrline = board_irq;
    pa.pa_rawintrpin = 1;
}

// The model is sized and attached before autoconfiguration runs, because the wrapped RAM mapping
// looks at the model's RAM during the driver's attach. When siop attached but its bus did not, the
// result is null while psc and sc stay set for inspection.
siop_softc* siop_fixture::attach(uint16_t product, uint8_t revision) {
    make_function(product, revision);
    if (const siop_pci_product* pp = siop_pci_lookup(pa.pa_id, revision)) {
        chip.ram_size = (pp->features & SF_RAM) ? pp->ram_size : 0;
        chip.large_fifo = (pp->features & SF_LARGE_FIFO) != 0;
    }
    chip.irq_line = board_irq;
    chip.attach();
    cold = 1;
    device* d = config_root_found("siop", &pa);
    psc = reinterpret_cast<siop_pci_softc*>(d);
    sc = psc != nullptr ? &psc->siop : nullptr;
    bus = scsibus_cd.cd_ndevs > 0 ? reinterpret_cast<scsibus_softc*>(scsibus_cd.cd_devs[0]) : nullptr;
    return bus != nullptr ? sc : nullptr;
}

std::string siop_fixture::probe() {
    size_t at = hosted::console_text().size();
    cold = 1;
    EXPECT_EQ(scsibus_probe_targets(bus, -1, -1), 0);
    return console_since(at);
}

scsipi_periph* siop_fixture::unit(int target, int lun, bool tagged) {
    scsipi_periph* p = scsipi_alloc_periph(M_NOWAIT);
    p->channel = &sc->sc_chan;
    p->periphsw = &scsi_probe_dev;
    p->target = target;
    p->lun = lun;
    p->openings = 15;
    p->version = 2;
    if (tagged) {
        p->cap = CAP_TAGGED;
        p->mode = CAP_TAGGED;
        p->flags |= PF_MODE_VALID;
    }
    scsipi_insert_periph(&sc->sc_chan, p);
    made.push_back(p);
    return p;
}

scsipi_xfer* siop_fixture::start(scsipi_periph* periph, const std::vector<uint8_t>& cdb, void* data, int len, bool out,
                                 uint32_t flags, int timeout) {
    // With no data the transfer has no direction, whatever `out` says.
    uint32_t dir = len == 0 ? 0u : out ? uint32_t{XFER_DATA_OUT} : uint32_t{XFER_DATA_IN};
    scsipi_xfer* xs = scsipi_get_xs(periph, flags | dir | XFER_NOSLEEP);
    EXPECT_NE(xs, nullptr);
    if (xs == nullptr) return nullptr;
    memcpy(xs->cmd_store, cdb.data(), cdb.size());
    xs->cmd = xs->cmd_store;
    xs->cmd_len = static_cast<int>(cdb.size());
    xs->data = data;
    xs->data_len = len;
    xs->timeout = timeout;
    xs->resid = len;
    // The tag is chosen here because these transfers bypass the code that would normally set it;
    // sense requests go untagged.
    if ((periph->flags & PF_MODE_VALID) && (periph->mode & CAP_TAGGED) && !(flags & XFER_REQSENSE)) {
        xs->control |= XFER_SIMPLE_TAG;
        xs->tag_type = MSG_SIMPLE_Q_TAG;
    }
    // Recorded before it is queued, so that TearDown stops its timer even if the enqueue fails.
    started.push_back(xs);
    EXPECT_EQ(scsipi_enqueue(xs), 0);
    scsipi_run_queue(periph->channel);
    return xs;
}

// The unit is read from the transfer before the transfer is given back, and the entry leaves
// `started` so that TearDown does not touch it again.
void siop_fixture::put(scsipi_xfer* xs) {
    scsipi_periph* periph = xs->periph;
    callout_stop(&xs->timer);
    started.erase(std::remove(started.begin(), started.end(), xs), started.end());
    scsipi_put_xs(xs);
    periph->freeze = 0;
}

// Both numbers are big-endian: lba 16 and count 128 give bytes 2 to 5 as 00 00 00 10 and bytes 7
// and 8 as 00 80.
std::vector<uint8_t> siop_fixture::rw10(bool write, uint32_t lba, uint16_t count) {
    return {static_cast<uint8_t>(write ? SCSI_WRITE_10 : SCSI_READ_10), 0, static_cast<uint8_t>(lba >> 24),
            static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0,
            static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0};
}

uint32_t siop_fixture::script_word(uint32_t w) const {
    if (sc->chip_features & SF_RAM) {
        uint32_t v;
        memcpy(&v, chip.ram.data() + w * 4, 4);
        return v;
    }
    return sc->script_kva[w];
}

void siop_fixture::service() {
    // One pass can uncover a further cause, so the line is raised until none is pending; the limit
    // of 16 keeps a cause that does not clear from hanging the test.
    for (int i = 0; i < 16 && (chip.in(SIOP_ISTAT, 1) & (ISTAT_DIP | ISTAT_SIP)); ++i) hosted::intr_raise_line(board_irq);
}

}  // namespace sioptest
