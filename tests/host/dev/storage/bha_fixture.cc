// The attached bha of bha_fixture.h.
#include "tests/host/dev/storage/bha_fixture.h"

#include "tests/host/support/pit_model.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/kern_clock.h"
#include "core/malloc.h"
#include "dev/scsipi/scsiconf.h"

cfdriver bha_cd = {nullptr, "bha", DV_DULL, 0};

namespace {
constexpr int16_t none[] = {-1};
constexpr int16_t at_board[] = {0, 2, -1};
constexpr int any_loc[] = {LOC_ANY};
constexpr int isa_locs[] = {0x330, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
constexpr const char* const channel_locnames[] = {"channel", nullptr};
constexpr const char* const no_names[] = {nullptr};
int unmaps = 0;
storagetest::bha_model* the_model = nullptr;
}  // namespace

cfdata config_table[] = {
    {&bha_pci_ca, &bha_cd, 0, FSTATE_NOTFOUND, any_loc, 0, none, no_names},
    {&scsibus_ca, &scsibus_cd, 0, FSTATE_STAR, any_loc, 0, at_board, channel_locnames},
    {&bha_isa_ca, &bha_cd, 0, FSTATE_NOTFOUND, isa_locs, 0, none, no_names},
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
    if (handlep) *handlep = storagetest::bha_model::pci_base;
    if (basep) *basep = storagetest::bha_model::pci_base;
    if (sizep) *sizep = BHA_NPORTS;
    return 0;
}
extern "C" void __real__Z16i386_memio_unmapjjj(bus_space_tag, bus_space_handle, bus_size_t);
extern "C" void __wrap__Z16i386_memio_unmapjjj(bus_space_tag t, bus_space_handle h, bus_size_t s) {
    if (h == storagetest::bha_model::pci_base) {
        ++unmaps;
        return;
    }
    __real__Z16i386_memio_unmapjjj(t, h, s);
}
// Waiting is the model's clock moving on.
extern "C" void __wrap__Z5delayj(uint32_t usec) {
    if (the_model != nullptr) the_model->advance(usec);
}

namespace storagetest {

int& bar_unmaps() { return unmaps; }

void bha_fixture::SetUp() {
    if (kmem_map == nullptr) kmem_map_init();
    hosted::pit_fast_attach();
    nictest::isa_world_reset();
    hosted::console_clear();
    hosted::intr_reset(0);
    hosted::clock_start();
    device_list.init();
    interrupt_config_queue.init();
    config_pending = 0;
    pci_mode = 1;
    cold = 0;
    unmaps = 0;
    bha_ccbs_per_group = 0;
    for (int i : {0, 2}) {
        config_table[i].cf_fstate = FSTATE_NOTFOUND;
        config_table[i].cf_flags = 0;
    }
    for (cfdriver* cd : {&bha_cd, &scsibus_cd}) {
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    }
    sc = nullptr;
    model.dma = &dma;
    the_model = &model;
    nictest::isa_dma_init(&dma.tag);
}

void bha_fixture::TearDown() {
    {
        spl_guard s(IPL_BIO);
        for (bha_req& r : reqs) callout_stop(&r.xs.timer);
    }
    reqs.clear();
    for (scsipi_periph* p : periphs) {
        scsipi_remove_periph(p->channel, p);
        scsipi_free_periph(p);
    }
    periphs.clear();
    interrupt_config_queue.init();
    config_pending = 0;
    hosted::intr_reset(0xffffffffu);
    the_model = nullptr;
    cold = 1;
}

std::string bha_fixture::attach_pci(uint16_t product) {
    model.base = bha_model::pci_base;
    model.attach();
    uint32_t id = PCI_VENDOR_BUSLOGIC | uint32_t(product) << 16;
    fake_function& f = pci.add(0, 4, 0, id, 0x01000000u);
    f.regs[PCI_INTERRUPT_REG / 4] = 0x0100u | uint32_t(model.irq);
    pa = {};
    pa.pa_iot = I386_BUS_SPACE_IO;
    pa.pa_memt = I386_BUS_SPACE_MEM;
    pa.pa_dmat = &dma.tag;
    pa.pa_flags = PCI_FLAGS_IO_ENABLED;
    pa.pa_device = 4;
    pa.pa_tag = pci_mode1_tag(0, 4, 0);
    pa.pa_id = id;
    pa.pa_class = 0x01000000u;
    pa.pa_intrpin = 1;
    pa.pa_intrline = model.irq;
    pa.pa_rawintrpin = 1;
    size_t m = mark();
    cold = 1;                              // the bus's probe stays queued
    sc = reinterpret_cast<bha_softc*>(config_root_found("bha", &pa));
    cold = 0;
    return since(m);
}

std::string bha_fixture::attach_isa(int port, int irq, int drq) {
    model.base = uint16_t(port);
    model.attach();
    isadma.attach();
    nictest::isa_args a(port, LOC_ANY, 0, irq, drq);
    size_t m = mark();
    cold = 1;
    sc = reinterpret_cast<bha_softc*>(nictest::isa_probe_attach(&config_table[2], a));
    cold = 0;
    return since(m);
}

scsipi_periph* bha_fixture::periph(int target, int lun) {
    scsipi_periph* p = scsipi_alloc_periph(M_NOWAIT);
    p->channel = &sc->sc_channel;
    p->target = target;
    p->lun = lun;
    p->openings = 256;
    p->version = 2;
    scsipi_insert_periph(&sc->sc_channel, p);
    periphs.push_back(p);
    return p;
}

bha_req& bha_fixture::make(scsipi_periph* p, std::vector<uint8_t> cdb, size_t len, uint32_t flags, int timeout) {
    bha_req& r = reqs.emplace_back();
    r.block.assign(len + 4096 + 8192, 0xee);
    auto base = reinterpret_cast<uintptr_t>(r.block.data());
    r.data = reinterpret_cast<uint8_t*>(((base + 4095) & ~uintptr_t(4095)) + 0x123);   // not aligned
    r.len = len;
    scsipi_xfer& xs = r.xs;
    callout_init(&xs.timer);
    xs.periph = p;
    xs.control = flags;
    xs.timeout = timeout;
    xs.cmd = xs.cmd_store;
    xs.cmd_len = int(cdb.size());
    memcpy(xs.cmd_store, cdb.data(), cdb.size());
    xs.data = len != 0 ? r.data : nullptr;
    xs.data_len = int(len);
    xs.resid = int(len);
    return r;
}

void bha_fixture::submit(bha_req& r) {
    ++r.xs.periph->sent;
    --sc->sc_adapter.openings;
    sc->sc_adapter.request(&sc->sc_channel, REQ_RUN_XFER, &r.xs);
}

bha_req& bha_fixture::read10(scsipi_periph* p, uint32_t lba, uint16_t blocks, uint32_t flags) {
    bha_req& r = make(p, {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
                          uint8_t(blocks >> 8), uint8_t(blocks), 0},
                      size_t(blocks) * 512, flags | XFER_DATA_IN);
    submit(r);
    return r;
}

bha_req& bha_fixture::write10(scsipi_periph* p, uint32_t lba, uint16_t blocks, const std::vector<uint8_t>& data) {
    bha_req& r = make(p, {0x2a, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
                          uint8_t(blocks >> 8), uint8_t(blocks), 0},
                      size_t(blocks) * 512, XFER_DATA_OUT);
    memcpy(r.data, data.data(), r.len);
    submit(r);
    return r;
}

bha_req& bha_fixture::tur(scsipi_periph* p, uint32_t flags, int timeout) {
    bha_req& r = make(p, {0, 0, 0, 0, 0, 0}, 0, flags, timeout);
    submit(r);
    return r;
}

}  // namespace storagetest
